// Mail servers the gateway has met before, kept like ssh's known_hosts: one line per server,
// "host:port fingerprint [implicit-tls] [tls]", where fingerprint is the SHA-256 of the
// certificate trusted on first use ("-" for none), implicit-tls marks a port found to speak TLS
// from its first byte and tls a server that has spoken TLS (a pin or implicit-tls says so too):
// such a server never again gets a login in clear. A server is written under the address and
// port connected to and under its name and port, so that every spelling of it is held to what
// was learnt. Lines starting with '#' are comments. Removing a line forgets the server.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qv {

class TKnownServers {
 public:
  // The file beside the gateway's own certificate: $XDG_CONFIG_HOME/quorvel/known-servers.
  static std::string DefaultPath();

  // Reads Path now; a missing file is an empty list.
  explicit TKnownServers(std::string Path);

  const std::string& Path() const { return FPath; }
  // The pinned fingerprint of Key (host:port), or "".
  std::string Pin(const std::string& Key) const;
  // True when one of Keys (the same server under its address and its name) is so marked.
  bool ImplicitTls(const std::vector<std::string>& Keys) const;
  // The first of Keys known to have spoken TLS, or "".
  std::string SpokeTls(const std::vector<std::string>& Keys) const;
  // The line number (from 1) of Key in the file, or 0.
  int LineOf(const std::string& Key) const;

  // Record under every one of Keys and, when that changed anything, write the file again
  // (owner-only). Raise Exception when it cannot be written; the process keeps what it learnt
  // either way.
  void SetPin(const std::vector<std::string>& Keys, const std::string& Fingerprint);
  void SetImplicitTls(const std::vector<std::string>& Keys);
  void SetTls(const std::vector<std::string>& Keys);

  // Every server in the order of their names, for a user to look through.
  struct TServer {
    std::string HostPort;
    std::string Pin;  // "" for none
    bool ImplicitTls = false;
    bool Tls = false;
  };
  std::vector<TServer> Servers() const;
  // Forgets the server and writes the file again (Exception when it cannot be written).
  void Forget(const std::string& HostPort);

 private:
  struct TEntry {
    std::string Pin;
    bool ImplicitTls = false;
    bool Tls = false;
  };
  // Changes every entry of Keys with Change (which says whether it changed one), then saves
  // when any did.
  template <typename F>
  void Update(const std::vector<std::string>& Keys, F Change);
  void Save();

  std::string FPath;
  std::map<std::string, TEntry> FEntries;
  std::string FComments;  // the file's comment lines, kept at its top
};

}  // namespace qv
