/*
 * Waits on a loopback port for the one browser request that brings back an authorization answer.
 * The constructor wires each accepted connection to Request, which buffers its bytes in FRequests
 * until the request head is whole, answers 200 or 404 and closes the connection; a disconnect
 * drops the buffer. Listen must come before RedirectUri, whose port is the one actually bound. The
 * first matching answer closes the server and goes to OnAnswer.
 */
#include "gateway/RedirectListener.h"

#include "gateway/OAuthClient.h"
#include "net/WSocketS.h"

namespace qv {

namespace {

constexpr size_t kLongestRequest = 16 * 1024;  // no browser's request head is longer
constexpr int kMostBrowsers = 8;               // a browser opens a few at most

const char* const kThanks =
    "<!doctype html><meta charset=\"utf-8\"><title>Quorvel</title>"
    "<p>Quorvel 已收到授权，可以关闭这个窗口。</p><p>Quorvel has the answer; you may close this "
    "window.</p>\n";

}  // namespace

TRedirectListener::TRedirectListener(TComponent* AOwner)
    : TComponent(AOwner), FServer(new TWSocketServer(this)) {
  FServer->Banner.clear();  // HTTP: the browser speaks first
  FServer->BannerToBusy.clear();
  FServer->MaxClients = kMostBrowsers;
  FServer->OnClientConnect = [this](TObject*, TWSocketClient* Browser, uint16_t Error) {
    if (Error) return;
    // Starts this browser's buffer empty; Request appends to it and the disconnect handler erases
    // it.
    FRequests[Browser];
    Browser->OnDataAvailable = [this, Browser](TObject*, uint16_t) { Request(Browser); };
  };
  FServer->OnClientDisconnect = [this](TObject*, TWSocketClient* Browser, uint16_t) {
    FRequests.erase(Browser);
  };
}

// With OnAnswer cleared, a request still handled during teardown reports nothing.
TRedirectListener::~TRedirectListener() { OnAnswer = nullptr; }

std::string TRedirectListener::Listen(int Port, const std::string& State) {
  FState = State;
  // Closing first lets Listen be called again, for another port or another State.
  FServer->Close();
  FServer->SetProto("tcp");
  FServer->SetAddr("127.0.0.1");
  FServer->SetPort(std::to_string(Port));
  try {
    FServer->Listen();
  } catch (const ESocketException& E) {
    return "cannot listen on 127.0.0.1:" + std::to_string(Port) +
           " for the provider's answer: " + E.Message();
  }
  return "";
}

std::string TRedirectListener::RedirectUri() const {
  // GetSockPort reports the bound port, so after Listen(0, ...) the URI names the port the system
  // picked.
  return "http://127.0.0.1:" + FServer->GetSockPort() + "/callback";
}

void TRedirectListener::Close() { FServer->Close(); }

void TRedirectListener::Request(TWSocketClient* Browser) {
  std::string& request = FRequests[Browser];
  request += Browser->ReceiveText();
  // A head over 16 KiB is dropped unanswered, which bounds every buffer.
  if (request.size() > kLongestRequest) {
    Browser->Close();
    return;
  }
  const size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // For "GET /callback?code=x&state=s HTTP/1.1" the spaces sit at 3 and 28, giving the target
  // "/callback?code=x&state=s"; anything not a GET, or with no second space inside the head, gets
  // an empty target and so a 404.
  const size_t space = request.find(' '), second = request.find(' ', space + 1);
  const std::string target = request.rfind("GET ", 0) == 0 && second < end
                                 ? request.substr(space + 1, second - space - 1)
                                 : "";
  const bool answer =
      target.rfind("/callback", 0) == 0 && QueryParameter(target, "state") == FState;
  const std::string page = answer ? kThanks : "not found\n";
  Browser->SendText(std::string(answer ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                    std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  // Later bytes from this browser are ignored: one reply per connection.
  Browser->OnDataAvailable = nullptr;
  Browser->CloseDelayed();  // once the page has left
  // Once an answer has closed the server, a second matching request still gets the page but no
  // callback, so OnAnswer fires once.
  if (!answer || FServer->State() != wsListening) return;
  FServer->Close();
  if (OnAnswer) OnAnswer(target);  // may delete this listener: nothing of it is touched after
}

}  // namespace qv
