/*
 * Checks how system error numbers become Windows Sockets error numbers and texts, and that the
 * last socket error is kept separately for each thread. The mapping test exists only off Windows,
 * where errno values and getaddrinfo results must be translated; the text and last-error test runs
 * everywhere.
 */
#include "platform/WsaErrors.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <netdb.h>
#endif

#include <cerrno>
#include <thread>

namespace qv {
namespace {

#ifndef _WIN32
// Windows has the numbers themselves.
TEST(WsaErrorsTest, ErrnoAndResolverResultsMapOntoWindowsSocketsNumbers) {
  // Each row pairs a system errno with the Windows Sockets number expected for it; two errnos,
  // EPIPE and ECONNRESET, map onto the same number.
  struct {
    int In;
    int Out;
  } errnos[] = {{0, 0},
                {EAGAIN, WSAEWOULDBLOCK},
                {ECONNREFUSED, WSAECONNREFUSED},
                {ECONNRESET, WSAECONNRESET},
                {EPIPE, WSAECONNRESET},
                {ENOTCONN, WSAENOTCONN},
                {EADDRINUSE, WSAEADDRINUSE},
                {EBADF, WSAEBADF},
                {ENOTSOCK, WSAENOTSOCK}};
  // Streaming the input number names the failing row, since all rows share one assertion.
  for (auto c : errnos) EXPECT_EQ(WsaErrorFromErrno(c.In), c.Out) << c.In;
  // getaddrinfo failures map separately from errno values, because the two sets of numbers can
  // overlap.
  EXPECT_EQ(WsaErrorFromEai(EAI_NONAME), WSAHOST_NOT_FOUND);
  EXPECT_EQ(WsaErrorFromEai(EAI_AGAIN), WSATRY_AGAIN);
  EXPECT_EQ(WsaErrorFromEai(EAI_FAIL), WSANO_RECOVERY);
}
#endif

TEST(WsaErrorsTest, TextsAndPerThreadLastError) {
  EXPECT_EQ(WsaErrorText(0), "No Error");
  EXPECT_EQ(WsaErrorText(10061), "Connection refused");
  EXPECT_EQ(WsaErrorText(11004), "No Data");
  // A number outside the Windows Sockets range still gets a text rather than an empty string.
  EXPECT_EQ(WsaErrorText(1), "Not a WinSock error");
  WSASetLastError(10054);
  int other = -1;
  // A fresh thread reads zero although this thread has just set 10054, so the value set here is
  // not shared between threads.
  std::thread([&] { other = WSAGetLastError(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(WSAGetLastError(), 10054);
}

}  // namespace
}  // namespace qv
