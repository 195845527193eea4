/*
 * Blocks SIGINT and SIGTERM on the calling thread, so later threads inherit the block, and a
 * detached watcher collects them with sigwait and posts each as a message.
 */
#include "platform/StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/MessageLoop.h"

namespace qv {

bool PostStopSignals(HWND Window, UINT Msg) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  std::thread([set, Window, Msg] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      // The watcher ends when sigwait fails or the post is refused.
      if (!PostMessage(Window, Msg, static_cast<WPARAM>(sig), 0)) return;  // window gone
    }
  }).detach();
  return true;
}

}  // namespace qv
