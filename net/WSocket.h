// Public header: the socket unit. TWSocket is the concrete socket class that applications use.
#pragma once

#include "net/CustomWSocket.h"

namespace qv {

class TWSocket : public TCustomWSocket {
 public:
  using TCustomWSocket::TCustomWSocket;
};

}  // namespace qv
