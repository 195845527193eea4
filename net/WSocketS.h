// Public header: the server unit. TCustomWSocketServer listens, creates one client object per
// accepted connection (of the class ClientFactory makes), names and greets it, refuses clients
// beyond MaxClients with BannerToBusy, keeps the live clients in ClientList and frees each
// closed client from a message posted to itself, never inside one of the client's events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/WSocket.h"

namespace qv {

constexpr UINT WM_RELEASE_CLIENT = WM_USER + 30;

class TCustomWSocketServer;

class TWSocketClient : public TWSocket {
 public:
  explicit TWSocketClient(TComponent* AOwner);
  ~TWSocketClient() override;

  std::string Banner;
  TCustomWSocketServer* OwningServer = nullptr;

  // Taken when the connection was handed over, so both stay readable after it closed.
  std::string PeerAddr() override { return CachedPeerAddr; }
  std::string PeerPort() override { return CachedPeerPort; }
  void Dup(TSocket NewHSocket) override;
  virtual void SendBanner();

  std::string CachedPeerAddr;
  std::string CachedPeerPort;
  bool CloseNotified = false;

 protected:
  void FireSessionClosed(uint16_t Error) override;

 private:
  friend class TCustomWSocketServer;
  // The peer's address as the server's accept gave it; a peer that has already reset can no
  // longer be asked for it.
  TSockAddrIn FAcceptedPeer{};
  bool FHasAcceptedPeer = false;
};

using TWSocketClientCreateEvent = std::function<void(TObject* Sender, TWSocketClient* Client)>;
using TWSocketClientConnectEvent =
    std::function<void(TObject* Sender, TWSocketClient* Client, uint16_t Error)>;
// Makes a client object owned by the given server.
using TWSocketClientFactory = std::function<TWSocketClient*(TComponent* Owner)>;

class TCustomWSocketServer : public TWSocket {
 public:
  explicit TCustomWSocketServer(TComponent* AOwner);
  ~TCustomWSocketServer() override;

  std::string Banner = "Welcome to DidIze";
  std::string BannerToBusy = "Sorry, too many clients";
  int32_t MaxClients = 0;
  TWSocketClientConnectEvent OnClientDisconnect;
  TWSocketClientConnectEvent OnClientConnect;
  TWSocketClientCreateEvent OnClientCreate;

  TWSocketClientFactory ClientFactory;
  template <typename TClient>
  void SetClientClass() {
    ClientFactory = [](TComponent* Owner) -> TWSocketClient* { return new TClient(Owner); };
  }

  virtual int ConnectedClients() const { return static_cast<int>(FClientList.size()); }
  virtual TWSocketClient* ClientAt(int Index) const;
  const std::vector<TWSocketClient*>& ClientList() const { return FClientList; }
  int32_t AcceptCount() const { return FAcceptCount; }

 protected:
  void WndProc(TMessage& MsgRec) override;
  void Notification(TComponent* AComponent, TOperation Operation) override;
  void FireSessionAvailable(uint16_t Error) override;
  virtual void TriggerClientCreate(TWSocketClient* Client);
  virtual void TriggerClientConnect(TWSocketClient* Client, uint16_t Error);
  virtual void TriggerClientDisconnect(TWSocketClient* Client, uint16_t Error);

 private:
  // Accept for a new client: a connection that is gone already, or a process short of
  // descriptors or memory, gives INVALID_SOCKET without a report (the server goes on).
  TSocket AcceptClientHandle();
  void ReleaseClient(TWSocketClient* Client);
  bool IsClient(TWSocketClient* Client) const;

  std::vector<TWSocketClient*> FClientList;
  int32_t FAcceptCount = 0;
};

class TWSocketServer : public TCustomWSocketServer {
 public:
  using TCustomWSocketServer::TCustomWSocketServer;
};

}  // namespace qv
