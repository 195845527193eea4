// TCustomWSocketServer and TWSocketClient: accepting, greeting, the client list and the
// deferred release of closed clients.
#include "net/WSocketS.h"

#include <algorithm>

#include "base/Strings.h"
#include "platform/HiddenWindow.h"
#include "platform/NameService.h"
#include "platform/SocketCalls.h"
#include "platform/WsaErrors.h"

namespace qv {

// --- client ---

TWSocketClient::TWSocketClient(TComponent* AOwner) : TWSocket(AOwner) {
  NotifyOwner(opInsert);  // the owner saw only a TComponent when it was first told
}

TWSocketClient::~TWSocketClient() { NotifyOwner(opRemove); }

void TWSocketClient::Dup(TSocket NewHSocket) {
  const bool fromAccept = FHasAcceptedPeer;
  FHasAcceptedPeer = false;
  TWSocket::Dup(NewHSocket);
  if (fromAccept) {
    CachedPeerAddr = SockAddrText(FAcceptedPeer);
    CachedPeerPort = IntToStr(NetToHost16(FAcceptedPeer.sin_port));
    return;
  }
  CachedPeerAddr = TCustomWSocket::PeerAddr();
  CachedPeerPort = TCustomWSocket::PeerPort();
}

void TWSocketClient::SendBanner() {
  if (!Banner.empty()) SendText(Banner + LineEnd);
}

void TWSocketClient::FireSessionClosed(uint16_t Error) {
  if (CloseNotified) return;
  CloseNotified = true;
  if (OwningServer)
    PostMessage(OwningServer->Handle(), WM_RELEASE_CLIENT, 0, reinterpret_cast<LPARAM>(this));
  TWSocket::FireSessionClosed(Error);
}

// --- server ---

TCustomWSocketServer::TCustomWSocketServer(TComponent* AOwner) : TWSocket(AOwner) {
  SetClientClass<TWSocketClient>();
}

TCustomWSocketServer::~TCustomWSocketServer() {
  MarkDestroying();
  for (int i = static_cast<int>(FClientList.size()) - 1; i >= 0; --i) {
    if (i >= static_cast<int>(FClientList.size())) continue;
    try {
      delete FClientList[static_cast<size_t>(i)];  // leaves the list in its destructor
    } catch (...) {
    }
  }
  FClientList.clear();
}

bool TCustomWSocketServer::IsClient(TWSocketClient* Client) const {
  return std::find(FClientList.begin(), FClientList.end(), Client) != FClientList.end();
}

void TCustomWSocketServer::Notification(TComponent* AComponent, TOperation Operation) {
  TWSocket::Notification(AComponent, Operation);
  // A client announces itself from its own constructor and destructor, where it has its full
  // type (see TWSocketClient); the calls from TComponent see only a TComponent and are skipped.
  auto* client = dynamic_cast<TWSocketClient*>(AComponent);
  if (!client) return;
  auto it = std::find(FClientList.begin(), FClientList.end(), client);
  if (Operation == opInsert && it == FClientList.end()) FClientList.push_back(client);
  if (Operation == opRemove && it != FClientList.end()) FClientList.erase(it);
}

TWSocketClient* TCustomWSocketServer::ClientAt(int Index) const {
  if (Index < 0 || Index >= static_cast<int>(FClientList.size())) return nullptr;
  return FClientList[static_cast<size_t>(Index)];
}

void TCustomWSocketServer::TriggerClientCreate(TWSocketClient* Client) {
  Fire("OnClientCreate", OnClientCreate, this, Client);
}

void TCustomWSocketServer::TriggerClientConnect(TWSocketClient* Client, uint16_t Error) {
  Fire("OnClientConnect", OnClientConnect, this, Client, Error);
}

void TCustomWSocketServer::TriggerClientDisconnect(TWSocketClient* Client, uint16_t Error) {
  Fire("OnClientDisconnect", OnClientDisconnect, this, Client, Error);
}

TSocket TCustomWSocketServer::AcceptClientHandle() {
  if (FState != wsListening) return Accept();  // reports as Accept does
  FASocket = accept_(FHSocket, &FSin);
  if (FASocket != INVALID_SOCKET) return FASocket;
  FLastError = WSAGetLastError();
  // Only a broken listening handle is the server's own failure; anything else concerns one
  // connection or passes (the readiness layer tries again once descriptors are free).
  if (FLastError == WSAEBADF || FLastError == WSAENOTSOCK || FLastError == WSAEINVAL)
    ReportSocketError("Accept");
  return INVALID_SOCKET;
}

void TCustomWSocketServer::FireSessionAvailable(uint16_t Error) {
  TWSocket::FireSessionAvailable(Error);
  if (Error != 0) return;
  // The connection is taken before its client object is made, so that one that cannot be
  // taken leaves nothing behind: no object, no events, no name used up.
  const TSocket handle = AcceptClientHandle();
  if (handle == INVALID_SOCKET) return;
  const TSockAddrIn peer = FSin;
  ++FAcceptCount;
  TWSocketClient* client = ClientFactory(this);
  TriggerClientCreate(client);
  if (!IsClient(client)) {  // the handler freed it
    closesocket(handle);
    return;
  }
  client->SetName(Name() + "Client" + IntToStr(FAcceptCount));
  client->Banner = Banner;
  client->OwningServer = this;
  client->FAcceptedPeer = peer;
  client->FHasAcceptedPeer = true;
  client->Dup(handle);
  TriggerClientConnect(client, Error);
  if (!IsClient(client) || client->State() != wsConnected) return;  // freed or closed by a handler
  if (MaxClients > 0 && ConnectedClients() > MaxClients) {
    client->Banner = BannerToBusy;
    client->SendBanner();
    client->Close();
  } else {
    client->SendBanner();
  }
}

void TCustomWSocketServer::WndProc(TMessage& MsgRec) {
  if (MsgRec.Msg == WM_RELEASE_CLIENT) {
    ReleaseClient(reinterpret_cast<TWSocketClient*>(MsgRec.LParam));
    return;
  }
  TWSocket::WndProc(MsgRec);
}

void TCustomWSocketServer::ReleaseClient(TWSocketClient* Client) {
  // Only a closed client still in the list is ours to free: one freed by other means is not
  // touched, and neither is a newer client that happens to live at the same address.
  if (!IsClient(Client) || !Client->CloseNotified) return;
  try {
    TriggerClientDisconnect(Client, 0);
  } catch (...) {
    if (IsClient(Client)) delete Client;
    throw;
  }
  if (IsClient(Client)) delete Client;  // unless the handler freed it itself
}

}  // namespace qv
