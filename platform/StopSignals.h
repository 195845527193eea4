// Public header. The requests to stop that a console program gets from outside (SIGINT from
// the terminal, SIGTERM from a service manager), turned into a message for the loop.
#pragma once

#include "platform/Types.h"

namespace qv {

// From now on SIGINT and SIGTERM no longer end the process; each posts Msg to Window, with
// the signal's number as wParam, from a watcher thread. REQUIRES: called on the main thread
// before any other thread is started (threads inherit the signal mask).
bool PostStopSignals(HWND Window, UINT Msg);

}  // namespace qv
