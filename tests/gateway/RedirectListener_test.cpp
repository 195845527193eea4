// The loopback port an OAuth consent answers to: only the answer to this request ends the wait.
#include "gateway/RedirectListener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/WorkerPool.h"
#include "tests/support/LoopDriver.h"
#include "tests/support/RawPeer.h"

namespace qv {
namespace {

using test::RunUntil;
using test::TRawConn;

// What came back on Browser once the listener had its turn (it answers and closes at once).
std::string PageOn(TRawConn& Browser) {
  test::RunFor(50);
  return Browser.ReadToEnd(1000);
}

// Sends Request from a browser of its own.
std::string Ask(uint16_t Port, const std::string& Request) {
  TRawConn c = TRawConn::ConnectTo(Port);
  c.SendAll(Request);
  return PageOn(c);
}

TEST(RedirectListenerTest, OnlyTheAnswerToThisRequestEndsTheWait) {
  TRedirectListener listener(nullptr);
  ASSERT_EQ(listener.Listen(0, "s1"), "");
  const std::string uri = listener.RedirectUri();
  ASSERT_EQ(uri.rfind("http://127.0.0.1:", 0), 0u) << uri;
  ASSERT_EQ(uri.substr(uri.size() - 9), "/callback");
  const uint16_t port = static_cast<uint16_t>(std::stoi(uri.substr(17)));
  std::string answer;
  int answers = 0;
  listener.OnAnswer = [&](const std::string& Target) {
    answer = Target;
    ++answers;
  };

  const struct {
    const char* Request;
    const char* Why;
  } knocks[] = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "another path"},
      {"GET /callback?code=c&state=other HTTP/1.1\r\n\r\n", "an answer to another request"},
      {"GET /callback?code=c HTTP/1.1\r\n\r\n", "no state"},
      {"POST /callback?code=c&state=s1 HTTP/1.1\r\n\r\n", "not a GET"},
  };
  for (const auto& k : knocks) {
    EXPECT_EQ(Ask(port, k.Request).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << k.Why;
    EXPECT_EQ(answers, 0) << k.Why;
  }
  // A request head that never ends is cut off at a bound; one that comes in pieces is whole.
  TRawConn flood = TRawConn::ConnectTo(port);
  flood.SendAll("GET /" + std::string(20000, 'a'));
  EXPECT_TRUE(RunUntil([&] { return flood.WaitClosed(1); }));
  TRawConn slow = TRawConn::ConnectTo(port);
  slow.SendAll("GET /callback?code=the%20code&sta");
  test::RunFor(50);
  EXPECT_EQ(answers, 0);
  slow.SendAll("te=s1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] { return answers == 1; }));
  EXPECT_EQ(answer, "/callback?code=the%20code&state=s1");
  const std::string page = PageOn(slow);
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_NE(page.find("Quorvel"), std::string::npos);
  // The port has closed: a second answer finds nobody.
  TRawConn late = TRawConn::ConnectTo(port);
  EXPECT_FALSE(late.Valid());
  EXPECT_EQ(answers, 1);
}

TEST(RedirectListenerTest, APortInUseIsSaid) {
  TRedirectListener first(nullptr), second(nullptr);
  ASSERT_EQ(first.Listen(0, "a"), "");
  const std::string uri = first.RedirectUri();
  const std::string port = uri.substr(17, uri.size() - 17 - 9);
  const std::string why = second.Listen(std::stoi(port), "b");
  EXPECT_EQ(why.rfind("cannot listen on 127.0.0.1:" + port + " for the provider's answer: ", 0), 0u)
      << why;
}

TEST(LoopCallsTest, CallsFromWorkersRunOnTheLoopInOrderAndNotAfterTheirOwnerHasGone) {
  static auto* pool = new TWorkerPool(2);
  std::vector<int> seen;
  {
    TLoopCalls calls;
    pool->Run([post = calls.Poster(), &seen] {
      for (int i = 0; i < 5; ++i) post([i, &seen] { seen.push_back(i); });
    });
    ASSERT_TRUE(RunUntil([&] { return seen.size() == 5; }));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  // A worker that hands in a call after its owner went: the call is dropped, nothing runs.
  std::atomic<bool> posted{false};
  {
    TLoopCalls calls;
    pool->Run([post = calls.Poster(), &posted, &seen] {
      while (!posted.load()) std::this_thread::yield();
      post([&seen] { seen.push_back(99); });
      posted = false;
    });
  }
  posted = true;
  ASSERT_TRUE(RunUntil([&] { return !posted.load(); }));
  test::RunFor(30);
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace qv
