// Fuzzing support (internal to fuzz/): a real loopback connection per input, pumping the
// thread's loop, and the checks every target shares. A failed check aborts, which libFuzzer
// records as a finding with the input that caused it.
#pragma once

#include <cstddef>
#include <string>

namespace qv::fuzz {

// Both ends of one loopback TCP connection: Ours is non-blocking, for a socket object to
// adopt with Dup; Peer is the far end, blocking, driven by the target.
struct TLoopbackPair {
  int Ours = -1;
  int Peer = -1;
};
TLoopbackPair MakePair();

// A listening socket on 127.0.0.1 that lives as long as the process, and its port as text.
int SharedListener();
std::string SharedListenerPort();
// Accepts one connection on the shared listener, waiting up to a second; -1 when none came.
int AcceptPeer();

// Runs what the loop has, a few times over (readiness reports may post further work).
void Pump(int Times = 2);
void SendAll(int Fd, const std::string& Data);
// What the peer can read now, without waiting.
std::string ReadAvailable(int Fd);
// Reads until the other end closes (or a bound passes).
std::string ReadToEnd(int Fd);
// Closes with a reset, so that a long fuzzing run leaves no TIME_WAIT behind.
void ResetClose(int Fd);

[[noreturn]] void Fail(const char* What);
#define QV_FUZZ_CHECK(Cond, What)        \
  do {                                   \
    if (!(Cond)) ::qv::fuzz::Fail(What); \
  } while (0)

// After an input: no socket object, hidden window or queued message may be left.
void CheckNothingLeft();

}  // namespace qv::fuzz
