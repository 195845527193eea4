// TCustomSocksWSocket: the SOCKS 4/4A/5 negotiation, one parser per reply.
#include "net/SocksWSocket.h"

#include <cstring>

#include "base/Strings.h"
#include "platform/NameService.h"
#include "platform/WsaErrors.h"

namespace qv {

namespace {

constexpr size_t kMaxField = 255;  // a length byte, or what a proxy is asked to read

// One entry per SOCKS 5 failure reply code from 1 to 8, in code order, so that OnSocks5Reply finds
// code r at index r - 1.
struct TSocks5Reply {
  int Code;
  const char* Text;
};

constexpr TSocks5Reply kSocks5Replies[] = {
    {20004, "general SOCKS server failure"}, {20005, "connection not allowed by ruleset"},
    {20006, "network unreachable"},          {20007, "host unreachable"},
    {20008, "connection refused"},           {20009, "time to live expired"},
    {20010, "command not supported"},        {20011, "address type not supported"},
};

// Reads the byte as unsigned, so that protocol values above 127 compare correctly against
// constants such as 90 or 5.
uint8_t Byte(const char* Buf, int I) { return static_cast<uint8_t>(Buf[I]); }

}  // namespace

TCustomSocksWSocket::TCustomSocksWSocket(TComponent* AOwner) : TCustomWSocket(AOwner) {
  ResetSocksDefaults();  // the base constructor ran only the base part
}

// The base defaults are reset first, then the SOCKS part.
void TCustomSocksWSocket::ResetDefaults() {
  TCustomWSocket::ResetDefaults();
  ResetSocksDefaults();
}

void TCustomSocksWSocket::ResetSocksDefaults() {
  FSocksState = socksStateData;
  FSocksLeftCnt = 0;
  // Kept, buffer and all: a close in the middle of a reply's handling comes back here.
  if (FSocks) {
    FSocks->Server.clear();
    FSocks->Port.clear();
    FSocks->Level = kDefaultLevel;
  }
}

// Without a SOCKS setup a shared static default one is returned, so reading settings never
// allocates.
const TCustomSocksWSocket::TSocksSetup& TCustomSocksWSocket::SocksOrDefaults() const {
  static const TSocksSetup kDefaults{};
  return FSocks ? *FSocks : kDefaults;
}

// --- setters ---

void TCustomSocksWSocket::SetSocksLevel(const std::string& Value) {
  if (RefusedUnlessClosed("Can't change socks level if not closed")) return;
  // Only these four spellings are accepted. The level is stored upper-cased, so later comparisons
  // check only "4A" and never "4a".
  if (Value != "4" && Value != "5" && Value != "4A" && Value != "4a") {
    ReportError("Invalid socks level. Must be 4, 4A or 5.");
    return;
  }
  Socks().Level = UpperCase(Value);
}

void TCustomSocksWSocket::SetSocksPort(const std::string& Value) {
  if (RefusedUnlessClosed("Can't change socks port if not closed")) return;
  Socks().Port = Trim(Value);
}

void TCustomSocksWSocket::SetSocksServer(const std::string& Value) {
  if (RefusedUnlessClosed("Can't change socks server if not closed")) return;
  Socks().Server = Trim(Value);
}

// --- connect and listen ---

void TCustomSocksWSocket::Listen() {
  // A proxy can only connect outward, so listening is refused once a server is assigned. With
  // none, the plain socket listens.
  if (ServerAssigned()) {
    ReportError("Listening is not supported thru socks server");
    return;
  }
  TCustomWSocket::Listen();
}

void TCustomSocksWSocket::Connect() {
  // Without a proxy server the plain connect runs and no negotiation state is set.
  if (!ServerAssigned()) {
    TCustomWSocket::Connect();
    return;
  }
  if (LowerCase(Proto()) != "tcp") {
    ReportError("tcp is the only protocol supported thru socks server");
    return;
  }
  // Requests carry these as length-prefixed or zero-ended fields; longer values are refused
  // before anything is opened rather than cut or written past a buffer.
  const bool usesUser = LevelIs4() || SocksAuthentication == socksAuthenticateUsercode;
  // Only the fields a request will carry are checked. Level 4 and 4A send the user code. Level 5
  // sends the user code and password only with user-code authentication. Levels 4A and 5 send Addr
  // as a name. For example, level 4 with a 300-byte Addr passes, because Addr is resolved locally
  // there.
  const char* tooLong = usesUser && SocksUsercode.size() > kMaxField ? "SocksUsercode"
                        : !LevelIs4() && SocksAuthentication == socksAuthenticateUsercode &&
                                SocksPassword.size() > kMaxField
                            ? "SocksPassword"
                        : FSocks->Level != "4" && Addr().size() > kMaxField ? "Addr"
                                                                            : nullptr;
  if (tooLong) {
    ReportError(std::string("connect: ") + tooLong +
                " is longer than 255 bytes for the socks server");
    return;
  }
  try {
    // FSin is aimed at the proxy, not the final host. Its port and address are resolved once and
    // marked, and FPortNum keeps the destination port for the request.
    if (!FPortResolved) {
      FSin.sin_port = HostToNet16(WSocketResolvePort(FSocks->Port, Proto()));
      FPortResolved = true;
    }
    if (!FAddrResolved) {
      FSin.sin_addr.s_addr = WSocketResolveHost(FSocks->Server);
      FAddrResolved = true;
    }
    FPortNum = WSocketResolvePort(Port(), Proto());
  } catch (Exception& E) {
    ReportError("connect: " + E.Message());
    return;
  }
  // The state is set before the TCP connect, so that the connect report reaches the negotiation
  // branch of FireSessionConnected and not the user's handler.
  FSocksState = socksStateMethods;
  FSocks->RcvdCnt = 0;
  TCustomWSocket::Connect();
}

// --- events ---

void TCustomSocksWSocket::FireSocksConnected(uint16_t Error) {
  Fire("OnSocksConnected", OnSocksConnected, this, Error);
}

void TCustomSocksWSocket::FireSocksError(int Error, const std::string& Msg) {
  Fire("OnSocksError", OnSocksError, this, Error, Msg);
}

void TCustomSocksWSocket::FireSocksAuthState(TSocksAuthState AuthState) {
  Fire("OnSocksAuthState", OnSocksAuthState, this, AuthState);
}

void TCustomSocksWSocket::FireSessionConnected(uint16_t Error) {
  if (FSocksState != socksStateMethods) {
    TCustomWSocket::FireSessionConnected(Error);
    return;
  }
  // The TCP connection to the proxy is up (or failed); the negotiation starts here.
  FireSocksConnected(Error);
  if (Error == 0 && FHSocket == INVALID_SOCKET) return;  // the handler closed it
  if (Error != 0) {
    TCustomWSocket::FireSessionConnected(Error);
    return;
  }
  if (LevelIs4()) {
    SendSocksConnectRequest();
    return;
  }
  // The greeting offers exactly one method: version 5, one method, then 2 for user name and
  // password or 0 for none.
  FSocks->AuthNumber = SocksAuthentication == socksAuthenticateUsercode ? 2 : 0;
  const char request[3] = {5, 1, static_cast<char>(FSocks->AuthNumber)};
  try {
    Send(request, 3);
  } catch (...) {
  }
}

void TCustomSocksWSocket::FireSessionClosed(uint16_t Error) {
  // A close while the authentication reply is awaited is reported as a failed authentication
  // before the usual close event.
  if (FSocksState == socksStateAuth) FireSocksAuthState(socksAuthFailed);
  TCustomWSocket::FireSessionClosed(Error);
}

// The state goes back to data before FireSessionConnected, so the error code reaches the base
// session-connected event and not the negotiation. The socket is closed afterwards.
void TCustomSocksWSocket::SocksFail(int Code, const std::string& Msg) {
  FireSocksError(Code, Msg);
  FSocksState = socksStateData;
  FireSessionConnected(static_cast<uint16_t>(Code));
  InternalClose(true, static_cast<uint16_t>(Code));
}

// --- requests ---

bool TCustomSocksWSocket::FieldFits(const std::string& Value, const char* Name) {
  if (Value.size() <= kMaxField) return true;
  // Connect refused such values; one changed since then ends the negotiation here.
  SocksFail(20001, std::string(Name) + " is longer than 255 bytes for the socks server");
  return false;
}

void TCustomSocksWSocket::SendSocksAuthRequest() {
  // The state and the begin event come before the field checks, so an oversized field shows as
  // socksAuthBegin followed by a SOCKS error.
  FSocksState = socksStateAuth;
  FireSocksAuthState(socksAuthBegin);
  if (!FieldFits(SocksUsercode, "SocksUsercode") || !FieldFits(SocksPassword, "SocksPassword"))
    return;
  std::string request;
  // Username/password subnegotiation layout: version 1, length byte, user code, length byte,
  // password.
  request += '\x01';
  request += static_cast<char>(SocksUsercode.size());
  request += SocksUsercode;
  request += static_cast<char>(SocksPassword.size());
  request += SocksPassword;
  try {
    Send(request.data(), static_cast<int>(request.size()));
  } catch (...) {
  }
}

void TCustomSocksWSocket::SendSocksConnectRequest() {
  FSocksState = socksStateConnect;
  const bool socks4a = FSocks->Level == "4A";
  // SOCKS 4 resolves Addr here and sends only the address.
  if ((FSocks->Level != "4" && !FieldFits(Addr(), "Addr")) ||
      (LevelIs4() && !FieldFits(SocksUsercode, "SocksUsercode")))
    return;
  std::string request;
  if (LevelIs4()) {
    uint32_t addr;  // network order
    if (socks4a) {
      const unsigned char invalidIp[4] = {0, 0, 0, 1};  // tells the proxy to resolve the name
      std::memcpy(&addr, invalidIp, 4);
    } else {
      try {
        addr = WSocketResolveHost(Addr());
      } catch (Exception& E) {
        // A resolve failure ends the negotiation with code 20017. Unlike SocksFail, no
        // session-connected event is raised here.
        FireSocksError(20017, std::string(E.ClassName()) + " " + E.Message());
        InternalClose(true, 20017);
        return;
      }
    }
    // SOCKS 4 connect request: version 4, command 1, big-endian port, the 4-byte address, the user
    // code ended by a zero, then for 4A the host name ended by a zero.
    request += '\x04';
    request += '\x01';
    // The port goes high byte first: 8080 (0x1F90) becomes 0x1F, 0x90.
    request += static_cast<char>(FPortNum >> 8);
    request += static_cast<char>(FPortNum & 0xFF);
    request.append(reinterpret_cast<const char*>(&addr), 4);
    request += SocksUsercode;
    request += '\0';
    if (socks4a) {
      request += Addr();
      request += '\0';
    }
  } else {
    // Version 5, command connect, reserved 0, and address type 3, so Addr is always sent as a
    // length-prefixed name, even when it is numeric.
    request += {'\x05', '\x01', '\x00', '\x03'};
    request += static_cast<char>(Addr().size());
    request += Addr();
    request += static_cast<char>(FPortNum >> 8);
    request += static_cast<char>(FPortNum & 0xFF);
  }
  try {
    Send(request.data(), static_cast<int>(request.size()));
  } catch (...) {
  }
}

// --- replies ---

bool TCustomSocksWSocket::ReadReply(int Limit) {
  // Appends to the reply buffer after the bytes already gathered, never past Limit in total. On a
  // failed receive the count is unchanged, and the callers just wait for the next data report.
  const int n = Receive(FSocks->RcvdBuf + FSocks->RcvdCnt, Limit - FSocks->RcvdCnt);
  if (n < 0) return false;
  FSocks->RcvdCnt += n;
  return true;
}

bool TCustomSocksWSocket::FireDataAvailable(uint16_t Error) {
  // After the negotiation every data report goes to the plain socket's handling.
  if (FSocksState == socksStateData) return TCustomWSocket::FireDataAvailable(Error);
  if (Error != 0) {
    SocksFail(Error, "data receive error");
    return false;
  }
  switch (FSocksState) {
    case socksStateMethods:
      return OnMethodReply();
    case socksStateAuth:
      return OnAuthReply();
    case socksStateConnect:
      return LevelIs4() ? OnSocks4Reply() : OnSocks5Reply();
    default:
      SocksFail(20013, "internal error");
      return false;
  }
}

bool TCustomSocksWSocket::OnMethodReply() {
  if (!ReadReply(kReplyBufferSize - 1)) return true;
  // SOCKS 4 sends its connect request without a method exchange, so a method reply at level 4
  // means the state is inconsistent.
  if (LevelIs4()) {
    SocksFail(20001, "TWSocket logic error");
    return true;
  }
  if (FSocks->RcvdCnt < 2) return true;
  // The count is cleared before the reply is judged, so each branch starts the next reply in an
  // empty buffer.
  FSocks->RcvdCnt = 0;  // anything after the two bytes is dropped
  if (Byte(FSocks->RcvdBuf, 0) != 5) {
    SocksFail(20002, "socks version error");
  } else if (Byte(FSocks->RcvdBuf, 1) == 0) {
    // The not-needed event is raised only when authentication had been offered and the proxy
    // waived it.
    if (FSocks->AuthNumber != 0) FireSocksAuthState(socksAuthNotNeeded);
    SendSocksConnectRequest();
  } else if (Byte(FSocks->RcvdBuf, 1) == 2 && FSocks->AuthNumber == 2) {
    SendSocksAuthRequest();
  } else {
    // Any method that was not offered, user name and password included: those were never
    // checked against what the protocol can carry.
    SocksFail(20003, "authentification method not acceptable");
  }
  return true;
}

bool TCustomSocksWSocket::OnAuthReply() {
  if (!ReadReply(kReplyBufferSize - 1)) return true;
  // The reply must be exactly two bytes. A first byte other than 1 fails at once. {1, 0} succeeds,
  // {1, x} with x not 0 fails authentication, and a lone byte {1} waits for more.
  if (FSocks->RcvdCnt >= 1 && Byte(FSocks->RcvdBuf, 0) != 1) {
    SocksFail(20002, "socks version error");
  } else if (FSocks->RcvdCnt == 2 && Byte(FSocks->RcvdBuf, 1) != 0) {
    SocksFail(20015, "socks authentication failed");
  } else if (FSocks->RcvdCnt > 2) {
    SocksFail(20001, "too much data availaible");
  } else if (FSocks->RcvdCnt == 2) {
    FSocks->RcvdCnt = 0;
    FireSocksAuthState(socksAuthOk);
    SendSocksConnectRequest();
  }
  return true;
}

bool TCustomSocksWSocket::OnSocks4Reply() {
  if (!ReadReply(8)) return true;  // nothing beyond the 8-byte reply is ever read here
  if (FSocks->RcvdCnt < 8) return true;
  FSocks->RcvdCnt = 0;
  // The second byte is the SOCKS 4 result: 90 granted, 91 rejected, 92 and 93 identification
  // failures, anything else unassigned.
  const uint8_t result = Byte(FSocks->RcvdBuf, 1);
  if (Byte(FSocks->RcvdBuf, 0) != 0) {
    SocksFail(20002, "socks version error");
  } else if (result == 90) {
    FSocksState = socksStateData;
    FireSessionConnected(0);
    if (FHSocket == INVALID_SOCKET) return true;  // the handler closed the connection
    // Bytes past the 8-byte reply stay in the network queue. This report, now in the data state,
    // hands them to the user's handler straight away.
    return FireDataAvailable(0);
  } else if (result == 91) {
    SocksFail(20016, "request rejected or failed");
  } else if (result == 92) {
    SocksFail(20008, "connection refused");
  } else if (result == 93) {
    SocksFail(20015, "authentification failed");
  } else {
    SocksFail(20012, "unassigned error #" + IntToStr(result));
  }
  return true;
}

bool TCustomSocksWSocket::OnSocks5Reply() {
  if (!ReadReply(kReplyBufferSize - 1)) return true;
  // The version and the reply code are judged as soon as their bytes arrive, so a failure reply is
  // not held back waiting for the full length.
  if (FSocks->RcvdCnt >= 1 && Byte(FSocks->RcvdBuf, 0) != 5) {
    SocksFail(20002, "socks version error");
    return true;
  }
  if (FSocks->RcvdCnt >= 2 && Byte(FSocks->RcvdBuf, 1) != 0) {
    const uint8_t r = Byte(FSocks->RcvdBuf, 1);
    // For example r = 5 selects index 4: code 20008, "connection refused".
    if (r >= 1 && r <= 8)
      SocksFail(kSocks5Replies[r - 1].Code, kSocks5Replies[r - 1].Text);
    else
      SocksFail(20012, "unassigned error #" + IntToStr(r));
    return true;
  }
  if (FSocks->RcvdCnt < 5) return true;
  const uint8_t atyp = Byte(FSocks->RcvdBuf, 3);
  // The full reply is the 4-byte header, the address and a 2-byte port. IPv4 (type 1) needs 4+4+2
  // = 10. A name (type 3) needs 4+1+length+2, so a 9-byte name needs 16. Any other type stops at
  // 5, enough to reach the unsupported branch.
  const int needed = atyp == 1 ? 10 : atyp == 3 ? Byte(FSocks->RcvdBuf, 4) + 7 : 5;
  if (FSocks->RcvdCnt < needed) return true;
  int p;
  if (atyp == 1) {
    p = 8;
  } else if (atyp == 3) {
    // The offset points past the name (5 + length) or past the IPv4 address (8). Adding 2 then
    // skips the port.
    p = Byte(FSocks->RcvdBuf, 4) + 5;
  } else {
    SocksFail(20011, "address type not supported");
    return true;
  }
  p += 2;
  FSocksState = socksStateData;
  FireSessionConnected(0);
  if (FHSocket == INVALID_SOCKET) return true;  // the handler closed the connection
  // Bytes that came behind the reply are kept for RawReceive. For example, 14 bytes with an IPv4
  // reply leave 4, starting at offset 10.
  FSocksLeftCnt = FSocks->RcvdCnt - p;
  if (FSocksLeftCnt < 0)
    FSocksLeftCnt = 0;
  else
    FSocks->LeftPos = p;
  // The receive loop only asks the network what is pending, so the bytes that came with the
  // reply are served here, for as long as the handler takes them.
  bool result = FireDataAvailable(0);
  while (FSocksLeftCnt > 0 && FSocksState == socksStateData && FHSocket != INVALID_SOCKET) {
    const int before = FSocksLeftCnt;
    result = FireDataAvailable(0);
    if (FSocksLeftCnt == before) break;  // left unread: they wait for the handler's next read
  }
  return result;
}

// --- leftover bytes after the final reply ---

int TCustomSocksWSocket::RcvdCount() {
  // Leftover bytes from the final SOCKS reply are reported before anything pending in the network.
  if (FSocksLeftCnt > 0) return FSocksLeftCnt;
  return TCustomWSocket::RcvdCount();
}

int TCustomSocksWSocket::RawReceive(void* Buffer, int BufferSize, int Flags) {
  if (FSocksLeftCnt <= 0) return TCustomWSocket::RawReceive(Buffer, BufferSize, Flags);
  // A read larger than the leftovers returns only them. The network is read from the next call
  // onwards, once the count reaches zero.
  const int n = FSocksLeftCnt <= BufferSize ? FSocksLeftCnt : BufferSize;
  if (n <= 0) return 0;
  std::memcpy(Buffer, FSocks->RcvdBuf + FSocks->LeftPos, static_cast<size_t>(n));
  FSocks->LeftPos += n;
  FSocksLeftCnt -= n;
  return n;
}

}  // namespace qv
