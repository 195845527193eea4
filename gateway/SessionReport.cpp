#include "gateway/SessionReport.h"

#include <cstdio>

namespace qv {

namespace {

struct TEndName {
  const char* Text;
  const char* Key;
};

constexpr TEndName kEnds[] = {
    {"closed by client", "client-closed"},   {"closed by server", "server-closed"},
    {"rejected", "rejected"},                {"not found", "not-found"},
    {"refused", "refused"},                  {"unreachable", "unreachable"},
    {"timeout", "timeout"},                  {"closed by server before the relay", "server-gone"},
    {"TLS failure", "tls-failed"},           {"no TLS", "no-tls"},
    {"certificate changed", "cert-changed"}, {"turned away as busy", "busy"},
    {"gateway stopped", "stopped"},          {"idle", "idle"},
    {"not allowed", "not-allowed"},          {"destination denied", "denied"},
    {"login refused", "login-refused"},      {"TLS taken away", "tls-gone"},
};

std::string Seconds(uint64_t Ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(Ms) / 1000.0);
  return text;
}

}  // namespace

std::string PrintableAscii(const std::string& Text) {
  std::string out = Text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return out;
}

const char* SessionEndText(TSessionEnd End) { return kEnds[End].Text; }
const char* SessionEndKey(TSessionEnd End) { return kEnds[End].Key; }

std::string SessionReportText(const TSessionReport& R) {
  std::string tls = R.ClientTls && R.ServerTls ? "both" : R.ClientTls ? "client" : R.ServerTls ? "server" : "none";
  std::string line = "session " + R.Client + " user=" + (R.User.empty() ? "-" : PrintableAscii(R.User)) +
                     " server=" + (R.Server.empty() ? "-" : PrintableAscii(R.Server)) + " tls=" + tls +
                     " up=" + std::to_string(R.BytesUp) + " down=" + std::to_string(R.BytesDown) +
                     " time=" + Seconds(R.DurationMs) + "s: " + SessionEndText(R.End);
  if (!R.Reason.empty()) line += " (" + PrintableAscii(R.Reason) + ")";
  return line;
}

std::string JsonString(const std::string& Text) {
  std::string out = "\"";
  for (unsigned char c : Text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string SessionReportJson(const TSessionReport& R, const std::string& Time) {
  return "{\"time\":" + JsonString(Time) + ",\"event\":\"session-end\",\"client\":" + JsonString(R.Client) +
         ",\"user\":" + JsonString(R.User) + ",\"server\":" + JsonString(R.Server) +
         ",\"client_tls\":" + (R.ClientTls ? "true" : "false") +
         ",\"server_tls\":" + (R.ServerTls ? "true" : "false") +
         ",\"bytes_up\":" + std::to_string(R.BytesUp) + ",\"bytes_down\":" + std::to_string(R.BytesDown) +
         ",\"duration_ms\":" + std::to_string(R.DurationMs) + ",\"end\":\"" + SessionEndKey(R.End) +
         "\",\"reason\":" + JsonString(R.Reason) + "}";
}

}  // namespace qv
