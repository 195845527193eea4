// The relay session once the login went out: both directions with flow control, pacing of bulk
// transfers, raw stretches of over-long lines and of SMTP chunks, and the SMTP commands the
// gateway keeps its own.
#include <algorithm>
#include <charconv>

#include "base/Strings.h"
#include "gateway/MailGW.h"
#include "gateway/MailGWSession.h"
#include "gateway/OAuthCrypto.h"

namespace qv {

namespace {

const char* const kLineEnd = "\r\n";

// An EHLO reply that never ends is taken whole once it is this long.
constexpr size_t kLongestReply = 65536;

// Pacing of bulk transfers. A mail server sends a large message in pieces of a few KiB (a TLS
// server a record or two at a time), and a gateway that keeps up reads and relays each piece
// alone: a wake-up, a read, a decryption and a send per piece, and a wake-up of the client.
// After a read of at least kPaceFrom bytes that found nothing more, the gateway leaves the
// server's bytes with the kernel for RelayPaceMs, then takes what came in one go. Replies and
// short messages (under kPaceFrom a read) are never delayed, and neither is a server whose
// pieces are large already (kPaceUpTo and more a read): there a pause would only cost speed.
// Measured side by side, the pause halves the CPU per GiB of a TLS relay and in some runs saved a
// plain copying one up to a third; a relay that splices gains nothing from it and is never paced.
constexpr int kPaceFrom = 4096;
constexpr int kPaceUpTo = 16 * 1024;

}  // namespace

void TMailGateway::Forward(TMailGWClient* Client, TWSocket* From, TWSocket* To, const char* Data, size_t Len) {
  if (To->State() != wsConnected || Len == 0) return;
  // What a pipe still holds for the same socket left before these bytes.
  FlushPipe(To == Client ? Client->FDownPipe : Client->FUpPipe, To);
  (To == Client ? Client->FReport.BytesDown : Client->FReport.BytesUp) += Len;
  Client->FLastActivity = std::chrono::steady_clock::now();
  To->Send(Data, static_cast<int>(Len));
  if (To->SendQueueSize() > kSessionBuffer && From->State() == wsConnected) From->Pause();
}

void TMailGateway::Forward(TMailGWClient* Client, TWSocket* From, TWSocket* To, const std::string& Data) {
  Forward(Client, From, To, Data.data(), Data.size());
}

bool TMailGateway::Splices(const TMailGWClient* Client) const {
  // Only where the gateway reads nothing of what passes: a POP3 relay has no command of its
  // own once relaying (SMTP's are read on the way), and TLS bytes must be decrypted.
  const TWSocket* server = Client->MailSrvSocket;
  return ZeroCopy && FGatewayType == gtPop3 && Client->FPhase == spRelaying && !Client->FCopyOnly && server &&
         Client->SslState() == ssOff && server->SslState() == ssOff && !OnServerSend && !OnClientSend;
}

bool TMailGateway::Pump(TMailGWClient* Client, std::unique_ptr<TRelayPipe>& Pipe, TWSocket* From, TWSocket* To,
                        uint64_t& Counter) {
  // Bytes already queued for the destination go first; the copy path takes this report.
  if (To->State() != wsConnected || To->SendQueueSize() > 0) return false;
  if (!Pipe) {
    auto pipe = std::make_unique<TRelayPipe>();
    if (!pipe->Open(static_cast<int>(kSessionBuffer))) {
      Client->FCopyOnly = true;  // out of descriptors: copying needs none
      return false;
    }
    Pipe = std::move(pipe);
  }
  for (;;) {
    const int64_t before = Pipe->Held();
    const TRelayPipe::TFill fill = Pipe->Fill(From->HSocket(), kSessionBuffer);
    if (Pipe->Held() > before) {
      Counter += static_cast<uint64_t>(Pipe->Held() - before);
      Client->FLastActivity = std::chrono::steady_clock::now();
    }
    if (fill == TRelayPipe::fFailed) {
      // The copy path reads the source again and meets its error (or its refusal) its own way.
      Client->FCopyOnly = true;
      FlushPipe(Pipe, To);
      return false;
    }
    const int64_t ready = Pipe->Held();
    if (!Pipe->Drain(To->HSocket(), fill == TRelayPipe::fFull)) {
      // The send queue meets the destination's error and closes it as it always does.
      Client->FCopyOnly = true;
      FlushPipe(Pipe, To);
      return true;
    }
    if (fill != TRelayPipe::fFull) return true;
    // The pipe holds a session buffer and the destination takes nothing more: the source waits
    // in the kernel until the destination's write report (PipeDrained).
    if (Pipe->Held() == ready) {
      From->Pause();
      return true;
    }
  }
}

void TMailGateway::FlushPipe(std::unique_ptr<TRelayPipe>& Pipe, TWSocket* To) {
  if (!Pipe || Pipe->Held() == 0) return;
  const std::string held = Pipe->Take();
  if (To->State() == wsConnected) To->Send(held.data(), static_cast<int>(held.size()));
}

void TMailGateway::PipeDrained(TMailGWClient* Client, std::unique_ptr<TRelayPipe>& Pipe, TWSocket* From,
                               TWSocket* To) {
  if (!Pipe->Drain(To->HSocket(), false)) {
    Client->FCopyOnly = true;
    FlushPipe(Pipe, To);
    return;
  }
  if (Pipe->Held() == 0 && From->Paused() && From->State() == wsConnected && (From == Client || !Client->FPacing))
    From->Resume();
}

void TMailGateway::RelayRawBytes(TMailGWClient* Client) {
  char buf[16384];
  for (;;) {
    const bool chunk = Client->FSmtpChunkLeft > 0;
    const int want = chunk ? static_cast<int>(std::min<uint64_t>(sizeof buf, Client->FSmtpChunkLeft)) : sizeof buf;
    const int n = Client->Receive(buf, want);
    if (n <= 0) break;
    if (chunk) Client->FSmtpChunkLeft -= static_cast<uint64_t>(n);
    std::string data(buf, static_cast<size_t>(n));
    if (OnClientSend) OnClientSend(this, Client, data, Client->ClientState);
    if (Client->MailSrvSocket) Forward(Client, Client, Client->MailSrvSocket, data);
    if (n < want || (chunk && Client->FSmtpChunkLeft == 0) || Client->State() != wsConnected || Client->Paused())
      break;
  }
  // A splicing session reads no lines again; an unfinished chunk stays raw.
  if (!Splices(Client) && Client->FSmtpChunkLeft == 0) Client->SetLineMode(true);
}

void TMailGateway::ClientDataSent(TObject* Sender, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  // The session is over (the mail server has gone, QUIT, busy) and its last words have left.
  if (client->FPhase == spEnding) {
    client->Close();
    return;
  }
  // Before the login: it has read its replies, so it is read again.
  if (client->ClientState == csHandshake) {
    if (client->Paused() && client->State() == wsConnected) client->Resume();
    return;
  }
  // The client has taken what was queued: read from its mail server again (a paced read
  // resumes when its moment is over).
  TWSocket* server = client->MailSrvSocket;
  if (server && client->FDownPipe && client->FDownPipe->Held() > 0) {
    PipeDrained(client, client->FDownPipe, server, client);
    return;
  }
  if (server && server->Paused() && !client->FPacing && server->State() == wsConnected)
    server->Resume();
}

void TMailGateway::PaceRelay(TMailGWClient* Client, TWSocket* Server, int Read) {
  if (RelayPaceMs == 0 || Read < kPaceFrom || Read >= kPaceUpTo || Client->FPacing || Server->Paused() ||
      Server->State() != wsConnected || Client->State() != wsConnected)
    return;
  if (!SetTimer(Client->Handle(), kPaceTimer, RelayPaceMs)) return;
  Client->FPacing = true;
  Server->Pause();
}

void TMailGateway::PaceOver(TMailGWClient* Client) {
  TWSocket* server = Client->MailSrvSocket;
  // A client still behind keeps the server paused until its queue drains (ClientDataSent).
  if (server && server->Paused() && server->State() == wsConnected &&
      Client->SendQueueSize() <= kSessionBuffer)
    server->Resume();
}

void TMailGateway::MailSrvDataSent(TObject* Sender, uint16_t) {
  auto* server = static_cast<TWSocket*>(Sender);
  auto* client = static_cast<TMailGWClient*>(server->Owner());
  if (client->FUpPipe && client->FUpPipe->Held() > 0) {
    PipeDrained(client, client->FUpPipe, client, server);
    return;
  }
  if (client->Paused() && client->State() == wsConnected) client->Resume();
}

bool TMailGateway::RelaySmtpCommand(TMailGWClient* Client, std::string& Data) {
  if (Client->FSmtpInBody) {
    // A message line that reads like a command (STARTTLS, AUTH, EHLO a#b) is still the message's.
    if (Data == ".\r\n" || Data == ".\n") Client->FSmtpInBody = false;
    return false;
  }
  const std::string command = LowerCase(Trim(Data));
  Client->FSmtpDataReplyDue = command == "data";
  if (Client->FNoClearAuth && (command == "auth" || command.rfind("auth ", 0) == 0)) {
    Reply(Client, "454 4.7.0 TLS not available: AUTH is not sent in clear to " + MailSrvText(Client) +
                      ", which offers no TLS and is not on this machine's own networks (--allow-plain-dest, "
                      "[tls] allowplain, names servers that may have it)");
    return true;
  }
  if (Client->FSmtpPlainDue) {  // the response to the gateway's own "334"
    Client->FSmtpPlainDue = false;
    if (SmtpOAuthPlain(Client, Trim(Data))) return true;
    Data = "AUTH PLAIN " + Trim(Data) + kLineEnd;  // not an account's: the server gets it whole
    return false;
  }
  if (Client->FSmtpLoginStage == 1) {  // AUTH LOGIN: the user, in Base64
    Client->Login().SmtpLoginUser = Trim(Data);
    Client->FSmtpLoginStage = 2;
    Reply(Client, "334 UGFzc3dvcmQ6");
    return true;
  }
  if (Client->FSmtpLoginStage == 2) {  // and the password: as PLAIN from here on
    Client->FSmtpLoginStage = 0;
    std::string user, password;
    if (!FromBase64(Client->Login().SmtpLoginUser, user) || !FromBase64(Trim(Data), password)) {
      Reply(Client, "501 5.5.2 Cannot decode the response");
      return true;
    }
    const std::string plain = Base64(std::string(1, '\0') + user + '\0' + password);
    if (SmtpOAuthPlain(Client, plain)) return true;
    // Not an account's login: the server gets it in one line (a server that takes LOGIN takes
    // PLAIN as well in practice).
    Data = "AUTH PLAIN " + plain + kLineEnd;
    return false;
  }
  if (command.rfind("bdat ", 0) == 0) {
    const std::string size = ExtractField(command.substr(5) + " ", ' ', 0);
    uint64_t n = 0;
    const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), n);
    if (error == std::errc() && end == size.data() + size.size() && n > 0) {
      Client->FSmtpChunkLeft = n;
      Client->SetLineMode(false);
    }
    return false;
  }
  // With accounts, every AUTH is read: an account's user may log in only at its servers.
  if (command.rfind("auth login", 0) == 0 && !OAuthAccounts.empty()) {
    const std::string initial = Trim(Trim(Data).substr(10));
    Client->Login().SmtpLoginUser = initial;
    Client->FSmtpLoginStage = initial.empty() ? 1 : 2;
    Reply(Client, initial.empty() ? "334 VXNlcm5hbWU6" : "334 UGFzc3dvcmQ6");
    return true;
  }
  if (command.rfind("auth plain", 0) == 0 && !OAuthAccounts.empty()) {
    const std::string response = Trim(Trim(Data).substr(10));
    if (response.empty()) {
      Client->FSmtpPlainDue = true;
      Reply(Client, "334 ");
      return true;
    }
    if (SmtpOAuthPlain(Client, response)) return true;
  }
  if (command == "starttls" && FClientTlsContext) {
    if (Client->SslState() != ssOff) {
      Reply(Client, "503 TLS is already active");
    } else {
      Reply(Client, "220 Ready to start TLS");
      Client->StartTls(FClientTlsContext);
    }
    return true;
  }
  const bool ehlo = command.rfind("ehlo ", 0) == 0;
  if (ehlo || command.rfind("helo ", 0) == 0) {
    // A client says its name again after STARTTLS, relay host and all: the server gets the
    // name alone, as it did the first time.
    if (DelimChar != '\0') Data = Trim(ExtractField(Data, DelimChar, 0)) + kLineEnd;
    Client->FEhloReplyDue = ehlo;
    Client->Login().EhloReply.clear();
  }
  return false;
}

void TMailGateway::RelayEhloReply(TMailGWClient* Client, TWSocket* Server, const std::string& Data) {
  std::string& collected = Client->Login().EhloReply;
  collected += Data;
  const size_t end = GreetingLength(collected, gtSmtp);
  if (end == 0 && collected.size() < kLongestReply) return;
  const std::string reply = collected.substr(0, end ? end : collected.size());
  const std::string after = collected.substr(reply.size());
  collected.clear();
  Client->FEhloReplyDue = false;
  // The server's STARTTLS (if it offers one) is about its own connection; the client is offered
  // the gateway's, while it has none yet.
  const bool offer = FClientTlsContext && Client->SslState() == ssOff;
  // A server that takes only tokens is offered to the client with PLAIN as well, which the
  // gateway turns into the account's token.
  Forward(Client, Server, Client, RewriteEhloReply(reply, offer, ServerHasAccounts(Client)) + after);
}

}  // namespace qv
