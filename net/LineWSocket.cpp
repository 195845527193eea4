// TCustomLineWSocket: line buffer, line end search, line limit, echo and editing.
#include "net/LineWSocket.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/SocketCalls.h"

namespace qv {

namespace {
constexpr int32_t kDefaultArrival = 255;
// The most one arrival reads into the buffer: the rest waits in the kernel for the next read
// report, so the buffer stays near LineLimit whatever a peer sends at once.
constexpr int32_t kLargestArrival = 64 * 1024;
constexpr char kBackspace = 8;
constexpr char kTab = 9;
constexpr int32_t kTabWidth = 8;
constexpr int32_t kEditStep = 256;
}  // namespace

// Marks the span in which a handler is given bytes from the line buffer, and settles what was
// owed meanwhile when it ends. A handler that closed the socket has reset the line layer; then
// nothing is settled (the new epoch belongs to whatever connection follows).
class TCustomLineWSocket::TDeliveryScope {
 public:
  explicit TDeliveryScope(TCustomLineWSocket& S) : FS(S), FEpoch(S.FEpoch) {
    FS.FDelivering = true;
  }
  ~TDeliveryScope() {
    if (FS.FEpoch != FEpoch) return;
    FS.FDelivering = false;
    if (!FS.FReadOwed) return;
    FS.FReadOwed = false;
    if (FS.FBufferedCount > 0) PostMessage(FS.FWindowHandle, WM_LINE_REDELIVER, 0, 0);
    if (FS.FHSocket != INVALID_SOCKET) FS.RearmRead();
  }
  TDeliveryScope(const TDeliveryScope&) = delete;
  TDeliveryScope& operator=(const TDeliveryScope&) = delete;

 private:
  TCustomLineWSocket& FS;
  const uint64_t FEpoch;
};

TCustomLineWSocket::TCustomLineWSocket(TComponent* AOwner) : TCustomSslWSocket(AOwner) {}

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
  FSearched = std::max<int32_t>(FSearched - N, 0);
  if (FBufferedCount == 0) {
    FLineStart = 0;
    if (FLineBuffer) FLineBuffer[0] = 0;
  }
}

void TCustomLineWSocket::ResetLineState() {
  FLineBuffer.reset();
  FLineBufferSize = 0;
  FLineStart = 0;
  FBufferedCount = 0;
  FCurrentLineLength = 0;
  FClearPending = false;
  FSearched = 0;
  FDelivering = false;
  FReadOwed = false;
}

void TCustomLineWSocket::StartTls(const std::shared_ptr<TSslContext>& Context,
                                  const std::string& HostName) {
  TCustomSslWSocket::StartTls(Context, HostName);
  FBufferedCount = std::min(FBufferedCount, FCurrentLineLength);
  FSearched = std::min(FSearched, FBufferedCount);
  if (FBufferedCount == 0) {
    FLineStart = 0;
    if (FLineBuffer) FLineBuffer[0] = 0;
  }
}

void TCustomLineWSocket::Dup(TSocket NewHSocket) {
  ResetLineState();  // Dup may close a live handle without a close event
  TCustomSslWSocket::Dup(NewHSocket);
}

// --- line mode switch and redelivery ---

void TCustomLineWSocket::SetLineMode(bool Value) {
  if (Value == FLineMode) return;
  const bool held = FBufferedCount > 0 || FCurrentLineLength > 0;
  FLineMode = Value;
  if (Value)
    FSearched = 0;  // what was held while raw has never been searched
  else
    FCurrentLineLength = 0;  // the unread rest of the line is raw bytes at the front now
  if (held) PostMessage(FWindowHandle, WM_LINE_REDELIVER, 0, 0);
}

void TCustomLineWSocket::WndProc(TMessage& MsgRec) {
  if (MsgRec.Msg == WM_LINE_REDELIVER) {
    Redeliver();  // exceptions go to HandleBgException through the window procedure
    return;
  }
  TCustomSslWSocket::WndProc(MsgRec);
}

void TCustomLineWSocket::Resume() {
  TCustomSslWSocket::Resume();
  if (FBufferedCount > 0 && FHSocket != INVALID_SOCKET)
    PostMessage(FWindowHandle, WM_LINE_REDELIVER, 0, 0);
}

void TCustomLineWSocket::Redeliver() {
  if (FDelivering) {
    FReadOwed = true;  // a handler pumped messages; the rest waits until it returns
    return;
  }
  if (FBufferedCount == 0) return;
  TDeliveryScope scope(*this);
  const uint64_t epoch = FEpoch;
  while (FBufferedCount > 0 && SameConnection(epoch)) {
    if (Splitting()) {
      // Lines held from before: deliver those; what has no line end waits for an arrival.
      if (!DeliverLines(true) || FLineMode) return;
      continue;  // switched off inside: the rest goes out raw
    }
    const int32_t before = FBufferedCount;
    if (!TCustomSslWSocket::FireDataAvailable(0)) {
      if (SameConnection(epoch)) Consume(FBufferedCount);
      return;
    }
    // Bytes the handler leaves wait for its next read (the next Receive serves them first).
    if (!SameConnection(epoch) || (FBufferedCount == before && !Splitting())) return;
  }
}

// --- arrival ---

int TCustomLineWSocket::RcvdCount() {
  if (FLineMode) return FCurrentLineLength;
  return TCustomSslWSocket::RcvdCount();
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
      // This read stands in for one of the network's, which would have re-armed the report.
      FReadOwed = true;
      return n;
    }
  }
  return TCustomSslWSocket::RawReceive(Buffer, BufferSize, Flags);
}

bool TCustomLineWSocket::FireDataAvailable(uint16_t Error) {
  if (FDelivering) {
    // A handler pumped messages while it was given held bytes: the report is honoured when
    // it returns, and new bytes never land in the buffer under it.
    FReadOwed = true;
    return true;
  }
  if (!Splitting()) {
    if (FBufferedCount == 0 || FLineMode) return TCustomSslWSocket::FireDataAvailable(Error);
    TDeliveryScope scope(*this);  // raw reads of what line mode left behind
    return TCustomSslWSocket::FireDataAvailable(Error);
  }
  // A paused socket reads nothing: Resume offers the held lines and has the kernel's bytes
  // reported anew.
  if (Paused()) return true;
  TDeliveryScope scope(*this);
  // Lines still held (a resumed socket's, whose redelivery has not come yet) go before new
  // bytes, so the buffer never grows by an arrival while complete lines wait in it.
  if (FBufferedCount > 0 && FindLineEnd(FSearched) >= 0) {  // only what was not searched yet
    if (!DeliverLines(true)) return true;
    if (Paused()) return true;
    if (!Splitting()) {
      RearmRead();  // switched to raw inside: its handler reads the rest on the next report
      return true;
    }
  }
  int32_t c = TCustomSslWSocket::RcvdCount();
  if (c < 0) return true;
  if (c == 0) c = kDefaultArrival;
  c = std::min(c, kLargestArrival);
  EnsureCapacity(FBufferedCount + c + 1);
  int32_t n = Receive(Held() + FBufferedCount, c);
  if (n <= 0) return true;
  Held()[FBufferedCount + n] = 0;
  const uint64_t epoch = FEpoch;
  const int32_t held = FBufferedCount;
  if (LineEdit)
    ApplyLineEdit(n);
  else if (LineEcho)
    SendEcho(Held() + FBufferedCount, n);
  if (!SameConnection(epoch)) return true;  // the echo failed and closed the socket
  // Editing may have changed held bytes; a line end could now start just before them.
  if (FBufferedCount < held)
    FSearched = std::min(
        FSearched, std::max<int32_t>(FBufferedCount - static_cast<int32_t>(LineEnd.size()) + 1, 0));
  FBufferedCount += n;
  DeliverLines(true);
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

bool TCustomLineWSocket::DeliverLines(bool CheckLimit) {
  const uint64_t epoch = FEpoch;
  // A paused socket's lines wait in the buffer (Resume offers them again).
  while (Splitting() && !Paused()) {
    const int32_t len = static_cast<int32_t>(LineEnd.size());
    const int32_t p = FBufferedCount > 0 ? FindLineEnd(FSearched) : -1;
    if (p < 0) {
      FSearched = std::max<int32_t>(FBufferedCount - len + 1, 0);
      // No line end: the limit keeps a peer that never sends one from growing the buffer.
      if (CheckLimit && LineLimit > 0 && FBufferedCount > LineLimit) {
        FClearPending = true;
        TriggerLineLimitExceeded(FBufferedCount, FClearPending);
        if (!SameConnection(epoch)) return false;
        if (FClearPending) {
          FCurrentLineLength = 0;
          Consume(FBufferedCount);
          FClearPending = false;
        }
      }
      return true;
    }
    const int32_t lineLength = p + len;
    const int32_t heldBefore = FBufferedCount;
    FCurrentLineLength = lineLength;
    try {
      while (FLineMode && FCurrentLineLength > 0) {
        const int32_t before = FCurrentLineLength;
        const bool handled = TCustomSslWSocket::FireDataAvailable(0);
        if (!SameConnection(epoch)) return false;  // closed: the buffer is gone
        // Without a handler, or with one that read none of it, the line is dropped rather
        // than offered again forever.
        if (!handled || (FLineMode && FCurrentLineLength == before)) {
          Consume(FCurrentLineLength);
          FCurrentLineLength = 0;
        }
      }
    } catch (...) {
      if (SameConnection(epoch)) {
        Consume(FCurrentLineLength);  // the line that failed is not offered again
        FCurrentLineLength = 0;
      }
      throw;
    }
    // Switched off and on again inside the handler without taking anything: the same line
    // would come back forever, so it goes the way of a line nobody reads.
    if (FLineMode && FBufferedCount == heldBefore) Consume(lineLength);
    // What follows the line has not been searched yet.
    FSearched = 0;
  }
  return true;
}

void TCustomLineWSocket::TriggerLineLimitExceeded(int32_t Cnt, bool& ClearData) {
  Fire("OnLineLimitExceeded", OnLineLimitExceeded, this, Cnt, ClearData);
}

// --- echo and editing ---

void TCustomLineWSocket::SendEcho(const char* Data, int Len) {
  if (FState == wsConnected) Send(Data, Len);
}

void TCustomLineWSocket::ApplyLineEdit(int32_t& N) {
  const uint64_t epoch = FEpoch;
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
    if (!SameConnection(epoch)) return;  // an echo closed the socket
  }
  if (!edited) return;
  EnsureCapacity(j + 1);
  std::memcpy(Held(), copy.data(), static_cast<size_t>(j));
  Held()[j] = 0;
  FBufferedCount = lowest;
  N = j - lowest;
}

// --- close ---

void TCustomLineWSocket::DeliverFinalLine() {
  TDeliveryScope scope(*this);
  const uint64_t epoch = FEpoch;
  // The handler may switch modes as it goes; whatever is held goes out in the mode of the
  // moment, for as long as the handler takes something (a switch without a read gets one more
  // turn, in the new mode).
  int idle = 0;
  while (FBufferedCount > 0) {
    const int32_t before = FBufferedCount;
    if (FLineMode) {
      // Complete lines first: some may have been held, unsearched, while line mode was off.
      if (!LineEnd.empty() && !DeliverLines(false)) return;
      FCurrentLineLength = FLineMode ? FBufferedCount : 0;
      while (FLineMode && FCurrentLineLength > 0) {
        const int32_t rest = FCurrentLineLength;
        if (!TCustomSslWSocket::FireDataAvailable(0) || !SameConnection(epoch) ||
            FCurrentLineLength == rest)
          return;
      }
    } else if (!TCustomSslWSocket::FireDataAvailable(0) || !SameConnection(epoch)) {
      return;
    }
    idle = FBufferedCount == before ? idle + 1 : 0;
    if (idle > 1) return;  // nothing taken: the rest goes with the buffer
  }
}

void TCustomLineWSocket::FireSessionClosed(uint16_t Error) {
  // The unterminated rest goes out as a final line, unless the close comes from inside a
  // delivery: that handler has decided the connection is over and is not called again.
  if (FBufferedCount > 0 && !FClearPending && !FDelivering) {
    try {
      DeliverFinalLine();
    } catch (...) {
      ResetLineState();
      throw;
    }
  }
  ResetLineState();
  TCustomSslWSocket::FireSessionClosed(Error);
}

}  // namespace qv
