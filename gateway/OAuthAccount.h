// Public header. An OAuth 2.0 account as the settings describe it, shared by the gateway (which
// logs in with it), the settings (which read it) and the consent flow (which authorises it).
#pragma once

#include <string>
#include <vector>

namespace qv {

// An upstream account whose logins the gateway makes with OAuth 2.0 for a client that only
// knows a password: the section [account NAME] of the settings file.
struct TOAuthAccount {
  std::string Name;
  std::string User;                  // the upstream user, e.g. alice@example.com
  std::vector<std::string> Servers;  // host:port, the mail servers it applies to
  std::string Provider = "custom";   // google, microsoft or custom
  std::string AuthorizeUrl;
  std::string TokenUrl;
  std::string DeviceUrl;  // the device authorization endpoint (RFC 8628), if offered
  std::string ClientId;
  std::string ClientSecret;  // empty for a public client
  std::string Scopes;
  std::string Mechanism;  // xoauth2 or oauthbearer
};

}  // namespace qv
