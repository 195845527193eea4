/*
 * Keeps the known-servers list in memory as a map from host:port to a pin and TLS flags, loaded
 * once by the constructor and written back whole by Save after each change. Queries look keys up
 * exactly; the setters go through Update, which saves only when an entry changed. Comment lines
 * are gathered and rewritten at the top and entries follow in the map's sorted order, so blank
 * lines and the file's own line order are not kept.
 */
#include "gateway/KnownServers.h"

#include <sstream>
#include <vector>

#include "platform/Files.h"
#include "platform/IniProfile.h"

namespace qv {

std::string TKnownServers::DefaultPath() { return ProgramConfigDir() + "/known-servers"; }

TKnownServers::TKnownServers(std::string Path) : FPath(std::move(Path)) {
  std::string text;
  ReadWholeFile(FPath, text);  // a missing file is an empty list
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') {
      if (!line.empty()) FComments += line + "\n";
      continue;
    }
    std::istringstream words(line);
    std::string server, pin, flag;
    words >> server >> pin;
    if (server.empty()) continue;
    // A server on two lines gets the later line's pin while the flags of both add up, since flags
    // are only ever set; a missing second word gives no pin, as "-" does, and unknown flags are
    // ignored.
    TEntry& e = FEntries[server];
    e.Pin = pin == "-" ? std::string() : pin;
    while (words >> flag) {
      if (flag == "implicit-tls") e.ImplicitTls = true;
      if (flag == "tls") e.Tls = true;
    }
  }
}

std::string TKnownServers::Pin(const std::string& HostPort) const {
  const auto it = FEntries.find(HostPort);
  return it == FEntries.end() ? std::string() : it->second.Pin;
}

bool TKnownServers::ImplicitTls(const std::vector<std::string>& Keys) const {
  for (const std::string& key : Keys)
    if (const auto it = FEntries.find(key); it != FEntries.end() && it->second.ImplicitTls)
      return true;
  return false;
}

std::string TKnownServers::SpokeTls(const std::vector<std::string>& Keys) const {
  for (const std::string& key : Keys)
    if (const auto it = FEntries.find(key);
        it != FEntries.end() &&
        (it->second.Tls || it->second.ImplicitTls || !it->second.Pin.empty()))
      return key;
  return "";
}

// Counts as Save lays the file out: comments first, then entries in sorted order. Example: two
// comment lines and the key third in the map give 1 + 2 + 2 = 5.
int TKnownServers::LineOf(const std::string& HostPort) const {
  int line = 1;
  for (char c : FComments) line += c == '\n';
  for (const auto& [server, entry] : FEntries) {
    if (server == HostPort) return line;
    ++line;
  }
  return 0;
}

template <typename F>
void TKnownServers::Update(const std::vector<std::string>& Keys, F Change) {
  bool changed = false;
  // Change stands first in the || so it runs for every key; the other order would skip the keys
  // after the first change. FEntries[key] adds a default entry for an unknown key before Change
  // sees it.
  for (const std::string& key : Keys) changed = Change(FEntries[key]) || changed;
  if (changed) Save();
}

void TKnownServers::SetPin(const std::vector<std::string>& Keys, const std::string& Fingerprint) {
  // The comma assigns and then yields true, so only a differing fingerprint counts as a change.
  Update(Keys, [&](TEntry& E) { return E.Pin != Fingerprint && (E.Pin = Fingerprint, true); });
}

void TKnownServers::SetImplicitTls(const std::vector<std::string>& Keys) {
  Update(Keys, [](TEntry& E) { return !E.ImplicitTls && (E.ImplicitTls = true); });
}

void TKnownServers::SetTls(const std::vector<std::string>& Keys) {
  // A pin or implicit TLS says as much already.
  Update(Keys,
         [](TEntry& E) { return !E.Tls && !E.ImplicitTls && E.Pin.empty() && (E.Tls = true); });
}

std::vector<TKnownServers::TServer> TKnownServers::Servers() const {
  std::vector<TServer> servers;
  for (const auto& [server, entry] : FEntries)
    servers.push_back({server, entry.Pin, entry.ImplicitTls, entry.Tls});
  return servers;
}

void TKnownServers::Forget(const std::string& HostPort) {
  if (FEntries.erase(HostPort) > 0) Save();
}

void TKnownServers::Save() {
  if (FComments.empty())
    FComments =
        "# Mail servers the Quorvel gateway has met: host:port, the SHA-256 of the certificate"
        " trusted\n"
        "# on first use (- for none), implicit-tls for a port that speaks TLS from its first"
        " byte, tls\n"
        "# for one that has spoken TLS (no login goes to it in clear again). Remove a line to"
        " forget.\n";
  std::string text = FComments;
  for (const auto& [server, entry] : FEntries)
    text += server + " " + (entry.Pin.empty() ? "-" : entry.Pin) +
            (entry.ImplicitTls ? " implicit-tls" : "") + (entry.Tls ? " tls" : "") + "\n";
  const size_t slash = FPath.rfind('/');
  // The parent folder is made owner-only first; a path with no slash, or one only at its start,
  // makes none.
  if (slash != std::string::npos && slash > 0) MakePrivateFolder(FPath.substr(0, slash));
  WriteWholeFile(FPath, text, TFileAccess::OwnerOnly);
}

}  // namespace qv
