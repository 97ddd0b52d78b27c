/*
 * Takes cookies from server replies into one collection and builds the "Cookie" header of requests
 * from it. A new cookie is added to the collection, filled by parsing or by Assign, offered to
 * OnNewCookie, and then stored or discarded. For a request the expired cookies go first, then the
 * matching ones are sorted and joined under the read lock. InitComponent must run before the other
 * calls, because it creates the collection.
 */
#include "IdCookieManager.h"

#include <algorithm>
#include <vector>

#include "IdGlobal.h"

TIdCookieManager::~TIdCookieManager() {
  // Reached without Free (a plain delete): still tell the program.
  if (!FDestroyHandled && FCookieCollection) {
    // Set before the event, so that cleanup and OnDestroy run once, whichever of BeforeDestruction
    // and the destructor comes first.
    FDestroyHandled = true;
    CleanupCookieList();
    // Inside a destructor this virtual call reaches the version of this class; an override in a
    // derived class is called from BeforeDestruction only.
    DoOnDestroy();
  }
  FreeAndNil(FCookieCollection);
}

void TIdCookieManager::InitComponent() {
  TIdBaseComponent::InitComponent();
  // Clients on other threads attach to the manager and are freed there.
  SetFreeNotifyShared();
  FCookieCollection = new TIdCookies(this);
  DoOnCreate();
}

void TIdCookieManager::BeforeDestruction() {
  if (!FDestroyHandled && FCookieCollection) {
    FDestroyHandled = true;
    CleanupCookieList();
    DoOnDestroy();
  }
  TIdBaseComponent::BeforeDestruction();
}

void TIdCookieManager::DoOnCreate() {
  if (OnCreate) OnCreate(this, FCookieCollection);
}

void TIdCookieManager::DoOnDestroy() {
  if (OnDestroy) OnDestroy(this, FCookieCollection);
}

bool TIdCookieManager::DoOnNewCookie(TIdCookie* ACookie) {
  bool LAccept = true;
  if (OnNewCookie) OnNewCookie(this, ACookie, LAccept);
  return LAccept;
}

// The event runs without any lock held, so that it may use the manager.
void TIdCookieManager::StoreNewCookie(TIdCookie* ACookie, const TIdURI* AURI) {
  // Covers a refusal and also an exception thrown by the handler: either way the cookie leaves the
  // collection.
  TScopeGuard LDiscard([this, ACookie] { FCookieCollection->DiscardCookie(ACookie); });
  if (!DoOnNewCookie(ACookie)) return;
  LDiscard.Dismiss();
  FCookieCollection->StoreCookie(ACookie, AURI);
}

void TIdCookieManager::AddServerCookie(const std::string& ACookie, const TIdURI* AURI) {
  TIdCookie* LCookie = FCookieCollection->Add();
  TScopeGuard LDiscard([this, LCookie] { FCookieCollection->DiscardCookie(LCookie); });
  if (!LCookie->ParseServerCookie(ACookie, AURI)) return;
  // StoreNewCookie sets up its own guard for the same cookie, so this one must let go first or the
  // cookie would be discarded twice.
  LDiscard.Dismiss();
  StoreNewCookie(LCookie, AURI);
}

void TIdCookieManager::AddServerCookies(const TStrings* ACookies, const TIdURI* AURI) {
  if (!ACookies) return;
  for (int i = 0; i < ACookies->Count(); ++i) AddServerCookie(ACookies->Get(i), AURI);
}

void TIdCookieManager::CopyCookie(TIdCookie* ACookie) {
  if (!ACookie) return;
  TIdCookie* LCookie = FCookieCollection->Add();
  LCookie->Assign(ACookie);
  StoreNewCookie(LCookie, nullptr);
}

void TIdCookieManager::AddCookies(TIdCookieManager* ASource) {
  if (!ASource || ASource == this) return;
  // Copies taken under the source's read lock, stored after it is released:
  // two managers copying from each other never wait for each other.
  std::vector<TOwnedPtr<TIdCookie>> LCopies;
  TIdCookies* LSource = ASource->GetCookieCollection();
  TIdCookieList* LList = LSource->LockCookieList(caRead);
  {
    TScopeGuard LUnlock([LSource] { LSource->UnlockCookieList(caRead); });
    LCopies.reserve(static_cast<std::size_t>(LList->Count()));
    for (int i = 0; i < LList->Count(); ++i) {
      LCopies.emplace_back(new TIdCookie());
      LCopies.back()->Assign(LList->GetCookie(i));
    }
  }
  for (const auto& LCopy : LCopies) CopyCookie(LCopy.get());
}

void TIdCookieManager::CleanupCookieList() {
  if (FCookieCollection) FCookieCollection->CleanupExpired();
}

void TIdCookieManager::GenerateClientCookies(const TIdURI* AURI, bool ASecure, TIdHeaderList* AHeaders) {
  CleanupCookieList();
  std::string LValue;
  {
    TIdCookieList* LList = FCookieCollection->LockCookieList(caRead);
    TScopeGuard LUnlock([this] { FCookieCollection->UnlockCookieList(caRead); });
    std::vector<TIdCookie*> LSelected;
    for (int i = 0; i < LList->Count(); ++i) {
      TIdCookie* LCookie = LList->GetCookie(i);
      if (LCookie->IsAllowed(AURI, ASecure)) LSelected.push_back(LCookie);
    }
    if (LSelected.empty()) return;
    // A cookie for "/docs/api" comes before one for "/docs", and that before "/". When path length
    // and creation time are both equal, the stable sort keeps the order of the collection.
    std::stable_sort(LSelected.begin(), LSelected.end(), [](const TIdCookie* A, const TIdCookie* B) {
      if (A->GetPath().size() != B->GetPath().size()) return A->GetPath().size() > B->GetPath().size();
      return A->GetCreatedAt() < B->GetCreatedAt();
    });
    const TDateTime LNow = Now();
    for (TIdCookie* LCookie : LSelected) {
      LCookie->SetLastAccessed(LNow);
      if (!LValue.empty()) LValue += "; ";
      LValue += LCookie->GetClientCookie();
    }
  }
  // The block above has ended, so the header list is changed without the cookie lock held.
  if (AHeaders) AHeaders->AddValue("Cookie", LValue);
}
