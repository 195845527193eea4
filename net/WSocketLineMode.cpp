// TCustomLineWSocket: line buffer, line end search, line limit, echo and editing.
#include <algorithm>
#include <cstring>
#include <vector>

#include "net/LineWSocket.h"

namespace qv {

namespace {
constexpr int32_t kDefaultArrival = 255;
constexpr char kBackspace = 8;
constexpr char kTab = 9;
constexpr int32_t kTabWidth = 8;
constexpr int32_t kEditStep = 256;
}  // namespace

TCustomLineWSocket::TCustomLineWSocket(TComponent* AOwner) : TCustomSocksWSocket(AOwner) {}

TCustomLineWSocket::~TCustomLineWSocket() = default;

// --- buffer ---

void TCustomLineWSocket::Compact() {
  if (FLineStart == 0) return;
  std::memmove(FLineBuffer.get(), Held(), static_cast<size_t>(FBufferedCount) + 1);
  FLineStart = 0;
}

void TCustomLineWSocket::EnsureCapacity(int32_t Needed) {
  if (FLineBufferSize >= Needed + FLineStart) return;
  Compact();
  if (FLineBufferSize >= Needed) return;
  std::unique_ptr<char[]> grown(new char[static_cast<size_t>(Needed)]);
  if (FLineBuffer)
    std::memcpy(grown.get(), FLineBuffer.get(), static_cast<size_t>(FBufferedCount) + 1);
  else
    grown[0] = 0;
  FLineBuffer = std::move(grown);
  FLineBufferSize = Needed;
}

void TCustomLineWSocket::Consume(int32_t N) {
  FLineStart += N;
  FBufferedCount -= N;
  if (FBufferedCount == 0) {
    FLineStart = 0;
    if (FLineBuffer) FLineBuffer[0] = 0;
  }
}

void TCustomLineWSocket::FreeLineBuffer() {
  FLineBuffer.reset();
  FLineBufferSize = 0;
  FLineStart = 0;
  FBufferedCount = 0;
  FCurrentLineLength = 0;
  FRescan = false;
  ++FBufferGeneration;
}

// --- line mode switch and redelivery ---

void TCustomLineWSocket::SetLineMode(bool Value) {
  if (Value == FLineMode) return;
  FLineMode = Value;
  if (FBufferedCount > 0 || FCurrentLineLength > 0) {
    FRescan = FLineMode;
    PostMessage(FWindowHandle, WM_LINE_REDELIVER, 0, 0);
  }
}

void TCustomLineWSocket::WndProc(TMessage& MsgRec) {
  if (MsgRec.Msg == WM_LINE_REDELIVER) {
    Redeliver();  // exceptions go to HandleBgException through the window procedure
    return;
  }
  TCustomSocksWSocket::WndProc(MsgRec);
}

void TCustomLineWSocket::Redeliver() {
  const uint64_t generation = FBufferGeneration;
  while (FBufferedCount > 0 && generation == FBufferGeneration) {
    if (FLineMode && !LineEnd.empty()) {
      // Switched back on: the bytes already held may hold whole lines. Deliver those; what has
      // no line end yet waits for the next arrival.
      FRescan = false;
      if (!DeliverLines(0) || FLineMode) return;
      continue;
    }
    const int32_t before = FBufferedCount;
    if (!TCustomSocksWSocket::FireDataAvailable(0)) {
      if (generation == FBufferGeneration) Consume(FBufferedCount);
      return;
    }
    // Bytes the handler leaves wait for its next read (the next Receive serves them first).
    if (generation != FBufferGeneration || (FBufferedCount == before && !FLineMode)) return;
  }
}

// --- arrival ---

int TCustomLineWSocket::RcvdCount() {
  if (FLineMode) return FCurrentLineLength;
  return TCustomSocksWSocket::RcvdCount();
}

int TCustomLineWSocket::RawReceive(void* Buffer, int BufferSize, int Flags) {
  if (BufferSize > 0) {
    if (FLineMode && FCurrentLineLength > 0) {
      const int32_t n = std::min<int32_t>(BufferSize, FCurrentLineLength);
      std::memcpy(Buffer, Held(), static_cast<size_t>(n));
      Consume(n);
      FCurrentLineLength -= n;
      return n;
    }
    if (!FLineMode && FBufferedCount > 0) {
      const int32_t n = std::min<int32_t>(BufferSize, FBufferedCount);
      std::memcpy(Buffer, Held(), static_cast<size_t>(n));
      Consume(n);
      return n;
    }
  }
  return TCustomSocksWSocket::RawReceive(Buffer, BufferSize, Flags);
}

bool TCustomLineWSocket::FireDataAvailable(uint16_t Error) {
  if (!FLineMode || LineEnd.empty() || FSocksState != socksStateData)
    return TCustomSocksWSocket::FireDataAvailable(Error);
  // A handler that pumps messages while a line is delivered must not pull new bytes into the
  // buffer under the delivery; they stay in the kernel for the outer receive loop.
  if (FDelivering) return true;
  int32_t c = TCustomSocksWSocket::RcvdCount();
  if (c < 0) return true;
  if (c == 0) c = kDefaultArrival;
  EnsureCapacity(FBufferedCount + c + 1);
  int32_t n = Receive(Held() + FBufferedCount, c);
  if (n <= 0) return true;
  Held()[FBufferedCount + n] = 0;
  const uint64_t generation = FBufferGeneration;
  if (LineEdit)
    ApplyLineEdit(n);
  else if (LineEcho)
    SendEcho(Held() + FBufferedCount, n);
  if (generation != FBufferGeneration) return true;  // the echo failed and closed the socket
  // Back up over a line end that may have been split between two arrivals; bytes kept from
  // before line mode was switched back on have never been searched at all.
  const int32_t searchStart =
      FRescan ? 0
              : std::max<int32_t>(FBufferedCount - static_cast<int32_t>(LineEnd.size()), 0);
  FRescan = false;
  FBufferedCount += n;
  DeliverLines(searchStart);
  return true;
}

int32_t TCustomLineWSocket::FindLineEnd(int32_t From) const {
  const int32_t len = static_cast<int32_t>(LineEnd.size());
  const char* held = Held();
  const int32_t last = FBufferedCount - len;  // last position where a line end fits
  int32_t p = From;
  while (p <= last) {
    const void* hit = std::memchr(held + p, LineEnd[0], static_cast<size_t>(last - p + 1));
    if (!hit) return -1;
    p = static_cast<int32_t>(static_cast<const char*>(hit) - held);
    // The comparison stops at a zero byte inside LineEnd.
    int32_t k = 1;
    while (k < len && LineEnd[static_cast<size_t>(k)] != '\0' &&
           held[p + k] == LineEnd[static_cast<size_t>(k)])
      ++k;
    if (k == len || LineEnd[static_cast<size_t>(k)] == '\0') return p;
    ++p;
  }
  return -1;
}

bool TCustomLineWSocket::DeliverLines(int32_t SearchStart) {
  const uint64_t generation = FBufferGeneration;
  while (FLineMode) {
    const int32_t p = FindLineEnd(SearchStart);
    if (p < 0) {
      // No line end: the limit keeps a peer that never sends one from growing the buffer.
      if (LineLimit > 0 && FBufferedCount > LineLimit) {
        FClearPending = true;
        TriggerLineLimitExceeded(FBufferedCount, FClearPending);
        if (generation != FBufferGeneration) return false;
        if (FClearPending) {
          FCurrentLineLength = 0;
          Consume(FBufferedCount);
          FClearPending = false;
        }
      }
      return true;
    }
    FCurrentLineLength = p + static_cast<int32_t>(LineEnd.size());
    FDelivering = true;
    try {
      while (FLineMode && FCurrentLineLength > 0) {
        const int32_t before = FCurrentLineLength;
        const bool handled = TCustomSocksWSocket::FireDataAvailable(0);
        if (generation != FBufferGeneration) return false;  // closed: the buffer is gone
        // Without a handler, or with one that read none of it, the line is dropped rather
        // than offered again forever.
        if (!handled || (FLineMode && FCurrentLineLength == before)) {
          Consume(FCurrentLineLength);
          FCurrentLineLength = 0;
        }
      }
    } catch (...) {
      if (generation == FBufferGeneration) {
        FDelivering = false;
        Consume(FCurrentLineLength);  // the line that failed is not offered again
        FCurrentLineLength = 0;
      }
      throw;
    }
    FDelivering = false;
    // Switched off inside the handler: the unread rest of the line stays in front of the
    // bytes after it and goes out raw from the redelivery.
    FCurrentLineLength = 0;
    SearchStart = 0;
  }
  return true;
}

void TCustomLineWSocket::TriggerLineLimitExceeded(int32_t Cnt, bool& ClearData) {
  if (OnLineLimitExceeded) OnLineLimitExceeded(this, Cnt, ClearData);
}

// --- echo and editing ---

void TCustomLineWSocket::SendEcho(const char* Data, int Len) {
  if (FState == wsConnected) Send(Data, Len);
}

void TCustomLineWSocket::ApplyLineEdit(int32_t& N) {
  const uint64_t generation = FBufferGeneration;
  const int32_t start = FBufferedCount;
  const int32_t end = start + N;
  int32_t i = start, j = start, lowest = start;
  std::vector<char> copy;
  bool edited = false;
  auto ensureCopy = [&] {
    if (edited) return;
    copy.reserve(static_cast<size_t>((start + N + kEditStep) / kEditStep * kEditStep));
    copy.assign(Held(), Held() + i);
    edited = true;
  };
  auto put = [&](char C) {
    if (static_cast<size_t>(j) >= copy.size()) copy.resize(static_cast<size_t>(j) + 1);
    copy[static_cast<size_t>(j)] = C;
  };
  while (i < end) {
    const char c = Held()[i];
    if (c == kBackspace) {
      if (LineEcho && j > 0) SendEcho("\b \b", 3);
      ensureCopy();
      if (j > 0) lowest = std::min(lowest, --j);
    } else if (c == kTab) {
      ensureCopy();
      do {
        put(' ');
        if (LineEcho) SendEcho(" ", 1);
        ++j;
      } while (j % kTabWidth != 0);
    } else {
      if (LineEcho) SendEcho(&c, 1);
      if (edited) put(c);
      ++j;
    }
    ++i;
    if (generation != FBufferGeneration) return;  // an echo closed the socket
  }
  if (!edited) return;
  EnsureCapacity(j + 1);
  std::memcpy(Held(), copy.data(), static_cast<size_t>(j));
  Held()[j] = 0;
  FBufferedCount = lowest;
  N = j - lowest;
}

// --- close ---

void TCustomLineWSocket::FireSessionClosed(uint16_t Error) {
  if (FLineBuffer) {
    // The unterminated rest goes out as a final line, unless the close comes from inside a
    // delivery: that handler has decided the connection is over and is not called again.
    if (FLineMode && FBufferedCount > 0 && !FClearPending && !FDelivering) {
      FCurrentLineLength = FBufferedCount;
      FDelivering = true;
      try {
        while (FLineMode && FCurrentLineLength > 0) {
          const int32_t before = FCurrentLineLength;
          if (!TCustomSocksWSocket::FireDataAvailable(0) || FCurrentLineLength == before)
            FCurrentLineLength = 0;
        }
      } catch (...) {
        FDelivering = false;
        FreeLineBuffer();
        throw;
      }
      FDelivering = false;
    }
    FreeLineBuffer();
  }
  TCustomSocksWSocket::FireSessionClosed(Error);
}

}  // namespace qv
