// The system's resolver asked in the background (the names that need the network go there):
// its answer comes back as a posted completion, one run answers every lookup of the same name,
// and a failure carries the resolver's number.
#include <gtest/gtest.h>

#include "platform/HiddenWindow.h"
#include "platform/LookupRequests.h"
#include "platform/SocketCalls.h"
#include "platform/WsaErrors.h"
#include "tests/support/LoopDriver.h"

namespace qv {
namespace {

constexpr UINT kDone = WM_USER + 7;

struct TCompletions final : IWindowTarget {
  void WindowProc(TMessage& M) override {
    if (M.Msg != kDone) return;
    Errors.push_back(WSAGetSelectError(M.LParam));
    Entries.push_back(TakeAsyncLookupResult(M.WParam));
  }
  std::vector<int> Errors;
  std::vector<std::optional<THostEntry>> Entries;
};

TEST(SystemResolverTest, AnswersComeBackAsPostedCompletionsOneRunPerName) {
  WSAStartup();
  TCompletions done;
  const HWND window = AllocateHWnd(&done);
  auto& service = lookup::Service();
  const TLookupHandle a = service.NewRequest(window, kDone);
  const TLookupHandle b = service.NewRequest(window, kDone);
  lookup::ResolveName(a, "localhost");  // the system's own answer, past our shortcuts
  lookup::ResolveName(b, "LOCALHOST");  // joins the same run
  EXPECT_TRUE(done.Errors.empty());     // never inside the call
  ASSERT_TRUE(test::RunUntil([&] { return done.Errors.size() == 2; }));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(done.Errors[i], 0);
    ASSERT_TRUE(done.Entries[i]);
    ASSERT_FALSE(done.Entries[i]->Addresses.empty());
    EXPECT_EQ(InetNtoa(done.Entries[i]->Addresses.front()), "127.0.0.1");
  }

  const TLookupHandle c = service.NewRequest(window, kDone);
  lookup::ResolveName(c, "no-such-host.invalid");
  ASSERT_TRUE(test::RunUntil([&] { return done.Errors.size() == 3; }));
  // Not found, or "try again" where no name server can be reached.
  EXPECT_TRUE(done.Errors[2] == WSAHOST_NOT_FOUND || done.Errors[2] == WSATRY_AGAIN)
      << done.Errors[2];
  EXPECT_FALSE(done.Entries[2]);
  EXPECT_EQ(PendingAsyncLookups(), 0u);
  DeallocateHWnd(window);
}

}  // namespace
}  // namespace qv
