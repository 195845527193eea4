// Public header. A pipe through which a relay moves a stream from one connected socket to
// another without copying it into user space (splice). The socket ends count as the socket
// calls do for the readiness reports: filling the pipe is a read of the source, draining it a
// send on the destination.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Types.h"

namespace qv {

// False where the system has no such pipe (Windows): the relay copies there, and never tries.
bool RelayPipesAvailable();

class TRelayPipe {
 public:
  TRelayPipe() = default;
  ~TRelayPipe();
  TRelayPipe(const TRelayPipe&) = delete;
  TRelayPipe& operator=(const TRelayPipe&) = delete;

  // Makes the pipe and asks for Capacity bytes (the system may give less: a user over its
  // share of pipe memory keeps the default). False when no pipe can be had (descriptors short):
  // the caller relays by copying instead.
  bool Open(int Capacity);
  int64_t Held() const { return FHeld; }

  enum TFill { fDry, fFull, fFailed };
  // Takes what the socket holds into the pipe, until the pipe holds Limit bytes (its slots can
  // take far more than its nominal size when the socket's pages are large). fDry: the socket has
  // nothing more (or its peer has closed); fFull: the pipe took all it could; fFailed: the socket
  // failed (the last error says how), or splicing is refused for this pair.
  TFill Fill(TSocket From, int64_t Limit);
  // Hands what the pipe holds to the socket, as much as it takes; false when the socket
  // failed (the last error says how). MoreFollows tells the kernel not to push a short tail.
  bool Drain(TSocket To, bool MoreFollows);
  // What the pipe still holds, read out (so that it can join a send queue when the pipe is
  // given up); the pipe is empty afterwards.
  std::string Take();

 private:
  int FIn = -1;   // write end
  int FOut = -1;  // read end
  int64_t FHeld = 0;
};

}  // namespace qv
