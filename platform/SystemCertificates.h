// Public header. The certificates the system trusts, for a TLS library that cannot find them by
// itself: on Windows the machine's and the user's root store, which OpenSSL does not read; on
// Linux nothing (OpenSSL reads the system's folder of certificates itself).
#pragma once

#include <string>
#include <vector>

namespace qv {

// Each certificate in DER form.
std::vector<std::string> SystemRootCertificates();

}  // namespace qv
