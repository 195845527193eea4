// Test support: the system's own socket calls, for tests that build a peer or a condition by
// hand, under their Berkeley names on both systems (Winsock is started once per test program).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qv::test {

#ifdef _WIN32
// (Winsock's sockets are never inherited unless asked, and never raise a signal.)
#define SOCK_CLOEXEC 0
#define MSG_NOSIGNAL 0
using TFd = SOCKET;
#else
using TFd = int;
#endif

// close() of a socket: the C runtime's close() on Windows knows no sockets.
int CloseSocket(TFd Fd);
int PollSockets(pollfd* Fds, unsigned long Count, int Ms);

}  // namespace qv::test
