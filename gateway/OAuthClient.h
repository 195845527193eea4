// Public header. What the gateway asks of an OAuth 2.0 provider (RFC 6749) for an account: the
// address of its consent page (authorization code with PKCE, redirect to a loopback port of
// RFC 8252), the exchange of a code for tokens, the refresh of an access token. HTTP is
// libcurl's and JSON nlohmann's; the calls block, so the gateway makes them off its loop.
// And the sealed refresh token of an account, kept apart from the settings file.
#pragma once

#include <string>

#include "gateway/GatewaySettings.h"
#include "gateway/Words.h"

namespace qv {

struct TTokenReply {
  bool Ok = false;
  std::string AccessToken;
  std::string RefreshToken;  // empty when the provider keeps the old one
  int ExpiresIn = 0;         // seconds, 0 when not said
  // Why not, in the provider's words ("invalid_grant: Token has been revoked") or the
  // transport's.
  std::string Error;
};

// The consent page's address for Account.
std::string AuthorizationUrl(const TOAuthAccount& Account, const std::string& RedirectUri,
                             const std::string& State, const std::string& Challenge);
// The value of one query parameter of Url ("" when absent), decoded.
std::string QueryParameter(const std::string& Url, const std::string& Name);

// The token endpoint's answers. CaFile is trusted besides the system's authorities.
TTokenReply ExchangeCode(const TOAuthAccount& Account, const std::string& Code,
                         const std::string& Verifier, const std::string& RedirectUri,
                         const std::string& CaFile);
TTokenReply RefreshAccessToken(const TOAuthAccount& Account, const std::string& RefreshToken,
                               const std::string& CaFile);

// The device authorization grant (RFC 8628), for a machine without a browser: the code a
// person enters at VerificationUri elsewhere, then the token endpoint asked every Interval
// seconds ("authorization_pending" in Error until the person has agreed).
struct TDeviceGrant {
  bool Ok = false;
  std::string DeviceCode, UserCode, VerificationUri, VerificationUriComplete;
  int Interval = 5;
  int ExpiresIn = 600;
  std::string Error;
};
TDeviceGrant StartDeviceGrant(const TOAuthAccount& Account, const std::string& CaFile);
TTokenReply PollDeviceGrant(const TOAuthAccount& Account, const std::string& DeviceCode,
                            const std::string& CaFile);

// $XDG_DATA_HOME/quorvel/tokens/NAME (default ~/.local/share/quorvel/tokens/), owner-only.
std::string TokenFile(const std::string& AccountName);
// Writes the refresh token sealed under the local password (Exception when it cannot).
void StoreRefreshToken(const std::string& AccountName, const std::string& RefreshToken,
                       const std::string& LocalPassword);
// The refresh token again; false when there is none or the password is not the one it was
// sealed with (Why says which).
bool LoadRefreshToken(const std::string& AccountName, const std::string& LocalPassword,
                      std::string& RefreshToken, TWords& Why);

}  // namespace qv
