#include "platform/AsyncLookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "platform/HiddenWindow.h"
#include "platform/WorkerPool.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

// Workers for the names only the system's other name services know; one name that hangs holds
// one of them at most, however many lookups wait for it.
constexpr size_t kMaxWorkers = 4;

struct TRequest {
  HWND Window;
  UINT Msg;
  bool Done = false;
  std::optional<THostEntry> Entry;
};

std::string Lower(std::string S) {
  for (char& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

// --- the files the resolver reads ---

struct TResolverFiles {
  std::string ResolvConf = "/etc/resolv.conf";
  std::string Hosts = "/etc/hosts";
  std::string NsSwitch = "/etc/nsswitch.conf";
};

std::mutex gFilesLock;
TResolverFiles gFiles;
uint64_t gFilesGeneration = 0;  // a thread's resolver is made again when the files change

TResolverFiles Files(uint64_t* Generation = nullptr) {
  std::lock_guard<std::mutex> g(gFilesLock);
  if (Generation) *Generation = gFilesGeneration;
  return gFiles;
}

template <typename T>
void AddOnce(std::vector<T>& List, const T& Value) {
  for (const T& x : List)
    if (std::memcmp(&x, &Value, sizeof Value) == 0) return;
  List.push_back(Value);
}

// The hosts file, read on each lookup (it is small, and a user's edit counts at once).
std::optional<THostEntry> FromHostsFile(const std::string& Path, const std::string* Name,
                                        const uint32_t* Addr) {
  std::ifstream in(Path);
  std::string line;
  std::optional<THostEntry> found;
  const std::string want = Name ? Lower(*Name) : std::string();
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, canonical, alias;
    if (!(words >> address >> canonical)) continue;
    in_addr a{};
    in6_addr a6{};
    const bool v4 = inet_pton(AF_INET, address.c_str(), &a) == 1;
    if (!v4 && (Addr || inet_pton(AF_INET6, address.c_str(), &a6) != 1)) continue;
    bool match = Addr ? a.s_addr == *Addr : Lower(canonical) == want;
    while (!match && Name && words >> alias) match = Lower(alias) == want;
    if (!match) continue;
    if (!found) found = THostEntry{canonical, {}, {}};
    if (Addr) return found;
    if (v4)
      AddOnce(found->Addresses, a.s_addr);
    else
      AddOnce(found->Addresses6, a6);
  }
  return found;
}

// Whether the hosts line of nsswitch.conf names sources beyond the files and DNS (mdns for
// ".local" names on a home network, for example): names DNS does not know may still be known.
bool OtherNameSources(const std::string& NsSwitch, bool* Mdns) {
  std::ifstream in(NsSwitch);
  std::string line;
  bool other = false;
  *Mdns = false;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string key, source;
    if (!(words >> key) || key != "hosts:") continue;
    while (words >> source) {
      if (source.front() == '[') continue;  // an action, not a source
      if (source == "files" || source == "dns") continue;
      other = true;
      if (source.rfind("mdns", 0) == 0) *Mdns = true;
    }
  }
  return other;
}

// The nameserver lines of a resolv.conf as c-ares's server list, when one of them names a port
// ("a.b.c.d:port" or "[v6]:port"); empty otherwise.
std::string ServersWithPorts(const std::string& ResolvConf) {
  std::ifstream in(ResolvConf);
  std::string line, list;
  bool ported = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, server;
    if (!(words >> key >> server) || key != "nameserver") continue;
    const size_t colon = server.rfind(':');
    ported = ported || server.front() == '[' ||
             (colon != std::string::npos && server.find(':') == colon);
    list += (list.empty() ? "" : ",") + server;
  }
  return ported ? list : std::string();
}

int ErrorOfAres(int Status) {
  switch (Status) {
    case ARES_ENOTFOUND:
      return WSAHOST_NOT_FOUND;
    case ARES_ENODATA:
      return WSANO_DATA;
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_ECONNREFUSED:
      return WSATRY_AGAIN;
    case ARES_ENOMEM:
      return WSAENOBUFS;
    default:
      return WSANO_RECOVERY;
  }
}

// --- the requests, whoever answers them ---

// Lives for the whole process: workers may still be inside a lookup when main returns.
class TLookupService {
 public:
  TLookupHandle NewRequest(HWND Window, UINT Msg) {
    std::lock_guard<std::mutex> g(FLock);
    const TLookupHandle h = FNext++;
    FRequests.emplace(h, TRequest{Window, Msg, false, std::nullopt});
    return h;
  }

  // The answer waits for its taker; a request cancelled meanwhile, or whose window is gone,
  // leaves nothing behind.
  void Complete(TLookupHandle H, std::optional<THostEntry> Entry, int Error) {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FRequests.find(H);
    if (it == FRequests.end() || it->second.Done) return;
    it->second.Done = true;
    it->second.Entry = std::move(Entry);
    if (!PostMessage(it->second.Window, it->second.Msg, H, WSAMakeSelectReply(0, Error)))
      FRequests.erase(it);
  }

  bool Wanted(TLookupHandle H) {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FRequests.find(H);
    return it != FRequests.end() && !it->second.Done;
  }

  int Cancel(TLookupHandle H) {
    std::lock_guard<std::mutex> g(FLock);
    if (FRequests.erase(H) == 0) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    return 0;
  }

  std::optional<THostEntry> Take(TLookupHandle H) {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FRequests.find(H);
    if (it == FRequests.end() || !it->second.Done) return std::nullopt;
    auto entry = std::move(it->second.Entry);
    FRequests.erase(it);
    return entry;
  }

  size_t Pending() {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests.size();
  }

  // The system's resolver on a worker. Lookups of the same name share one run.
  void OnWorker(TLookupHandle H, const std::string& Key,
                std::function<std::optional<THostEntry>()> Lookup) {
    {
      std::lock_guard<std::mutex> g(FLock);
      auto running = FWaiting.find(Key);
      if (running != FWaiting.end()) {
        running->second.push_back(H);
        return;
      }
      FWaiting[Key] = {H};
    }
    FWorkers.Run([this, Key, Lookup = std::move(Lookup)] {
      auto entry = Lookup();
      const int error = entry ? 0 : WSAGetLastError();
      std::vector<TLookupHandle> handles;
      {
        std::lock_guard<std::mutex> g(FLock);
        handles = std::move(FWaiting[Key]);
        FWaiting.erase(Key);
      }
      for (TLookupHandle h : handles) Complete(h, entry, error);
    });
  }

  size_t Workers() { return FWorkers.Threads(); }

 private:
  std::mutex FLock;
  std::map<std::string, std::vector<TLookupHandle>> FWaiting;
  std::unordered_map<TLookupHandle, TRequest> FRequests;
  TLookupHandle FNext = 1;
  TWorkerPool FWorkers{kMaxWorkers};
};

TLookupService& Service() {
  static auto* s = new TLookupService();
  return *s;
}

// --- DNS on the loop ---

// One per thread: c-ares with its sockets in the loop's epoll set and its time-outs on the loop's
// timer, so that no thread waits for a name server.
class TDnsResolver final : public ILoopTimer, public IFdWatcher {
 public:
  TDnsResolver() {
    static const int init = ares_library_init(ARES_LIB_INIT_ALL);
    (void)init;
    FFiles = Files(&FGeneration);
    FOtherSources = OtherNameSources(FFiles.NsSwitch, &FMdns);
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF;
    options.sock_state_cb = &TDnsResolver::OnSocketState;
    options.sock_state_cb_data = this;
    char lookups[] = "b";  // the hosts file is ours: it is read without the network
    options.lookups = lookups;
    options.resolvconf_path = FFiles.ResolvConf.data();
    FReady = ares_init_options(&FChannel, &options, mask) == ARES_SUCCESS;
    // A name server on another port ("nameserver 127.0.0.1:5353", as a test or a local cache
    // writes it) is a form this version of c-ares does not read from the file itself.
    const std::string ported = ServersWithPorts(FFiles.ResolvConf);
    if (FReady && !ported.empty()) ares_set_servers_ports_csv(FChannel, ported.c_str());
  }
  ~TDnsResolver() {
    if (FReady) ares_destroy(FChannel);  // pending queries end with ARES_EDESTRUCTION
    if (TMessageLoop* loop = TMessageLoop::CurrentIfAny()) loop->SetLoopTimer(this, -1);
  }
  TDnsResolver(const TDnsResolver&) = delete;
  TDnsResolver& operator=(const TDnsResolver&) = delete;

  uint64_t Generation() const { return FGeneration; }
  const TResolverFiles& FilesRead() const { return FFiles; }

  // Both families at once: the IPv4 addresses lead, as they always did, the IPv6 ones follow.
  void ByName(TLookupHandle H, const std::string& Name) {
    const bool dotLocal = Lower(Name).size() > 6 && Lower(Name).ends_with(".local");
    if (!FReady || (dotLocal && FMdns)) return ByTheSystem(H, Name);
    FByName[H] = TByName{Name, 2, THostEntry{}, ARES_SUCCESS};
    ares_gethostbyname(FChannel, Name.c_str(), AF_INET, &TDnsResolver::OnHost, Tag(H, false));
    // The first query may have ended at once (a name c-ares refuses): the second is still due.
    ares_gethostbyname(FChannel, Name.c_str(), AF_INET6, &TDnsResolver::OnHost, Tag(H, true));
    ArmTimer();
  }

  void ByAddr(TLookupHandle H, uint32_t Addr) {
    if (!FReady) return ByTheSystem(H, Addr);
    in_addr a{};
    a.s_addr = Addr;
    ares_gethostbyaddr(FChannel, &a, sizeof a, AF_INET, &TDnsResolver::OnHost, Tag(H, false));
    ArmTimer();
  }

  void OnFdReady(int Fd, uint32_t Events) override {
    const bool readable = Events & (EPOLLIN | EPOLLERR | EPOLLHUP);
    ares_process_fd(FChannel, readable ? Fd : ARES_SOCKET_BAD,
                    (Events & EPOLLOUT) ? Fd : ARES_SOCKET_BAD);
    ArmTimer();
  }

  void OnLoopTimer() override {
    ares_process_fd(FChannel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
    ArmTimer();
  }

  // The answer of one query (called by c-ares, on this thread).
  void Answer(void* Tag, int Status, hostent* Host) {
    const auto h = reinterpret_cast<TLookupHandle>(Tag) >> 1;
    const bool v6 = reinterpret_cast<TLookupHandle>(Tag) & 1;
    auto it = FByName.find(h);
    if (it == FByName.end()) return AnswerReverse(h, Status, Host);
    TByName& q = it->second;
    if (Status == ARES_SUCCESS && Host) {
      if (q.Entry.Name.empty() && Host->h_name) q.Entry.Name = Host->h_name;
      for (char** a = Host->h_addr_list; a && *a; ++a) {
        if (v6) {
          in6_addr x;
          std::memcpy(&x, *a, sizeof x);
          AddOnce(q.Entry.Addresses6, x);
        } else {
          uint32_t x;
          std::memcpy(&x, *a, sizeof x);
          AddOnce(q.Entry.Addresses, x);
        }
      }
    } else if (!v6 || q.Status == ARES_SUCCESS) {
      q.Status = Status;  // the IPv4 query's failure is the one told
    }
    if (--q.Left > 0) return;
    TByName done = std::move(q);
    FByName.erase(it);
    if (done.Status == ARES_EDESTRUCTION || done.Status == ARES_ECANCELLED || !Service().Wanted(h))
      return;
    if (!done.Entry.Addresses.empty() || !done.Entry.Addresses6.empty()) {
      if (done.Entry.Name.empty()) done.Entry.Name = done.Name;
      return Service().Complete(h, std::move(done.Entry), 0);
    }
    const int status = done.Status == ARES_SUCCESS ? ARES_ENODATA : done.Status;
    // DNS does not know the name; the machine's other name services may.
    if (FOtherSources && (status == ARES_ENOTFOUND || status == ARES_ENODATA))
      return ByTheSystem(h, done.Name);
    Service().Complete(h, std::nullopt, ErrorOfAres(status));
  }

 private:
  static void* Tag(TLookupHandle H, bool V6) {
    return reinterpret_cast<void*>((H << 1) | (V6 ? 1 : 0));
  }

  void AnswerReverse(TLookupHandle H, int Status, hostent* Host) {
    if (Status == ARES_EDESTRUCTION || Status == ARES_ECANCELLED || !Service().Wanted(H)) return;
    if (Status == ARES_SUCCESS && Host && Host->h_name) {
      THostEntry entry{Host->h_name, {}, {}};
      if (Host->h_addr_list && Host->h_addr_list[0]) {
        uint32_t x;
        std::memcpy(&x, Host->h_addr_list[0], sizeof x);
        entry.Addresses.push_back(x);
      }
      return Service().Complete(H, std::move(entry), 0);
    }
    Service().Complete(H, std::nullopt,
                       ErrorOfAres(Status == ARES_SUCCESS ? ARES_ENODATA : Status));
  }

  struct TByName {
    std::string Name;
    int Left;  // queries still out (one per family)
    THostEntry Entry;
    int Status;
  };

  static void OnSocketState(void* Data, ares_socket_t Fd, int Readable, int Writable) {
    auto* self = static_cast<TDnsResolver*>(Data);
    if (TMessageLoop* loop = TMessageLoop::CurrentIfAny())
      loop->WatchFd(Fd, Readable != 0, Writable != 0, self);
  }

  static void OnHost(void* Arg, int Status, int /*Timeouts*/, hostent* Host);

  void ArmTimer() {
    timeval tv{};
    if (ares_timeout(FChannel, nullptr, &tv) == nullptr) {
      TMessageLoop::Current().SetLoopTimer(this, -1);
      return;
    }
    const long ms = tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000;
    TMessageLoop::Current().SetLoopTimer(this, static_cast<int>(std::max(1L, ms)));
  }

  void ByTheSystem(TLookupHandle H, const std::string& Name) {
    Service().OnWorker(H, "n:" + Lower(Name), [Name] {
      auto entry = GetHostByName(Name);
      if (entry) return entry;
      const int v4Error = WSAGetLastError();
      if (auto v6 = GetHostByName6(Name); v6 && !v6->empty())
        return std::optional<THostEntry>(THostEntry{Name, {}, *v6});
      WSASetLastError(v4Error);
      return entry;
    });
  }
  void ByTheSystem(TLookupHandle H, uint32_t Addr) {
    Service().OnWorker(H, "a:" + std::to_string(Addr), [Addr] { return GetHostByAddr(Addr); });
  }

  ares_channel FChannel = nullptr;
  bool FReady = false;
  TResolverFiles FFiles;
  uint64_t FGeneration = 0;
  bool FOtherSources = false;
  bool FMdns = false;
  std::unordered_map<TLookupHandle, TByName> FByName;  // by-name lookups in flight
};

thread_local std::unique_ptr<TDnsResolver> tResolver;

TDnsResolver& Resolver() {
  uint64_t generation;
  Files(&generation);
  if (!tResolver || tResolver->Generation() != generation) {
    tResolver.reset();
    tResolver = std::make_unique<TDnsResolver>();
  }
  return *tResolver;
}

void TDnsResolver::OnHost(void* Arg, int Status, int, hostent* Host) {
  // The resolver is going: nothing waits for the answer any more.
  if (Status == ARES_EDESTRUCTION || !tResolver) return;
  tResolver->Answer(Arg, Status, Host);
}

bool IsLocalhost(const std::string& Name) {
  const std::string n = Lower(Name);
  return n == "localhost" || n == "localhost.";
}

// RFC 6761: names under "invalid" never resolve, and asking a name server about them is wasted.
bool IsInvalidName(const std::string& Name) {
  std::string n = Lower(Name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n == "invalid" || (n.size() > 8 && n.compare(n.size() - 8, 8, ".invalid") == 0);
}

}  // namespace

TLookupHandle WSAAsyncGetHostByName(HWND Window, UINT Msg, const std::string& Name) {
  const TLookupHandle h = Service().NewRequest(Window, Msg);
  // Answers that need no network come at once (still as a posted completion).
  in_addr literal{};
  in6_addr literal6{};
  if (inet_pton(AF_INET, Name.c_str(), &literal) == 1) {
    Service().Complete(h, THostEntry{Name, {literal.s_addr}, {}}, 0);
  } else if (inet_pton(AF_INET6, Name.c_str(), &literal6) == 1) {
    Service().Complete(h, THostEntry{Name, {}, {literal6}}, 0);
  } else if (IsLocalhost(Name)) {
    Service().Complete(h, THostEntry{"localhost", {htonl(INADDR_LOOPBACK)}, {in6addr_loopback}}, 0);
  } else if (auto entry = FromHostsFile(Files().Hosts, &Name, nullptr)) {
    Service().Complete(h, std::move(entry), 0);
  } else if (IsInvalidName(Name)) {
    Service().Complete(h, std::nullopt, WSAHOST_NOT_FOUND);
  } else {
    Resolver().ByName(h, Name);
  }
  return h;
}

TLookupHandle WSAAsyncGetHostByAddr(HWND Window, UINT Msg, uint32_t Addr) {
  const TLookupHandle h = Service().NewRequest(Window, Msg);
  if (auto entry = FromHostsFile(Files().Hosts, nullptr, &Addr)) {
    Service().Complete(h, std::move(entry), 0);
  } else {
    Resolver().ByAddr(h, Addr);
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
    if (!match || !TextToSockAddr(address, a)) continue;
    bool seen = false;
    for (const TSockAddrIn& x : found) seen = seen || std::memcmp(&x, &a, sizeof a) == 0;
    if (!seen) found.push_back(a);
  }
  return found;
}

void SetResolverFiles(const std::string& ResolvConf, const std::string& Hosts) {
  std::lock_guard<std::mutex> g(gFilesLock);
  const TResolverFiles defaults;
  gFiles.ResolvConf = ResolvConf.empty() ? defaults.ResolvConf : ResolvConf;
  gFiles.Hosts = Hosts.empty() ? defaults.Hosts : Hosts;
  ++gFilesGeneration;
}

}  // namespace qv
