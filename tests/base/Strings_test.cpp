#include "base/Strings.h"

#include <gtest/gtest.h>

#include "base/Exceptions.h"

namespace qv {
namespace {

TEST(StringsTest, TrimRemovesEveryControlCodeAndBlankAtBothEnds) {
  EXPECT_EQ(Trim(" \t\r\n pop3 \x01\x1f "), "pop3");
  EXPECT_EQ(Trim("a b"), "a b");
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim(std::string("\0x\0", 3)), "x");
  EXPECT_EQ(Trim("\xa1\xa1"), "\xa1\xa1");  // bytes above 127 are text, not blanks
}

TEST(StringsTest, CaseAndNumbers) {
  EXPECT_EQ(LowerCase("TcP-\xc4"), "tcp-\xc4");
  EXPECT_EQ(UpperCase("4a"), "4A");
  EXPECT_EQ(IntToStr(-10054), "-10054");
  EXPECT_EQ(Format("winsock.bind failed, error #%d", 10048), "winsock.bind failed, error #10048");
}

TEST(ExceptionsTest, OverflowAndRangeAreNotSocketExceptions) {
  EXPECT_STREQ(EIntOverflow().what(), "Integer overflow");
  EXPECT_STREQ(ERangeError().what(), "Range check error");
  Exception* e = new ERangeError();
  EXPECT_EQ(dynamic_cast<ESocketException*>(e), nullptr);
  EXPECT_STREQ(e->ClassName(), "ERangeError");
  delete e;
}

}  // namespace
}  // namespace qv
