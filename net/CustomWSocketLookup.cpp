// TCustomWSocket: background name and address lookups.
#include "base/Strings.h"
#include "net/CustomWSocket.h"
#include "platform/AsyncLookup.h"
#include "platform/NameService.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {
// DnsLookup treats an InetAddr result equal to this value as "no address" and falls through to the
// background lookup instead of answering at once.
constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;
// Caps DnsResultList across both address families together; IPv4 entries are added first, so they
// can crowd out IPv6 ones.
constexpr size_t kMaxResults = 256;
}  // namespace

// While no rare-state block exists, a shared static empty list is returned, so reading results
// never allocates that block.
const std::vector<std::string>& TCustomWSocket::DnsResultList() const {
  static const std::vector<std::string> kNone;
  return FRare ? FRare->DnsResultList : kNone;
}

const std::string& TCustomWSocket::DnsResult() const {
  static const std::string kNone;
  return FRare ? FRare->DnsResult : kNone;
}

// An empty name fails at once with WSAEINVAL. A literal IPv6 or dotted IPv4 address is answered
// synchronously with FireDnsLookupDone(0). Any other name starts a background lookup whose reply
// arrives in WMAsyncGetHostByName.
void TCustomWSocket::DnsLookup(const std::string& HostName) {
  if (HostName.empty()) {
    ReportError("DNS lookup: invalid host name.");
    FireDnsLookupDone(WSAEINVAL);
    return;
  }
  TRare& r = Rare();
  if (r.DnsLookupHandle != 0) {
    WSACancelAsyncRequest(r.DnsLookupHandle);  // the cancelled lookup gets no event
    r.DnsLookupHandle = 0;
  }
  r.DnsResult.clear();
  r.DnsResultList.clear();
  // An IPv6 address needs no lookup either.
  if (LooksLikeIpv6(HostName)) {
    TSockAddrIn addr{};
    if (TextToSockAddr(Trim(HostName), addr)) {
      r.DnsResult = SockAddrText(addr);
      r.DnsResultList.push_back(r.DnsResult);
      FireDnsLookupDone(0);
      return;
    }
  }
  if (WSocketIsDottedAddr(HostName)) {
    const uint32_t a = InetAddr(HostName);
    if (a != kInaddrNone) {
      r.DnsResult = InetNtoa(a);
      r.DnsResultList.push_back(r.DnsResult);
      FireDnsLookupDone(0);
      return;
    }
  }
  if (FWindowHandle == 0) ReportError("DnsLookup: Window not assigned");
  // The flag is cleared before the lookup starts so that a reply dispatched before the handle is
  // stored can be kept by the reply handler and replayed just below.
  r.DnsLookupEarly = false;
  r.DnsLookupHandle = WSAAsyncGetHostByName(FWindowHandle, WM_ASYNCGETHOSTBYNAME, HostName);
  // When the lookup cannot start, the error is reported but no DnsLookupDone event fires.
  if (r.DnsLookupHandle == 0) {
    ReportErrorFmt("%s: can't start DNS lookup, error #%d", HostName.c_str(), WSAGetLastError());
    return;
  }
  if (r.DnsLookupEarly) {
    r.DnsLookupEarly = false;
    WMAsyncGetHostByName(r.DnsLookupEarlyMsg);
  }
}

// A reply that arrives while no handle is stored is kept as early. A reply carrying another handle
// is ignored. The handle is cleared before the event, so the handler may start a new lookup.
void TCustomWSocket::WMAsyncGetHostByName(TMessage& Msg) {
  TRare& r = Rare();
  if (r.DnsLookupHandle == 0) {
    r.DnsLookupEarlyMsg = Msg;
    r.DnsLookupEarly = true;
    return;
  }
  if (Msg.WParam != r.DnsLookupHandle) return;
  r.DnsLookupHandle = 0;
  const int error = WSAGetSelectError(Msg.LParam);
  auto entry = TakeAsyncLookupResult(Msg.WParam);
  // For example, 3 IPv4 and 2 IPv6 addresses give five entries, IPv4 first, and DnsResult is the
  // first entry. On error, both results stay empty.
  if (error == 0 && entry) {
    for (uint32_t a : entry->Addresses) {
      if (r.DnsResultList.size() >= kMaxResults) break;
      r.DnsResultList.push_back(InetNtoa(a));
    }
    for (const in6_addr& a : entry->Addresses6) {
      if (r.DnsResultList.size() >= kMaxResults) break;
      TSockAddrIn addr{};
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = a;
      r.DnsResultList.push_back(SockAddrText(addr));
    }
    r.DnsResult = r.DnsResultList.empty() ? std::string() : r.DnsResultList.front();
  }
  FireDnsLookupDone(static_cast<uint16_t>(error));
}

void TCustomWSocket::ReverseDnsLookup(const std::string& HostAddr) {
  if (HostAddr.empty() || HostAddr.size() > 256) {
    ReportError("ReverseDnsLookup: Invalid host name.");
    FireDnsLookupDone(WSAEINVAL);
    return;
  }
  TRare& r = Rare();
  if (r.DnsLookupHandle != 0) WSACancelAsyncRequest(r.DnsLookupHandle);
  r.DnsResult.clear();
  r.DnsResultList.clear();
  // Only IPv4 text is converted here, and at most 256 characters are accepted.
  const uint32_t a =
      InetAddr(HostAddr);  // not validated: text that is no address looks up all ones
  if (FWindowHandle == 0) ReportError("ReverseDnsLookup: Window not assigned");
  r.DnsLookupHandle = WSAAsyncGetHostByAddr(FWindowHandle, WM_ASYNCGETHOSTBYADDR, a);
  if (r.DnsLookupHandle == 0)
    ReportErrorFmt("%s: can't start DNS lookup, error #%d", HostAddr.c_str(), WSAGetLastError());
}

void TCustomWSocket::WMAsyncGetHostByAddr(TMessage& Msg) {
  // Unlike the name-lookup reply, a reply that arrives while no handle is pending is dropped, not
  // kept.
  if (!FRare || Msg.WParam != FRare->DnsLookupHandle || FRare->DnsLookupHandle == 0) return;
  TRare& r = *FRare;
  r.DnsLookupHandle = 0;
  const int error = WSAGetSelectError(Msg.LParam);
  auto entry = TakeAsyncLookupResult(Msg.WParam);
  if (error == 0 && entry) {
    r.DnsResult = entry->Name;
    r.DnsResultList.push_back(entry->Name);
  }
  FireDnsLookupDone(static_cast<uint16_t>(error));
}

// The handle is cleared whether or not the cancel succeeds. A failed cancel reports an error and
// fires no event. A successful one fires WSAEINTR, unless the socket is being destroyed.
void TCustomWSocket::CancelLookup() {
  if (!FRare || FRare->DnsLookupHandle == 0) return;
  const int r = WSACancelAsyncRequest(FRare->DnsLookupHandle);
  FRare->DnsLookupHandle = 0;
  if (r != 0) {
    ReportSocketError("WSACancelAsyncRequest");
    return;
  }
  if (!Destroying()) FireDnsLookupDone(WSAEINTR);
}

}  // namespace qv
