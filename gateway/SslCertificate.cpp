/*
 * Builds a fresh P-256 key and an X.509 v3 certificate for it, either self-signed or signed by an
 * issuer given as PEM text, and returns both as PEM strings; SaveCertificate then writes them to
 * two files with different access. OpenSSL objects live in unique_ptr aliases whose deleter calls
 * the matching free function, so a throw from Fail at any point releases whatever was built so
 * far. Extensions go through one helper that sets up the issuer and subject context, so the signer
 * must be settled before the first extension is added.
 */
#include "gateway/SslCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/Exceptions.h"
#include "net/SslWSocket.h"
#include "net/WSocketResolve.h"
#include "platform/Files.h"

namespace qv {

namespace {

// Deleter that forwards to an OpenSSL free function, so unique_ptr can own each OpenSSL type
// without a lambda per type.
template <typename T, void (*Free)(T*)>
struct TFree {
  void operator()(T* P) const { Free(P); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TBio = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;

[[noreturn]] void Fail(const char* What) {
  // Appends OpenSSL's last error text, so the exception says why the call failed.
  throw ESocketException(std::string("certificate: ") + What + ": " + SslLastErrorText());
}

std::string BioText(BIO* Bio) {
  char* data;
  // Reads the memory BIO's buffer in place; the bytes are copied into the string before the BIO is
  // freed.
  const long n = BIO_get_mem_data(Bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

TBio ReadBio(const std::string& Pem) {
  // The BIO reads Pem's own bytes, so it must not outlive Pem; callers use it within a single
  // expression.
  return TBio(BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size())));
}

void AddExtension(X509* Cert, X509* Issuer, int Nid, const std::string& Value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Authority-related extension values are taken from the issuer in this context; for a
  // self-signed certificate Issuer and Cert are the same object.
  X509V3_set_ctx(&ctx, Issuer, Cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, Nid, Value.c_str());
  if (!ext) Fail("extension");
  // X509_add_ext keeps its own copy, so the extension is freed here in either case.
  X509_add_ext(Cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TCertificatePem MakeCertificate(const TCertificateRequest& Request) {
  TKey key(EVP_EC_gen("P-256"));
  if (!key) Fail("key");
  TCert cert(X509_new());
  // The value 2 means X.509 v3, which is needed for extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial positive as a DER INTEGER; a first byte of 0xC3
  // becomes 0x43.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Offsets are in seconds: the default NotBeforeDays of -1 gives -86400, a start one day back,
  // and NotAfterDays 3650 gives 315360000.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()),
                  static_cast<long>(Request.NotBeforeDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(Request.NotAfterDays) * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(Request.CommonName.c_str()), -1,
                             -1, 0);

  TCert issuerCert;
  TKey issuerKey;
  if (Request.Issuer) {
    issuerCert.reset(
        PEM_read_bio_X509(ReadBio(Request.Issuer->Certificate).get(), nullptr, nullptr, nullptr));
    issuerKey.reset(
        PEM_read_bio_PrivateKey(ReadBio(Request.Issuer->Key).get(), nullptr, nullptr, nullptr));
    if (!issuerCert || !issuerKey) Fail("issuer");
  }
  // With no issuer the certificate is its own signer, so its issuer name equals its subject and
  // its own key signs it below.
  X509* signer = issuerCert ? issuerCert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExtension(cert.get(), signer, NID_basic_constraints,
               Request.Authority ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (Request.Authority)
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  std::string alt;
  for (const std::string& n : Request.Names)
    alt += (alt.empty() ? "" : ",") + std::string(WSocketIsDottedAddr(n) ? "IP:" : "DNS:") + n;
  if (!alt.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, alt);
  // The issuer's key signs when there is one; the key returned is always the newly made one.
  if (X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) <= 0)
    Fail("signature");

  TBio certOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Fail("PEM");
  return TCertificatePem{BioText(certOut.get()), BioText(keyOut.get())};
}

void SaveCertificate(const TCertificatePem& Pem, const std::string& CertFile,
                     const std::string& KeyFile) {
  WriteWholeFile(CertFile, Pem.Certificate, TFileAccess::Public);
  // Only the key file is limited to its owner; the certificate is written with public access.
  WriteWholeFile(KeyFile, Pem.Key, TFileAccess::OwnerOnly);
}

}  // namespace qv
