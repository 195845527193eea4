// The name service's text conversions and lookups that need no outside server, on Linux and on
// Windows alike: the relay reads addresses and ports through them, so the two must agree.
#include "platform/NameService.h"

#include <gtest/gtest.h>

#include "platform/SocketCalls.h"
#include "platform/WsaErrors.h"

namespace qv {
namespace {

TEST(NameServiceTest, AddressTextIsReadAndWrittenTheSameOnEverySystem) {
  WSAStartup();
  struct {
    const char* Text;
    const char* Read;  // as SockAddrText gives it back; nullptr: not an address
  } cases[] = {{"127.0.0.1", "127.0.0.1"},
               {"0177.0.0.1", "127.0.0.1"},  // the classic reading: octal, shorthand
               {"127.1", "127.0.0.1"},
               {"0x7f.0.0.2", "127.0.0.2"},
               {"255.255.255.255", "255.255.255.255"},
               {"256.1.1.1", nullptr},
               {"1.2.3.4.5", nullptr},
               {"mail.example.org", nullptr},
               {"::1", "::1"},
               {"[2001:db8::1]", "2001:db8::1"},
               {"[::ffff:10.0.0.1]", "10.0.0.1"},  // an IPv4 client of a dual-stack listener
               {"2001:db8::zz", nullptr}};
  for (const auto& c : cases) {
    TSockAddrIn a{};
    a.sin_port = HostToNet16(110);
    const bool read = TextToSockAddr(c.Text, a);
    EXPECT_EQ(read, c.Read != nullptr) << c.Text;
    if (!read || !c.Read) continue;
    EXPECT_EQ(SockAddrText(a), c.Read) << c.Text;
    EXPECT_EQ(NetToHost16(a.sin_port), 110) << c.Text;  // the port is left as it was
    EXPECT_EQ(SockAddrLen(a), LooksLikeIpv6(c.Text) ? 28 : 16) << c.Text;
  }
  EXPECT_EQ(HostPortText("::1", "110"), "[::1]:110");
  EXPECT_EQ(HostPortText("127.0.0.1", "110"), "127.0.0.1:110");
}

TEST(NameServiceTest, ServicesProtocolsAndTheLocalHost) {
  WSAStartup();
  for (const auto& [name, port] : {std::pair{"pop3", 110}, {"smtp", 25}, {"imaps", 993}})
    EXPECT_EQ(GetServByName(name, "tcp"), HostToNet16(static_cast<uint16_t>(port))) << name;
  WSASetLastError(0);
  EXPECT_FALSE(GetServByName("no-such-service", "tcp"));
  EXPECT_EQ(WSAGetLastError(), WSANO_DATA);
  EXPECT_EQ(GetProtoByName("tcp"), 6);
  EXPECT_EQ(GetProtoByName("udp"), 17);

  const auto local = GetHostByName("localhost");
  ASSERT_TRUE(local);
  EXPECT_EQ(InetNtoa(local->Addresses.front()), "127.0.0.1");
  // Not found, or "try again" on a machine whose name server cannot be reached.
  WSASetLastError(0);
  EXPECT_FALSE(GetHostByName("no-such-host.invalid"));
  EXPECT_TRUE(WSAGetLastError() == WSAHOST_NOT_FOUND || WSAGetLastError() == WSATRY_AGAIN)
      << WSAGetLastError();
}

}  // namespace
}  // namespace qv
