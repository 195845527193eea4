// Test support: records the events of a socket as short texts, in order, so that a test can
// assert a whole sequence at once ("state 3>4", "connected 0", "closed 0", ...).
#pragma once

#include <string>
#include <vector>

#include "net/WSocket.h"

namespace qv::test {

struct TEventLog {
  std::vector<std::string> Events;
  std::string Received;  // bytes read by the default data handler

  // Attaches to every event. With ReadData the data handler reads with ReceiveText.
  void Attach(TCustomWSocket& S, bool ReadData = true) {
    S.OnChangeState = [this](TObject*, TSocketState O, TSocketState N) {
      Events.push_back("state " + std::to_string(O) + ">" + std::to_string(N));
    };
    S.OnSessionConnected = [this](TObject*, uint16_t E) { Add("connected", E); };
    S.OnSessionClosed = [this](TObject*, uint16_t E) { Add("closed", E); };
    S.OnSessionAvailable = [this](TObject*, uint16_t E) { Add("available", E); };
    S.OnDataSent = [this](TObject*, uint16_t E) { Add("sent", E); };
    S.OnError = [this](TObject*) { Events.push_back("error"); };
    if (ReadData) {
      S.OnDataAvailable = [this](TObject* Sender, uint16_t E) {
        Add("data", E);
        Received += static_cast<TCustomWSocket*>(Sender)->ReceiveText();
      };
    }
  }
  void Add(const char* What, int Code) {
    Events.push_back(std::string(What) + " " + std::to_string(Code));
  }
  bool Has(const std::string& E) const {
    for (const auto& x : Events)
      if (x == E) return true;
    return false;
  }
  int Count(const std::string& E) const {
    int n = 0;
    for (const auto& x : Events) n += x == E;
    return n;
  }
  // The recorded events without the data ones, joined by commas.
  std::string Flow() const {
    std::string r;
    for (const auto& x : Events) {
      if (x.rfind("data", 0) == 0) continue;
      if (!r.empty()) r += ",";
      r += x;
    }
    return r;
  }
};

}  // namespace qv::test
