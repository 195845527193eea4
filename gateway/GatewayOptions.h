// Public header. What a gateway does beyond its published properties (port, address, client
// limit, default server, separator, texts): TLS both ways, who may use it and where to, brakes
// and timeouts, the proxy, OAuth accounts. One value of it is the gateway's own, and the settings
// file and the command line fill one in, under the same names; assigning it is all it takes to
// configure a gateway.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/OAuthAccount.h"
#include "gateway/Upstream.h"

namespace qv {

// IMAP's autologout is at least 30 minutes (RFC 9051), and a client in IDLE renews it every 29:
// a relayed IMAP session may be silent a minute longer than that.
constexpr unsigned kImapIdleTimeout = 31 * 60;

struct TGatewayOptions {
  TMailSrvTls MailSrvTls = mtAuto;
  // A CA file trusted beside the system's certificates for mail servers.
  std::string MailSrvCaFile;
  // Mail server ports that speak TLS from the first byte (POP3S, SMTPS, IMAPS).
  std::vector<std::string> ImplicitTlsPorts = {"995", "465", "993"};
  // TLS for the gateway's own clients: a certificate chain and its key (PEM files). With them
  // the gateway offers STLS (POP3) or STARTTLS (SMTP) before the login, and TlsPort (when set)
  // listens for clients that speak TLS from the first byte. Without them, or with ClientTls off,
  // nothing is offered.
  bool ClientTls = true;
  std::string CertFile;
  std::string KeyFile;
  std::string TlsPort;
  // In auto, a mail server on the local network (loopback, private, link-local and unique
  // local addresses; names ending in .local, .lan, .home.arpa or without a dot) whose
  // certificate does not verify is trusted on first use: its fingerprint is pinned in the
  // known-servers file, and a later different certificate ends the session before the login.
  bool PinLocalServers = true;
  // In auto, servers that may have passwords in clear although they are not on this machine's
  // own networks (loopback and the networks of its interfaces): "host", "*.domain", a network,
  // each with an optional ":port". Elsewhere a server without TLS gets no POP3 login, and no
  // SMTP AUTH.
  std::vector<std::string> AllowPlainDest;
  // In auto and require, a mail server that has said nothing this long after the connection is
  // tried again with TLS from the first byte (0: never).
  unsigned SilentServerMs = 5000;
  // A plain POP3 relay moves its bytes socket to pipe to socket without copying them (splice);
  // off, every byte is read into the gateway and sent from there.
  bool ZeroCopy = true;
  // How long a bulk transfer from a mail server that has caught up with it waits before the
  // next read, in milliseconds (0: never waits).
  unsigned RelayPaceMs = 1;
  // Client networks that may use the gateway ("10.0.0.0/8", "fd00::/8", an address, or "any"
  // for everybody). Empty: loopback and the networks of this machine's interfaces.
  std::vector<std::string> AllowClients;
  // Destinations allowed or refused beyond the built-in rules (never this gateway itself; for
  // clients of other machines never this machine): "host", "*.domain", a network, each with an
  // optional ":port".
  std::vector<std::string> AllowDest;
  std::vector<std::string> DenyDest;
  // Sessions one client address may have at a time (0: no limit).
  int32_t MaxSessionsPerAddress = 10;
  // Every mail server connection through this SOCKS proxy (host and port; empty: direct). The
  // proxy resolves names. Level "5" (default) or "4A"; user and password for SOCKS 5.
  std::string SocksServer;
  std::string SocksPort = "1080";
  std::string SocksLevel = "5";
  std::string SocksUser;
  std::string SocksPassword;
  // Seconds a client has from its connection until its login is through (the TLS handshake,
  // the first command, the mail server's negotiation, POP3's credentials after USER); then it is
  // told and closed, and its address counts a failure. 0: no limit.
  unsigned LoginTimeout = 60;
  // Seconds a relayed session may go without a byte either way; then both sides are closed.
  // 0: no limit. Ten minutes is the shortest autologout timer RFC 1939 allows a POP3 server;
  // an IMAP gateway takes kImapIdleTimeout unless told otherwise.
  unsigned IdleTimeout = 600;
  // Seconds a mail server has from the first command until the relay begins (lookup, connect,
  // greeting, TLS); after that the client is told and may try again. 0: no limit.
  unsigned MailSrvTimeout = 60;
  // Accounts whose logins the gateway makes with OAuth 2.0: a client that logs in as the
  // account's user at one of its servers sends the local password, the gateway the token.
  std::vector<TOAuthAccount> OAuthAccounts;
};

}  // namespace qv
