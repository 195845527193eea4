#include "app/JustOne.h"

#include "app/AppFiles.h"
#include "platform/MessageLoop.h"
#include "platform/Process.h"

namespace qv {

TXJustOne::TXJustOne(TComponent* AOwner) : TComponent(AOwner) {}

TXJustOne::~TXJustOne() {
  // The handle of a mutex that another copy holds is left to the end of the process.
  if (FCreated) CloseHandle(FMutex);
}

std::string TXJustOne::MutexName(const std::string& ExePath) {
  const size_t slash = ExeDir(ExePath).size();
  return ExePath.substr(slash);
}

void TXJustOne::Loaded() {
  TComponent::Loaded();
  FCreated = false;
  bool exists = false;
  FMutex = CreateNamedMutex(MutexName(ExecutablePath()), exists);
  if (exists || FMutex == NULL_HANDLE) {
    if (AlreadyExist) AlreadyExist(this);
    if (Terminate) PostQuitMessage(0);
    return;
  }
  FCreated = true;
}

}  // namespace qv
