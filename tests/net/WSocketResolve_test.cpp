/*
 * Exercises the name-resolution helpers against the host's real resolver and services database:
 * dotted-address recognition, leading-number parsing, host, port and protocol lookup, and error
 * texts. Each test calls the free functions directly. It checks either the returned value or the
 * exact message of the thrown exception, so the wording of those messages is pinned down here.
 * Names such as localhost, pop3, smtp, tcp and udp must be known to the machine running the tests.
 */
#include "net/WSocketResolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Exceptions.h"
#include "tests/support/SystemSockets.h"

namespace qv {
namespace {

// Spaces around the text are allowed and leading zeros are allowed. There must be exactly four
// parts, each from 0 to 255, with no part missing between dots.
TEST(WSocketResolveTest, IsDottedAddr) {
  struct {
    const char* Text;
    bool Dotted;
  } cases[] = {
      {"1.2.3.4", true},    {" 1.2.3.4 ", true},       {"01.002.003.004", true},
      {"0.0.0.0", true},    {"255.255.255.255", true}, {"1.2.3", false},
      {"1.2.3.4.5", false}, {"256.1.1.1", false},      {"1.2.3.256", false},
      {"1..2.3", false},    {".1.2.3", false},         {"1.2.3.", false},
      {"1.2.3.4x", false},  {"1.2 .3.4", false},       {"", false},
      {"   ", false},       {"localhost", false},
  };
  for (auto c : cases) EXPECT_EQ(WSocketIsDottedAddr(c.Text), c.Dotted) << '"' << c.Text << '"';
  // A part too large for an int raises EIntOverflow instead of returning false.
  EXPECT_THROW(WSocketIsDottedAddr("1.2.3.99999999999"), EIntOverflow);
}

TEST(WSocketResolveTest, LeadingNumber) {
  // Leading spaces are skipped and digits are read up to the first non-digit, so 110abc gives 110.
  // Text with no leading digit gives 0.
  EXPECT_EQ(WSocketLeadingNumber("  110abc"), 110);
  EXPECT_EQ(WSocketLeadingNumber("x1"), 0);
  EXPECT_EQ(WSocketLeadingNumber(""), 0);
  // 2147483647 is the largest int; one more overflows.
  EXPECT_EQ(WSocketLeadingNumber("2147483647"), 2147483647);
  EXPECT_THROW(WSocketLeadingNumber("2147483648"), EIntOverflow);
}

TEST(WSocketResolveTest, ResolveHost) {
  // The all-ones address equals INADDR_NONE, yet it is still returned as a valid result.
  EXPECT_EQ(WSocketResolveHost("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(WSocketResolveHost(" 127.0.0.1 "), inet_addr("127.0.0.1"));
  EXPECT_EQ(WSocketResolveHost("localhost"), inet_addr("127.0.0.1"));
  // Empty names and names of 257 characters fail before any lookup, and the message quotes the
  // name.
  struct {
    std::string Host;
    std::string Message;
  } failures[] = {
      {"", "WSocketResolveHost: '' Invalid Hostname."},
      {std::string(257, 'a'),
       "WSocketResolveHost: '" + std::string(257, 'a') + "' Invalid Hostname."},
  };
  for (auto& f : failures) {
    try {
      WSocketResolveHost(f.Host);
      ADD_FAILURE() << f.Host;
    } catch (ESocketException& E) {
      EXPECT_EQ(E.Message(), f.Message);
    }
  }
  // A reserved name that can never resolve; the resolver's number depends on the network
  // (11001 where a name server answers, 11002 where none can be reached).
  try {
    WSocketResolveHost("no-such-host.invalid");
    ADD_FAILURE();
  } catch (ESocketException& E) {
    // (Google Test's regular expressions on Windows know no brackets.)
    const std::string text = E.Message();
    EXPECT_THAT(text, ::testing::StartsWith("WSocketResolveHost: Cannot convert host address "
                                            "'no-such-host.invalid', Error #1100"));
    // Only the last two digits vary, so the result is accepted for codes 11001 to 11004.
    EXPECT_THAT(text.substr(text.size() - 2), ::testing::AnyOf("01", "02", "03", "04")) << text;
  }
}

TEST(WSocketResolveTest, ResolvePort) {
  EXPECT_EQ(WSocketResolvePort("pop3", "tcp"), 110);
  EXPECT_EQ(WSocketResolvePort("smtp", " tcp "), 25);
  EXPECT_EQ(WSocketResolvePort("110", "no-such-proto"), 110);  // a number never asks the database
  EXPECT_EQ(WSocketResolvePort("110abc", "tcp"), 110);
  EXPECT_EQ(WSocketResolvePort("65535", "tcp"), 65535);
  // Numbers above 65535 raise ERangeError rather than ESocketException.
  EXPECT_THROW(WSocketResolvePort("65536", "tcp"), ERangeError);
  struct {
    std::string Port, Proto, Message;
  } failures[] = {
      {"", "tcp", "WSocketResolvePort: Invalid Port."},
      {std::string(32, 'p'), "tcp", "WSocketResolvePort: Invalid Port."},
      {"pop3", "", "WSocketResolvePort: Invalid Proto."},
      {"nosuchservice", "tcp",
       "WSocketResolvePort: Cannot convert port 'nosuchservice', Error #11004"},
  };
  for (auto& f : failures) {
    try {
      WSocketResolvePort(f.Port, f.Proto);
      ADD_FAILURE() << f.Port;
    } catch (ESocketException& E) {
      EXPECT_EQ(E.Message(), f.Message);
    }
  }
}

TEST(WSocketResolveTest, ResolveProto) {
  EXPECT_EQ(WSocketResolveProto("tcp"), 6);
  EXPECT_EQ(WSocketResolveProto(" udp "), 17);
  // A numeric protocol is returned as its number.
  EXPECT_EQ(WSocketResolveProto("17"), 17);
  try {
    WSocketResolveProto("bogus");
    ADD_FAILURE();
  } catch (ESocketException& E) {
    EXPECT_EQ(E.Message(), "WSocketResolveProto: Cannot convert protocol 'bogus', Error #11004");
  }
  EXPECT_THROW(WSocketResolveProto(""), ESocketException);
  EXPECT_THROW(WSocketResolveProto(std::string(32, 't')), ESocketException);
}

TEST(WSocketResolveTest, ErrorText) {
  EXPECT_EQ(WSocketErrorText(0), "No Error");
  EXPECT_EQ(WSocketErrorText(1), "Not a WinSock error");
  EXPECT_EQ(WSocketErrorText(10054), "Connection reset by peer");
  EXPECT_EQ(WSocketErrorText(11001), "Host not found");
}

}  // namespace
}  // namespace qv
