// The machine's own address for the control window.
#include "platform/LocalAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(LocalAddressTest, TheLastHostAddressUnlessAllAreLoopback) {
  struct {
    std::vector<std::string> Host;
    std::string Interface, Expected;
  } cases[] = {
      {{"192.168.1.5", "10.0.0.2"}, "172.16.0.9", "10.0.0.2"},  // the last one, as ever
      {{"127.0.1.1"}, "192.0.2.2", "192.0.2.2"},                // Debian's host name entry
      {{"127.0.1.1", "127.0.0.1"}, "", "127.0.0.1"},            // nothing better to show
      {{"127.0.1.1", "10.1.1.1"}, "192.0.2.2", "10.1.1.1"},     // one real address is enough
      {{}, "192.0.2.2", ""},                                    // the name does not resolve
  };
  for (auto& c : cases) EXPECT_EQ(ChooseLocalAddress(c.Host, c.Interface), c.Expected);
}

TEST(LocalAddressTest, TheRealCallGivesADottedAddressWhereTheMachineHasOne) {
  const std::string a = LocalAddress();
  in_addr parsed{};
  EXPECT_TRUE(a.empty() || inet_pton(AF_INET, a.c_str(), &parsed) == 1) << a;
  // A machine with an IPv4 interface beside loopback has something to show.
  bool routable = false;
  for (const TInterfaceAddress& i : InterfaceAddresses())
    routable =
        routable || (i.Address.find(':') == std::string::npos && i.Address.rfind("127.", 0) != 0);
  if (routable) {
    EXPECT_FALSE(a.empty());
  }
}

}  // namespace
}  // namespace qv
