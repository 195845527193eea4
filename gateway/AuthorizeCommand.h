// quorvel-gateway --authorize NAME: the consent flow of one OAuth account, in a terminal or a
// script. The local password comes first on standard input; the consent page's address is
// printed on a line of its own ("Open: ..."); the provider's answer arrives at a loopback port
// (RFC 8252), or as the redirect address pasted on standard input for a browser elsewhere;
// the code becomes tokens, and the refresh token is kept sealed under the local password.
#pragma once

#include <string>

#include "gateway/GatewaySettings.h"

namespace qv {

// Returns the exit status: 0 once "authorised NAME" is printed, 1 with the reason on standard
// error otherwise. RedirectPort 0 takes a free one.
int AuthorizeAccount(const TGatewaySettings& Settings, const std::string& Name, int RedirectPort);
// The same with the device authorization grant: "Open: " + the address and "Code: " + the code
// a person enters there, on any machine; the token endpoint is asked until they have agreed.
int AuthorizeAccountByDevice(const TGatewaySettings& Settings, const std::string& Name);

}  // namespace qv
