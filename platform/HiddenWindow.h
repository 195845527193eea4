// Public header. Hidden windows: message targets registered with the calling thread's loop.
// Handles are never reused within the process, so a message queued for a released window can
// be recognised and dropped instead of reaching a freed object.
#pragma once

#include <string>

#include "platform/MessageLoop.h"

namespace qv {

// Registers Target with the calling thread's loop. Returns 0 on failure.
HWND AllocateHWnd(IWindowTarget* Target);
// Unregisters the window; messages still queued for it are dropped when their turn comes.
// Returns false when the handle was not registered on this thread.
bool DeallocateHWnd(HWND Handle);
// True while the handle is registered with some loop.
bool IsWindow(HWND Handle);

// Window classes, process-wide, by name. Registering a registered class fails.
bool RegisterWindowClass(const std::string& Name);
bool UnregisterWindowClass(const std::string& Name);
bool IsWindowClassRegistered(const std::string& Name);

}  // namespace qv
