/*
 * Keeps a growing list of items, each pairing a URL with a copy of an authentication's parameters.
 * InitComponent creates the list, so it must run before AddAuthentication, and the destructor
 * frees it.
 */
#include "IdAuthenticationManager.h"

TIdAuthenticationItem::TIdAuthenticationItem() : FURI(new TIdURI()), FParams(new TStringList()) {}

TIdAuthenticationItem::~TIdAuthenticationItem() {
  FreeAndNil(FParams);
  FreeAndNil(FURI);
}

TIdAuthenticationCollection::TIdAuthenticationCollection(TPersistent* AOwner)
    : TOwnedCollection(AOwner, ItemClass<TIdAuthenticationItem>()) {}

TIdAuthenticationManager::~TIdAuthenticationManager() {
  FreeAndNil(FAuthentications);
}

void TIdAuthenticationManager::InitComponent() {
  TIdBaseComponent::InitComponent();
  FAuthentications = new TIdAuthenticationCollection(this);
}

void TIdAuthenticationManager::AddAuthentication(TIdAuthentication* AAuthentication, const TIdURI* AURL) {
  // The full form first: a URL without protocol or host has none and
  // raises, and then nothing is added.
  const std::string LFullURI = AURL->GetFullURI();
  TIdAuthenticationItem* LItem = FAuthentications->Add();
  // The item is already in the collection, so if either copy below raises, the guard frees it
  // instead of leaving it half filled.
  TScopeGuard LRemove([LItem] { FreeObject(LItem); });
  LItem->GetURI()->SetURI(LFullURI);
  LItem->GetParams()->Assign(AAuthentication->GetParams());
  LRemove.Dismiss();
}
