/*
 * Forwards initialisation to TComponent and keeps free-notification registrations in place.
 */
#include "IdBaseComponent.h"

void TIdInitializerComponent::InitComponent() {
  TComponent::InitComponent();
}

void TIdBaseComponent::RemoveFreeNotification(TComponent* /*AComponent*/) {}
