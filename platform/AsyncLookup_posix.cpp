// DNS on the requesting thread's loop, with c-ares: its sockets in the loop's epoll set, its
// time-outs on a loop timer, resolv.conf's servers, time-outs, attempts and search domains; the
// names only the machine's other name services know (nsswitch.conf) by the system's resolver.
#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/LookupRequests.h"
#include "platform/MessageLoop.h"
#include "platform/WsaErrors.h"

namespace qv::lookup {

namespace {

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
    if (!FReady || (dotLocal && FMdns)) return BySystemResolver(H, Name);
    FByName[H] = TByName{Name, 2, THostEntry{}, ARES_SUCCESS};
    ares_gethostbyname(FChannel, Name.c_str(), AF_INET, &TDnsResolver::OnHost, Tag(H, false));
    // The first query may have ended at once (a name c-ares refuses): the second is still due.
    ares_gethostbyname(FChannel, Name.c_str(), AF_INET6, &TDnsResolver::OnHost, Tag(H, true));
    ArmTimer();
  }

  void ByAddr(TLookupHandle H, uint32_t Addr) {
    if (!FReady) return BySystemResolver(H, Addr);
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
      return BySystemResolver(h, done.Name);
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

}  // namespace

TResolverFiles SystemResolverFiles() {
  return {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf"};
}

void ResolveName(TLookupHandle H, const std::string& Name) { Resolver().ByName(H, Name); }

void ResolveAddress(TLookupHandle H, uint32_t Addr) { Resolver().ByAddr(H, Addr); }

}  // namespace qv::lookup
