#include "platform/MessageLoop.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "base/Scope.h"
#include "platform/HiddenWindow.h"
#include "platform/MessageBox.h"
#include "platform/Readiness.h"

namespace qv {

namespace {
constexpr uint64_t kWakeTag = ~uint64_t{0};
constexpr uint64_t kTimersTag = kWakeTag - 1;
// Marks a watched descriptor's epoll data (sockets of the readiness layer carry the bare handle).
constexpr uint64_t kWatchBit = uint64_t{1} << 40;
// Marks a queued WM_TIMER as the loop's own (one posted by hand is an ordinary message).
constexpr uint64_t kTimerMessage = ~uint64_t{0};
constexpr int kHarvestBatch = 256;
thread_local std::unique_ptr<TMessageLoop> tLoop;

int64_t MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

void ForgetLoopWindows(TMessageLoop* Loop);  // HiddenWindow.cpp

TMessageLoop& TMessageLoop::Current() {
  if (!tLoop) tLoop.reset(new TMessageLoop());
  return *tLoop;
}

TMessageLoop* TMessageLoop::CurrentIfAny() { return tLoop.get(); }

TMessageLoop::TMessageLoop() : FReadiness(std::make_unique<TReadiness>(*this)) {
  FEpollFd = epoll_create1(EPOLL_CLOEXEC);
  FEventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  FTimersFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (FEpollFd < 0 || FEventFd < 0 || FTimersFd < 0)
    throw std::runtime_error("message loop: epoll/eventfd/timerfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  epoll_ctl(FEpollFd, EPOLL_CTL_ADD, FEventFd, &ev);
  ev.data.u64 = kTimersTag;
  epoll_ctl(FEpollFd, EPOLL_CTL_ADD, FTimersFd, &ev);
}

TMessageLoop::~TMessageLoop() {
  ForgetLoopWindows(this);
  close(FTimersFd);
  close(FEventFd);
  close(FEpollFd);
}

void TMessageLoop::AddWindow(HWND Handle, IWindowTarget* Target) { FWindows[Handle] = Target; }

void TMessageLoop::RemoveWindow(HWND Handle) {
  FWindows.erase(Handle);
  // A released window's timers go with it.
  const auto first = FTimers.lower_bound({Handle, 0});
  auto last = first;
  for (; last != FTimers.end() && last->first.first == Handle; ++last)
    if (!last->second.Posted) FDueTimers.erase({last->second.DueNs, Handle, last->first.second});
  if (first != last) {
    FTimers.erase(first, last);
    ArmTimers();
  }
}

void TMessageLoop::SetWindowTimer(HWND Handle, uint64_t Id, unsigned Ms) {
  const int64_t interval = static_cast<int64_t>(Ms) * 1000000;
  auto [it, added] = FTimers.try_emplace({Handle, Id});
  if (!added && !it->second.Posted) FDueTimers.erase({it->second.DueNs, Handle, Id});
  it->second = TTimer{MonotonicNs() + interval, interval, false};
  FDueTimers.emplace(it->second.DueNs, Handle, Id);
  ArmTimers();
}

bool TMessageLoop::KillWindowTimer(HWND Handle, uint64_t Id) {
  const auto it = FTimers.find({Handle, Id});
  if (it == FTimers.end()) return false;
  if (!it->second.Posted) FDueTimers.erase({it->second.DueNs, Handle, Id});
  FTimers.erase(it);
  ArmTimers();
  return true;
}

void TMessageLoop::ArmTimers() {
  int64_t next = FRetryDueNs;
  for (const auto& [timer, due] : FLoopTimers)
    if (next == 0 || due < next) next = due;
  if (!FDueTimers.empty() && (next == 0 || std::get<0>(*FDueTimers.begin()) < next))
    next = std::get<0>(*FDueTimers.begin());
  if (next == FTimersArmedNs) return;
  FTimersArmedNs = next;
  itimerspec due{};  // all zero: disarmed
  if (next != 0) {
    // An absolute time of 0 would disarm: a due time is at least one nanosecond.
    due.it_value.tv_sec = next / 1000000000;
    due.it_value.tv_nsec = next % 1000000000;
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
  }
  timerfd_settime(FTimersFd, TFD_TIMER_ABSTIME, &due, nullptr);
}

void TMessageLoop::FireTimers() {
  const int64_t now = MonotonicNs();
  if (FRetryDueNs != 0 && FRetryDueNs <= now) {
    FRetryDueNs = 0;
    FReadiness->OnRetryTimer();
  }
  for (auto it = FLoopTimers.begin(); it != FLoopTimers.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    ILoopTimer* timer = it->first;
    FLoopTimers.erase(it);
    timer->OnLoopTimer();  // may set timers again, this one too
    it = FLoopTimers.begin();
  }
  while (!FDueTimers.empty() && std::get<0>(*FDueTimers.begin()) <= now) {
    const auto [due, handle, id] = *FDueTimers.begin();
    FDueTimers.erase(FDueTimers.begin());
    TTimer& t = FTimers.at({handle, id});
    t.Posted = true;
    // The next period counts from now: a late loop gets no burst of catch-up messages.
    t.DueNs = now + t.IntervalNs;
    Enqueue(TMessage{handle, WM_TIMER, id, 0}, 0, kTimerMessage);
  }
  ArmTimers();
}

size_t TMessageLoop::QueuedCount() {
  std::lock_guard<std::mutex> g(FQueueLock);
  return FQueue.size();
}

void TMessageLoop::Enqueue(const TMessage& Msg, uint64_t RegId, uint64_t ReadSeq) {
  {
    std::lock_guard<std::mutex> g(FQueueLock);
    FQueue.push_back(TQueued{Msg, RegId, ReadSeq});
  }
  // Inside a pump the queue is looked at again before the loop sleeps; outside one (a foreign
  // thread, or the Qt bridge between pumps) the poll descriptor must turn readable.
  // (FPumpDepth belongs to the loop's thread: it is read only when we are on it.)
  if (TMessageLoop::CurrentIfAny() != this || FPumpDepth == 0) Wake();
}

bool TMessageLoop::SendToWindow(TMessage& Msg) {
  auto it = FWindows.find(Msg.Hwnd);
  if (it == FWindows.end()) return false;
  it->second->WindowProc(Msg);
  return true;
}

void TMessageLoop::ArmRetryTimer(int Ms) {
  FRetryDueNs = MonotonicNs() + static_cast<int64_t>(Ms) * 1000000;
  ArmTimers();
}

void TMessageLoop::Wake() {
  if (FWakePending.exchange(true)) return;
  uint64_t one = 1;
  ssize_t r = write(FEventFd, &one, sizeof one);
  (void)r;
}

void TMessageLoop::Harvest(int TimeoutMs) {
  epoll_event events[kHarvestBatch];
  int n = epoll_wait(FEpollFd, events, kHarvestBatch, TimeoutMs);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeTag) {
      uint64_t v;
      ssize_t r = read(FEventFd, &v, sizeof v);
      (void)r;
      FWakePending = false;
      continue;
    }
    if (events[i].data.u64 == kTimersTag) {
      uint64_t v;
      ssize_t r = read(FTimersFd, &v, sizeof v);
      (void)r;
      FTimersArmedNs = 0;
      FireTimers();
      continue;
    }
    if (events[i].data.u64 & kWatchBit) {
      const int fd = static_cast<int>(events[i].data.u64 & ~kWatchBit);
      auto it = FWatches.find(fd);
      if (it != FWatches.end()) it->second->OnFdReady(fd, events[i].events);
      continue;
    }
    FReadiness->OnEvent(events[i]);
  }
}

void TMessageLoop::WatchFd(int Fd, bool Read, bool Write, IFdWatcher* Watcher) {
  if (!Read && !Write) return UnwatchFd(Fd);
  epoll_event ev{};
  ev.events = (Read ? EPOLLIN : 0u) | (Write ? EPOLLOUT : 0u);
  ev.data.u64 = kWatchBit | static_cast<uint64_t>(Fd);
  const bool known = FWatches.count(Fd) != 0;
  epoll_ctl(FEpollFd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, Fd, &ev);
  FWatches[Fd] = Watcher;
}

void TMessageLoop::SetLoopTimer(ILoopTimer* Timer, int Ms) {
  if (Ms < 0)
    FLoopTimers.erase(Timer);
  else
    FLoopTimers[Timer] = MonotonicNs() + static_cast<int64_t>(Ms) * 1000000;
  ArmTimers();
}

void TMessageLoop::UnwatchFd(int Fd) {
  if (FWatches.erase(Fd) == 0) return;
  epoll_ctl(FEpollFd, EPOLL_CTL_DEL, Fd, nullptr);
}

void TMessageLoop::Dispatch(TQueued& Q) {
  auto it = FWindows.find(Q.Msg.Hwnd);
  if (it == FWindows.end()) return;  // released window: drop
  if (Q.RegId == 0 && Q.ReadSeq == kTimerMessage) {
    // Killed, or set again (a restart), after it was posted: the message is not this timer's.
    auto timer = FTimers.find({Q.Msg.Hwnd, Q.Msg.WParam});
    if (timer == FTimers.end() || !timer->second.Posted) return;
    timer->second.Posted = false;
    FDueTimers.emplace(timer->second.DueNs, Q.Msg.Hwnd, Q.Msg.WParam);
    ArmTimers();
  }
  if (Q.RegId != 0 &&
      !FReadiness->StillValid(static_cast<TSocket>(Q.Msg.WParam), Q.RegId, Q.ReadSeq))
    return;
  // A handler's exception ends that handler, not the round: the messages behind it belong to
  // other sockets and windows, and an embedding loop must find this one still usable. The
  // socket layer deals with its own exception family per socket before it gets here.
  try {
    it->second->WindowProc(Q.Msg);
  } catch (const std::exception& E) {
    ShowMessageBox(mbError, E.what());
  } catch (...) {
    ShowMessageBox(mbError, "An unknown exception escaped an event handler");
  }
}

bool TMessageLoop::RunRound() {
  // The round is what was queued when it began, taken out under one lock; what its handlers
  // post lands in the emptied queue and waits for the next round.
  std::deque<TQueued> round;
  {
    std::lock_guard<std::mutex> g(FQueueLock);
    round.swap(FQueue);
  }
  bool quit = false;
  for (TQueued& q : round) {
    if (q.Msg.Hwnd == 0 && q.Msg.Msg == WM_QUIT) {
      FTerminated = true;
      FExitCode = static_cast<int>(q.Msg.WParam);
      quit = true;
      continue;
    }
    Dispatch(q);
  }
  return quit;
}

bool TMessageLoop::ProcessMessages() {
  TScopedDepth pumping(FPumpDepth);
  bool quit = false;
  for (;;) {
    Harvest(0);
    if (QueuedCount() == 0) break;
    if (RunRound()) quit = true;
  }
  return quit;
}

bool TMessageLoop::Step(int TimeoutMs) {
  TScopedDepth pumping(FPumpDepth);
  Harvest(QueuedCount() == 0 ? TimeoutMs : 0);
  return RunRound();
}

bool TMessageLoop::WaitAndDispatch(int TimeoutMs) {
  const bool quit = Step(TimeoutMs);
  // What the round posted waits for the next one; an outer loop watching PollFd must see it.
  if (QueuedCount() != 0) Wake();
  return quit;
}

int TMessageLoop::Run() {
  // The next step looks at the queue before it sleeps, so what a round posts needs no wake-up
  // through the descriptor: a relay posts a report after nearly every send, and the wake-up
  // would cost two system calls each time.
  //
  // Once the loop has slept a whole second after a busy spell, the memory freed during the
  // spell goes back to the system. The allocator keeps freed blocks that lie between live ones
  // (the record buffers idle TLS sessions give up, the blocks of ended sessions), so without
  // this a gateway whose sessions went quiet would keep their peak.
  constexpr int kQuietMs = 1000;
  bool busy = false;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    if (Step(busy ? kQuietMs : -1)) break;
    const bool slept =
        std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kQuietMs);
    if (busy && slept) malloc_trim(0);
    busy = !slept;
  }
  return FExitCode;
}

bool PostMessage(HWND Handle, UINT Msg, WPARAM WParam, LPARAM LParam);  // HiddenWindow.cpp

uint64_t SetTimer(HWND Handle, uint64_t Id, unsigned Ms) {
  TMessageLoop& loop = TMessageLoop::Current();
  if (!loop.HasWindow(Handle)) return 0;
  loop.SetWindowTimer(Handle, Id, Ms);
  return Id;
}

bool KillTimer(HWND Handle, uint64_t Id) {
  TMessageLoop* loop = TMessageLoop::CurrentIfAny();
  return loop && loop->KillWindowTimer(Handle, Id);
}

LRESULT SendMessage(HWND Handle, UINT Msg, WPARAM WParam, LPARAM LParam) {
  TMessage m{Handle, Msg, WParam, LParam};
  return TMessageLoop::Current().SendToWindow(m) ? m.Result : 0;
}

void PostQuitMessage(int ExitCode) {
  TMessageLoop::Current().MarkQuitPosted();
  TMessage m;
  m.Msg = WM_QUIT;
  m.WParam = static_cast<WPARAM>(ExitCode);
  TMessageLoop::Current().Enqueue(m, 0, 0);
}

}  // namespace qv
