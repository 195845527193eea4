// Public header. The certificate the gateway shows its own clients when the user names none: a
// self-signed one for the host's name, made on first use and kept (key readable by the owner
// only) in the user's settings folder, so that clients that pinned it keep trusting it.
#pragma once

#include <string>

namespace qv {

struct TCertificateFiles {
  std::string Cert;
  std::string Key;
};

// $XDG_CONFIG_HOME/quorvel/gateway-cert.pem and gateway-key.pem, made when either is missing.
// Raises Exception with the reason when they cannot be made.
TCertificateFiles EnsureGatewayCertificate();

}  // namespace qv
