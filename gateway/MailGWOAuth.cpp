// A POP3 login made with OAuth 2.0 for a client that only knows a password: the client logs in
// as an account's user at one of its servers, the gateway answers USER itself, opens the
// account's refresh token with the client's PASS (a wrong one is refused here, without a word
// to the provider), gets an access token (kept until shortly before it expires), sends AUTH
// XOAUTH2 or OAUTHBEARER over TLS, and answers PASS with the server's verdict. A token the
// server refuses is renewed once.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/Strings.h"
#include "gateway/MailGW.h"
#include "gateway/MailGWSession.h"
#include "gateway/OAuthClient.h"
#include "gateway/OAuthCrypto.h"
#include "net/WSocketResolve.h"
#include "platform/Files.h"
#include "platform/HiddenWindow.h"
#include "platform/WorkerPool.h"

namespace qv {

// What a worker found: the refresh token it opened (when it was given the password), or why it
// could not (a wrong password: the provider was not asked), and the provider's answer.
struct TTokenWork {
  bool Opened = true;
  TWords Why;
  std::string Refresh;
  TTokenReply Reply;
};

struct TMailGateway::TTokenReplies {
  std::mutex Lock;
  std::map<uint64_t, TTokenWork> Replies;
};

namespace {

// An access token is renewed this long before the provider says it expires.
constexpr auto kTokenMargin = std::chrono::seconds(60);

// Opening sealed tokens (scrypt) and asking providers (HTTP) block: a few workers do it, and a
// burst of logins waits its turn there instead of starting a thread each.
TWorkerPool& TokenWorkers() {
  static auto* pool = new TWorkerPool(4);
  return *pool;
}

std::string PortNumber(const std::string& Port) {
  try {
    return std::to_string(WSocketResolvePort(Port, "tcp"));
  } catch (const Exception&) {
    return Port;
  }
}

}  // namespace

int TMailGateway::OAuthAccountFor(const std::string* User, const std::string& Host,
                                  const std::string& Port) const {
  if (OAuthAccounts.empty()) return -1;  // the common case: no lookup of the port's name
  const std::string server = LowerCase(Host) + ":" + PortNumber(Port);
  for (size_t i = 0; i < OAuthAccounts.size(); ++i) {
    const TOAuthAccount& a = OAuthAccounts[i];
    if (User && LowerCase(a.User) != LowerCase(*User)) continue;
    for (const std::string& s : a.Servers)
      if (LowerCase(s) == server) return static_cast<int>(i);
  }
  return -1;
}

TWords TMailGateway::ForeignAccountUse(const std::string& User, const std::string& Host,
                                       const std::string& Port) const {
  if (OAuthAccounts.empty() || OAuthAccountFor(&User, Host, Port) >= 0) return TWords();
  for (const TOAuthAccount& a : OAuthAccounts) {
    if (LowerCase(a.User) != LowerCase(User)) continue;
    std::string servers;
    for (const std::string& s : a.Servers) servers += (servers.empty() ? "" : ", ") + s;
    return TWords(TSay::ForeignAccountUse, {User, a.Name, servers});
  }
  return TWords();
}

TMailSrvTls TMailGateway::TlsFor(const TMailGWClient* Client) const {
  // A token is never sent in the clear.
  return Client->FOAuthAccount >= 0 ? mtRequire : MailSrvTls;
}

void TMailGateway::OAuthPass(TMailGWClient* Client, const std::string& Data) {
  if (!Client->MailSrvSocket) return;
  const TPop3Step step = Client->FPop3.ClientLine(Data, false, false);
  switch (step.Action) {
    case TPop3Step::End:
      Reply(Client, step.Line);
      EndWhenSent(Client);
      return;
    case TPop3Step::Password:
      LoginDone(Client);
      Client->FOAuthRetried = false;
      if (!Client->Move(peFetchToken)) return;
      FetchAccessToken(Client, &step.Line);
      return;
    default:
      Reply(Client, ErrorLine(step.Line, false));
      return;
  }
}

void TMailGateway::FetchAccessToken(TMailGWClient* Client, const std::string* Password) {
  if (!FTokenReplies) FTokenReplies = std::make_shared<TTokenReplies>();
  const uint64_t request = ++FTokenRequests;
  Client->FTokenRequest = request;
  const TOAuthAccount& account = OAuthAccounts[static_cast<size_t>(Client->FOAuthAccount)];
  std::string cached;
  if (const auto c = FAccessTokens.find(account.Name);
      c != FAccessTokens.end() && c->second.Until > std::chrono::steady_clock::now())
    cached = c->second.Token;
  // Opening the sealed token (scrypt, some 0.1 s of CPU) and HTTP both block: they run on a
  // thread of their own, and the answer comes back as a message to the client's window
  // (dropped with the window when the client has gone meanwhile).
  // With a password the sealed token is opened first, whatever is cached: the password is what
  // the client proves, and an empty or wrong one opens nothing.
  TokenWorkers().Run([replies = FTokenReplies, account, open = Password != nullptr,
                      password = Password ? *Password : std::string(),
                      refresh = Client->Login().OAuthRefresh, cached, ca = MailSrvCaFile,
                      window = Client->Handle(), request] {
    TTokenWork work;
    work.Refresh = refresh;
    if (open) work.Opened = LoadRefreshToken(account.Name, password, work.Refresh, work.Why);
    if (work.Opened && !cached.empty()) {
      work.Reply.Ok = true;
      work.Reply.AccessToken = cached;
      work.Reply.ExpiresIn = -1;  // the gateway's own: nothing new to keep
    } else if (work.Opened) {
      work.Reply = RefreshAccessToken(account, work.Refresh, ca);
    }
    {
      std::lock_guard<std::mutex> hold(replies->Lock);
      replies->Replies[request] = std::move(work);
    }
    PostMessage(window, WM_OAUTH_TOKEN, request, 0);
  });
}

void TMailGateway::AccessTokenArrived(TMailGWClient* Client, uint64_t Request) {
  TTokenWork work;
  {
    std::lock_guard<std::mutex> hold(FTokenReplies->Lock);
    auto found = FTokenReplies->Replies.find(Request);
    if (found == FTokenReplies->Replies.end()) return;
    work = std::move(found->second);
    FTokenReplies->Replies.erase(found);
  }
  const TTokenReply& reply = work.Reply;
  const bool smtp = FGatewayType == gtSmtp && Client->Smtp().State() == smTokenLogin;
  if (Request != Client->FTokenRequest || !Client->MailSrvSocket ||
      (!smtp && Client->FPhase != spOAuthToken))
    return;
  const TOAuthAccount& account = OAuthAccounts[static_cast<size_t>(Client->FOAuthAccount)];
  if (!work.Opened) {  // a wrong local password: refused here, the provider never asked
    if (smtp) {
      // Counted and, for an address that keeps failing, answered late (the client waits paused).
      CountFailure(Client);
      const std::string line = "535 5.7.8 Authentication failed (" + English(work.Why) + ")";
      if (const unsigned delay = ProbingDelayMs(Client); delay > 0) {
        Client->Login().HeldReply = line;
        SetTimer(Client->Handle(), kHoldTimer, delay);
      } else {
        EndSmtpAuth(Client, line);
      }
    } else {
      RefuseMailServer(Client, Client->MailSrvSocket, seLoginRefused, work.Why);
    }
    return;
  }
  Client->Login().OAuthRefresh = work.Refresh;
  if (!reply.Ok) {
    Client->Login().OAuthRefresh.clear();
    // A refresh token the provider has revoked or let expire is of no more use: without it the
    // account reads as needing authorisation, in the window and in the next login's reason.
    if (reply.Error.rfind("invalid_grant", 0) == 0) RemoveFile(TokenFile(account.Name));
    const TWords why(TSay::ProviderRefused, {account.Name, reply.Error});
    if (smtp)
      EndSmtpAuth(Client, "535 5.7.8 Authentication failed (" + English(why) + ")");
    else
      RefuseMailServer(Client, Client->MailSrvSocket, seLoginRefused, why);
    return;
  }
  if (reply.ExpiresIn >= 0) {
    const auto lifetime = std::chrono::seconds(reply.ExpiresIn > 0 ? reply.ExpiresIn : 3600);
    FAccessTokens[account.Name] = {reply.AccessToken,
                                   std::chrono::steady_clock::now() + lifetime - kTokenMargin};
  }
  if (!smtp && !Client->Move(peAuthenticate)) return;
  if (smtp) Client->Smtp().TokenSent();
  SendOAuthAuth(Client, reply.AccessToken);
}

void TMailGateway::SendOAuthAuth(TMailGWClient* Client, const std::string& AccessToken) {
  const TOAuthAccount& account = OAuthAccounts[static_cast<size_t>(Client->FOAuthAccount)];
  const bool bearer = account.Mechanism == "oauthbearer";
  const std::string command =
      FGatewayType == gtImap ? std::string(kImapAuthTag) + " AUTHENTICATE " : "AUTH ";
  Client->MailSrvSocket->SendText(command + (bearer ? "OAUTHBEARER " : "XOAUTH2 ") +
                                  (bearer ? OAuthBearerResponse(account.User, AccessToken)
                                          : XOAuth2Response(account.User, AccessToken)) +
                                  "\r\n");
}

void TMailGateway::OAuthAuthReply(TMailGWClient* Client, TWSocket* Server,
                                  const std::string& Reply) {
  if (Reply.rfind("+ ", 0) == 0 || Reply == "+\r\n") {
    // The mechanism's error challenge: an empty answer, and the verdict follows.
    Server->SendText("\r\n");
    return;
  }
  const TOAuthAccount& account = OAuthAccounts[static_cast<size_t>(Client->FOAuthAccount)];
  // IMAP's verdict is the line of the gateway's tag (untagged lines before it are dropped).
  std::string verdict = Reply;
  if (FGatewayType == gtImap) {
    const size_t at = Reply.rfind(std::string("\n") + kImapAuthTag + " ");
    verdict = Reply.substr(at == std::string::npos ? 0 : at + 1);
    verdict = verdict.substr(std::strlen(kImapAuthTag));  // " OK ..." or " NO ..."
  }
  if (FGatewayType == gtImap ? verdict.rfind(" OK", 0) == 0 : Reply.rfind("+OK", 0) == 0) {
    Client->Login().OAuthRefresh.clear();
    // The server's verdict answers the client's login (POP3: its PASS; USER was the gateway's),
    // under the client's own tag.
    const std::string line = verdict.substr(0, verdict.find("\r\n"));
    this->Reply(Client, FGatewayType == gtImap ? Client->Login().ImapTag + line : line);
    Client->PendingCommand.clear();
    BeginRelay(Client, Server, std::string());
    return;
  }
  FAccessTokens.erase(account.Name);
  if (!Client->FOAuthRetried) {
    Client->FOAuthRetried = true;
    if (!Client->Move(peFetchToken)) return;
    FetchAccessToken(Client, nullptr);
    return;
  }
  Client->Login().OAuthRefresh.clear();
  RefuseMailServer(
      Client, Server, seLoginRefused,
      TWords(TSay::TokenRefused, {account.Name, Trim(Reply.substr(0, Reply.find("\r\n")))}));
}

bool TMailGateway::ServerHasAccounts(const TMailGWClient* Client) const {
  return OAuthAccountFor(nullptr, Client->FMailHost, Client->FMailPort) >= 0;
}

void TMailGateway::SmtpCredentials(TMailGWClient* Client, const TSmtpStep& Step) {
  if (const TWords why = ForeignAccountUse(Step.User, Client->FMailHost, Client->FMailPort);
      !why.Empty()) {
    Client->FReport.Reason = why;
    Reply(Client, "535 5.7.8 Authentication refused (" + English(why) + ")");
    return;
  }
  TWSocket* server = Client->MailSrvSocket;
  if (!server) return;
  const int index = OAuthAccountFor(&Step.User, Client->FMailHost, Client->FMailPort);
  if (index < 0) {  // not an account's: the server has the login
    Forward(Client, Client, server, Step.Line);
    return;
  }
  Client->FOAuthAccount = index;
  const TOAuthAccount& account = OAuthAccounts[static_cast<size_t>(index)];
  if (server->SslState() != ssOn) {
    Reply(Client, "535 5.7.0 Authentication failed (the account " + account.Name +
                      " needs TLS to the mail server)");
    return;
  }
  // The client waits, unread, until the server has the token and says what it thinks of it.
  Client->Smtp().TokenLoginStarted();
  Client->FOAuthRetried = false;
  Client->Pause();
  FetchAccessToken(Client, &Step.Password);
}

void TMailGateway::SmtpAuthReply(TMailGWClient* Client, TWSocket* Server, const std::string& Data) {
  if (Data.rfind("334", 0) == 0) {
    // The mechanism's error challenge: an empty answer, and the verdict follows.
    Server->SendText("\r\n");
    return;
  }
  Client->Smtp().TokenVerdict();
  const std::string line = Trim(Data.substr(0, Data.find("\r\n")));
  if (Data.rfind("235", 0) == 0) {
    EndSmtpAuth(Client, line);
    return;
  }
  const TOAuthAccount& account = OAuthAccounts[static_cast<size_t>(Client->FOAuthAccount)];
  FAccessTokens.erase(account.Name);
  if (!Client->FOAuthRetried) {
    Client->FOAuthRetried = true;
    FetchAccessToken(Client, nullptr);
    return;
  }
  EndSmtpAuth(Client,
              "535 5.7.8 Authentication failed (the mail server refused the access token of " +
                  account.Name + ": " + line + ")");
}

void TMailGateway::EndSmtpAuth(TMailGWClient* Client, const std::string& Line) {
  Client->Smtp().TokenLoginOver();
  Client->Login().OAuthRefresh.clear();
  Reply(Client, Line);
  if (Client->Paused() && Client->State() == wsConnected) Client->Resume();
}

}  // namespace qv
