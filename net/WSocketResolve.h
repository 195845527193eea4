// Public header. Unit-level helpers of the socket layer that turn user text into numbers.
// The resolvers raise ESocketException with the layer's own texts; a decimal port above 65535
// raises ERangeError and a number beyond the 32-bit signed range EIntOverflow.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Types.h"

namespace qv {

// IPv4 address in network order of a dotted address or host name (blocking for a name).
uint32_t WSocketResolveHost(const std::string& Host);
// The address of a host as the socket connects to it or listens on it: IPv6 text (also in
// brackets) as IPv6; dotted text and names as WSocketResolveHost does, and a name that has no
// IPv4 address but an IPv6 one as that. Sets the family and address of Addr, not its port.
void WSocketResolveHostAddr(const std::string& Host, TSockAddrIn& Addr);
// Port in host order of a decimal text (digits after the first non-digit are ignored) or of a
// service name for the protocol.
uint16_t WSocketResolvePort(const std::string& Port, const std::string& Proto);
// Protocol number of a decimal text or a protocol name.
int WSocketResolveProto(const std::string& Proto);
// True for four groups of decimal digits of value 0..255 separated by dots, with blanks
// allowed only around the whole text.
bool WSocketIsDottedAddr(const std::string& Text);
// The decimal number at the start of Text after blanks; 0 when there is none.
int WSocketLeadingNumber(const std::string& Text);
// The text of a Windows Sockets error number.
std::string WSocketErrorText(int Code);

}  // namespace qv
