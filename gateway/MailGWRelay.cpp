// The relay session once the login went out: both directions with flow control, pacing of bulk
// transfers, raw stretches of over-long lines and of SMTP chunks, and the SMTP commands the
// gateway keeps its own.
#include <algorithm>

#include "base/Strings.h"
#include "gateway/MailGW.h"
#include "gateway/MailGWSession.h"
#include "gateway/OAuthCrypto.h"

namespace qv {

namespace {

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

void TMailGateway::Forward(TMailGWClient* Client, TWSocket* From, TWSocket* To, const char* Data,
                           size_t Len) {
  if (To->State() != wsConnected || Len == 0) return;
  // What a pipe still holds for the same socket left before these bytes.
  FlushPipe(To == Client ? Client->FDownPipe : Client->FUpPipe, To);
  (To == Client ? Client->FReport.BytesDown : Client->FReport.BytesUp) += Len;
  Client->FLastActivity = std::chrono::steady_clock::now();
  To->Send(Data, static_cast<int>(Len));
  if (To->SendQueueSize() > kSessionBuffer && From->State() == wsConnected) From->Pause();
}

void TMailGateway::Forward(TMailGWClient* Client, TWSocket* From, TWSocket* To,
                           const std::string& Data) {
  Forward(Client, From, To, Data.data(), Data.size());
}

bool TMailGateway::RelaysUnread(TMailGWClient* Client) {
  switch (FGatewayType) {
    case gtSmtp:
      return Client->Smtp().Awaits() == saNothing;
    case gtPop3:
      return Client->FPop3.State() == psLoggedIn;
    case gtImap:
      return !Client->FLogin;
  }
  return true;
}

bool TMailGateway::Splices(const TMailGWClient* Client) const {
  // Only where the gateway reads nothing of what passes: a POP3 or IMAP relay has no command
  // of its own once relaying (SMTP's are read on the way), and TLS bytes must be decrypted.
  const TWSocket* server = Client->MailSrvSocket;
  return ZeroCopy && RelayPipesAvailable() && FGatewayType != gtSmtp &&
         Client->FPhase == spRelaying && !Client->FCopyOnly && server &&
         Client->SslState() == ssOff && server->SslState() == ssOff && !OnServerSend &&
         !OnClientSend;
}

bool TMailGateway::Pump(TMailGWClient* Client, std::unique_ptr<TRelayPipe>& Pipe, TWSocket* From,
                        TWSocket* To, uint64_t& Counter) {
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
    const TRelayPipe::TFill fill = From->SpliceInto(*Pipe, kSessionBuffer);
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
    if (!To->SpliceFrom(*Pipe, fill == TRelayPipe::fFull)) {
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

void TMailGateway::PipeDrained(TMailGWClient* Client, std::unique_ptr<TRelayPipe>& Pipe,
                               TWSocket* From, TWSocket* To) {
  if (!To->SpliceFrom(*Pipe, false)) {
    Client->FCopyOnly = true;
    FlushPipe(Pipe, To);
    return;
  }
  if (Pipe->Held() == 0 && From->Paused() && From->State() == wsConnected &&
      (From == Client || !Client->FPacing))
    From->Resume();
}

void TMailGateway::RelayRawBytes(TMailGWClient* Client) {
  char buf[16384];
  TSmtpDialog* smtp = FGatewayType == gtSmtp ? &Client->Smtp() : nullptr;
  auto inChunk = [&] { return smtp && smtp->State() == smChunk; };
  for (;;) {
    const bool chunk = inChunk();
    const int want =
        chunk ? static_cast<int>(std::min<uint64_t>(sizeof buf, smtp->ChunkLeft())) : sizeof buf;
    const int n = Client->Receive(buf, want);
    if (n <= 0) break;
    if (chunk) smtp->ChunkBytes(static_cast<uint64_t>(n));
    std::string data(buf, static_cast<size_t>(n));
    if (OnClientSend) OnClientSend(this, Client, data, Client->ClientState());
    if (Client->MailSrvSocket) Forward(Client, Client, Client->MailSrvSocket, data);
    if (n < want || (chunk && !inChunk()) || Client->State() != wsConnected || Client->Paused())
      break;
  }
  // A splicing session reads no lines again; an unfinished chunk stays raw.
  if (!Splices(Client) && !inChunk()) Client->SetLineMode(true);
}

void TMailGateway::ClientDataSent(TObject* Sender, uint16_t) {
  auto* client = static_cast<TMailGWClient*>(Sender);
  // The session is over (the mail server has gone, QUIT, busy) and its last words have left.
  if (Ending(client->FPhase)) {
    client->Close();
    return;
  }
  // Before the login: it has read its replies, so it is read again.
  if (client->ClientState() == csHandshake) {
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
  if (RelayPaceMs == 0 || Read < kPaceFrom || Read >= kPaceUpTo || Client->FPacing ||
      Server->Paused() || Server->State() != wsConnected || Client->State() != wsConnected)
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

void TMailGateway::RelaySmtpLine(TMailGWClient* Client, const std::string& Data) {
  TSmtpDialog& dialog = Client->Smtp();
  const TSmtpStep step =
      dialog.ClientLine(Data, {DelimChar, !OAuthAccounts.empty(), FClientTlsContext != nullptr},
                        Client->SslState() != ssOff);
  switch (step.Action) {
    case TSmtpStep::Answer:
      Reply(Client, step.Line);
      return;
    case TSmtpStep::StartTls:
      Reply(Client, step.Line);
      Client->StartTls(FClientTlsContext);
      return;
    case TSmtpStep::Credentials:
      SmtpCredentials(Client, step);
      return;
    case TSmtpStep::Relay:
    case TSmtpStep::End:  // before the relay only
    case TSmtpStep::FirstCommand:
      break;
  }
  // A chunk's bytes follow its command at once, raw (RelayRawBytes counts them through).
  if (dialog.State() == smChunk && Client->LineMode()) Client->SetLineMode(false);
  if (Client->MailSrvSocket) Forward(Client, Client, Client->MailSrvSocket, step.Line);
}

void TMailGateway::RelaySmtpReply(TMailGWClient* Client, TWSocket* Server, const std::string& Data,
                                  int Read) {
  TSmtpDialog& dialog = Client->Smtp();
  switch (dialog.Awaits()) {
    case saTokenLogin:
      SmtpAuthReply(Client, Server, Data);
      return;
    case saEhlo: {
      std::string reply, after;
      if (!dialog.EhloAnswer(Data, reply, after)) return;
      // The server's STARTTLS (if it offers one) is about its own connection; the client is
      // offered the gateway's, while it has none yet. A server that takes only tokens is offered
      // to the client with PLAIN as well, which the gateway turns into the account's token.
      const bool offer = FClientTlsContext && Client->SslState() == ssOff;
      Forward(Client, Server, Client,
              RewriteEhloReply(reply, offer, ServerHasAccounts(Client)) + after);
      return;
    }
    case saNothing:
    case saData:
      dialog.ServerReply(Data);
      Forward(Client, Server, Client, Data);
      PaceRelay(Client, Server, Read);
      return;
  }
}

}  // namespace qv
