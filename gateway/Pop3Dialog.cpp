#include "gateway/Pop3Dialog.h"

#include <utility>

#include "base/Strings.h"

namespace qv {

namespace {

// PASS, APOP or AUTH: the line that carries a login's credentials.
bool Credentials(const std::string& Line) {
  const std::string word = LowerCase(Line.substr(0, 5));
  return word == "pass " || word == "apop " || word.rfind("auth", 0) == 0;
}

}  // namespace

TPop3Step TPop3Dialog::ClientLine(const std::string& Line, bool OffersStls, bool ClientTls) {
  const std::string command = LowerCase(Trim(Line));
  switch (FState) {
    case psLogin:
      if (command == "quit") return {TPop3Step::End, "+OK Bye"};
      if (command == "capa")
        return {TPop3Step::Answer, std::string("+OK Capability list follows\r\nUSER\r\n") +
                                       (OffersStls && !ClientTls ? "STLS\r\n" : "") + "."};
      if (command == "stls" && OffersStls) {
        if (ClientTls) return {TPop3Step::Answer, "-ERR TLS is already active"};
        return {TPop3Step::StartTls, "+OK Begin TLS negotiation"};
      }
      return {TPop3Step::FirstCommand, {}};
    case psPassDue: {
      if (command == "quit") return {TPop3Step::End, "+OK Bye"};
      if (command.rfind("pass ", 0) != 0)
        return {TPop3Step::Refuse, "this account logs in with PASS and its local password"};
      FState = psLoggedIn;
      // The password is what follows "PASS " up to the line end, blanks and all.
      const std::string from = Line.substr(Line.find_first_not_of(" \t"));
      const size_t end = from.find_last_not_of("\r\n") + 1;
      return {TPop3Step::Password, end > 5 ? from.substr(5, end - 5) : std::string()};
    }
    case psCredentialsDue:
    case psVerdictDue:
      ++FPending;
      if (FState == psCredentialsDue && Credentials(Line)) {
        FState = psVerdictDue;
        FSkip = FPending - 1;  // the replies to the commands before it come first
      }
      return {TPop3Step::Relay, {}};
    case psLoggedIn:
      break;
  }
  return {TPop3Step::Relay, {}};
}

TPop3Verdict TPop3Dialog::ServerReply(const std::string& Data, std::string* Line) {
  TPop3Verdict verdict = pvNone;
  // Status lines ("+OK", "-ERR") answer the commands in order; the one that answers the
  // credentials is the verdict. A line's start may come at the end of one block and its word in
  // the next: up to three bytes wait for it.
  std::string text = std::string(FLineStart, FLineStartLength) + Data;
  FLineStartLength = 0;
  for (size_t start = 0; start < text.size() && FState != psLoggedIn;) {
    if (FAtLineStart) {
      if (text.size() - start < 4 && text.find('\n', start) == std::string::npos) {
        FLineStartLength = static_cast<uint8_t>(text.copy(FLineStart, sizeof FLineStart, start));
        break;
      }
      const bool ok = text.compare(start, 3, "+OK") == 0, err = text.compare(start, 4, "-ERR") == 0;
      if ((ok || err) && FPending > 0) {
        --FPending;
        if (FState == psVerdictDue && FSkip > 0) {
          --FSkip;
        } else if (FState == psVerdictDue) {
          FState = ok ? psLoggedIn : psCredentialsDue;
          verdict = ok ? pvAccepted : pvRefused;
          if (Line) *Line = Trim(text.substr(start, text.find('\n', start) - start));
        }
      }
    }
    const size_t end = text.find('\n', start);
    FAtLineStart = end != std::string::npos;
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return verdict;
}

bool TPop3Dialog::UserSent(const std::string& Lines) {
  FState = psCredentialsDue;
  FPending = 0;
  for (size_t start = 0; start < Lines.size();) {
    size_t end = Lines.find('\n', start);
    end = end == std::string::npos ? Lines.size() : end + 1;
    ++FPending;
    if (FState == psCredentialsDue && start > 0 && Credentials(Lines.substr(start, end - start))) {
      FState = psVerdictDue;  // past the USER itself, and the replies to the lines before
      FSkip = FPending - 1;
    }
    start = end;
  }
  return FState == psVerdictDue;
}

}  // namespace qv
