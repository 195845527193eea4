/*
 * Turns a finished session's TSessionReport into a log line, either key=value text or a JSON
 * object. Both forms escape every string a client or server chose: Utf8At recognises well-formed
 * UTF-8, Escaped and LogValue build on it for the text form, JsonString for JSON. How the session
 * ended is named through kEnds, indexed by TSessionEnd.
 */
#include "gateway/SessionReport.h"

#include <cstdint>
#include <cstdio>

namespace qv {

namespace {

// Words for one TSessionEnd: Text for the text line, Key for the JSON end field.
struct TEndName {
  const char* Text;
  const char* Key;
};

// Indexed by TSessionEnd, so rows follow the enum's order; the static_assert below checks only
// that the counts match.
constexpr TEndName kEnds[] = {
    {"closed by client", "client-closed"},
    {"closed by server", "server-closed"},
    {"rejected", "rejected"},
    {"not found", "not-found"},
    {"refused", "refused"},
    {"unreachable", "unreachable"},
    {"timeout", "timeout"},
    {"closed by server before the relay", "server-gone"},
    {"TLS failure", "tls-failed"},
    {"no TLS", "no-tls"},
    {"certificate changed", "cert-changed"},
    {"turned away as busy", "busy"},
    {"gateway stopped", "stopped"},
    {"idle", "idle"},
    {"not allowed", "not-allowed"},
    {"destination denied", "denied"},
    {"login refused", "login-refused"},
    {"TLS taken away", "tls-gone"},
};

// Milliseconds as seconds with three decimals: 1234 gives "1.234".
std::string Seconds(uint64_t Ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(Ms) / 1000.0);
  return text;
}

}  // namespace

namespace {

// The code point of the UTF-8 sequence at Text[At] and its length; 0 when the bytes there are
// no well-formed UTF-8 (overlong, a surrogate, cut short, beyond U+10FFFF) or plain ASCII.
size_t Utf8At(const std::string& Text, size_t At, uint32_t& Code) {
  const auto c = static_cast<unsigned char>(Text[At]);
  size_t n;
  // Lead bytes 0xc0 and 0xc1 are left out, as they could only start overlong two-byte forms, and
  // anything past 0xf4 would exceed U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf)
    n = 2, Code = c & 0x1f;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3, Code = c & 0x0f;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4, Code = c & 0x07;
  else
    return 0;
  // A sequence cut off by the end of Text is no UTF-8.
  if (At + n > Text.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto d = static_cast<unsigned char>(Text[At + i]);
    if ((d & 0xc0) != 0x80) return 0;
    // For E2 82 AC the code grows 0x2, 0x82, 0x20ac, and the length is 3.
    Code = Code << 6 | (d & 0x3f);
  }
  // Overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF are refused
  // after decoding.
  if ((n == 3 && Code < 0x800) || (n == 4 && Code < 0x10000) ||
      (Code >= 0xd800 && Code <= 0xdfff) || Code > 0x10ffff)
    return 0;
  return n;
}

// Printable ASCII and UTF-8 letters as they are; a backslash (and in quotes a quote) escaped;
// every other byte \xHH.
std::string Escaped(const std::string& Text, bool InQuotes) {
  std::string out;
  for (size_t i = 0; i < Text.size();) {
    const auto c = static_cast<unsigned char>(Text[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (c == '\\' || (InQuotes && c == '"')) out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t code = 0;
    // U+0080 to U+009F are well-formed two-byte UTF-8 but control characters, so they fall through
    // and each byte is escaped: C2 85 becomes \xc2\x85.
    if (const size_t n = Utf8At(Text, i, code); n > 0 && code >= 0xa0) {  // not a C1 control
      out.append(Text, i, n);
      i += n;
      continue;
    }
    char esc[8];
    // Each remaining byte as two lower-case hex digits: a tab gives \x09, a lone 0xff gives \xff.
    std::snprintf(esc, sizeof esc, "\\x%02x", c);
    out += esc;
    ++i;
  }
  return out;
}

}  // namespace

std::string LogValue(const std::string& Text) {
  // An empty value starts as not bare, so it is written as a pair of quotes and the field still
  // shows a value.
  bool bare = !Text.empty();
  for (unsigned char c : Text)
    if (c <= 0x20 || c >= 0x7f || c == '=' || c == '"' || c == '\\') bare = false;
  return bare ? Text : "\"" + Escaped(Text, true) + "\"";
}

// Without surrounding quotes a '"' stays as it is; only backslashes and unprintable bytes are
// escaped.
std::string LogText(const std::string& Text) { return Escaped(Text, false); }

static_assert(sizeof kEnds / sizeof kEnds[0] == kSessionEnds, "every end has its words");

const char* SessionEndText(TSessionEnd End) { return kEnds[End].Text; }
const char* SessionEndKey(TSessionEnd End) { return kEnds[End].Key; }

std::string SessionReportText(const TSessionReport& R) {
  // Both flags give both, only one gives its side, neither gives none.
  std::string tls = R.ClientTls && R.ServerTls ? "both"
                    : R.ClientTls              ? "client"
                    : R.ServerTls              ? "server"
                                               : "none";
  // An empty User or Server is written as '-' so the field is never blank.
  std::string line = "session " + R.Client + " user=" + (R.User.empty() ? "-" : LogValue(R.User)) +
                     " server=" + (R.Server.empty() ? "-" : LogValue(R.Server)) + " tls=" + tls +
                     " up=" + std::to_string(R.BytesUp) + " down=" + std::to_string(R.BytesDown) +
                     " time=" + Seconds(R.DurationMs) + "s: " + SessionEndText(R.End);
  // The reason is added in parentheses only when there is one.
  if (!R.Reason.Empty()) line += " (" + LogText(English(R.Reason)) + ")";
  return line;
}

std::string JsonString(const std::string& Text) {
  std::string out = "\"";
  for (size_t i = 0; i < Text.size();) {
    const auto c = static_cast<unsigned char>(Text[i]);
    uint32_t code = 0;
    size_t n = 0;
    // Only quote and backslash need a backslash; other printable ASCII is copied.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if ((n = Utf8At(Text, i, code)) > 0 && code >= 0xa0) {
      out.append(Text, i, n);  // the names as their owners wrote them
      i += n;
      continue;
    } else {
      // A control character as itself; a byte that is no UTF-8 as the Latin-1 letter it would be.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", n > 0 ? code : c);
      out += esc;
      if (n > 0) {
        i += n;
        continue;
      }
    }
    ++i;
  }
  return out + "\"";
}

// Every field is always present, empty strings as "", and the end key goes between quotes
// unescaped, as the keys in kEnds are plain ASCII.
std::string SessionReportJson(const TSessionReport& R, const std::string& Time) {
  return "{\"time\":" + JsonString(Time) +
         ",\"event\":\"session-end\",\"client\":" + JsonString(R.Client) +
         ",\"user\":" + JsonString(R.User) + ",\"server\":" + JsonString(R.Server) +
         ",\"client_tls\":" + (R.ClientTls ? "true" : "false") +
         ",\"server_tls\":" + (R.ServerTls ? "true" : "false") +
         ",\"bytes_up\":" + std::to_string(R.BytesUp) +
         ",\"bytes_down\":" + std::to_string(R.BytesDown) +
         ",\"duration_ms\":" + std::to_string(R.DurationMs) + ",\"end\":\"" + SessionEndKey(R.End) +
         "\",\"reason\":" + JsonString(English(R.Reason)) + "}";
}

}  // namespace qv
