// The option names, levels and flags the socket layer uses, and the options that take a record:
// the system's own numbers and records, under the same names on both systems.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "platform/SocketCalls.h"

namespace qv {

// Each member takes the system header's own number under the same name, so callers pass TSockOpt
// values straight to setsockopt_ and get the right constant on Windows and Linux alike.
const int TSockOpt::SolSocket = SOL_SOCKET;
const int TSockOpt::IpProtoIp = IPPROTO_IP;
const int TSockOpt::IpProtoTcp = IPPROTO_TCP;
const int TSockOpt::IpProtoIpv6 = IPPROTO_IPV6;
const int TSockOpt::Ipv6Only = IPV6_V6ONLY;
const int TSockOpt::ReuseAddr = SO_REUSEADDR;
#ifdef _WIN32
const int TSockOpt::ListenerPort = SO_EXCLUSIVEADDRUSE;
// ListenerPortName is the text of whichever option ListenerPort holds on this system, kept in step
// by the same #ifdef branch.
const char* const TSockOpt::ListenerPortName = "SO_EXCLUSIVEADDRUSE";
#else
const int TSockOpt::ListenerPort = SO_REUSEADDR;
const char* const TSockOpt::ListenerPortName = "SO_REUSEADDR";
#endif
const int TSockOpt::KeepAlive = SO_KEEPALIVE;
const int TSockOpt::Linger = SO_LINGER;
const int TSockOpt::Broadcast = SO_BROADCAST;
const int TSockOpt::TcpNoDelay = TCP_NODELAY;
const int TSockOpt::MulticastTtl = IP_MULTICAST_TTL;
const int TSockOpt::MulticastIf = IP_MULTICAST_IF;
const int TSockOpt::AddMembership = IP_ADD_MEMBERSHIP;
const int TSockOpt::MsgOob = MSG_OOB;
const int TSockOpt::SockStream = SOCK_STREAM;
const int TSockOpt::SockDgram = SOCK_DGRAM;
const int TSockOpt::SockRaw = SOCK_RAW;
const int TSockOpt::MaxListenBacklog = SOMAXCONN;

// The casts through decltype fit the fields of the platform's linger record, u_short on Windows
// and int on Linux; the result is setsockopt_'s, SOCKET_ERROR with the number in WSAGetLastError
// on failure.
int SetLingerOption(TSocket S, int OnOff, int Seconds) {
  linger l{};
  l.l_onoff = static_cast<decltype(l.l_onoff)>(OnOff);
  l.l_linger = static_cast<decltype(l.l_linger)>(Seconds);
  return setsockopt_(S, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Both addresses go in as given, without byte swapping, because ip_mreq holds network order;
// INADDR_ANY as Interface leaves the choice of interface to the system.
int JoinMulticastGroup(TSocket S, uint32_t Group, uint32_t Interface) {
  ip_mreq m{};
  m.imr_multiaddr.s_addr = Group;
  m.imr_interface.s_addr = Interface;
  return setsockopt_(S, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
}

}  // namespace qv
