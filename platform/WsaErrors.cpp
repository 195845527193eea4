/*
 * Maps Linux errno values and getaddrinfo results onto Windows Sockets numbers, and stores the
 * converted number as the last error. WsaErrorFromErrno scans a fixed table in order, so the first
 * entry for an errno wins. Several errnos share one number: ENFILE and EMFILE both give WSAEMFILE.
 * WsaSetLastErrorFromErrno reads errno, converts it and stores it in one step.
 */
#include "platform/WsaErrors.h"

#include <netdb.h>

#include <cerrno>

namespace qv {

namespace {

// One errno and the Windows Sockets number it becomes.
struct TErrnoEntry {
  int Errno;
  int Wsa;
};

// EPIPE is what Linux gives for a send on a connection the peer has reset; Windows reports
// that as a reset, and the send path treats both the same way.
constexpr TErrnoEntry kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

}  // namespace

int WsaErrorFromErrno(int Errno) {
  if (Errno == 0) return 0;
  // EWOULDBLOCK is tested before the table because it may differ from EAGAIN on some systems.
  // Where the two are equal, both give WSAEWOULDBLOCK.
  if (Errno == EWOULDBLOCK) return WSAEWOULDBLOCK;
  for (const auto& e : kErrnoTable)
    if (e.Errno == Errno) return e.Wsa;
  // For example, ENOENT is not in the table, so it lands here.
  return WSAEINVAL;
}

int WsaErrorFromEai(int Eai) {
  switch (Eai) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_NODATA:
      return WSANO_DATA;
    // A host with no address of the requested family is reported the same way as a name with no
    // data.
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
    // Any other code, such as EAI_FAIL or EAI_MEMORY, is treated as unrecoverable.
    default:
      return WSANO_RECOVERY;
  }
}

int WsaSetLastErrorFromErrno() {
  // errno is read as the argument before any other call runs, so nothing in between can overwrite
  // it.
  const int code = WsaErrorFromErrno(errno);
  WSASetLastError(code);
  return code;
}

}  // namespace qv
