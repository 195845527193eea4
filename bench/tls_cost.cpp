// tls_cost: what OpenSSL itself needs to carry a byte stream over TLS, without any socket: a
// server engine writes records of a given size, a client engine reads them, both on memory
// buffers as the gateway's engines are. `openssl speed` times the cipher alone; this adds what
// OpenSSL's record layer spends per record, which small records make large.
//
//   tls_cost CIPHERSUITE RECORD_BYTES MIB    prints CPU seconds per GiB: encrypt decrypt
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/SslCertificate.h"

namespace {

// Both engines run on this one thread, so its CPU clock charges each OpenSSL call to the thread's
// work and counts no time spent waiting.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

SSL_CTX* ServerContext(const std::string& Suite) {
  const qv::TCertificatePem pem =
      qv::MakeCertificate({"localhost", {"localhost"}, false, -1, 2, nullptr});
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert = BIO_new_mem_buf(pem.Certificate.data(), static_cast<int>(pem.Certificate.size()));
  BIO* key = BIO_new_mem_buf(pem.Key.data(), static_cast<int>(pem.Key.size()));
  X509* x = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  if (!x || !k || SSL_CTX_use_certificate(ctx, x) != 1 || SSL_CTX_use_PrivateKey(ctx, k) != 1)
    throw std::runtime_error("certificate");
  // The context holds its own references to the certificate and key, so the parsed objects and
  // their BIOs can be freed here.
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cert);
  BIO_free(key);
  if (SSL_CTX_set_ciphersuites(ctx, Suite.c_str()) != 1)
    throw std::runtime_error("cipher suite " + Suite);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  return ctx;
}

// Moves what From's engine produced to To's input.
void Carry(BIO* From, BIO* To, std::vector<char>& Scratch) {
  // Drains From in chunks of the scratch size until the memory BIO is empty and BIO_read returns
  // zero or less.
  for (;;) {
    const int n = BIO_read(From, Scratch.data(), static_cast<int>(Scratch.size()));
    if (n <= 0) return;
    BIO_write(To, Scratch.data(), n);
  }
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc != 4) {
    std::fprintf(stderr, "usage: tls_cost CIPHERSUITE RECORD_BYTES MIB\n");
    return 2;
  }
  try {
    const std::string suite = Argv[1];
    const int record = std::atoi(Argv[2]);
    // MIB is scaled to bytes: 64 gives 64 << 20 = 67108864.
    const long long total = std::atoll(Argv[3]) << 20;
    // 16384 is the largest plaintext a TLS record carries, so each SSL_write below makes exactly
    // one record of the requested size.
    if (record <= 0 || record > 16384 || total <= 0) throw std::runtime_error("bad sizes");
    SSL_CTX* sctx = ServerContext(suite);
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
    SSL* server = SSL_new(sctx);
    SSL* client = SSL_new(cctx);
    BIO *sIn = BIO_new(BIO_s_mem()), *sOut = BIO_new(BIO_s_mem());
    BIO *cIn = BIO_new(BIO_s_mem()), *cOut = BIO_new(BIO_s_mem());
    // An empty input BIO then reports "retry" instead of end of file, so the engines wait for more
    // bytes rather than treat the stream as closed.
    BIO_set_mem_eof_return(sIn, -1);
    BIO_set_mem_eof_return(cIn, -1);
    SSL_set_bio(server, sIn, sOut);
    SSL_set_bio(client, cIn, cOut);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    std::vector<char> scratch(1 << 16);
    // Each round lets the client speak, carries its bytes to the server, and then carries the
    // server's answer back; 20 rounds bound a handshake that never completes.
    for (int round = 0;
         round < 20 && !(SSL_is_init_finished(server) && SSL_is_init_finished(client)); ++round) {
      SSL_do_handshake(client);
      Carry(cOut, sIn, scratch);
      SSL_do_handshake(server);
      Carry(sOut, cIn, scratch);
    }
    if (!SSL_is_init_finished(server) || !SSL_is_init_finished(client))
      throw std::runtime_error("handshake");

    std::vector<char> plain(static_cast<size_t>(record), 'x');
    std::vector<char> got(1 << 16);
    std::vector<char> wire;
    double encrypt = 0, decrypt = 0;
    long long sent = 0, received = 0;
    // Reading the clock once per 64 records spreads its cost so that it does not distort small
    // records.
    constexpr int kBatch = 64;  // records per timed step
    while (sent < total) {
      double t = ThreadCpuSeconds();
      for (int i = 0; i < kBatch && sent < total; ++i) {
        if (SSL_write(server, plain.data(), record) != record) throw std::runtime_error("write");
        sent += record;
      }
      // The whole batch of records is copied out and the buffer is reset, so the next batch starts
      // empty; the copy counts as encryption time.
      char* data = nullptr;
      const long produced = BIO_get_mem_data(sOut, &data);
      wire.assign(data, data + produced);
      (void)BIO_reset(sOut);
      double now = ThreadCpuSeconds();
      encrypt += now - t;
      t = now;
      BIO_write(cIn, wire.data(), static_cast<int>(wire.size()));
      // The client decrypts until SSL_read finds nothing left in its input.
      for (;;) {
        const int n = SSL_read(client, got.data(), static_cast<int>(got.size()));
        if (n <= 0) break;
        received += n;
      }
      decrypt += ThreadCpuSeconds() - t;
    }
    if (received != sent) throw std::runtime_error("lost bytes");
    // The times are per GiB: 512 MiB gives gib = 0.5, so each time is doubled.
    const double gib = static_cast<double>(total) / (1 << 30);
    std::printf("%.3f %.3f\n", encrypt / gib, decrypt / gib);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "tls_cost: %s\n", E.what());
    return 1;
  }
  return 0;
}
