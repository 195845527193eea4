// TCustomWSocket: background name and address lookups.
#include "base/Strings.h"
#include "net/CustomWSocket.h"
#include "platform/AsyncLookup.h"
#include "platform/NameService.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {
constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;
constexpr size_t kMaxResults = 256;
}  // namespace

void TCustomWSocket::DnsLookup(const std::string& HostName) {
  if (HostName.empty()) {
    ReportError("DNS lookup: invalid host name.");
    FireDnsLookupDone(WSAEINVAL);
    return;
  }
  if (FDnsLookupHandle != 0) {
    WSACancelAsyncRequest(FDnsLookupHandle);  // the cancelled lookup gets no event
    FDnsLookupHandle = 0;
  }
  FDnsResult.clear();
  FDnsResultList.clear();
  // An IPv6 address needs no lookup either.
  if (LooksLikeIpv6(HostName)) {
    TSockAddrIn addr{};
    if (TextToSockAddr(Trim(HostName), addr)) {
      FDnsResult = SockAddrText(addr);
      FDnsResultList.push_back(FDnsResult);
      FireDnsLookupDone(0);
      return;
    }
  }
  if (WSocketIsDottedAddr(HostName)) {
    const uint32_t a = InetAddr(HostName);
    if (a != kInaddrNone) {
      FDnsResult = InetNtoa(a);
      FDnsResultList.push_back(FDnsResult);
      FireDnsLookupDone(0);
      return;
    }
  }
  if (FWindowHandle == 0) ReportError("DnsLookup: Window not assigned");
  FDnsLookupEarly = false;
  FDnsLookupHandle = WSAAsyncGetHostByName(FWindowHandle, WM_ASYNCGETHOSTBYNAME, HostName);
  if (FDnsLookupHandle == 0) {
    ReportErrorFmt("%s: can't start DNS lookup, error #%d", HostName.c_str(), WSAGetLastError());
    return;
  }
  if (FDnsLookupEarly) {
    FDnsLookupEarly = false;
    WMAsyncGetHostByName(FDnsLookupEarlyMsg);
  }
}

void TCustomWSocket::WMAsyncGetHostByName(TMessage& Msg) {
  if (FDnsLookupHandle == 0) {
    FDnsLookupEarlyMsg = Msg;
    FDnsLookupEarly = true;
    return;
  }
  if (Msg.WParam != FDnsLookupHandle) return;
  FDnsLookupHandle = 0;
  const int error = WSAGetSelectError(Msg.LParam);
  auto entry = TakeAsyncLookupResult(Msg.WParam);
  if (error == 0 && entry) {
    for (uint32_t a : entry->Addresses) {
      if (FDnsResultList.size() >= kMaxResults) break;
      FDnsResultList.push_back(InetNtoa(a));
    }
    for (const in6_addr& a : entry->Addresses6) {
      if (FDnsResultList.size() >= kMaxResults) break;
      TSockAddrIn addr{};
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = a;
      FDnsResultList.push_back(SockAddrText(addr));
    }
    FDnsResult = FDnsResultList.empty() ? std::string() : FDnsResultList.front();
  }
  FireDnsLookupDone(static_cast<uint16_t>(error));
}

void TCustomWSocket::ReverseDnsLookup(const std::string& HostAddr) {
  if (HostAddr.empty() || HostAddr.size() > 256) {
    ReportError("ReverseDnsLookup: Invalid host name.");
    FireDnsLookupDone(WSAEINVAL);
    return;
  }
  if (FDnsLookupHandle != 0) WSACancelAsyncRequest(FDnsLookupHandle);
  FDnsResult.clear();
  FDnsResultList.clear();
  const uint32_t a = InetAddr(HostAddr);  // not validated: text that is no address looks up all ones
  if (FWindowHandle == 0) ReportError("ReverseDnsLookup: Window not assigned");
  FDnsLookupHandle = WSAAsyncGetHostByAddr(FWindowHandle, WM_ASYNCGETHOSTBYADDR, a);
  if (FDnsLookupHandle == 0)
    ReportErrorFmt("%s: can't start DNS lookup, error #%d", HostAddr.c_str(), WSAGetLastError());
}

void TCustomWSocket::WMAsyncGetHostByAddr(TMessage& Msg) {
  if (Msg.WParam != FDnsLookupHandle || FDnsLookupHandle == 0) return;
  FDnsLookupHandle = 0;
  const int error = WSAGetSelectError(Msg.LParam);
  auto entry = TakeAsyncLookupResult(Msg.WParam);
  if (error == 0 && entry) {
    FDnsResult = entry->Name;
    FDnsResultList.push_back(entry->Name);
  }
  FireDnsLookupDone(static_cast<uint16_t>(error));
}

void TCustomWSocket::CancelLookup() {
  if (FDnsLookupHandle == 0) return;
  const int r = WSACancelAsyncRequest(FDnsLookupHandle);
  FDnsLookupHandle = 0;
  if (r != 0) {
    ReportSocketError("WSACancelAsyncRequest");
    return;
  }
  if (!Destroying()) FireDnsLookupDone(WSAEINTR);
}

}  // namespace qv
