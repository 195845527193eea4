#include "gateway/GatewayCertificate.h"

#include "gateway/SslCertificate.h"
#include "platform/Files.h"
#include "platform/IniProfile.h"
#include "platform/LocalAddress.h"
#include "platform/Process.h"

namespace qv {

TCertificateFiles EnsureGatewayCertificate() {
  const std::string dir = ProgramConfigDir();
  MakePrivateFolder(dir);
  TCertificateFiles files{dir + "/gateway-cert.pem", dir + "/gateway-key.pem"};
  if (FileReadable(files.Cert) && FileReadable(files.Key)) return files;
  const std::string host = HostName();
  TCertificateRequest request;
  request.CommonName = host;
  request.Names = {host, "localhost", "127.0.0.1"};
  const std::string address = LocalAddress();
  if (!address.empty() && address != "127.0.0.1") request.Names.push_back(address);
  SaveCertificate(MakeCertificate(request), files.Cert, files.Key);
  return files;
}

}  // namespace qv
