// Public header. Certificates made here: the self-signed one a TLS server without its own
// certificate starts with, and (for tests) a small authority with the certificates it signs.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct TCertificatePem {
  std::string Certificate;
  std::string Key;
};

struct TCertificateRequest {
  std::string CommonName;
  // Subject alternative names: host names, or dotted addresses (as IP entries).
  std::vector<std::string> Names;
  bool Authority = false;
  // Validity, in days from now (negative: in the past).
  int NotBeforeDays = -1;
  int NotAfterDays = 3650;
  // Signed by this one; self-signed when it is null.
  const TCertificatePem* Issuer = nullptr;
};

// A P-256 key and its certificate, both PEM. Raises ESocketException with OpenSSL's text.
TCertificatePem MakeCertificate(const TCertificateRequest& Request);

// Writes the certificate and the key (the key readable by the owner only). Raises Exception
// "Cannot create file <path>" on failure.
void SaveCertificate(const TCertificatePem& Pem, const std::string& CertFile,
                     const std::string& KeyFile);

}  // namespace qv
