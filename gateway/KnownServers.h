// Mail servers the gateway has met before, kept like ssh's known_hosts: one line per server,
// "host:port fingerprint [implicit-tls]", where fingerprint is the SHA-256 of the certificate
// trusted on first use ("-" for none) and implicit-tls marks a port found to speak TLS from
// its first byte. Lines starting with '#' are comments. Removing a line forgets the server.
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
  // The pinned fingerprint of HostPort, or "".
  std::string Pin(const std::string& HostPort) const;
  bool ImplicitTls(const std::string& HostPort) const;
  // The line number (from 1) of HostPort in the file, or 0.
  int LineOf(const std::string& HostPort) const;

  // Record and write the file again (owner-only). Raise Exception when it cannot be written; the
  // process keeps what it learnt either way.
  void SetPin(const std::string& HostPort, const std::string& Fingerprint);
  void SetImplicitTls(const std::string& HostPort);

  // Every server in the order of their names, for a user to look through.
  struct TServer {
    std::string HostPort;
    std::string Pin;  // "" for none
    bool ImplicitTls = false;
  };
  std::vector<TServer> Servers() const;
  // Forgets the server and writes the file again (Exception when it cannot be written).
  void Forget(const std::string& HostPort);

 private:
  struct TEntry {
    std::string Pin;
    bool ImplicitTls = false;
  };
  void Save();

  std::string FPath;
  std::map<std::string, TEntry> FEntries;
  std::string FComments;  // the file's comment lines, kept at its top
};

}  // namespace qv
