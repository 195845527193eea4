#include "gateway/SmtpDialog.h"

#include <charconv>

#include "base/Strings.h"
#include "gateway/FirstCommand.h"
#include "gateway/OAuthCrypto.h"
#include "gateway/Upstream.h"

namespace qv {

namespace {

const char* const kLineEnd = "\r\n";
// An EHLO reply that never ends is taken whole once it is this long.
constexpr size_t kLongestReply = 65536;

TSmtpStep Relay(std::string Line) { return {TSmtpStep::Relay, std::move(Line), {}, {}}; }
TSmtpStep Answer(std::string Line) { return {TSmtpStep::Answer, std::move(Line), {}, {}}; }

// A PLAIN response (authzid NUL authcid NUL password, RFC 4616) as credentials; the server gets
// Line when they are no account's, and at once when they cannot be read.
TSmtpStep PlainCredentials(const std::string& Response, std::string Line) {
  std::string raw;
  if (!FromBase64(Response, raw)) return Relay(std::move(Line));
  const size_t first = raw.find('\0');
  const size_t second = first == std::string::npos ? first : raw.find('\0', first + 1);
  if (second == std::string::npos) return Relay(std::move(Line));
  return {TSmtpStep::Credentials, std::move(Line), raw.substr(first + 1, second - first - 1),
          raw.substr(second + 1)};
}

}  // namespace

TSmtpStep TSmtpDialog::ClientLine(const std::string& Line, const TSmtpRules& Rules,
                                  bool ClientTls) {
  if (FState == smBody) {
    // A message line that reads like a command (STARTTLS, AUTH, EHLO a#b) is still the message's.
    if (Line == ".\r\n" || Line == ".\n") FState = smCommands;
    return Relay(Line);
  }
  const std::string text = Trim(Line);
  if (FState == smLogin) {
    const std::string command = LowerCase(text);
    if (command == "quit") return {TSmtpStep::End, "221 Bye", {}, {}};
    if (command == "starttls" && Rules.OffersStartTls) {
      if (ClientTls) return Answer("503 TLS is already active");
      return {TSmtpStep::StartTls, "220 Ready to start TLS", {}, {}};
    }
    return {TSmtpStep::FirstCommand, {}, {}, {}};
  }
  switch (FState) {
    case smPlainResponse:  // the response to the gateway's own "334"
      FState = smCommands;
      return PlainCredentials(text, "AUTH PLAIN " + text + kLineEnd);
    case smLoginUser:
      FLoginUser = text;
      FState = smLoginPassword;
      return Answer("334 UGFzc3dvcmQ6");
    case smLoginPassword: {  // and the password: PLAIN from here on
      FState = smCommands;
      std::string user, password;
      if (!FromBase64(std::exchange(FLoginUser, std::string()), user) ||
          !FromBase64(text, password))
        return Answer("501 5.5.2 Cannot decode the response");
      // A server that takes LOGIN takes PLAIN as well in practice: it gets the login in one line.
      const std::string plain = Base64(std::string(1, '\0') + user + '\0' + password);
      return {TSmtpStep::Credentials, "AUTH PLAIN " + plain + kLineEnd, user, password};
    }
    default:
      break;
  }
  const std::string command = LowerCase(text);
  // A DATA's answer is awaited up to the next command (a refused DATA leaves the client at its
  // commands).
  if (FAwait == saData || FAwait == saNothing) FAwait = command == "data" ? saData : saNothing;
  const bool auth = command == "auth" || command.rfind("auth ", 0) == 0;
  if (auth && !FNoAuth.empty()) return Answer("454 4.7.0 TLS not available: " + FNoAuth);
  if (command.rfind("bdat ", 0) == 0) {
    const std::string size = ExtractField(command.substr(5) + " ", ' ', 0);
    uint64_t n = 0;
    const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), n);
    if (error == std::errc() && end == size.data() + size.size() && n > 0) {
      FChunkLeft = n;
      FState = smChunk;
    }
    return Relay(Line);
  }
  // With accounts every AUTH PLAIN and LOGIN is read: an account's user logs in with its token,
  // and only at its servers.
  if (Rules.ReadsAuth && command.rfind("auth login", 0) == 0) {
    FLoginUser = Trim(text.substr(10));
    FState = FLoginUser.empty() ? smLoginUser : smLoginPassword;
    return Answer(FState == smLoginUser ? "334 VXNlcm5hbWU6" : "334 UGFzc3dvcmQ6");
  }
  if (Rules.ReadsAuth && command.rfind("auth plain", 0) == 0) {
    const std::string response = Trim(text.substr(10));
    if (response.empty()) {
      FState = smPlainResponse;
      return Answer("334 ");
    }
    return PlainCredentials(response, Line);
  }
  if (command == "starttls" && Rules.OffersStartTls) {
    if (ClientTls) return Answer("503 TLS is already active");
    return {TSmtpStep::StartTls, "220 Ready to start TLS", {}, {}};
  }
  const bool ehlo = command.rfind("ehlo ", 0) == 0;
  if (ehlo || command.rfind("helo ", 0) == 0) {
    // A client says its name again after STARTTLS, relay host and all: the server gets the name
    // alone, as it did the first time.
    if (ehlo)
      EhloSent();
    else if (FAwait == saEhlo)
      FAwait = saNothing;
    return Relay(Rules.Delim != '\0' ? Trim(ExtractField(Line, Rules.Delim, 0)) + kLineEnd : Line);
  }
  return Relay(Line);
}

bool TSmtpDialog::EhloAnswer(const std::string& Data, std::string& Reply, std::string& After) {
  FEhlo += Data;
  const size_t end = GreetingLength(FEhlo, gtSmtp);
  if (end == 0 && FEhlo.size() < kLongestReply) return false;
  Reply = FEhlo.substr(0, end ? end : FEhlo.size());
  After = FEhlo.substr(Reply.size());
  FEhlo.clear();
  FAwait = saNothing;
  return true;
}

void TSmtpDialog::ChunkBytes(uint64_t N) {
  FChunkLeft -= N < FChunkLeft ? N : FChunkLeft;
  if (FChunkLeft == 0 && FState == smChunk) FState = smCommands;
}

void TSmtpDialog::ServerReply(const std::string& Data) {
  if (FAwait == saData && (Data.rfind("354", 0) == 0 || Data.find("\n354") != std::string::npos)) {
    FAwait = saNothing;
    FState = smBody;
  }
}

}  // namespace qv
