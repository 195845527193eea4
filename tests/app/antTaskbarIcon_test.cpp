// The notification-area icon component against a recording area: the mouse sequences, the
// hint's limit, the identifier change, Enabled, the failures, and the Qt area's translation of
// tray activations.
#include "app/antTaskbarIcon.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/QtNotifyArea.h"
#include "platform/UserInput.h"

namespace qv {
namespace {

// Records every request; refuses as the shell does.
class TRecordingArea : public TNotifyArea {
 public:
  // Add succeeds only for an ID not yet in Shown, while Modify and Delete succeed only for one
  // already in it. A request for an icon that is not showing is logged with " refused" and returns
  // false, as the shell would.
  bool Add(const TNotifyIconData& D) override { return Log("add", D, !Has(D.ID), true); }
  bool Modify(const TNotifyIconData& D) override { return Log("modify", D, Has(D.ID), false); }
  bool Delete(const TNotifyIconData& D) override { return Log("delete", D, Has(D.ID), false); }
  bool Available() const override { return true; }

  std::vector<std::string> Requests;
  std::vector<uint32_t> Shown;
  TNotifyIconData Last;
  bool Throw = false;

 private:
  // Linear search of Shown, which holds at most a few IDs in these tests.
  bool Has(uint32_t Id) const {
    for (uint32_t s : Shown)
      if (s == Id) return true;
    return false;
  }
  // With Throw set, every request throws before anything is logged. Otherwise the entry is "what
  // id", with " refused" when Ok is false, and Last keeps the data. A successful add appends the
  // ID, and a successful delete erases it from Shown.
  bool Log(const char* What, const TNotifyIconData& D, bool Ok, bool Adding) {
    if (Throw) throw std::runtime_error("shell gone");
    Requests.push_back(std::string(What) + " " + std::to_string(D.ID) + (Ok ? "" : " refused"));
    Last = D;
    if (Ok && Adding) Shown.push_back(D.ID);
    if (Ok && std::string(What) == "delete") std::erase(Shown, D.ID);
    return Ok;
  }
};

class TaskbarIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recording area replaces whatever area was installed, and TearDown restores it. The user
    // input reports the cursor at (640, 700) and a key as down only when it equals FKeyDown, so a
    // test presses Shift by setting FKeyDown.
    FPrevious = SetNotifyArea(&FArea);
    SetUserInput(TUserInput{[] {
                              return TPoint{640, 700};
                            },
                            [this](int Key) { return Key == FKeyDown; },
                            {}});
    // FOwner owns the icon, so it is freed with the fixture. The name set here is the prefix of
    // the failure messages checked below.
    FIcon = new TantTaskbarIcon(&FOwner);
    FIcon->SetName("antTaskbarIcon1");
    // Each handler records the event plus L or R, adds "+shift" when the state holds Shift, and
    // adds "@wrong-place" when X and Y differ from the cursor. So a plain "downL" also proves the
    // position came from the user input.
    auto mouse = [this](const char* What) {
      return [this, What](TObject*, TMouseButton B, TShiftState S, int X, int Y) {
        std::string e = std::string(What) + (B == mbLeft ? "L" : "R");
        if (S.Contains(ssShift)) e += "+shift";
        if (X != 640 || Y != 700) e += "@wrong-place";
        FEvents.push_back(e);
      };
    };
    FIcon->OnMouseDown = mouse("down");
    FIcon->OnMouseUp = mouse("up");
    FIcon->OnClick = [this](TObject*) { FEvents.push_back("click"); };
    FIcon->OnDblClick = [this](TObject*) { FEvents.push_back("dblclick"); };
    FIcon->OnShow = [this](TObject*) { FEvents.push_back("show"); };
    FIcon->OnHide = [this](TObject*) { FEvents.push_back("hide"); };
  }
  void TearDown() override {
    SetUserInput({});
    SetNotifyArea(FPrevious);
  }
  // Each action goes to the icon's window as the lParam of its callback message, the way the shell
  // reports mouse actions.
  void Mouse(std::initializer_list<UINT> Actions) {
    for (UINT a : Actions) SendMessage(FIcon->Handle(), TantTaskbarIcon::kCallbackMessage, 0, a);
  }

  TRecordingArea FArea;
  TNotifyArea* FPrevious = nullptr;
  TComponent FOwner{nullptr};
  TantTaskbarIcon* FIcon = nullptr;
  std::vector<std::string> FEvents;
  int FKeyDown = 0;
};

// A click fires only when an up follows a down. In the double-click sequence the second up brings
// no second click, and a bare up or a middle press gives no click.
TEST_F(TaskbarIconTest, MouseActionsBecomeEventsInTheShellsOrder) {
  const struct {
    const char* Name;
    std::vector<UINT> Actions;
    std::vector<std::string> Events;
  } cases[] = {
      {"click", {WM_LBUTTONDOWN, WM_LBUTTONUP}, {"downL", "upL", "click"}},
      {"double click",
       {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP},
       {"downL", "upL", "click", "dblclick", "upL"}},
      {"release without a press", {WM_LBUTTONUP}, {"upL"}},
      {"right click", {WM_RBUTTONDOWN, WM_RBUTTONUP}, {"downR", "upR"}},
      {"another action", {0x0207 /* middle down */}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FEvents.clear();
    for (UINT a : c.Actions) SendMessage(FIcon->Handle(), TantTaskbarIcon::kCallbackMessage, 0, a);
    EXPECT_EQ(FEvents, c.Events);
  }
  // With FKeyDown at VK_SHIFT the input reports Shift as held, so the mouse-down state carries
  // ssShift.
  FKeyDown = VK_SHIFT;
  FEvents.clear();
  Mouse({WM_LBUTTONDOWN});
  EXPECT_EQ(FEvents, std::vector<std::string>{"downL+shift"});
}

// When disabled, the icon swallows every mouse action but stays in the area under its default ID
// 0. Re-enabling brings the events back.
TEST_F(TaskbarIconTest, DisabledFiresNothingAndKeepsTheIcon) {
  FIcon->SetVisible(true);
  FIcon->SetEnabled(false);
  FEvents.clear();
  Mouse({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_RBUTTONUP});
  EXPECT_TRUE(FEvents.empty());
  EXPECT_EQ(FArea.Shown, std::vector<uint32_t>{0});
  FIcon->SetEnabled(true);
  Mouse({WM_LBUTTONDOWN, WM_LBUTTONUP});
  EXPECT_EQ(FEvents, (std::vector<std::string>{"downL", "upL", "click"}));
}

TEST_F(TaskbarIconTest, TheRecordTheHintAndChangesWhileHiddenOrUnderANewIdentifier) {
  const std::string hint(100, 'h');
  // A 100-byte hint is cut to 63 bytes. Because the icon is hidden, the modify request reaches the
  // area and is refused.
  FIcon->SetHint(hint);  // hidden: the modify is refused and nothing shows
  EXPECT_EQ(FIcon->Hint(), std::string(63, 'h'));
  FIcon->SetVisible(true);
  // The refused modify leaves nothing shown, so showing the icon afterwards is a plain add of ID
  // 0.
  EXPECT_EQ(FArea.Requests, (std::vector<std::string>{"modify 0 refused", "add 0"}));
  EXPECT_EQ(std::string(FArea.Last.Tip), std::string(63, 'h'));
  EXPECT_EQ(FArea.Last.cbSize, 88u);
  EXPECT_EQ(FArea.Last.CallbackMessage, 1025u);
  // While the icon is visible its requests carry the icon flag. The hide request checked below
  // carries only the message and tip flags.
  EXPECT_EQ(FArea.Last.Flags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  EXPECT_EQ(FArea.Last.Wnd, FIcon->Handle());
  // A hint is never cut inside a character.
  FIcon->SetHint(std::string(62, 'x') + "确");
  EXPECT_EQ(FIcon->Hint(), std::string(62, 'x'));

  FArea.Requests.clear();
  // Changing the ID while shown removes the old icon and adds the new one, and the icon stays
  // visible.
  FIcon->SetIconID(5);
  EXPECT_EQ(FArea.Requests, (std::vector<std::string>{"delete 0", "add 5"}));
  EXPECT_EQ(FArea.Shown, std::vector<uint32_t>{5});
  EXPECT_TRUE(FIcon->Visible());

  FIcon->SetVisible(false);
  EXPECT_EQ(FArea.Last.Flags, NIF_MESSAGE | NIF_TIP);
  FArea.Requests.clear();
  FIcon->SetIconID(6);  // hidden: nothing to move
  EXPECT_TRUE(FArea.Requests.empty());
  // The ID change fired hide and then show between the first show and the final hide, giving four
  // events.
  EXPECT_EQ(FEvents, (std::vector<std::string>{"show", "hide", "show", "hide"}));
}

// While loading, SetVisible already adds ID 9. Loaded then asks for another add, which the area
// refuses because 9 is already shown. Deleting the icon removes it from the area.
TEST_F(TaskbarIconTest, StoredVisibleShowsOnceLoadedAndDestructionRemovesTheIcon) {
  auto* icon = new TantTaskbarIcon(&FOwner);
  icon->SetName("stored");
  icon->BeginLoad();
  icon->SetIconID(9);
  icon->SetVisible(true);
  icon->Loaded();
  EXPECT_EQ(FArea.Requests, (std::vector<std::string>{"add 9", "add 9 refused"}));
  delete icon;
  EXPECT_EQ(FArea.Requests.back(), "delete 9");
  EXPECT_TRUE(FArea.Shown.empty());
}

// A throwing area surfaces as EantTaskbarIcon named "<Name>.<step> failed": AddToTaskbar when
// showing, UpDate when the hint changes. SetHint sends its modify even while the icon is hidden,
// so it too reaches the throw.
TEST_F(TaskbarIconTest, AFailingShellRequestIsReportedUnderTheComponentsName) {
  FArea.Throw = true;
  try {
    FIcon->SetVisible(true);
    ADD_FAILURE() << "no exception";
  } catch (const EantTaskbarIcon& e) {
    EXPECT_EQ(e.Message(), "antTaskbarIcon1.AddToTaskbar failed");
  }
  try {
    FIcon->SetHint("x");
    ADD_FAILURE() << "no exception";
  } catch (const EantTaskbarIcon& e) {
    EXPECT_EQ(e.Message(), "antTaskbarIcon1.UpDate failed");
  }
  // Reset so that later requests, such as those made when the fixture is freed, do not throw.
  FArea.Throw = false;
}

// Qt's tray activations map to the shell's mouse sequences. A double click maps to double-click
// plus up with no leading down, and a middle click maps to nothing.
TEST(QtNotifyAreaTest, TrayActivationsBecomeTheShellsMouseActions) {
  using R = QSystemTrayIcon;
  EXPECT_EQ(TQtNotifyArea::MouseActions(R::Trigger),
            (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
  EXPECT_EQ(TQtNotifyArea::MouseActions(R::DoubleClick),
            (std::vector<UINT>{WM_LBUTTONDBLCLK, WM_LBUTTONUP}));
  EXPECT_EQ(TQtNotifyArea::MouseActions(R::Context),
            (std::vector<UINT>{WM_RBUTTONDOWN, WM_RBUTTONUP}));
  EXPECT_TRUE(TQtNotifyArea::MouseActions(R::MiddleClick).empty());
}

}  // namespace
}  // namespace qv
