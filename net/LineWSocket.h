// Public header (included through WSocket.h). TCustomLineWSocket: with LineMode on, received
// bytes are collected and the data event is raised once per complete line; during it the
// receive calls return exactly that line, line end included. Optional echo, backspace/tab
// editing and a limit on unterminated lines. With LineMode off nothing changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/SslWSocket.h"

namespace qv {

constexpr UINT WM_LINE_REDELIVER = WM_USER + 20;

using TLineLimitEvent = std::function<void(TObject* Sender, int32_t RcvdLength, bool& ClearData)>;

class TCustomLineWSocket : public TCustomSslWSocket {
 public:
  explicit TCustomLineWSocket(TComponent* AOwner);
  ~TCustomLineWSocket() override;

  int32_t LineLimit = 65536;
  std::string LineEnd = "\r\n";
  bool LineEcho = false;
  bool LineEdit = false;
  TLineLimitEvent OnLineLimitExceeded;

  bool LineMode() const { return FLineMode; }
  virtual void SetLineMode(bool Value);
  int RcvdCount() override;
  void Dup(TSocket NewHSocket) override;
  // Lines held while paused are offered again once resumed.
  void Resume() override;
  // Bytes held behind the line being delivered came in plain text before the handshake: they
  // are dropped, so that nobody can slip commands into the protected session.
  void StartTls(const std::shared_ptr<TSslContext>& Context,
                const std::string& HostName = "") override;

  // Bytes held in the line buffer (a raw reader's Receive serves them before the kernel's).
  int32_t BufferedCount() const { return FBufferedCount; }
  // The line buffer's capacity (for tests and diagnostics).
  int32_t TEST_LineBufferSize() const { return FLineBufferSize; }

 protected:
  void WndProc(TMessage& MsgRec) override;
  int RawReceive(void* Buffer, int BufferSize, int Flags) override;
  bool FireDataAvailable(uint16_t Error) override;
  void FireSessionClosed(uint16_t Error) override;
  virtual void TriggerLineLimitExceeded(int32_t Cnt, bool& ClearData);
  virtual void ApplyLineEdit(int32_t& N);

 private:
  class TDeliveryScope;

  // The held bytes start at FLineStart inside the block, so that taking a line out costs no
  // move; they are moved to the front only when an arrival needs the room behind them.
  char* Held() const { return FLineBuffer.get() + FLineStart; }
  void Compact();
  void EnsureCapacity(int32_t Needed);
  void Consume(int32_t N);
  // The line layer as a new socket has it: run at every close and before a handle is adopted.
  void ResetLineState();
  // Lines are split only in line mode, with a line end, and not while SOCKS owns the bytes.
  bool Splitting() const { return FLineMode && !LineEnd.empty() && FSocksState == socksStateData; }
  // Delivers every complete line held; then, with CheckLimit, applies the line limit. Returns
  // false when the buffer went away (a handler closed the socket) and nothing may be touched.
  bool DeliverLines(bool CheckLimit);
  // The position of the first line end at or after From, or -1.
  int32_t FindLineEnd(int32_t From) const;
  void Redeliver();
  void DeliverFinalLine();
  void SendEcho(const char* Data, int Len);

  bool FLineMode = false;
  std::unique_ptr<char[]> FLineBuffer;
  int32_t FLineBufferSize = 0;
  int32_t FLineStart = 0;
  int32_t FBufferedCount = 0;
  int32_t FCurrentLineLength = 0;
  bool FClearPending = false;
  // Held positions below this one cannot start a line end (they have been searched).
  int32_t FSearched = 0;
  // A handler is being given bytes from the line buffer. Read reports and redeliveries that
  // come meanwhile (the handler pumped messages) are not run inside it but owed.
  bool FDelivering = false;
  // Owed at the end of the delivery: the read report, which a nested report or a read served
  // from the buffer in place of the network has used up, and the redelivery of what is held.
  bool FReadOwed = false;
};

}  // namespace qv
