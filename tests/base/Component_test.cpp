/*
 * Checks TComponent ownership. A component joins its owner's list when constructed, leaves it when
 * deleted on its own, and is freed with its owner. It also checks the order of insert and remove
 * notifications against destruction, and the Destroying and Loading flags.
 */
#include "base/Component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Shared by every TLogged and cleared at the start of the test that reads it.
std::vector<std::string> gLog;

class TLogged : public TComponent {
 public:
  TLogged(TComponent* Owner, std::string Tag) : TComponent(Owner), FTag(std::move(Tag)) {}
  ~TLogged() override { gLog.push_back("free " + FTag); }

 protected:
  // The count is read at the moment of the call, so the log shows whether the list already
  // includes the component, or still includes it.
  void Notification(TComponent* C, TOperation Op) override {
    gLog.push_back(std::string(Op == opInsert ? "insert " : "remove ") +
                   (C ? std::to_string(ComponentCount()) : "?"));
  }

 private:
  std::string FTag;
};

TEST(ComponentTest, OwnerFreesWhatItOwnsAndHearsInsertAndRemove) {
  gLog.clear();
  auto* owner = new TLogged(nullptr, "owner");
  auto* a = new TLogged(owner, "a");
  new TLogged(owner, "b");
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(a->Owner(), owner);
  delete a;  // leaves the owner's list on its own
  EXPECT_EQ(owner->ComponentCount(), 1);
  delete owner;
  // Insert is announced after the component joined the list, remove before it left.
  std::vector<std::string> expected = {"insert 1", "insert 2",   "free a",
                                       "remove 2", "free owner", "free b"};
  EXPECT_EQ(gLog, expected);
}

TEST(ComponentTest, DestroyingAndLoadedStates) {
  struct TProbe : TComponent {
    using TComponent::TComponent;
    bool* Seen = nullptr;
    // MarkDestroying is called in the destructor itself, so Destroying() reads true during
    // destruction.
    ~TProbe() override {
      MarkDestroying();
      if (Seen) *Seen = Destroying();
    }
  };
  bool seen = false;
  auto* p = new TProbe(nullptr);
  p->Seen = &seen;
  EXPECT_FALSE(p->Destroying());
  p->BeginLoad();
  EXPECT_TRUE(p->Loading());
  p->Loaded();
  EXPECT_FALSE(p->Loading());
  delete p;
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace qv
