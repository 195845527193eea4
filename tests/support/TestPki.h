// Test support: a certificate authority of the test's own and the certificates it signs, in
// files of a scratch folder: "localhost" (localhost, 127.0.0.1), "other" (other.example) and
// "expired" (localhost, expired yesterday).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "gateway/SslCertificate.h"
#include "net/SslWSocket.h"
#include "tests/support/ScratchDir.h"

namespace qv::test {

struct TTestPki {
  TTestPki() {
    // The authority is built first because each later certificate takes its address as the signer.
    Authority = MakeCertificate({"Quorvel Test CA", {}, true, -1, 3650, nullptr});
    Localhost =
        MakeCertificate({"localhost", {"localhost", "127.0.0.1"}, false, -1, 365, &Authority});
    Other = MakeCertificate({"other.example", {"other.example"}, false, -1, 365, &Authority});
    Expired =
        MakeCertificate({"localhost", {"localhost", "127.0.0.1"}, false, -30, -1, &Authority});
    // Only the authority's certificate goes to disk, as ca.pem, which Client and CaFile use.
    Dir.Write("ca.pem", Authority.Certificate);
    // Each signed certificate is saved as name.pem and name.key, the paths that Server, CertFile
    // and KeyFile build.
    for (auto [name, pem] : {std::pair{"localhost", &Localhost}, std::pair{"other", &Other},
                             std::pair{"expired", &Expired}})
      SaveCertificate(*pem, Dir.File(std::string(name) + ".pem"),
                      Dir.File(std::string(name) + ".key"));
  }
  // Name is one of "localhost", "other" or "expired"; other names point at files that were never
  // written.
  std::shared_ptr<TSslContext> Server(const std::string& Name) {
    return TSslContext::Server(Dir.File(Name + ".pem"), Dir.File(Name + ".key"));
  }
  std::shared_ptr<TSslContext> Client() { return TSslContext::Client(Dir.File("ca.pem")); }

  // TScratchDir cannot be copied, so TTestPki cannot either. The folder and its files are removed
  // when the struct is destroyed.
  TScratchDir Dir;
  TCertificatePem Authority, Localhost, Other, Expired;
  std::string CaFile() const { return Dir.File("ca.pem"); }
  std::string CertFile(const std::string& Name) const { return Dir.File(Name + ".pem"); }
  std::string KeyFile(const std::string& Name) const { return Dir.File(Name + ".key"); }
};

}  // namespace qv::test
