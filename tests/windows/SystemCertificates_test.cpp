// The system's trusted authorities reach OpenSSL on Windows, where it does not read them itself:
// without them no public mail server's certificate could be verified.
#include "platform/SystemCertificates.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/SslWSocket.h"

namespace qv {
namespace {

TEST(SystemCertificatesTest, TheRootStoreReachesTheClientsVerification) {
  const std::vector<std::string> roots = SystemRootCertificates();
  ASSERT_GT(roots.size(), 10u);  // (Wine takes the host's authorities into its store)
  X509* first = nullptr;
  for (const std::string& der : roots) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    if (!first) {
      first = cert;
    } else {
      X509_free(cert);
    }
  }
  // The verifying context holds them: the first root is found by its own subject.
  const auto context = TSslContext::Client("", true);
  X509_STORE* store = SSL_CTX_get_cert_store(context->Handle());
  X509_STORE_CTX* lookup = X509_STORE_CTX_new();
  ASSERT_EQ(X509_STORE_CTX_init(lookup, store, nullptr, nullptr), 1);
  X509_OBJECT* found =
      X509_STORE_CTX_get_obj_by_subject(lookup, X509_LU_X509, X509_get_subject_name(first));
  EXPECT_NE(found, nullptr);
  X509_OBJECT_free(found);
  X509_STORE_CTX_free(lookup);
  X509_free(first);
}

}  // namespace
}  // namespace qv
