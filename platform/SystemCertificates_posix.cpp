// Linux: OpenSSL reads the system's certificates itself (SSL_CTX_set_default_verify_paths).
#include "platform/SystemCertificates.h"

namespace qv {

std::vector<std::string> SystemRootCertificates() { return {}; }

}  // namespace qv
