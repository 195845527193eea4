#include "gateway/AuthorizeCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/Strings.h"
#include "gateway/OAuthClient.h"
#include "gateway/OAuthCrypto.h"
#include "platform/Terminal.h"

namespace qv {

namespace {

constexpr int kWaitMs = 5 * 60 * 1000;  // a person reading a consent page
constexpr size_t kLongestRequest = 16 * 1024;
const char* const kPasswordPrompt = "Local password (what the mail client will send): ";

int Fail(const std::string& Why) {
  std::fprintf(stderr, "quorvel-gateway: %s\n", Why.c_str());
  return 1;
}

struct TListener {
  int Fd = -1;
  ~TListener() {
    if (Fd >= 0) close(Fd);
  }
};

// The request line's target of one HTTP request on Fd ("" when it is none), answered with a
// short page.
std::string ServeOneRequest(int Fd) {
  std::string request;
  char buffer[2048];
  pollfd p{Fd, POLLIN, 0};
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kLongestRequest &&
         poll(&p, 1, 10000) == 1) {
    const ssize_t n = recv(Fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  const size_t space = request.find(' '), second = request.find(' ', space + 1);
  const std::string target = request.rfind("GET ", 0) == 0 && second != std::string::npos
                                 ? request.substr(space + 1, second - space - 1)
                                 : "";
  const bool callback = target.rfind("/callback", 0) == 0;
  const std::string page = callback
                               ? "<!doctype html><meta charset=\"utf-8\"><title>Quorvel</title>"
                                 "<p>Quorvel 已收到授权，可以关闭这个窗口。</p><p>Quorvel has the "
                                 "answer; you may close this window.</p>\n"
                               : "not found\n";
  const std::string response =
      std::string(callback ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
      std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  (void)!send(Fd, response.data(), response.size(), MSG_NOSIGNAL);
  return callback ? target : "";
}

const TOAuthAccount* AccountNamed(const TGatewaySettings& Settings, const std::string& Name) {
  for (const TOAuthAccount& a : Settings.OAuthAccounts)
    if (LowerCase(a.Name) == LowerCase(Name)) return &a;
  return nullptr;
}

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
  int interval = std::max(1, grant.Interval);
  for (int waited = 0; waited < grant.ExpiresIn; waited += interval) {
    sleep(static_cast<unsigned>(interval));
    const TTokenReply reply = PollDeviceGrant(*account, grant.DeviceCode, Settings.MailSrvCaFile);
    if (reply.Ok) return Store(*account, reply, password);
    if (reply.Error.rfind("authorization_pending", 0) == 0) continue;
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

  TListener listener;
  listener.Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(RedirectPort));
  socklen_t length = sizeof address;
  if (listener.Fd < 0 ||
      bind(listener.Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.Fd, 4) != 0 ||
      getsockname(listener.Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return Fail("cannot listen on 127.0.0.1:" + std::to_string(RedirectPort) +
                " for the provider's answer: " + std::strerror(errno));
  const std::string redirect =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/callback";
  const std::string verifier = PkceVerifier(), state = PkceVerifier();
  std::printf("Open: %s\n",
              AuthorizationUrl(*account, redirect, state, PkceChallenge(verifier)).c_str());
  std::printf("(or, with the browser on another machine, paste the address it ends at here)\n");
  std::fflush(stdout);

  // The answer: a request to the loopback port, or the address pasted on standard input.
  std::string answer;
  bool stdinOpen = true;
  while (answer.empty()) {
    pollfd waits[2] = {{listener.Fd, POLLIN, 0}, {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(waits, 2, kWaitMs) <= 0) return Fail("no answer from the provider within 5 minutes");
    if (waits[0].revents & POLLIN) {
      const int client = accept4(listener.Fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        answer = ServeOneRequest(client);
        close(client);
      }
    } else if (waits[1].revents) {
      std::string line;
      if (!std::getline(std::cin, line)) stdinOpen = false;
      if (line.find("code=") != std::string::npos || line.find("error=") != std::string::npos)
        answer = Trim(line);
    }
    // An answer to another request (another program on this machine knocking at the port) is
    // not this one's: the wait goes on.
    if (!answer.empty() && QueryParameter(answer, "state") != state) {
      std::fprintf(stderr,
                   "quorvel-gateway: an answer that does not belong to this request was ignored\n");
      answer.clear();
    }
  }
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
