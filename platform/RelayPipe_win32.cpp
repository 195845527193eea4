// Windows has no splice: no pipe can be had, and the relay copies through its send queues.
#include "platform/RelayPipe.h"
#include "platform/WsaErrors.h"

namespace qv {

bool RelayPipesAvailable() { return false; }

TRelayPipe::~TRelayPipe() = default;

bool TRelayPipe::Open(int /*Capacity*/) { return false; }

TRelayPipe::TFill TRelayPipe::Fill(TSocket /*From*/, int64_t /*Limit*/) {
  WSASetLastError(WSAEOPNOTSUPP);
  return fFailed;
}

bool TRelayPipe::Drain(TSocket /*To*/, bool /*MoreFollows*/) {
  WSASetLastError(WSAEOPNOTSUPP);
  return false;
}

std::string TRelayPipe::Take() { return {}; }

}  // namespace qv
