/*
 * Reads and edits the OAuth account sections of the settings file for a settings dialog, and runs
 * the consent flow. Accounts and Authorize each read the file again; Add and Remove write it
 * through an ini object. Authorize starts a loopback redirect listener and then opens the browser;
 * the listener's answer is either the provider's refusal, posted back to the loop, or a code whose
 * exchange runs on a one-thread worker pool, whose result is posted back through FCalls and stored
 * as a sealed refresh token.
 */
#include "app/SettingsAccounts.h"

#include "gateway/GatewaySettings.h"
#include "gateway/KnownServers.h"
#include "gateway/OAuthClient.h"
#include "gateway/OAuthCrypto.h"
#include "gateway/RedirectListener.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"
#include "platform/ShellOpen.h"
#include "platform/WorkerPool.h"

namespace qv {

namespace {

// The token endpoint blocks: a worker asks it, never the window's thread.
TWorkerPool& AuthorizeWorkers() {
  // Allocated and never freed, so the pool outlives static destruction; with one thread, exchanges
  // run one at a time.
  static auto* pool = new TWorkerPool(1);
  return *pool;
}

}  // namespace

const std::vector<std::pair<const char*, const char*>>& AccountKeys() {
  static const std::vector<std::pair<const char*, const char*>> keys = {
      {"user", "上游用户（如 alice@example.com）"},
      {"servers", "服务器（主机:端口，逗号分隔）"},
      {"client_id", "客户端 ID"},
      {"client_secret", "客户端密钥（可不填）"},
      {"authorize_url", "授权地址（custom）"},
      {"token_url", "令牌地址（custom）"},
      {"scopes", "范围（可不填）"}};
  return keys;
}

TSettingsAccounts::TSettingsAccounts(std::string SettingsFile)
    : FSettingsFile(std::move(SettingsFile)) {}

TSettingsAccounts::~TSettingsAccounts() = default;

std::vector<TAccountRow> TSettingsAccounts::Accounts() const {
  TGatewaySettings settings;
  TSettingsProblems problems;
  ReadSettingsFile(FSettingsFile, TSettingsReader::Window, settings, problems);
  std::vector<TAccountRow> rows;
  for (const TOAuthAccount& a : settings.OAuthAccounts) {
    std::string servers;
    // Joins with ", ": servers a:993 and b:995 give "a:993, b:995".
    for (const std::string& s : a.Servers) servers += (servers.empty() ? "" : ", ") + s;
    // The state comes only from whether the token file exists, not from what it holds.
    rows.push_back(
        {a.Name, a.User, servers, PathExists(TokenFile(a.Name)) ? "已授权" : "需要授权"});
  }
  return rows;
}

std::string TSettingsAccounts::Add(
    const std::string& Name, const std::vector<std::pair<std::string, std::string>>& Fields) const {
  std::string problems;
  // Each problem starts with a newline, so the text appended after a caller's heading gives one
  // problem per line.
  if (Name.empty() || Name.find_first_of("[]/ ") != std::string::npos)
    problems += "\n账户名不能为空，也不能含空格、/ 或方括号。";
  for (const std::string& p : CheckAccount(Name, Fields)) problems += "\n" + p;
  if (!problems.empty()) return problems;
  TIniFile ini(FSettingsFile);
  const std::string section = "account " + Name;
  // The section is erased first, so a key left empty this time drops out instead of keeping its
  // old value; empty values are not written.
  ini.EraseSection(section);
  for (const auto& [key, value] : Fields)
    if (!value.empty()) ini.WriteString(section, key, value);
  return "";
}

void TSettingsAccounts::Remove(const std::string& Name) const {
  TIniFile(FSettingsFile).EraseSection("account " + Name);
  RemoveFile(TokenFile(Name));
}

void TSettingsAccounts::Authorize(const std::string& Name, const std::string& LocalPassword,
                                  std::function<void(const std::string& Failure)> Done) {
  TGatewaySettings settings;
  TSettingsProblems problems;
  ReadSettingsFile(FSettingsFile, TSettingsReader::Window, settings, problems);
  const TOAuthAccount* found = nullptr;
  for (const TOAuthAccount& a : settings.OAuthAccounts)
    if (a.Name == Name) found = &a;
  if (!found) {
    Done("no account " + Name);
    return;
  }
  // Copied because settings is local and the callbacks below outlive this call.
  const TOAuthAccount account = *found;
  // Two separate values from the same generator: the PKCE verifier, and the state given to Listen
  // and to the authorization address.
  const std::string verifier = PkceVerifier(), state = PkceVerifier();
  // Assigning the new listener destroys the one an earlier Authorize left.
  FRedirects = std::make_unique<TRedirectListener>(nullptr);
  // Made once and reused; the worker's result reaches the loop only through its Poster.
  if (!FCalls) FCalls = std::make_unique<TLoopCalls>();
  // A non-empty result is why listening failed; Done gets it at once, before any browser opens.
  if (const std::string why = FRedirects->Listen(0, state); !why.empty()) {
    Done(why);
    return;
  }
  const std::string redirect = FRedirects->RedirectUri();
  const std::string ca = settings.MailSrvCaFile;
  // Captures by copy, Done and LocalPassword included, since they are used after Authorize has
  // returned.
  FRedirects->OnAnswer = [=, this](const std::string& Target) {
    // Done never runs inside the listener's event: it may show a box, and while that waits
    // the dialog, and the listener with it, could be closed.
    if (const std::string error = QueryParameter(Target, "error"); !error.empty()) {
      const std::string failure =
          "the provider refused: " + error + " " + QueryParameter(Target, "error_description");
      FCalls->Poster()([=] { Done(failure); });
      return;
    }
    // The token endpoint is asked by a worker; its reply comes back to the loop, and is
    // dropped if the dialog has closed meanwhile.
    AuthorizeWorkers().Run([=, post = FCalls->Poster()] {
      const TTokenReply reply =
          ExchangeCode(account, QueryParameter(Target, "code"), verifier, redirect, ca);
      post([=] {
        std::string failure = reply.Ok ? "" : reply.Error;
        // A reply that is Ok but carries no refresh token still fails, since that token is the
        // only thing stored.
        if (reply.Ok && reply.RefreshToken.empty()) failure = "the provider gave no refresh token";
        if (failure.empty()) {
          // A storage error becomes the failure text instead of escaping from the posted call.
          try {
            StoreRefreshToken(account.Name, reply.RefreshToken, LocalPassword);
          } catch (const std::exception& E) {
            failure = E.what();
          }
        }
        Done(failure);
      });
    });
  };
  // The browser opens only after the listener is set up, so the redirect has somewhere to arrive.
  ShellOpen(AuthorizationUrl(account, redirect, state, PkceChallenge(verifier)));
}

std::vector<TKnownServerRow> KnownServerRows(const std::string& KnownServersFile) {
  std::vector<TKnownServerRow> rows;
  for (const TKnownServers::TServer& s : TKnownServers(KnownServersFile).Servers()) {
    // Notes start with the pinned fingerprint or a placeholder; each TLS mark is appended after
    // it.
    std::string notes = s.Pin.empty() ? "（没有记住证书）" : s.Pin;
    if (s.ImplicitTls) notes += "  [一开始就用 TLS]";
    if (s.Tls) notes += "  [只用 TLS 登录]";
    rows.push_back({s.HostPort, notes});
  }
  return rows;
}

}  // namespace qv
