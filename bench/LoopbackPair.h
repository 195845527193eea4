// Benchmark support: a sender and a receiver TWSocket connected over loopback on this
// thread's loop (the receiver adopts the connection its listener accepted).
#pragma once

#include "net/WSocket.h"

namespace qv::bench {

template <typename TSender = TWSocket>
struct TLoopbackPair {
  explicit TLoopbackPair(bool NoDelay = false) {
    Listener->SetAddr("127.0.0.1");
    Listener->SetPort("0");
    Listener->Listen();
    if (NoDelay) Sender->ComponentOptions = TWSocketOptions{wsoTcpNoDelay};
    Listener->OnSessionAvailable = [this](TObject*, uint16_t) {
      Receiver->Dup(Listener->Accept());
    };
    Sender->SetAddr("127.0.0.1");
    Sender->SetPort(Listener->GetSockPort());
    Sender->Connect();
    while (Sender->State() != wsConnected || Receiver->State() != wsConnected)
      TMessageLoop::Current().WaitAndDispatch(10);
    TMessageLoop::Current().ProcessMessages();
  }
  ~TLoopbackPair() {
    delete Sender;
    delete Receiver;
    delete Listener;
  }
  TWSocket* Listener = new TWSocket(nullptr);
  TSender* Sender = new TSender(nullptr);
  TWSocket* Receiver = new TWSocket(nullptr);
};

}  // namespace qv::bench
