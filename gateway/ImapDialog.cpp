/*
 * Runs the IMAP exchange before the login as a state machine over the client's bytes and, once the
 * login went out, over the mail server's. ClientData gathers a command as text parts and literal
 * parts in FParts, inviting a synchronising literal's bytes with a continuation, then hands the
 * complete line to Command, which splits it into words and answers it or yields a Login step.
 * AUTHENTICATE PLAIN ends in SaslResponse, with or without an initial response. The session calls
 * LoginSent after forwarding the login and feeds ServerReply until the tagged answer sets
 * isLoggedIn.
 */
#include "gateway/ImapDialog.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/Strings.h"
#include "gateway/OAuthCrypto.h"

namespace qv {

namespace {

// A command before the login, its literals included, holds no more than this: a user name, a
// password and a little around them.
constexpr size_t kCommandMost = 3 * kImapLiteralMost;

// Printable ASCII without the space and the listed specials. The range test comes first, so a NUL
// byte never reaches strchr, which would otherwise match the string's own terminator.
bool AtomChar(unsigned char C) { return C > 0x20 && C < 0x7f && !std::strchr("(){%*\"\\]", C); }

// Atom characters except '+', since a line starting with "+" is a continuation in IMAP, with ']'
// allowed as well.
bool TagChar(unsigned char C) { return (AtomChar(C) && C != '+') || C == ']'; }

bool EndsWithLineEnd(const std::string& S) { return !S.empty() && S.back() == '\n'; }

// Strips LF, then a CR before it, so "a1 NOOP\r\n" and "a1 NOOP\n" both give "a1 NOOP".
std::string WithoutLineEnd(std::string S) {
  if (!S.empty() && S.back() == '\n') S.pop_back();
  if (!S.empty() && S.back() == '\r') S.pop_back();
  return S;
}

// A literal's announcement at the end of Line ("{12}" or "{12+}"): its size, or -1 for none.
int64_t Announced(const std::string& Line, bool& NonSync, size_t& At) {
  // Example: "a1 LOGIN {5+}" gives 5, NonSync true and At 9, the position of '{'. No digits, more
  // than 10 digits, or anything but digits and one trailing '+' between the braces gives -1, so
  // the size always fits int64_t.
  if (Line.empty() || Line.back() != '}') return -1;
  const size_t open = Line.rfind('{');
  if (open == std::string::npos) return -1;
  std::string digits = Line.substr(open + 1, Line.size() - open - 2);
  NonSync = !digits.empty() && digits.back() == '+';
  if (NonSync) digits.pop_back();
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  At = open;
  return std::stoll(digits);
}

}  // namespace

// STARTTLS is listed only while the client connection is not TLS yet; Command accepts STARTTLS
// under the same Rules.OffersStartTls test.
std::string TImapDialog::Capabilities(const TImapRules& Rules, bool ClientTls) {
  return std::string("IMAP4rev1 LITERAL+ SASL-IR ID AUTH=PLAIN") +
         (Rules.OffersStartTls && !ClientTls ? " STARTTLS" : "");
}

std::string TImapDialog::Greeting(const TImapRules& Rules, bool ClientTls) {
  return "* OK [CAPABILITY " + Capabilities(Rules, ClientTls) + "] " + Rules.Greeting;
}

void TImapDialog::Reset() {
  FState = isLogin;
  FLiteralLeft = 0;
  FParts.clear();
  FTag.clear();
}

TImapStep TImapDialog::ClientData(const std::string& Data, const TImapRules& Rules,
                                  bool ClientTls) {
  // After the login every byte belongs to the server dialog, so nothing here reads it.
  if (FState == isLoggedIn) return TImapStep();
  // The whole data is taken as the SASL response line.
  if (FState == isSaslDue) return SaslResponse(Data);
  std::string text = Data;
  // The literal's bytes fill the empty literal part pushed when it was announced; what follows
  // them continues the same command.
  if (FState == isLiteral) {
    const size_t n = std::min<size_t>(FLiteralLeft, text.size());
    FParts.back().Text.append(text, 0, n);
    FLiteralLeft -= static_cast<uint32_t>(n);
    text.erase(0, n);
    // With the literal used up exactly and nothing after it, the state stays isLiteral with
    // LiteralLeft 0; the next data then takes zero bytes here and goes on as the rest of the
    // command.
    if (FLiteralLeft > 0 || text.empty()) return TImapStep();
    FState = isLogin;
  }
  // Everything held for this command counts, literals included: more than kCommandMost (3 × 8192 =
  // 24576) bytes ends the session rather than letting the command grow.
  size_t held = text.size();
  for (const TPart& p : FParts) held += p.Text.size();
  if (held > kCommandMost) {
    Reset();
    TImapStep s;
    s.Action = TImapStep::End;
    s.Line = "* BYE command too long before the login";
    return s;
  }
  FParts.push_back({text, false});
  if (!EndsWithLineEnd(text)) return TImapStep();  // the rest of the line comes with more
  const std::string line = WithoutLineEnd(text);
  bool nonSync = false;
  size_t at = 0;
  const int64_t size = Announced(line, nonSync, at);
  if (size < 0) return Command(Rules, ClientTls);
  // The announcement is cut off the text; the literal becomes a part of its own.
  FParts.back().Text = line.substr(0, at);
  if (size > kImapLiteralMost) {
    // Refused before a byte of it is read: a synchronising literal is never sent; one that is
    // sent anyway cannot be told from commands, so the session ends.
    const std::string tag = Trim(FParts.front().Text.substr(0, FParts.front().Text.find(' ')));
    Reset();
    TImapStep s;
    s.Action = nonSync ? TImapStep::End : TImapStep::Answer;
    s.Line = nonSync ? "* BYE literal of " + std::to_string(size) + " bytes before the login"
                     : (tag.empty() ? "*" : tag) + " BAD literal too long: at most " +
                           std::to_string(kImapLiteralMost) + " bytes before the login";
    return s;
  }
  // A literal of size 0 is an empty argument: the state stays isLogin and the next line continues
  // the command.
  FParts.push_back({"", true});
  FLiteralLeft = static_cast<uint32_t>(size);
  FState = size > 0 ? isLiteral : isLogin;
  TImapStep s;
  // A non-synchronising literal gets no answer, since its bytes follow at once.
  if (!nonSync) {
    s.Action = TImapStep::Answer;
    s.Line = "+ Ready for literal data";
  }
  return s;
}

TImapStep TImapDialog::Command(const TImapRules& Rules, bool ClientTls) {
  // The command's words: atoms and quoted strings of the text, and each literal whole.
  std::vector<std::string> words;
  bool bad = false;
  // Words never span parts: a literal part is one word, and each text part is split on its own.
  for (const TPart& part : FParts) {
    if (part.Literal) {
      words.push_back(part.Text);
      continue;
    }
    const std::string t = WithoutLineEnd(part.Text);
    size_t i = 0;
    while (i < t.size() && !bad) {
      if (t[i] == ' ') {
        ++i;
      } else if (t[i] == '"') {
        std::string w;
        for (++i; i < t.size() && t[i] != '"'; ++i) {
          if (t[i] == '\\' && i + 1 < t.size() && (t[i + 1] == '"' || t[i + 1] == '\\')) ++i;
          w += t[i];
        }
        // Running off the end without a closing quote marks the command bad; the BAD answer below
        // is given once a tag and a command name were found.
        bad = i >= t.size();
        ++i;
        words.push_back(w);
      } else {
        const size_t end = t.find_first_of(" \"", i);
        words.push_back(t.substr(i, end == std::string::npos ? std::string::npos : end - i));
        i = end == std::string::npos ? t.size() : end;
      }
    }
  }
  // The parts are dropped whatever the answer, so the next line starts a new command.
  FParts.clear();
  TImapStep s;
  s.Action = TImapStep::Answer;
  const std::string tag = words.empty() ? "" : words[0];
  bool tagOk = !tag.empty();
  for (unsigned char c : tag) tagOk = tagOk && TagChar(c);
  // Without a usable tag the answer is untagged, since the client could not match it.
  if (!tagOk || words.size() < 2) {
    s.Line = "* BAD " + std::string(tagOk ? "no command" : "no tag, or not a tag");
    return s;
  }
  if (bad) {
    s.Line = tag + " BAD unterminated quoted string";
    return s;
  }
  const std::string name = UpperCase(words[1]);
  const size_t args = words.size() - 2;
  s.Tag = tag;
  if (name == "CAPABILITY" && args == 0) {
    s.Line = "* CAPABILITY " + Capabilities(Rules, ClientTls) + "\r\n" + tag +
             " OK CAPABILITY completed";
  } else if (name == "NOOP" && args == 0) {
    s.Line = tag + " OK NOOP completed";
  } else if (name == "ID") {
    s.Line = "* ID NIL\r\n" + tag + " OK ID completed";
  } else if (name == "LOGOUT" && args == 0) {
    s.Action = TImapStep::End;
    s.Line = "* BYE logging out\r\n" + tag + " OK LOGOUT completed";
  } else if (name == "STARTTLS" && args == 0 && Rules.OffersStartTls) {
    if (ClientTls) {
      s.Line = tag + " BAD TLS is already active";
    } else {
      s.Action = TImapStep::StartTls;
      s.Line = tag + " OK Begin TLS negotiation now";
    }
  } else if (name == "LOGIN") {
    if (args != 2) {
      s.Line = tag + " BAD LOGIN takes a user name and a password";
    } else {
      s.Action = TImapStep::Login;
      s.User = words[2];
      s.Password = words[3];
    }
  } else if (name == "AUTHENTICATE" && args >= 1) {
    // Only PLAIN, with at most an initial response; any other mechanism or more words is refused
    // with NO.
    if (UpperCase(words[2]) != "PLAIN" || args > 2) {
      s.Line = tag + " NO [CANNOT] the gateway takes AUTHENTICATE PLAIN only";
    } else if (args == 2) {
      FTag = tag;
      // The line end is added back because SaslResponse strips one from what it gets.
      return SaslResponse(words[3] + "\r\n");
    } else {
      FTag = tag;
      FState = isSaslDue;
      // The empty continuation asks for the response, which the next ClientData call passes to
      // SaslResponse.
      s.Line = "+ ";
    }
  } else {
    s.Line = tag + " BAD " + words[1] + " is not possible before the login";
  }
  return s;
}

TImapStep TImapDialog::SaslResponse(const std::string& Line) {
  const std::string response = WithoutLineEnd(Line);
  TImapStep s;
  s.Tag = FTag;
  s.Action = TImapStep::Answer;
  // Whatever the response, the dialog is back at isLogin with no AUTHENTICATE tag pending;
  // LoginSent moves it on once the login is forwarded.
  FState = isLogin;
  FTag.clear();
  if (response == "*") {
    s.Line = s.Tag + " BAD AUTHENTICATE cancelled";
    return s;
  }
  std::string plain;
  // A lone "=" is answered as not a Base64 response rather than taken as an empty one.
  const size_t first = response == "=" ? std::string::npos : 0;
  if (first == std::string::npos || !FromBase64(response, plain)) {
    s.Line = s.Tag + " BAD not a PLAIN response in Base64";
    return s;
  }
  // Exactly two NULs are required. Example: "\0joe\0pw" gives a 0 and b 4, so AuthzId "", User
  // "joe", Password "pw"; a third NUL is refused.
  const size_t a = plain.find('\0'), b = a == std::string::npos ? a : plain.find('\0', a + 1);
  if (b == std::string::npos || plain.find('\0', b + 1) != std::string::npos) {
    s.Line = s.Tag + " BAD not a PLAIN response (authzid NUL authcid NUL password)";
    return s;
  }
  s.Action = TImapStep::Login;
  s.Plain = true;
  s.AuthzId = plain.substr(0, a);
  s.User = plain.substr(a + 1, b - a - 1);
  s.Password = plain.substr(b + 1);
  return s;
}

TImapVerdict TImapDialog::ServerReply(const std::string& Data, std::string* Line) {
  if (FState != isVerdictDue) return ivNone;
  // Only the start of each line matters: a line is kept no longer than the tag needs.
  const std::string start = FTag + " ";
  // Data may hold several lines and end mid-line; the start of a cut line waits in FLine for the
  // next call.
  for (size_t at = 0; at < Data.size();) {
    const size_t end = Data.find('\n', at);
    const size_t stop = end == std::string::npos ? Data.size() : end;
    // Appending stops once FLine holds the tag, a space and 4 more bytes, each append taking at
    // most 256; with tag "a1" it stops growing at 7 bytes or more, enough to read the status.
    if (FLine.size() < start.size() + 4) FLine.append(Data, at, std::min(stop - at, size_t{256}));
    if (end == std::string::npos) break;
    std::string line = WithoutLineEnd(std::exchange(FLine, std::string()));
    at = end + 1;
    // Untagged lines are skipped; only the login's tagged line decides.
    if (line.compare(0, start.size(), start) != 0) continue;
    const std::string status = UpperCase(line.substr(start.size(), 3));
    // The first tagged line ends the dialog whatever it says; bytes after it in Data are left
    // unread.
    FState = isLoggedIn;
    if (Line) *Line = line;
    // "OK" alone covers a line ending right after the status; "a1 OKAY" gives "OKA" and counts as
    // refused, as do NO and BAD.
    return status == "OK " || status == "OK" ? ivAccepted : ivRefused;
  }
  return ivNone;
}

// Examples: "joe" stays an atom; "" and "joe doe" are quoted ("\"joe doe\""); a value with a byte
// outside 0x20–0x7e, or over 1024 bytes, becomes "{n}\r\n" or "{n+}\r\n" followed by the value in
// the same string.
std::string TImapDialog::Astring(const std::string& Value, bool LiteralPlus) {
  bool atom = !Value.empty();
  bool quotable = Value.size() <= 1024;
  for (unsigned char c : Value) {
    atom = atom && AtomChar(c);
    quotable = quotable && c >= 0x20 && c < 0x7f;
  }
  if (atom) return Value;
  if (quotable) {
    std::string q = "\"";
    for (char c : Value) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
  return "{" + std::to_string(Value.size()) + (LiteralPlus ? "+" : "") + "}\r\n" + Value;
}

}  // namespace qv
