#include "gateway/GatewayCertificate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Exceptions.h"
#include "net/SslCertificate.h"
#include "platform/IniProfile.h"
#include "platform/LocalAddress.h"
#include "platform/Process.h"

namespace qv {

TCertificateFiles EnsureGatewayCertificate() {
  const std::string config = UserConfigDir();
  const std::string dir = config + "/quorvel";
  mkdir(config.c_str(), 0700);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Exception("Cannot create folder " + dir + ": " + std::strerror(errno));
  TCertificateFiles files{dir + "/gateway-cert.pem", dir + "/gateway-key.pem"};
  if (access(files.Cert.c_str(), R_OK) == 0 && access(files.Key.c_str(), R_OK) == 0) return files;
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
