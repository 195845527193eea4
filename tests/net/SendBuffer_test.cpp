/*
 * Checks TBuffer: a size of zero or below gives capacity 1514, writes stop at capacity, room freed
 * by Remove returns only once the buffer is empty, and Peek and Remove walk the unread bytes.
 */
#include "net/SendBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(SendBufferTest, SizeZeroGetsTheDefaultCapacity) {
  EXPECT_EQ(TBuffer(0).Capacity(), 1514);
  EXPECT_EQ(TBuffer(-5).Capacity(), 1514);
  EXPECT_EQ(TBuffer(1460).Capacity(), 1460);
}

TEST(SendBufferTest, WriteStopsAtCapacityWhateverHasBeenRead) {
  TBuffer b(1460);
  std::string big(2000, 'a');
  EXPECT_EQ(b.Write(big.data(), 2000), 1460);
  EXPECT_EQ(b.Write("x", 1), 0);
  EXPECT_EQ(b.Remove(100), 100);
  EXPECT_EQ(b.Write("x", 1), 0);  // linear: room comes back only when emptied
  EXPECT_EQ(b.Write("x", -1), 0);
}

TEST(SendBufferTest, PeekAndRemoveTheUnreadBytesAndResetWhenEmpty) {
  TBuffer b(8);
  int32_t len = -1;
  // An empty buffer peeks as null and sets the length to 0.
  EXPECT_EQ(b.Peek(len), nullptr);
  EXPECT_EQ(len, 0);
  b.Write("abcdef", 6);
  EXPECT_EQ(b.Remove(2), 2);
  const char* p = b.Peek(len);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(std::string(p, 4), "cdef");
  EXPECT_EQ(b.Remove(10), 4);  // the last unread byte taken: both counts back to 0
  EXPECT_EQ(b.RdCount(), 0);
  EXPECT_EQ(b.WrCount(), 0);
  EXPECT_EQ(b.Remove(1), 0);
  // Both counts were reset, so all 8 bytes fit again after the earlier 6.
  EXPECT_EQ(b.Write("12345678", 8), 8);
}

}  // namespace
}  // namespace qv
