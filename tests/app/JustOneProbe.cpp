// A program that carries only the single-instance guard, for the guard's tests: it prints
// "already-exist" when the guard fires, then "ended" when the guard's end request has run its
// course, or "running" and holds the name until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/JustOne.h"
#include "platform/MessageLoop.h"

int main(int argc, char** argv) {
  qv::TComponent owner(nullptr);
  auto* guard = new qv::TXJustOne(&owner);
  guard->BeginLoad();
  guard->Terminate = !(argc > 1 && std::strcmp(argv[1], "--keep") == 0);
  guard->AlreadyExist = [](qv::TObject*) { std::puts("already-exist"); };
  guard->Loaded();
  if (qv::TMessageLoop::Current().QuitPosted()) {
    qv::TMessageLoop::Current().Run();  // the request waits in the loop like any message
    std::puts("ended");
    return 0;
  }
  std::puts("running");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
