// Test support: plain blocking loopback sockets that play the far end of a connection.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Types.h"

namespace qv::test {

// A listening socket on 127.0.0.1 (or ::1) with a port chosen by the system.
class TRawListener {
 public:
  explicit TRawListener(bool Ipv6 = false);
  ~TRawListener();
  uint16_t Port() const { return FPort; }
  std::string PortText() const { return std::to_string(FPort); }
  // Accepts one connection (waits up to BoundMs); returns its descriptor or -1.
  int Accept(int BoundMs = 5000);

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

// A connected stream on a descriptor; closes it on destruction.
class TRawConn {
 public:
  explicit TRawConn(int Fd = -1) : FFd(Fd) {}
  ~TRawConn();
  TRawConn(TRawConn&& O) noexcept : FFd(O.FFd) { O.FFd = -1; }
  static TRawConn ConnectTo(uint16_t Port);
  // From the loopback address From (say "127.0.0.2") to 127.0.0.1:Port.
  static TRawConn ConnectFrom(const char* From, uint16_t Port);
  int Fd() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  void SendAll(const std::string& Data);
  // Reads until Count bytes arrived, the peer closed, or BoundMs passed.
  std::string ReadN(size_t Count, int BoundMs = 5000);
  // Reads until the peer closes (or BoundMs passed).
  std::string ReadToEnd(int BoundMs = 5000);
  // True when the peer has closed (EOF or reset) within BoundMs.
  bool WaitClosed(int BoundMs = 5000);
  // Closes with an RST instead of a FIN.
  void Reset();
  void Close();
  void SetRecvBuffer(int Bytes);

 private:
  int FFd = -1;
};

// 127.0.0.1:Port.
TSockAddrIn Loopback(uint16_t Port);

// A port on 127.0.0.1 where nobody listens (bound, then released).
uint16_t UnusedPort();

}  // namespace qv::test
