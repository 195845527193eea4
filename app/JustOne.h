// Public header: unit JustOne. TXJustOne lets one copy of the program run per executable file
// name: once its stored properties are read (Loaded), it takes the mutex named after that file
// name; when another copy holds it, it fires AlreadyExist and, with Terminate, asks the
// application to end (the request waits in the loop, so the start-up still runs first).
#pragma once

#include <functional>
#include <string>

#include "base/Component.h"
#include "platform/NamedMutex.h"

namespace qv {

class TXJustOne : public TComponent {
 public:
  explicit TXJustOne(TComponent* AOwner);
  ~TXJustOne() override;

  bool Terminate = true;
  std::function<void(TObject* Sender)> AlreadyExist;

  void Loaded() override;

  // True when this copy took the mutex.
  bool Created() const { return FCreated; }
  // The mutex's name: the file-name part of the executable's path.
  static std::string MutexName(const std::string& ExePath);

 private:
  HANDLE FMutex = NULL_HANDLE;
  bool FCreated = false;
};

}  // namespace qv
