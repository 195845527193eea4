// Windows: the "ROOT" store (the system's and the user's trusted authorities).
// clang-format off
#include "platform/WindowsUser.h"
// clang-format on
#include <wincrypt.h>

#include "platform/SystemCertificates.h"

namespace qv {

std::vector<std::string> SystemRootCertificates() {
  std::vector<std::string> found;
  HCERTSTORE store = CertOpenSystemStoreA(0, "ROOT");
  if (!store) return found;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c))
    found.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  CertCloseStore(store, 0);
  return found;
}

}  // namespace qv
