// Public header. The loopback port at which an OAuth provider's consent page hands its answer back
// (RFC 8252): the console program's --authorize and the window's settings dialog both wait on one,
// on the library's own sockets and the loop of the thread that made it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/Component.h"

namespace qv {

class TWSocketServer;
class TWSocketClient;

class TRedirectListener : public TComponent {
 public:
  explicit TRedirectListener(TComponent* AOwner);
  ~TRedirectListener() override;

  // Listens on 127.0.0.1:Port (0: a free one) for the answer to the request that carries State.
  // "" once listening, else why not.
  std::string Listen(int Port, const std::string& State);
  // Where the provider is to send the browser: http://127.0.0.1:PORT/callback.
  std::string RedirectUri() const;
  void Close();

  // The answer's target (path and query: code=... or error=...), once; the port is closed by
  // then. A request that is not the answer (another program knocking at the port, an answer to
  // another request) gets "not found" and the wait goes on.
  std::function<void(const std::string& Target)> OnAnswer;

 private:
  void Request(TWSocketClient* Browser);

  TWSocketServer* FServer;
  std::string FState;
  std::map<TWSocketClient*, std::string> FRequests;  // what each browser sent so far
};

}  // namespace qv
