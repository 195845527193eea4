// The lookups in flight, and the answers that need no network: addresses written as text,
// "localhost" and the hosts file. The rest goes to this system's resolver.
#include "platform/AsyncLookup.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/HiddenWindow.h"
#include "platform/LookupRequests.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace lookup {

namespace {

// Workers for the names only the system's blocking resolver answers; one name that hangs holds
// one of them at most, however many lookups wait for it.
constexpr size_t kMaxWorkers = 4;

// Guards gFiles and gFilesGeneration, which SetResolverFiles writes and Files reads from any
// thread.
std::mutex gFilesLock;
std::optional<TResolverFiles> gFiles;  // none: the system's
// Raised by each SetResolverFiles, so a caller of Files can tell whether the paths changed since
// it last read them.
uint64_t gFilesGeneration = 0;

}  // namespace

// ASCII case folding through tolower on unsigned char, used for comparing host names and for the
// keys that join equal lookups.
std::string Lower(std::string S) {
  for (char& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

TResolverFiles Files(uint64_t* Generation) {
  std::lock_guard<std::mutex> g(gFilesLock);
  if (Generation) *Generation = gFilesGeneration;
  // A copy is returned, so the caller keeps consistent paths after the lock is released.
  return gFiles ? *gFiles : SystemResolverFiles();
}

TLookupHandle TLookupService::NewRequest(HWND Window, UINT Msg) {
  std::lock_guard<std::mutex> g(FLock);
  // Handles come from an increasing counter, so each request gets its own key.
  const TLookupHandle h = FNext++;
  FRequests.emplace(h, TRequest{Window, Msg, false, std::nullopt});
  return h;
}

void TLookupService::Complete(TLookupHandle H, std::optional<THostEntry> Entry, int Error) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FRequests.find(H);
  // A request that was cancelled or has already completed is left alone, so a worker's late answer
  // after Cancel does nothing.
  if (it == FRequests.end() || it->second.Done) return;
  it->second.Done = true;
  it->second.Entry = std::move(Entry);
  // The message carries the handle as WParam and Error packed by WSAMakeSelectReply; the entry
  // stays for Take, and if the post fails nobody will come for it, so it is dropped.
  if (!PostMessage(it->second.Window, it->second.Msg, H, WSAMakeSelectReply(0, Error)))
    FRequests.erase(it);
}

bool TLookupService::Wanted(TLookupHandle H) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FRequests.find(H);
  return it != FRequests.end() && !it->second.Done;
}

int TLookupService::Cancel(TLookupHandle H) {
  std::lock_guard<std::mutex> g(FLock);
  // Works whether or not the answer has arrived; an unknown handle sets WSAEINVAL.
  if (FRequests.erase(H) == 0) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  return 0;
}

std::optional<THostEntry> TLookupService::Take(TLookupHandle H) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FRequests.find(H);
  // An entry is handed out once: Take removes the request, while before completion it returns
  // nothing and keeps it.
  if (it == FRequests.end() || !it->second.Done) return std::nullopt;
  auto entry = std::move(it->second.Entry);
  FRequests.erase(it);
  return entry;
}

size_t TLookupService::Pending() {
  std::lock_guard<std::mutex> g(FLock);
  // Counts requests both waiting and completed but not yet taken.
  return FRequests.size();
}

bool TLookupService::Join(TLookupHandle H, const std::string& Key) {
  std::lock_guard<std::mutex> g(FLock);
  auto& waiting = FWaiting[Key];
  waiting.push_back(H);
  // Only the first handle for a key starts a lookup; later handles with the same key wait for its
  // answer.
  return waiting.size() == 1;
}

void TLookupService::Finish(const std::string& Key, const std::optional<THostEntry>& Entry,
                            int Error) {
  std::vector<TLookupHandle> handles;
  {
    std::lock_guard<std::mutex> g(FLock);
    // The handles are moved out under the lock and completed after it is released, since Complete
    // takes the same non-recursive mutex.
    handles = std::move(FWaiting[Key]);
    FWaiting.erase(Key);
  }
  for (TLookupHandle h : handles) Complete(h, Entry, Error);
}

void TLookupService::OnWorker(TLookupHandle H, const std::string& Key,
                              std::function<std::optional<THostEntry>()> Lookup) {
  if (Join(H, Key)) RunOnWorker(Key, std::move(Lookup));
}

void TLookupService::RunOnWorker(const std::string& Key,
                                 std::function<std::optional<THostEntry>()> Lookup) {
  // Key and Lookup are captured by value because the task runs after this call returns.
  FWorkers.Run([this, Key, Lookup = std::move(Lookup)] {
    auto entry = Lookup();
    // The error is read on the worker thread right after the lookup, on the thread where the
    // failing call set it.
    Finish(Key, entry, entry ? 0 : WSAGetLastError());
  });
}

TLookupService& Service() {
  // Created on first call with kMaxWorkers workers and never deleted.
  static auto* s = new TLookupService(kMaxWorkers);
  return *s;
}

// IPv4 first; a name with only IPv6 addresses comes back with an empty IPv4 list, and when both
// fail the IPv4 error is restored.
std::optional<THostEntry> SystemLookup(const std::string& Name) {
  auto entry = GetHostByName(Name);
  if (entry) return entry;
  const int v4Error = WSAGetLastError();
  if (auto v6 = GetHostByName6(Name); v6 && !v6->empty())
    return std::optional<THostEntry>(THostEntry{Name, {}, *v6});
  WSASetLastError(v4Error);
  return entry;
}

void BySystemResolver(TLookupHandle H, const std::string& Name) {
  // Keys are prefixed by kind and the name lowered, so "Host.LAN" and "host.lan" share one worker
  // lookup.
  Service().OnWorker(H, "n:" + Lower(Name), [Name] { return SystemLookup(Name); });
}

void BySystemResolver(TLookupHandle H, uint32_t Addr) {
  Service().OnWorker(H, "a:" + std::to_string(Addr), [Addr] { return GetHostByAddr(Addr); });
}

}  // namespace lookup

namespace {

using namespace lookup;

// The hosts file, read on each lookup (it is small, and a user's edit counts at once).
std::optional<THostEntry> FromHostsFile(const std::string& Path, const std::string* Name,
                                        const uint32_t* Addr) {
  // A file that cannot be opened yields no lines and so no entry.
  std::ifstream in(Path);
  std::string line;
  std::optional<THostEntry> found;
  const std::string want = Name ? Lower(*Name) : std::string();
  while (std::getline(in, line)) {
    // Text from # onward is a comment; a line needs at least an address and one name.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, canonical, alias;
    if (!(words >> address >> canonical)) continue;
    in_addr a{};
    in6_addr a6{};
    const bool v4 = inet_pton(AF_INET, address.c_str(), &a) == 1;
    // Address lookups match IPv4 lines only; for names, lines whose address parses as neither
    // family are skipped.
    if (!v4 && (Addr || inet_pton(AF_INET6, address.c_str(), &a6) != 1)) continue;
    // A name matches the canonical name or any alias, ignoring case; an address is compared in
    // network order.
    bool match = Addr ? a.s_addr == *Addr : Lower(canonical) == want;
    while (!match && Name && words >> alias) match = Lower(alias) == want;
    if (!match) continue;
    // The first matching line's canonical name is kept; later matching lines only add their
    // addresses, each once.
    if (!found) found = THostEntry{canonical, {}, {}};
    // For an address the first matching line is the whole answer.
    if (Addr) return found;
    if (v4)
      AddOnce(found->Addresses, a.s_addr);
    else
      AddOnce(found->Addresses6, a6);
  }
  return found;
}

bool IsLocalhost(const std::string& Name) {
  const std::string n = Lower(Name);
  return n == "localhost" || n == "localhost.";
}

// RFC 6761: names under "invalid" never resolve, and asking a name server about them is wasted.
bool IsInvalidName(const std::string& Name) {
  std::string n = Lower(Name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  // Example: "a.invalid." loses its dot and ends in ".invalid"; "notinvalid" does not match
  // because the suffix includes the dot.
  return n == "invalid" || (n.size() > 8 && n.compare(n.size() - 8, 8, ".invalid") == 0);
}

}  // namespace

TLookupHandle WSAAsyncGetHostByName(HWND Window, UINT Msg, const std::string& Name) {
  // The request is registered first so that Complete, even when called right here, finds it.
  const TLookupHandle h = Service().NewRequest(Window, Msg);
  // Answers that need no network come at once (still as a posted completion).
  in_addr literal{};
  in6_addr literal6{};
  // The order is IPv4 literal, IPv6 literal, localhost, hosts file, the invalid domain, then the
  // resolver, so a hosts entry under "invalid" still answers.
  if (inet_pton(AF_INET, Name.c_str(), &literal) == 1) {
    Service().Complete(h, THostEntry{Name, {literal.s_addr}, {}}, 0);
  } else if (inet_pton(AF_INET6, Name.c_str(), &literal6) == 1) {
    Service().Complete(h, THostEntry{Name, {}, {literal6}}, 0);
  } else if (IsLocalhost(Name)) {
    // localhost gets both loopback addresses without reading the hosts file.
    Service().Complete(h, THostEntry{"localhost", {htonl(INADDR_LOOPBACK)}, {in6addr_loopback}}, 0);
  } else if (auto entry = FromHostsFile(Files().Hosts, &Name, nullptr)) {
    Service().Complete(h, std::move(entry), 0);
  } else if (IsInvalidName(Name)) {
    Service().Complete(h, std::nullopt, WSAHOST_NOT_FOUND);
  } else {
    ResolveName(h, Name);
  }
  return h;
}

TLookupHandle WSAAsyncGetHostByAddr(HWND Window, UINT Msg, uint32_t Addr) {
  const TLookupHandle h = Service().NewRequest(Window, Msg);
  // For an address only the hosts file answers without the network.
  if (auto entry = FromHostsFile(Files().Hosts, nullptr, &Addr)) {
    Service().Complete(h, std::move(entry), 0);
  } else {
    ResolveAddress(h, Addr);
  }
  return h;
}

int WSACancelAsyncRequest(TLookupHandle Handle) { return Service().Cancel(Handle); }

std::optional<THostEntry> TakeAsyncLookupResult(TLookupHandle Handle) {
  return Service().Take(Handle);
}

size_t PendingAsyncLookups() { return Service().Pending(); }

size_t AsyncLookupWorkers() { return Service().Workers(); }

std::vector<TSockAddrIn> HostsFileAddresses(const std::string& Name) {
  std::vector<TSockAddrIn> found;
  if (IsLocalhost(Name)) return found;  // the system's own answer, as before
  std::ifstream in(Files().Hosts);
  std::string line;
  const std::string want = Lower(Name);
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, name;
    if (!(words >> address)) continue;
    bool match = false;
    while (!match && words >> name) match = Lower(name) == want;
    TSockAddrIn a{};
    // Unlike FromHostsFile, every word after the address counts as a name and addresses of both
    // families are collected, duplicates dropped by comparing the whole structure.
    if (!match || !TextToSockAddr(address, a)) continue;
    bool seen = false;
    for (const TSockAddrIn& x : found) seen = seen || std::memcmp(&x, &a, sizeof a) == 0;
    if (!seen) found.push_back(a);
  }
  return found;
}

void SetResolverFiles(const std::string& ResolvConf, const std::string& Hosts) {
  // The system paths are read before the lock is taken; an empty argument keeps the system's path
  // for that file.
  const TResolverFiles system = SystemResolverFiles();
  std::lock_guard<std::mutex> g(gFilesLock);
  gFiles = system;
  if (!ResolvConf.empty()) gFiles->ResolvConf = ResolvConf;
  if (!Hosts.empty()) gFiles->Hosts = Hosts;
  ++gFilesGeneration;
}

}  // namespace qv
