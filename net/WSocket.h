// Public header: the socket unit. The class chain is
//   TCustomWSocket → TCustomSocksWSocket → TCustomSslWSocket → TCustomLineWSocket →
//   TCustomSyncWSocket → TWSocket,
// and TWSocket is the concrete socket class that applications use.
#pragma once

#include "net/CustomWSocket.h"
#include "net/LineWSocket.h"
#include "net/SocksWSocket.h"
#include "net/SslWSocket.h"
#include "net/SyncWSocket.h"

namespace qv {

class TWSocket : public TCustomSyncWSocket {
 public:
  using TCustomSyncWSocket::TCustomSyncWSocket;
};

}  // namespace qv
