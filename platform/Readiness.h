// Internal header of platform/. Readiness reports in the asynchronous-select model, emulated on
// an edge-triggered epoll set owned by the thread's loop.
//
// Rules (those of the model the socket classes are written for):
//  - a report is a message to the selecting window: wParam the handle, lParam the event bit in
//    the low 16 bits and the error in the high 16 bits;
//  - FD_READ is reported once and not again until the socket is read; a read that may have left
//    data behind (it filled the caller's buffer) reports again, and a read or a FIONREAD query
//    that finds nothing pending withdraws a report still queued;
//  - FD_WRITE once when the connection is established (or selection is requested on a
//    connected socket), then only after a send was refused or fell short;
//  - FD_ACCEPT once until the next accept; FD_CONNECT once with the outcome; FD_CLOSE once,
//    0 for a graceful close, the reset or abort error otherwise;
//  - selecting with an empty mask stops all reports.
// epoll re-reads the socket's state when it hands out an edge, so a report is only queued for a
// condition that holds at harvest time; re-arming is bookkeeping here, never a system call.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Types.h"

namespace qv {

class TMessageLoop;

class TReadiness {
 public:
  explicit TReadiness(TMessageLoop& Loop) : FLoop(Loop) {}

  // Selection request; Mask 0 stops all reports. Returns 0 or SOCKET_ERROR (last error set).
  int Select(TSocket S, HWND Window, UINT Msg, int Mask);
  // Converts one harvested epoll event into reports.
  void OnEvent(const epoll_event& Ev);

  // Hooks of the socket calls (called on the loop's thread, after the system call).
  void AfterRecv(TSocket S, long Result, size_t Requested, int Errno);
  void AfterPendingQuery(TSocket S, long Pending);
  void RearmRead(TSocket S);
  void AfterSend(TSocket S, long Result, size_t Offered, int Errno);
  void AfterAccept(TSocket S, bool Succeeded, int Errno);
  // The retry timer of the loop expired: listening sockets that ran out of descriptors (or
  // memory) try their queued connections again.
  void OnRetryTimer();
  // Returns true when the connect is now awaiting its FD_CONNECT report.
  bool AfterConnect(TSocket S, int Result, int Errno);
  void BeforeClose(TSocket S);

  // Dispatch-time check of a queued report: false when its registration is gone or (FD_READ)
  // it was withdrawn.
  bool StillValid(TSocket S, uint64_t RegId, uint64_t ReadSeq);
  // A plain post that looks like a report for a selected socket of this window is tagged with
  // the registration so that closing the handle drops it like any other report.
  uint64_t RegIdForPost(HWND Window, UINT Msg, WPARAM WParam) const;

 private:
  enum class TPhase { Idle, Connecting, Connected, Listening, Done };
  struct TState {
    HWND Window = 0;
    UINT Msg = 0;
    int Mask = 0;
    uint64_t RegId = 0;
    TPhase Phase = TPhase::Idle;
    bool Datagram = false;
    bool ReadEnabled = true;
    uint64_t ReadSeq = 0;  // the FD_READ report now queued, 0 when none
    bool WriteWanted = false;
    bool AcceptEnabled = true;
    // An accept failed for want of descriptors or memory; the queued connections make no new
    // edge, so the retry timer reports them again.
    bool AcceptStarved = false;
    // Close error of a handle whose connection ended before it was selected (a peer that
    // reset before the accept); reported with its FD_CLOSE.
    int EarlyCloseError = 0;
    bool CloseReported = false;
  };

  TState* Find(TSocket S) const;
  void Post(TState& St, TSocket S, int Event, int Error);
  void PostRead(TState& St, TSocket S);
  void WithdrawRead(TState& St);
  void OnConnectOutcome(TState& St, TSocket S, int Errno);

  TMessageLoop& FLoop;
  std::vector<std::unique_ptr<TState>> FStates;  // indexed by handle
  uint64_t FNextRegId = 1;
  uint64_t FNextReadSeq = 1;
};

}  // namespace qv
