// The machine's own address for the control window.
#include "platform/LocalAddress.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/SystemSockets.h"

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

TEST(LocalAddressTest, TheRealCallGivesADottedAddressWhereTheHostNameHasOne) {
  const std::string a = LocalAddress();
  in_addr parsed{};
  EXPECT_TRUE(a.empty() || inet_pton(AF_INET, a.c_str(), &parsed) == 1) << a;
  // The host name's addresses come first: where it has an IPv4 one, there is something to show
  // (a real address, or loopback when there is nothing better); where it has none, nothing.
  char name[256] = {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  const bool resolves =
      gethostname(name, sizeof name - 1) == 0 && getaddrinfo(name, nullptr, &hints, &list) == 0;
  if (list) freeaddrinfo(list);
  EXPECT_EQ(a.empty(), !resolves) << name;
}

TEST(LocalAddressTest, TheInterfacesIncludeTheLoopbackWithItsPrefix) {
  const std::vector<TInterfaceAddress> all = InterfaceAddresses();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const TInterfaceAddress& a) {
    return a.Address == "127.0.0.1" && a.Prefix == 8;
  }));
}

}  // namespace
}  // namespace qv
