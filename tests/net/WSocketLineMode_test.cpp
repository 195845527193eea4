// Line mode on real loopback connections; arrivals are shaped by a scripted peer.
#include <gtest/gtest.h>

#include "tests/support/ScriptedPeer.h"
#include "tests/support/SocketFixture.h"
#include "tests/support/SystemSockets.h"

namespace qv {
namespace {

using test::CloseConn;
using test::PauseMs;
using test::ReadBytes;
using test::WriteBytes;

class LineModeTest : public test::SocketFixture {
 protected:
  // A line-mode socket connected to Peer; each data event's text is appended to FLines.
  TWSocket* LineSocket(test::TScriptedPeer& Peer, const std::string& LineEnd = "\r\n") {
    auto* s = Make();
    s->SetLineMode(true);
    s->LineEnd = LineEnd;
    s->OnDataAvailable = [this, s](TObject*, uint16_t) {
      std::string text = s->ReceiveText();
      if (!text.empty()) FLines.push_back(text);  // raw mode is also called once at the close
    };
    s->OnSessionClosed = [this](TObject*, uint16_t) { FLines.push_back("<closed>"); };
    s->SetAddr("127.0.0.1");
    s->SetPort(Peer.PortText());
    s->Connect();
    return s;
  }
  std::vector<std::string> FLines;
};

TEST_F(LineModeTest, LinesAreFoundWhateverTheArrivalsLookLike) {
  struct {
    const char* Name;
    std::string LineEnd;
    std::vector<std::string> Pieces;
    std::vector<std::string> Lines;
  } cases[] = {
      {"two lines in one arrival", "\r\n", {"one\r\ntwo\r\n"}, {"one\r\n", "two\r\n"}},
      {"CR and LF in two arrivals", "\r\n", {"USER a#b\r", "\n"}, {"USER a#b\r\n"}},
      {"line in three pieces", "\r\n", {"ab", "cd", "e\r\nf"}, {"abcde\r\n", "f"}},
      {"three-byte line end", "END", {"xEN", "Dy", "ENDz"}, {"xEND", "yEND", "z"}},
      {"empty line end is raw", "", {"a\r\nb"}, {"a\r\nb"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FLines.clear();
    std::vector<test::TStep> script;
    for (auto& p : c.Pieces) {
      script.push_back(WriteBytes(p));
      script.push_back(PauseMs(30));
    }
    script.push_back(CloseConn());
    test::TScriptedPeer peer(script);
    auto* s = LineSocket(peer, c.LineEnd);
    ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
    std::vector<std::string> expected = c.Lines;
    expected.push_back("<closed>");  // an unterminated rest arrived as the final line
    EXPECT_EQ(FLines, expected);
    Forget(s);
    delete s;
  }
}

TEST_F(LineModeTest, AHandlerReadingInSmallPiecesIsCalledUntilTheLineIsRead) {
  test::TScriptedPeer peer({WriteBytes("abcdefgh\r\nxy\r\n")});
  auto* s = Make();
  s->SetLineMode(true);
  std::vector<std::string> reads;
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    char buf[3];
    EXPECT_GT(s->RcvdCount(), 0);  // the rest of the current line
    int n = s->Receive(buf, 3);
    if (n > 0) reads.emplace_back(buf, static_cast<size_t>(n));
  };
  s->SetAddr("127.0.0.1");
  s->SetPort(peer.PortText());
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return reads.size() == 6; }));
  EXPECT_EQ(reads, (std::vector<std::string>{"abc", "def", "gh\r", "\n", "xy\r", "\n"}));
}

TEST_F(LineModeTest, LineLimitWithAndWithoutClearData) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "ClearData cleared" : "ClearData left true");
    FLines.clear();
    const std::string big(65537, 'x');
    test::TScriptedPeer peer({WriteBytes(big), PauseMs(50), WriteBytes("\r\n")});
    auto* s = LineSocket(peer);
    std::vector<int> reported;
    s->OnLineLimitExceeded = [&](TObject*, int32_t Len, bool& ClearData) {
      reported.push_back(Len);
      if (keep) ClearData = false;
    };
    ASSERT_TRUE(test::RunUntil([&] { return !FLines.empty(); }));
    ASSERT_FALSE(reported.empty());
    EXPECT_GT(reported.front(), 65536);  // over the limit, whatever the arrivals
    if (keep) {
      EXPECT_EQ(FLines.front(), big + "\r\n");  // the bytes stayed and became one long line
    } else {
      EXPECT_EQ(FLines.front(), "\r\n");  // everything before was discarded
      EXPECT_EQ(reported.size(), 1u);
    }
    Forget(s);
    delete s;
  }
}

TEST_F(LineModeTest, EditingWithEchoAppliesBackspaceAndTabs) {
  test::TScriptedPeer peer({WriteBytes("ab\bc\r\n"), ReadBytes(8), PauseMs(30),
                            WriteBytes("abc\td\r\n"), ReadBytes(11)});
  auto* s = Make();
  s->SetLineMode(true);
  s->LineEdit = true;
  s->LineEcho = true;
  s->OnDataAvailable = [&](TObject*, uint16_t) { FLines.push_back(s->ReceiveText()); };
  s->SetAddr("127.0.0.1");
  s->SetPort(peer.PortText());
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return FLines.size() == 2; }));
  EXPECT_EQ(FLines[0], "ac\r\n");
  EXPECT_EQ(FLines[1], "abc     d\r\n");  // the tab at column 3 became five blanks
  ASSERT_TRUE(peer.Finished());
  EXPECT_EQ(peer.Received(), "ab\b \bc\r\nabc     d\r\n");
}

TEST_F(LineModeTest, SwitchingOffHandsTheRestOverRawAndSwitchingOnFindsBufferedLines) {
  test::TScriptedPeer peer({WriteBytes("one\r\ntwo\r\nthree\r\nfour")});
  auto* s = Make();
  s->SetLineMode(true);
  std::vector<std::string> events;
  int raw = 0;
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    if (s->LineMode()) {
      events.push_back("line " + s->ReceiveText());
      if (events.size() == 1) s->SetLineMode(false);  // two more lines are buffered
      return;
    }
    char buf[6];  // raw reads of the buffered bytes, a few at a time
    int n = s->Receive(buf, sizeof buf);
    if (n > 0) events.push_back("raw " + std::string(buf, static_cast<size_t>(n)));
    if (++raw == 1) s->SetLineMode(true);  // back on with "o\r\nthree\r\nfour" buffered
  };
  s->SetAddr("127.0.0.1");
  s->SetPort(peer.PortText());
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return events.size() >= 3; }));
  test::RunFor(50);
  EXPECT_EQ(events, (std::vector<std::string>{"line one\r\n", "raw two\r\nt", "line hree\r\n"}));
  EXPECT_EQ(s->BufferedCount(), 4);  // "four" waits for its line end
}

TEST_F(LineModeTest, OnlyAChangeOfModeRedeliversWhatIsBuffered) {
  test::TScriptedPeer peer({WriteBytes("one\r\ntwo")});
  auto* s = Make();
  s->SetLineMode(true);
  std::vector<std::string> lines;
  s->OnDataAvailable = [&](TObject*, uint16_t) { lines.push_back(s->ReceiveText()); };
  s->SetAddr("127.0.0.1");
  s->SetPort(peer.PortText());
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return lines.size() == 1 && s->BufferedCount() == 3; }));
  test::RunFor(20);
#ifdef _WIN32
  // (Windows tells whether a message waits, not how many.)
  const auto queued = [] { return TMessageLoop::Current().MessagesWaiting() ? 1u : 0u; };
#else
  const auto queued = [] { return TMessageLoop::Current().QueuedCount(); };
#endif
  ASSERT_EQ(queued(), 0u);
  s->SetLineMode(true);  // the same mode: "two" waits for its line end as before
  EXPECT_EQ(queued(), 0u);
  s->SetLineMode(false);  // raw now: what is held is offered again
  EXPECT_EQ(queued(), 1u);
  ASSERT_TRUE(test::RunUntil([&] { return lines.size() == 2; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one\r\n", "two"}));
}

TEST_F(LineModeTest, AHandlerThatClosesInsideTheDataEventEndsTheArrivalSafely) {
  test::TScriptedPeer peer({WriteBytes("first\r\nsecond\r\nthird")});
  auto* s = Make();
  s->SetLineMode(true);
  std::vector<std::string> seen;
  bool closedEvent = false;
  s->OnSessionClosed = [&](TObject*, uint16_t) { closedEvent = true; };
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    seen.push_back(s->ReceiveText());
    s->Close();  // frees the line buffer under the running delivery
  };
  s->SetAddr("127.0.0.1");
  s->SetPort(peer.PortText());
  s->Connect();
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
  test::RunFor(20);
  EXPECT_EQ(seen, std::vector<std::string>{"first\r\n"});
  EXPECT_TRUE(closedEvent);
  EXPECT_EQ(s->TEST_LineBufferSize(), 0);
}

TEST_F(LineModeTest, APeerThatNeverEndsALineCannotGrowTheBuffer) {
  auto* s = Make();
  s->SetLineMode(true);
  s->LineLimit = 4096;
  int32_t largest = 0;
  s->OnDataAvailable = [&](TObject*, uint16_t) { s->ReceiveText(); };
  auto peer = ConnectPeer(*s);
  const std::string chunk(64 * 1024, 'z');
  size_t sent = 0;
  while (sent < 10 * 1024 * 1024) {
    peer.SendAll(chunk);
    sent += chunk.size();
    TMessageLoop::Current().ProcessMessages();
    largest = std::max(largest, s->TEST_LineBufferSize());
  }
  ASSERT_TRUE(test::RunUntil([&] {
    largest = std::max(largest, s->TEST_LineBufferSize());
    return s->RcvdCount() == 0 && s->BufferedCount() <= 4096;
  }));
  // The limit plus one arrival (an arrival reads what the kernel holds, at most its buffer).
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  getsockopt(s->HSocket(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&rcvbuf), &len);
  EXPECT_LE(largest, 4096 + rcvbuf + 1);
  EXPECT_GT(largest, 4096);
  EXPECT_LE(s->BufferedCount(), 4096);
  EXPECT_EQ(s->ReadCount(), static_cast<int>(sent));  // every byte went through the buffer
}

}  // namespace
}  // namespace qv

// --- handlers that re-enter the line layer ---

namespace qv {
namespace {

TEST_F(LineModeTest, AHandlerThatReadsTheRestOfALineRawAndSwitchesBackLeavesTheBufferWhole) {
  auto* s = Make();
  s->SetLineMode(true);
  std::vector<std::string> got;
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    if (got.empty()) {
      char c;
      s->Receive(&c, 1);  // "a" of "ab\r\n" in line mode
      s->SetLineMode(false);
      char rest[3];
      const int n = s->Receive(rest, sizeof rest);  // "b\r\n" raw
      got.push_back("raw " + std::string(rest, static_cast<size_t>(std::max(n, 0))));
      s->SetLineMode(true);
      return;
    }
    got.push_back(s->ReceiveText());
  };
  auto peer = ConnectPeer(*s);
  peer.SendAll("ab\r\n");
  ASSERT_TRUE(test::RunUntil([&] { return !got.empty(); }));
  test::RunFor(20);
  peer.SendAll("c\r\n");
  ASSERT_TRUE(test::RunUntil([&] { return got.size() >= 2; }));
  peer.SendAll("d\r\n");
  ASSERT_TRUE(test::RunUntil([&] { return got.size() >= 3; }));
  test::RunFor(20);
  EXPECT_EQ(got, (std::vector<std::string>{"raw b\r\n", "c\r\n", "d\r\n"}));
  EXPECT_EQ(s->BufferedCount(), 0);
}

// A read report that a delivery absorbs (a handler that pumps, or raw reads served from the
// line buffer) must still lead to the bytes that come after it.
TEST_F(LineModeTest, AReadReportAbsorbedDuringADeliveryIsHonouredAfterIt) {
  struct {
    const char* Name;
    bool NoReceiveLoop;
    bool Pump;
  } cases[] = {
      {"a line handler that pumps messages", false, true},
      {"no receive loop, a line handler that switches to raw", true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto* s = Make();
    s->SetLineMode(true);
    if (c.NoReceiveLoop) s->ComponentOptions = TWSocketOptions{wsoNoReceiveLoop};
    std::vector<std::string> got;
    s->OnDataAvailable = [&](TObject*, uint16_t) {
      const bool line = s->LineMode();
      const std::string text = s->ReceiveText();
      if (text.empty()) return;
      got.push_back((line ? "" : "raw ") + text);
      if (text != "1\r\n") return;
      if (c.Pump)
        TMessageLoop::Current().ProcessMessages();
      else
        s->SetLineMode(false);
    };
    auto peer = ConnectPeer(*s);
    peer.SendAll(c.Pump ? "1\r\n" : "1\r\n2\r\n");
    ASSERT_TRUE(test::RunUntil([&] { return got.size() >= (c.Pump ? 1u : 2u); }));
    test::RunFor(30);  // the loop goes idle before the peer speaks again
    peer.SendAll("3\r\n");
    EXPECT_TRUE(test::RunUntil([&] { return got.size() >= (c.Pump ? 2u : 3u); }, 2000));
    const std::vector<std::string> expected =
        c.Pump ? std::vector<std::string>{"1\r\n", "3\r\n"}
               : std::vector<std::string>{"1\r\n", "raw 2\r\n", "raw 3\r\n"};
    EXPECT_EQ(got, expected);
    Forget(s);
    delete s;
  }
}

// Whatever a handler did to the line layer before it closed, the object's next connection
// starts as a new socket does: lines are delivered, and so is the last unterminated one.
TEST_F(LineModeTest, AClosedSocketReconnectsWithAFreshLineLayer) {
  for (bool fromLimit : {false, true}) {
    SCOPED_TRACE(fromLimit ? "closed by the line limit handler" : "closed by the line handler");
    auto* s = Make();
    s->SetLineMode(true);
    s->LineLimit = 8;
    std::vector<std::string> got;
    bool closeNow = true;
    s->OnLineLimitExceeded = [&](TObject*, int32_t, bool&) {
      if (closeNow) s->Close();
    };
    s->OnDataAvailable = [&](TObject*, uint16_t) {
      got.push_back(s->ReceiveText());
      if (closeNow) s->Close();
    };
    {
      auto peer = ConnectPeer(*s);
      peer.SendAll(fromLimit ? "0123456789abcdef" : "one\r\ntwo\r\n");
      ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
    }
    closeNow = false;
    got.clear();
    auto peer = ConnectPeer(*s);
    peer.SendAll("x\r\nlast");
    peer.Close();
    EXPECT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
    EXPECT_EQ(got, (std::vector<std::string>{"x\r\n", "last"}));
    Forget(s);
    delete s;
  }
}

TEST_F(LineModeTest, LinesHeldWhileRawAreFoundByTheFinalDeliveryAtTheClose) {
  auto* s = Make();
  s->SetLineMode(true);
  std::vector<std::string> got;
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    if (!s->LineMode()) {
      s->SetLineMode(true);  // back on without reading: b and c are held
      return;
    }
    got.push_back(s->ReceiveText());
    if (got.size() == 1) s->SetLineMode(false);
  };
  auto peer = ConnectPeer(*s);
  peer.SendAll("a\r\nb\r\nc\r\n");  // lines and the close reach the loop in one harvest
  peer.Close();
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
  test::RunFor(20);
  EXPECT_EQ(got, (std::vector<std::string>{"a\r\n", "b\r\n", "c\r\n"}));
}

TEST_F(LineModeTest, RawBytesHeldAtTheCloseAreHandedOutNotDropped) {
  auto* s = Make();
  s->SetLineMode(true);
  std::vector<std::string> got;
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    if (s->LineMode()) {
      got.push_back(s->ReceiveText());
      s->SetLineMode(false);
      return;
    }
    char buf[2];  // small raw reads: the close comes while most of it is still held
    const int n = s->Receive(buf, sizeof buf);
    if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
  };
  auto peer = ConnectPeer(*s);
  peer.SendAll("a\r\nbcdefg");
  peer.Close();
  ASSERT_TRUE(test::RunUntil([&] { return s->State() == wsClosed; }));
  test::RunFor(20);
  EXPECT_EQ(got, (std::vector<std::string>{"a\r\n", "bc", "de", "fg"}));
}

// A paused socket is given none of the lines it holds (however many came in one arrival) until
// it resumes; then it gets them all, in order, and a megabyte of lines never sits in the buffer
// at once.
TEST_F(LineModeTest, APausedSocketHoldsItsLinesUntilItResumes) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + "\r\n";
  test::TScriptedPeer peer({WriteBytes(many), ReadBytes(1)});
  auto* s = LineSocket(peer);
  size_t pausedAt = 0;
  s->OnDataAvailable = [&](TObject*, uint16_t) {
    FLines.push_back(s->ReceiveText());
    if (FLines.size() == 3) {
      s->Pause();
      pausedAt = FLines.size();
    }
  };
  test::RunFor(200);
  EXPECT_EQ(FLines.size(), pausedAt);
  ASSERT_EQ(pausedAt, 3u);
  s->Resume();
  ASSERT_TRUE(test::RunUntil([&] { return FLines.size() == 20000; }));
  for (size_t i = 0; i < FLines.size(); ++i)
    ASSERT_EQ(FLines[i], "line " + std::to_string(i) + "\r\n");
  Forget(s);
  delete s;
}

}  // namespace
}  // namespace qv
