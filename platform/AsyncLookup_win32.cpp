// The system's resolver, asked without blocking: GetAddrInfoExW with a completion routine, which
// the system calls on a thread of its own; the answer reaches the requesting window as a posted
// message, like every other completion. One run per name, however many lookups wait for it.
// Where the system cannot ask in the background (before Windows 8), or for an address's name,
// the blocking resolver runs on a worker instead.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>

#include "platform/LookupRequests.h"
#include "platform/WsaErrors.h"

namespace qv::lookup {

namespace {

struct TSystemLookup {
  WSAOVERLAPPED Overlapped{};  // first: the completion routine is handed its address
  std::string Key;
  std::string Name;
  std::wstring WideName;
  ADDRINFOEXW* Result = nullptr;
};

std::wstring Widened(const std::string& Utf8) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), wide.data(), n);
  return wide;
}

std::string Narrowed(const wchar_t* Wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, Wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string text(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Wide, -1, text.data(), n, nullptr, nullptr);
  return text;
}

// The addresses in the resolver's order within each family; the IPv4 ones lead, as they do
// everywhere in this library.
std::optional<THostEntry> EntryOf(const TSystemLookup& L, int Error) {
  if (Error != 0) {
    WSASetLastError(Error);
    return std::nullopt;
  }
  THostEntry entry;
  // (mingw-w64 declares ai_next as a pointer to a struct of another spelling, never defined)
  for (const ADDRINFOEXW* a = L.Result; a; a = reinterpret_cast<const ADDRINFOEXW*>(a->ai_next)) {
    if (entry.Name.empty() && a->ai_canonname) entry.Name = Narrowed(a->ai_canonname);
    if (a->ai_family == AF_INET) {
      AddOnce(entry.Addresses, reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    } else if (a->ai_family == AF_INET6) {
      AddOnce(entry.Addresses6, reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    }
  }
  if (entry.Addresses.empty() && entry.Addresses6.empty()) {
    WSASetLastError(WSANO_DATA);
    return std::nullopt;
  }
  if (entry.Name.empty()) entry.Name = L.Name;
  return entry;
}

void Finished(TSystemLookup* L, int Error) {
  std::unique_ptr<TSystemLookup> lookup(L);
  auto entry = EntryOf(*lookup, Error);
  const int error = entry ? 0 : WSAGetLastError();
  if (lookup->Result) FreeAddrInfoExW(lookup->Result);
  Service().Finish(lookup->Key, entry, error);
}

void CALLBACK Completed(DWORD Error, DWORD /*Bytes*/, LPWSAOVERLAPPED Overlapped) {
  Finished(reinterpret_cast<TSystemLookup*>(Overlapped), static_cast<int>(Error));
}

}  // namespace

TResolverFiles SystemResolverFiles() {
  char system[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryA(system, MAX_PATH);
  // The system's resolver reads no resolv.conf and no nsswitch.conf; the hosts file is read
  // here too, so that a name it lists never waits for the network.
  return {"", std::string(system, n) + "\\drivers\\etc\\hosts", ""};
}

void ResolveName(TLookupHandle H, const std::string& Name) {
  const std::string key = "n:" + Lower(Name);
  if (!Service().Join(H, key)) return;
  auto lookup = std::make_unique<TSystemLookup>();
  lookup->Key = key;
  lookup->Name = Name;
  lookup->WideName = Widened(Name);
  ADDRINFOEXW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  TSystemLookup* l = lookup.get();
  const int rc = GetAddrInfoExW(
      l->WideName.c_str(), nullptr, NS_ALL, nullptr, &hints, &l->Result, nullptr, &l->Overlapped,
      reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(&Completed), nullptr);
  if (rc == WSA_IO_PENDING) {
    lookup.release();  // the completion routine takes it
    return;
  }
  if (rc == WSAEINVAL || rc == WSAEOPNOTSUPP) {
    // No background lookups on this system: the run becomes a worker's.
    return Service().RunOnWorker(key, [Name] { return SystemLookup(Name); });
  }
  Finished(lookup.release(), rc);  // answered at once
}

void ResolveAddress(TLookupHandle H, uint32_t Addr) { BySystemResolver(H, Addr); }

}  // namespace qv::lookup
