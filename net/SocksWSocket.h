// Public header (included through WSocket.h). TCustomSocksWSocket: an outgoing TCP connection
// through a SOCKS 4, 4A or 5 proxy (SOCKS 5 with the user name and password method). With
// SocksServer empty every override passes straight to TCustomWSocket.
//
// While the negotiation runs, every byte from the proxy is consumed here; bytes that follow
// the final reply in the same read are served to the next Receive before the socket is read
// again, so the user sees the proxied connection exactly like a direct one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/CustomWSocket.h"

namespace qv {

enum TSocksAuthentication { socksNoAuthentication, socksAuthenticateUsercode };
enum TSocksAuthState { socksAuthBegin, socksAuthOk, socksAuthFailed, socksAuthNotNeeded };
enum TSocksState : uint8_t { socksStateData, socksStateMethods, socksStateAuth, socksStateConnect };

using TSocksErrorEvent = std::function<void(TObject* Sender, int Error, const std::string& Msg)>;
using TSocksAuthStateEvent = std::function<void(TObject* Sender, TSocksAuthState AuthState)>;

class TCustomSocksWSocket : public TCustomWSocket {
 public:
  explicit TCustomSocksWSocket(TComponent* AOwner);

  TSessionConnected OnSocksConnected;
  TSocksErrorEvent OnSocksError;
  TSocksAuthStateEvent OnSocksAuthState;

  std::string SocksUsercode;
  std::string SocksPassword;
  TSocksAuthentication SocksAuthentication = socksNoAuthentication;

  const std::string& SocksLevel() const { return SocksOrDefaults().Level; }
  void SetSocksLevel(const std::string& Value);
  const std::string& SocksServer() const { return SocksOrDefaults().Server; }
  virtual void SetSocksServer(const std::string& Value);
  const std::string& SocksPort() const { return SocksOrDefaults().Port; }
  virtual void SetSocksPort(const std::string& Value);
  TSocksState SocksState() const { return FSocksState; }

  void Connect() override;
  void Listen() override;
  int RcvdCount() override;

 protected:
  void ResetDefaults() override;
  bool FireDataAvailable(uint16_t Error) override;
  void FireSessionConnected(uint16_t Error) override;
  void FireSessionClosed(uint16_t Error) override;
  int RawReceive(void* Buffer, int BufferSize, int Flags) override;

  virtual void FireSocksConnected(uint16_t Error);
  virtual void FireSocksError(int Error, const std::string& Msg);
  void FireSocksAuthState(TSocksAuthState AuthState);
  void SendSocksAuthRequest();
  void SendSocksConnectRequest();
  void SocksFail(int Code, const std::string& Msg);
  // True when Value can go into a request; otherwise the negotiation fails here.
  bool FieldFits(const std::string& Value, const char* Name);

  TSocksState FSocksState = socksStateData;

 private:
  void ResetSocksDefaults();
  // Reads what the proxy sent into the reply buffer, at most up to Limit bytes in all.
  // Returns false when nothing could be read.
  bool ReadReply(int Limit);
  bool OnMethodReply();
  bool OnAuthReply();
  bool OnSocks4Reply();
  bool OnSocks5Reply();
  bool LevelIs4() const { return SocksLevel()[0] == '4'; }
  bool ServerAssigned() const { return FSocks && !FSocks->Server.empty(); }

  static constexpr const char* kDefaultLevel = "5";
  // Large enough for the longest legal SOCKS 5 reply (a 255-byte bound name: 262 bytes).
  static constexpr int kReplyBufferSize = 512;

  // The proxy's settings and the negotiation's buffer: made when a setting is given, so that a
  // socket that never uses a proxy (every accepted client) carries one pointer for them.
  struct TSocksSetup {
    std::string Server;
    std::string Level = kDefaultLevel;
    std::string Port;
    uint8_t AuthNumber = 0;
    int RcvdCnt = 0;
    int LeftPos = 0;  // where the bytes after the proxy's last reply start in RcvdBuf
    char RcvdBuf[kReplyBufferSize];
  };
  std::unique_ptr<TSocksSetup> FSocks;
  TSocksSetup& Socks() {
    if (!FSocks) FSocks = std::make_unique<TSocksSetup>();
    return *FSocks;
  }
  const TSocksSetup& SocksOrDefaults() const;
  // Bytes after the proxy's last reply, read before the network's.
  int FSocksLeftCnt = 0;
};

}  // namespace qv
