/*
 * Runs the consent flow of one OAuth account from a terminal and keeps the refresh token sealed
 * under a local password read first. The device flow polls the token endpoint on the provider's
 * interval until consent, refusal or expiry. The browser flow opens a loopback redirect listener
 * and prints an authorization address carrying a PKCE challenge and a random state. It then waits
 * on the message loop for the listener's answer or a matching pasted line, and exchanges the
 * answer's code with the verifier. Both return 0 after storing the token, or 1 after Fail prints
 * the reason.
 */
#include "gateway/AuthorizeCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/Strings.h"
#include "gateway/OAuthClient.h"
#include "gateway/OAuthCrypto.h"
#include "gateway/RedirectListener.h"
#include "platform/MessageLoop.h"
#include "platform/Terminal.h"
#include "platform/WorkerPool.h"

namespace qv {

namespace {

constexpr auto kWait = std::chrono::minutes(5);  // a person reading a consent page
const char* const kPasswordPrompt = "Local password (what the mail client will send): ";

// Returns the exit status 1, so callers can write return Fail(...).
int Fail(const std::string& Why) {
  std::fprintf(stderr, "quorvel-gateway: %s\n", Why.c_str());
  return 1;
}

// Lines pasted on standard input, waiting for the loop to look at them.
std::vector<std::string>& PastedLines() {
  // Filled by closures the stdin worker posts through TLoopCalls rather than by the worker
  // directly, and cleared after every pass of the wait loop.
  static std::vector<std::string> lines;
  return lines;
}

// Account names are compared without regard to case.
const TOAuthAccount* AccountNamed(const TGatewaySettings& Settings, const std::string& Name) {
  for (const TOAuthAccount& a : Settings.OAuthAccounts)
    if (LowerCase(a.Name) == LowerCase(Name)) return &a;
  return nullptr;
}

// A reply without a refresh token is a failure, since nothing could be stored. An exception from
// StoreRefreshToken becomes exit status 1 with its message.
int Store(const TOAuthAccount& Account, const TTokenReply& Reply, const std::string& Password) {
  if (Reply.RefreshToken.empty())
    return Fail("the provider gave no refresh token (offline access not granted)");
  try {
    StoreRefreshToken(Account.Name, Reply.RefreshToken, Password);
  } catch (const std::exception& E) {
    return Fail(E.what());
  }
  std::printf("authorised %s\n", Account.Name.c_str());
  return 0;
}

}  // namespace

int AuthorizeAccountByDevice(const TGatewaySettings& Settings, const std::string& Name) {
  const TOAuthAccount* account = AccountNamed(Settings, Name);
  if (!account) return Fail("no account '" + Name + "' in the settings ([account " + Name + "])");
  if (account->DeviceUrl.empty())
    return Fail("the provider of " + Name +
                " offers no device authorization (device_url); use the browser");
  std::string password;
  if (!ReadSecretLine(kPasswordPrompt, password) || password.empty())
    return Fail(
        "a local password is needed on standard input: the mail client will log in with it");
  const TDeviceGrant grant = StartDeviceGrant(*account, Settings.MailSrvCaFile);
  if (!grant.Ok) return Fail("the provider refused: " + grant.Error);
  std::printf("Open: %s\nCode: %s\n", grant.VerificationUri.c_str(), grant.UserCode.c_str());
  std::fflush(stdout);
  // At least one second, so a zero or negative interval cannot make the polling spin.
  int interval = std::max(1, grant.Interval);
  // Only the sleeps are counted against ExpiresIn, not the time each request takes.
  for (int waited = 0; waited < grant.ExpiresIn; waited += interval) {
    std::this_thread::sleep_for(std::chrono::seconds(interval));
    const TTokenReply reply = PollDeviceGrant(*account, grant.DeviceCode, Settings.MailSrvCaFile);
    if (reply.Ok) return Store(*account, reply, password);
    if (reply.Error.rfind("authorization_pending", 0) == 0) continue;
    // The interval grows by 5 seconds and stays larger for every later poll.
    if (reply.Error.rfind("slow_down", 0) == 0) {
      interval += 5;
      continue;
    }
    return Fail("the provider refused: " + reply.Error);
  }
  return Fail("nobody entered the code within " + std::to_string(grant.ExpiresIn / 60) +
              " minutes");
}

int AuthorizeAccount(const TGatewaySettings& Settings, const std::string& Name, int RedirectPort) {
  const TOAuthAccount* account = AccountNamed(Settings, Name);
  if (!account) return Fail("no account '" + Name + "' in the settings ([account " + Name + "])");

  std::string password;
  if (!ReadSecretLine(kPasswordPrompt, password) || password.empty())
    return Fail(
        "a local password is needed on standard input: the mail client will log in with it");

  // Both values come from PkceVerifier. The state is later compared with the state parameter of
  // any pasted answer.
  const std::string verifier = PkceVerifier(), state = PkceVerifier();
  TRedirectListener listener(nullptr);
  // Listen returns an empty string on success, otherwise the reason.
  if (const std::string why = listener.Listen(RedirectPort, state); !why.empty()) return Fail(why);
  const std::string redirect = listener.RedirectUri();
  std::printf("Open: %s\n",
              AuthorizationUrl(*account, redirect, state, PkceChallenge(verifier)).c_str());
  std::printf("(or, with the browser on another machine, paste the address it ends at here)\n");
  std::fflush(stdout);

  // The answer: a request to the loopback port, or the address pasted on standard input (read
  // by a worker, as a line of a terminal blocks; its lines come back to the loop).
  std::string answer;
  listener.OnAnswer = [&answer](const std::string& Target) { answer = Target; };
  TLoopCalls calls;
  // Created once and never deleted. Its single worker stays blocked in getline after this function
  // returns.
  static auto* input = new TWorkerPool(1);
  input->Run([post = calls.Poster()] {
    std::string line;
    while (std::getline(std::cin, line)) post([line] { PastedLines().push_back(Trim(line)); });
  });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  TMessageLoop& loop = TMessageLoop::Current();
  while (answer.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("no answer from the provider within 5 minutes");
    // Each wait is bounded by the time left, so the deadline is checked again at least when it
    // passes.
    loop.WaitAndDispatch(static_cast<int>(left.count()));
    for (const std::string& line : PastedLines()) {
      // Lines with neither code= nor error=, such as blank ones, are skipped without a message.
      if (line.find("code=") == std::string::npos && line.find("error=") == std::string::npos)
        continue;
      // An answer to another request is not this one's: the wait goes on.
      if (QueryParameter(line, "state") == state) {
        answer = line;
        break;
      }
      std::fprintf(stderr,
                   "quorvel-gateway: an answer that does not belong to this request was ignored\n");
    }
    // Cleared so no line is looked at twice. After a match, the lines behind it are dropped.
    PastedLines().clear();
  }
  // An error in the answer is reported even if it also carries a code.
  if (const std::string error = QueryParameter(answer, "error"); !error.empty()) {
    const std::string description = QueryParameter(answer, "error_description");
    return Fail("the provider refused: " + error + (description.empty() ? "" : ": " + description));
  }
  const TTokenReply reply = ExchangeCode(*account, QueryParameter(answer, "code"), verifier,
                                         redirect, Settings.MailSrvCaFile);
  if (!reply.Ok) return Fail("the provider refused the code: " + reply.Error);
  return Store(*account, reply, password);
}

}  // namespace qv
