// Remembers the authentications that a server accepted, per URL.
#pragma once

#include "Classes.h"
#include "IdAuthentication.h"
#include "IdBaseComponent.h"
#include "IdURI.h"

class TIdAuthenticationItem : public TCollectionItem {
 public:
  TIdAuthenticationItem();
  ~TIdAuthenticationItem() override;

  TIdURI* GetURI() const { return FURI; }
  TStringList* GetParams() const { return FParams; }

 private:
  TIdURI* FURI;
  TStringList* FParams;
};

class TIdAuthenticationCollection : public TOwnedCollection {
 public:
  explicit TIdAuthenticationCollection(TPersistent* AOwner);

  TIdAuthenticationItem* Add() { return static_cast<TIdAuthenticationItem*>(TOwnedCollection::Add()); }
  TIdAuthenticationItem* GetItem(int AIndex) const {
    return static_cast<TIdAuthenticationItem*>(TOwnedCollection::GetItem(AIndex));
  }
  TIdAuthenticationItem* Items(int AIndex) const { return GetItem(AIndex); }
};

class TIdAuthenticationManager : public TIdBaseComponent {
 public:
  ~TIdAuthenticationManager() override;

  void InitComponent() override;

  // Appends an item holding the full form of AURL and a copy of the
  // authentication's Params.
  void AddAuthentication(TIdAuthentication* AAuthentication, const TIdURI* AURL);

  TIdAuthenticationCollection* GetAuthentications() const { return FAuthentications; }

 private:
  TIdAuthenticationCollection* FAuthentications = nullptr;
};
