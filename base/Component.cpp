/*
 * Keeps the tree of owners: a component joins its owner's list when it is built, and an owner
 * deletes what it owns when it is destroyed. Each join and each leave reaches the owner's
 * Notification, with the owner's list and FOwner kept in step by InsertComponent and
 * RemoveComponent.
 */
#include "base/Component.h"

#include <algorithm>

namespace qv {

const std::string& TComponent::Name() const {
  // One shared empty string, so an unnamed component can return a reference without holding a name
  // of its own.
  static const std::string kNone;
  return FName ? *FName : kNone;
}

void TComponent::SetName(const std::string& Value) {
  // An empty name frees the held string rather than storing it.
  if (Value.empty())
    FName.reset();
  else if (FName)
    *FName = Value;
  else
    FName = std::make_unique<std::string>(Value);
}

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  FDestroying = true;
  // A component removes itself from our list while it is destroyed, so take from the end.
  while (!FComponents.empty()) delete FComponents.back();
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  // Notification runs before the entry is erased, so the owner still finds the component in its
  // list.
  Notification(AComponent, opRemove);
  auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (it != FComponents.end()) FComponents.erase(it);
  AComponent->FOwner = nullptr;
}

void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace qv
