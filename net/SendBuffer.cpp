/*
 * Holds one linear block of outgoing bytes: Write appends at the write position until the capacity
 * is full, Peek exposes the unread bytes between the read and write positions, and Remove advances
 * the read position.
 */
#include "net/SendBuffer.h"

#include <cstring>

namespace qv {

namespace {
constexpr int32_t kDefaultBufferSize = 1514;
}

TBuffer::TBuffer(int32_t Size) { SetBufSize(Size); }

TBuffer::~TBuffer() { delete[] FBuf; }

void TBuffer::SetBufSize(int32_t Size) {
  if (Size <= 0) Size = kDefaultBufferSize;
  if (Size == FCapacity) return;
  char* fresh = new char[static_cast<size_t>(Size)];
  if (FWrCount > FRdCount && FBuf) std::memcpy(fresh, FBuf, static_cast<size_t>(FWrCount));
  delete[] FBuf;
  FBuf = fresh;
  FCapacity = Size;
}

int32_t TBuffer::Write(const void* Data, int32_t Len) {
  int32_t room = FCapacity - FWrCount;
  if (room <= 0 || Len <= 0) return 0;
  int32_t n = Len < room ? Len : room;
  std::memcpy(FBuf + FWrCount, Data, static_cast<size_t>(n));
  FWrCount += n;
  return n;
}

const char* TBuffer::Peek(int32_t& Len) const {
  int32_t unread = FWrCount - FRdCount;
  if (unread <= 0) {
    Len = 0;
    return nullptr;
  }
  Len = unread;
  return FBuf + FRdCount;
}

int32_t TBuffer::Remove(int32_t Len) {
  int32_t unread = FWrCount - FRdCount;
  if (unread <= 0 || Len <= 0) return 0;
  int32_t n = Len < unread ? Len : unread;
  FRdCount += n;
  // Once everything written has been taken, both positions rewind to zero. For example, with 100
  // of 1514 bytes written, Remove(100) gives Write the whole 1514 bytes of room again.
  if (FRdCount == FWrCount) FRdCount = FWrCount = 0;
  return n;
}

}  // namespace qv
