// Windows: the name service's results are Windows Sockets numbers already.
#include "platform/WsaErrors.h"

namespace qv {

int WsaErrorFromEai(int Eai) { return Eai; }

}  // namespace qv
