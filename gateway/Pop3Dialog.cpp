#include "gateway/Pop3Dialog.h"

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
      if (Credentials(Line)) FState = psLoggedIn;
      return {TPop3Step::Relay, {}};
    case psLoggedIn:
      break;
  }
  return {TPop3Step::Relay, {}};
}

bool TPop3Dialog::UserSent(const std::string& Lines) {
  FState = psCredentialsDue;
  for (size_t start = 0; start < Lines.size();) {
    size_t end = Lines.find('\n', start);
    end = end == std::string::npos ? Lines.size() : end + 1;
    if (start > 0 && Credentials(Lines.substr(start, end - start))) {  // past the USER itself
      FState = psLoggedIn;
      return true;
    }
    start = end;
  }
  return false;
}

}  // namespace qv
