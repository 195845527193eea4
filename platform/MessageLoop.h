// Public header. One message loop per thread: a FIFO queue of window messages for the hidden
// windows registered on this thread, fed by PostMessage (from any thread) and by the readiness
// reports of the sockets selected on this thread.
//
// Dispatch order. Work is done in rounds. A round first harvests the sockets that became ready
// (each becomes one WM_USER+1-style report appended to the queue), then dispatches exactly the
// messages that were queued when the round began. Messages posted while a round runs wait for
// the next round, so a handler that posts again can never starve the sockets, and posting never
// runs a handler inline.
//
// Threads: everything but PostMessage must be called on the loop's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/Types.h"

namespace qv {

class TReadiness;

#ifndef _WIN32
// A descriptor of platform/'s own watched by the loop (a name server's socket): told at harvest
// time, level-triggered, what epoll saw.
class IFdWatcher {
 public:
  virtual void OnFdReady(int Fd, uint32_t Events) = 0;

 protected:
  ~IFdWatcher() = default;
};

// A one-shot timer of platform/'s own (a resolver's time-outs), run at harvest time.
class ILoopTimer {
 public:
  virtual void OnLoopTimer() = 0;

 protected:
  ~ILoopTimer() = default;
};
#endif

// A hidden window's procedure.
class IWindowTarget {
 public:
  virtual void WindowProc(TMessage& Msg) = 0;

 protected:
  ~IWindowTarget() = default;
};

class TMessageLoop {
 public:
  // The calling thread's loop, created on first use.
  static TMessageLoop& Current();
  // The calling thread's loop, or nullptr when the thread has none yet.
  static TMessageLoop* CurrentIfAny();

  ~TMessageLoop();
  TMessageLoop(const TMessageLoop&) = delete;
  TMessageLoop& operator=(const TMessageLoop&) = delete;

  // Dispatches what is waiting, round after round, until a round finds nothing; never blocks.
  // Returns true when a quit message was met (it is not dispatched; Terminated() becomes true).
  bool ProcessMessages();
  // Waits up to TimeoutMs (-1: no limit) for something to do, then runs one round.
  // Returns true when a quit message was met.
  bool WaitAndDispatch(int TimeoutMs);
  // Runs until a quit message; returns its exit code.
  int Run();
  bool Terminated() const { return FTerminated; }
  void ClearTerminated() {
    FTerminated = false;
    FQuitPosted = false;
  }
  // True once a quit was posted on this thread: the program is on its way out, even though the
  // quit message still waits behind what was queued before it.
  bool QuitPosted() const { return FQuitPosted; }

#ifndef _WIN32
  // One descriptor that becomes readable when the loop has work: epoll plus an eventfd for
  // posts. Another event loop (the Qt bridge) watches it and calls ProcessMessages.
  int PollFd() const { return FEpollFd; }

  // Number of messages waiting in the queue (for tests and diagnostics).
  size_t QueuedCount();

  TReadiness& Readiness() { return *FReadiness; }

  // Internal to platform/: window registry and queueing.
  void AddWindow(HWND Handle, IWindowTarget* Target);
  void RemoveWindow(HWND Handle);
  bool HasWindow(HWND Handle) const { return FWindows.count(Handle) != 0; }
  void Enqueue(const TMessage& Msg, uint64_t RegId, uint64_t ReadSeq);
  // Runs the window's procedure at once; false when the window is not on this loop.
  bool SendToWindow(TMessage& Msg);
  void MarkQuitPosted() { FQuitPosted = true; }
  size_t WindowCount() const { return FWindows.size(); }
  // Timers of this loop's windows (SetTimer, KillTimer below).
  void SetWindowTimer(HWND Handle, uint64_t Id, unsigned Ms);
  bool KillWindowTimer(HWND Handle, uint64_t Id);
  // Descriptors of platform/'s own beside the sockets: watched for reading and/or writing
  // until UnwatchFd (a watch with neither ends it).
  void WatchFd(int Fd, bool Read, bool Write, IFdWatcher* Watcher);
  void UnwatchFd(int Fd);
  // Runs Timer once Ms have passed (a later call moves it; Ms < 0 cancels it).
  void SetLoopTimer(ILoopTimer* Timer, int Ms);
  // One-shot: the readiness layer's retry runs once Ms have passed (a later call moves it).
  // The timer's descriptor exists from the start, so that arming it never needs a new one.
  void ArmRetryTimer(int Ms);

 private:
  struct TQueued {
    TMessage Msg;
    uint64_t RegId;    // readiness report: the select registration it belongs to; 0 otherwise
    uint64_t ReadSeq;  // FD_READ report: the sequence it was posted under; a timer's mark
  };

  TMessageLoop();
  // Harvests ready sockets; TimeoutMs 0 polls.
  void Harvest(int TimeoutMs);
  // Returns true when a quit message was met.
  bool RunRound();
  // Waits up to TimeoutMs for something to do (not at all while messages wait), then runs one
  // round; true when a quit message was met.
  bool Step(int TimeoutMs);
  void Dispatch(TQueued& Q);
  void Wake();
  // Runs the readiness retry when due and posts WM_TIMER for every timer that is due and has
  // none waiting; then arms FTimersFd for the next one.
  void FireTimers();
  void ArmTimers();

  struct TTimer {
    int64_t DueNs;
    int64_t IntervalNs;
    bool Posted;  // its WM_TIMER waits in the queue: timers never pile up messages
  };

  int FEpollFd = -1;
  int FEventFd = -1;
  // One timer descriptor, set to the earliest of the window timers and the readiness retry.
  int FTimersFd = -1;
  int64_t FRetryDueNs = 0;     // the readiness layer's retry (0: none)
  int64_t FTimersArmedNs = 0;  // what FTimersFd is set to (0: disarmed or already expired)
  std::map<std::pair<HWND, uint64_t>, TTimer> FTimers;
  // The timers with no message waiting, by due time: the next one is found without walking
  // every window's timers (a gateway holding thousands of clients has a login timer for each,
  // and sets and kills timers on every login).
  std::set<std::tuple<int64_t, HWND, uint64_t>> FDueTimers;
  std::map<ILoopTimer*, int64_t> FLoopTimers;  // due times
  std::mutex FQueueLock;
  std::deque<TQueued> FQueue;
  std::atomic<bool> FWakePending{false};
  int FPumpDepth = 0;
  bool FTerminated = false;
  bool FQuitPosted = false;
  int FExitCode = 0;
  std::unordered_map<HWND, IWindowTarget*> FWindows;
  std::unordered_map<int, IFdWatcher*> FWatches;
  std::unique_ptr<TReadiness> FReadiness;

  friend class TReadiness;
#else
  // Windows: the loop is the thread's own message queue; these are for platform/.
  void MarkQuitPosted() { FQuitPosted = true; }
  // The hidden windows of this thread (AllocateHWnd) that are still there.
  size_t WindowCount() const;
  // Whether a posted message waits in the queue (the system tells whether, not how many).
  bool MessagesWaiting() const;
  // Ends a round of WaitAndDispatch (a message the loop posts to itself).
  static constexpr UINT kRoundEnd = WM_USER + 0x3FFF;
  // A modeless dialog of a window program (its main window): the keys that move between its
  // controls (Tab, the arrows, Enter, Escape) go to the system's dialog manager before
  // dispatch, in every pump of this loop. 0 ends it.
  void SetDialogWindow(HWND Window) { FDialogWindow = Window; }

 private:
  TMessageLoop() = default;
  // Dispatches one message taken from the queue; true when it was the quit message.
  bool DispatchOne(void* Msg);

  bool FTerminated = false;
  bool FQuitPosted = false;
  int FExitCode = 0;
  HWND FRoundWindow = 0;  // receives kRoundEnd
  HWND FDialogWindow = 0;
#endif
};

// Posts a message to a hidden window; callable from any thread. Returns false when the handle
// is unknown (released or never allocated). A message whose window is released before it is
// dispatched is dropped silently.
bool PostMessage(HWND Handle, UINT Msg, WPARAM WParam, LPARAM LParam);
// Runs the procedure of a window of the calling thread at once, as a shell notification does,
// and returns its result (0 for a window that is not there).
LRESULT SendMessage(HWND Handle, UINT Msg, WPARAM WParam, LPARAM LParam);
// Posts WM_QUIT to the calling thread's loop.
void PostQuitMessage(int ExitCode);
// A timer of a window of the calling thread: WM_TIMER (WParam = Id) every Ms milliseconds until
// KillTimer or the window's release; setting an Id again restarts it. One WM_TIMER at most
// waits in the queue per timer, and none is dispatched once the timer is killed. Unlike the
// system it stands in for, short periods are not rounded up. Returns Id (give a nonzero one),
// or 0 for a window that is not on this thread.
uint64_t SetTimer(HWND Handle, uint64_t Id, unsigned Ms);
bool KillTimer(HWND Handle, uint64_t Id);

}  // namespace qv
