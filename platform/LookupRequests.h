// Internal to platform/: the background lookups in flight, whoever answers them, shared by the
// resolver of each system (AsyncLookup_posix.cpp, AsyncLookup_win32.cpp) and the answers that
// need no network (AsyncLookup.cpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/AsyncLookup.h"
#include "platform/WorkerPool.h"

namespace qv::lookup {

// The files the resolver reads; empty names are those this system does not have.
struct TResolverFiles {
  std::string ResolvConf;
  std::string Hosts;
  std::string NsSwitch;
};
// This system's own files.
TResolverFiles SystemResolverFiles();
// The files in use, and how often they were changed (a thread's resolver is made again then).
TResolverFiles Files(uint64_t* Generation = nullptr);

std::string Lower(std::string S);

template <typename T>
void AddOnce(std::vector<T>& List, const std::type_identity_t<T>& Value) {
  for (const T& x : List)
    if (std::memcmp(&x, &Value, sizeof Value) == 0) return;
  List.push_back(Value);
}

// Lives for the whole process: workers, and the system's own lookups, may still be under way
// when main returns.
class TLookupService {
 public:
  TLookupHandle NewRequest(HWND Window, UINT Msg);
  // The answer waits for its taker; a request cancelled meanwhile, or whose window is gone,
  // leaves nothing behind.
  void Complete(TLookupHandle H, std::optional<THostEntry> Entry, int Error);
  bool Wanted(TLookupHandle H);
  int Cancel(TLookupHandle H);
  std::optional<THostEntry> Take(TLookupHandle H);
  size_t Pending();

  // One run per name, however many lookups wait for it: true when H is the first to ask for
  // Key (the caller starts the run, which ends with Finish); false when it joined a run.
  bool Join(TLookupHandle H, const std::string& Key);
  // Answers every lookup that waits for Key.
  void Finish(const std::string& Key, const std::optional<THostEntry>& Entry, int Error);
  // The blocking Lookup on a worker, as one run for Key; OnWorker joins H to it first.
  void OnWorker(TLookupHandle H, const std::string& Key,
                std::function<std::optional<THostEntry>()> Lookup);
  void RunOnWorker(const std::string& Key, std::function<std::optional<THostEntry>()> Lookup);
  size_t Workers() { return FWorkers.Threads(); }

 private:
  struct TRequest {
    HWND Window;
    UINT Msg;
    bool Done = false;
    std::optional<THostEntry> Entry;
  };
  std::mutex FLock;
  std::map<std::string, std::vector<TLookupHandle>> FWaiting;
  std::unordered_map<TLookupHandle, TRequest> FRequests;
  TLookupHandle FNext = 1;
  TWorkerPool FWorkers;

 public:
  explicit TLookupService(size_t MostWorkers) : FWorkers(MostWorkers) {}
};

TLookupService& Service();

// A name's addresses, or an address's name, by the system's blocking resolver on a worker.
void BySystemResolver(TLookupHandle H, const std::string& Name);
// The blocking lookup itself: IPv4 addresses, else IPv6 ones.
std::optional<THostEntry> SystemLookup(const std::string& Name);
void BySystemResolver(TLookupHandle H, uint32_t Addr);

// What each system's resolver does with a lookup that needs the network (the answers from
// text, "localhost" and the hosts file are given before).
void ResolveName(TLookupHandle H, const std::string& Name);
void ResolveAddress(TLookupHandle H, uint32_t Addr);

}  // namespace qv::lookup
