// The root of the networking layer's components: the creation protocol.
// Components are made by TComponent::Create<T>(owner), which constructs,
// hands the component to its owner and then runs the virtual InitComponent,
// so every class sets its defaults in its own InitComponent override (first
// calling the inherited one) and no constructor of this layer does work.
#pragma once

#include "Classes.h"

class TIdInitializerComponent : public TComponent {
 public:
  // The defaults of this class; derived classes extend it.
  void InitComponent() override;

  // Whether the component is being read from a stored form. Our stored
  // forms apply their properties after InitComponent, so this is never
  // observed as true by the networking layer.
  bool IsLoading() const { return false; }
  // Whether the component lives in a form designer; there is none here.
  bool IsDesignTime() const { return false; }
};

class TIdBaseComponent : public TIdInitializerComponent {
 public:
  // Deliberately does nothing. A component may hold several links to the
  // same partner (say as its handler and as its work target); dropping the
  // registration for one link would leave the other dangling. Links stay
  // registered until one side is destroyed, and every Notification compares
  // the dying component with its current link before clearing it, so a
  // stale registration is harmless.
  void RemoveFreeNotification(TComponent* AComponent);
};
