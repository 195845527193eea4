/*
 * Checks the string helpers: Trim, ASCII-only case changes, IntToStr and Format, and StrToInt's
 * accepted forms. It also checks that StrToInt's refusals carry the offending text, and that the
 * overflow and range exceptions have their own messages and classes outside the socket exception
 * type.
 */
#include "base/Strings.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/Exceptions.h"

namespace qv {
namespace {

TEST(StringsTest, TrimRemovesEveryControlCodeAndBlankAtBothEnds) {
  EXPECT_EQ(Trim(" \t\r\n pop3 \x01\x1f "), "pop3");
  EXPECT_EQ(Trim("a b"), "a b");
  EXPECT_EQ(Trim("   "), "");
  // The three-byte string has a NUL at each end, and Trim removes both.
  EXPECT_EQ(Trim(std::string("\0x\0", 3)), "x");
  EXPECT_EQ(Trim("\xa1\xa1"), "\xa1\xa1");  // bytes above 127 are text, not blanks
}

TEST(StringsTest, CaseAndNumbers) {
  // Only ASCII letters change case; the byte above 127 passes through unchanged.
  EXPECT_EQ(LowerCase("TcP-\xc4"), "tcp-\xc4");
  EXPECT_EQ(UpperCase("4a"), "4A");
  EXPECT_EQ(IntToStr(-10054), "-10054");
  EXPECT_EQ(Format("winsock.bind failed, error #%d", 10048), "winsock.bind failed, error #10048");
}

// Leading blanks, a sign, and '$' or "0x" hex are accepted. Hex is read as 32 bits, so 0xFFFFFFFF
// gives -1, while a ninth hex digit or a decimal past INT32_MAX is refused.
TEST(StringsTest, StrToIntTakesWhatAUserTypesAndNamesTheTextItRefuses) {
  const struct {
    const char* Text;
    int Value;
  } good[] = {{"2", 2},
              {"  50", 50},
              {"-3", -3},
              {"+7", 7},
              {"0", 0},
              {"$1F", 31},
              {"0x10", 16},
              {"2147483647", 2147483647},
              {"-2147483648", INT32_MIN},
              {"0xFFFFFFFF", -1}};
  for (const auto& c : good) EXPECT_EQ(StrToInt(c.Text), c.Value) << c.Text;
  for (const char* bad :
       {"", "abc", "2 ", "1.5", "2147483648", "0x", "$", "-", "0x1FFFFFFFF", "12a"}) {
    try {
      StrToInt(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const EConvertError& e) {
      // Each refusal is an EConvertError whose message quotes the text exactly, including the
      // empty string.
      EXPECT_EQ(e.Message(), std::string("'") + bad + "' is not a valid integer value");
    }
  }
}

TEST(ExceptionsTest, OverflowAndRangeAreNotSocketExceptions) {
  EXPECT_STREQ(EIntOverflow().what(), "Integer overflow");
  EXPECT_STREQ(ERangeError().what(), "Range check error");
  Exception* e = new ERangeError();
  // The dynamic class, not the static type, gives both the failed cast and the ClassName result
  // through a base pointer.
  EXPECT_EQ(dynamic_cast<ESocketException*>(e), nullptr);
  EXPECT_STREQ(e->ClassName(), "ERangeError");
  delete e;
}

}  // namespace
}  // namespace qv
