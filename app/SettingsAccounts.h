// Public header: what a settings dialog does with the OAuth accounts and the known servers,
// whichever window shows them (Linux's Qt dialog, Windows' property sheet): the rows to show,
// adding an account by the console program's rules, removing one with its token, the consent
// flow that authorises one, and forgetting a known server.
//
// Threads: the loop's. The consent's token request runs on a worker; its end comes back to the
// loop, and is dropped once the TSettingsAccounts has gone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class TLoopCalls;
class TRedirectListener;

struct TAccountRow {
  std::string Name;
  std::string User;
  std::string Servers;  // "host:port, host:port"
  std::string State;    // "已授权" or "需要授权"
};

struct TKnownServerRow {
  std::string HostPort;
  std::string Notes;  // the pinned fingerprint and how the server is spoken to
};

// The keys an account is given by (besides its name, provider and mechanism), with their words.
const std::vector<std::pair<const char*, const char*>>& AccountKeys();
inline const std::vector<const char*> kProviders = {"google", "microsoft", "custom"};
inline const std::vector<const char*> kMechanisms = {"xoauth2", "oauthbearer"};

class TSettingsAccounts {
 public:
  explicit TSettingsAccounts(std::string SettingsFile);
  ~TSettingsAccounts();

  std::vector<TAccountRow> Accounts() const;
  // Checks Name and Fields (the keys of [account NAME]) and writes them; "" when written, else
  // what cannot be used, one line each (nothing is written then). Raises when the file cannot
  // be written.
  std::string Add(const std::string& Name,
                  const std::vector<std::pair<std::string, std::string>>& Fields) const;
  // Removes the account and its token. Raises when the file cannot be written.
  void Remove(const std::string& Name) const;
  // The consent flow: the browser opens the provider's page, the answer comes to a loopback
  // port, the code becomes tokens kept sealed under LocalPassword. Done tells how it ended (""
  // when authorised).
  void Authorize(const std::string& Name, const std::string& LocalPassword,
                 std::function<void(const std::string& Failure)> Done);

 private:
  std::string FSettingsFile;
  std::unique_ptr<TRedirectListener> FRedirects;
  std::unique_ptr<TLoopCalls> FCalls;
};

std::vector<TKnownServerRow> KnownServerRows(const std::string& KnownServersFile);

}  // namespace qv
