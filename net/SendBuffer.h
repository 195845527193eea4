// Public header. TBuffer: one block of a socket's send queue. Linear, not circular: bytes are
// appended at the write position and taken from the read position; the whole capacity becomes
// free again only when the last byte has been taken out.
#pragma once

#include <cstdint>

namespace qv {

class TBuffer {
 public:
  // A size of 0 or less gives the default capacity of 1514 bytes.
  explicit TBuffer(int32_t Size);
  ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Copies as much of Data as fits after the write position; returns the count copied.
  int32_t Write(const void* Data, int32_t Len);
  // The unread bytes: their address and, in Len, their count (nullptr and 0 when none).
  const char* Peek(int32_t& Len) const;
  // Takes up to Len unread bytes out; returns the count taken.
  int32_t Remove(int32_t Len);

  int32_t Capacity() const { return FCapacity; }
  int32_t WrCount() const { return FWrCount; }
  int32_t RdCount() const { return FRdCount; }

 private:
  void SetBufSize(int32_t Size);

  char* FBuf = nullptr;
  int32_t FCapacity = 0;
  int32_t FWrCount = 0;
  int32_t FRdCount = 0;
};

}  // namespace qv
