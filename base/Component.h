// Public header. TComponent: the ownership model shared by every non-visual part of the system.
//
// An owner frees what it owns when it is destroyed (last inserted first) and is told through
// Notification whenever a component it owns is inserted or removed. A component inserts itself
// into its owner in the constructor and removes itself in the destructor.
//
// Caveat of C++ construction order: the owner's Notification(opInsert) runs while the new
// component is still only a TComponent, and Notification(opRemove) runs once the derived parts
// are already gone. An owner that needs the dynamic type of what it owns must check it by other
// means (a derived constructor can announce itself again with NotifyOwner).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Object.h"

namespace qv {

enum TOperation { opInsert, opRemove };

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const;
  virtual void SetName(const std::string& Value);

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const { return FComponents.at(static_cast<size_t>(Index)); }

  // True from the start of destruction; closing operations skip their events then.
  bool Destroying() const { return FDestroying; }
  bool Loading() const { return FLoading; }

  // Stored properties are applied between BeginLoad and Loaded.
  void BeginLoad() { FLoading = true; }
  virtual void Loaded() { FLoading = false; }

 protected:
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  // Tells the owner again (a derived constructor announces itself once it has its full type;
  // a derived destructor before it loses it).
  void NotifyOwner(TOperation Operation) {
    if (FOwner) FOwner->Notification(this, Operation);
  }
  // Marks the object as being destroyed; a derived destructor calls it first so that events
  // fired while it tears down its own parts are skipped.
  void MarkDestroying() { FDestroying = true; }

 private:
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  // Held apart: most components (every socket of a server's clients) are never named.
  std::unique_ptr<std::string> FName;
  std::vector<TComponent*> FComponents;
  bool FDestroying = false;
  bool FLoading = false;
};

}  // namespace qv
