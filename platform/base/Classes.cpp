#include "Classes.h"

#include <algorithm>
#include <mutex>

#include "RTLConsts.h"

// ---------------------------------------------------------------- TPersistent

void TPersistent::Assign(TPersistent* ASource) {
  if (ASource) {
    ASource->AssignTo(this);
    return;
  }
  // Reached only with a null source, which the message reports as "nil".
  AssignError(nullptr);
}

void TPersistent::AssignTo(TPersistent* ADest) {
  // AssignError never returns, so the second call runs only when ADest is null. Calling it on
  // ADest makes the message name the target that could not take this object.
  if (ADest) ADest->AssignError(this);
  AssignError(nullptr);
}

void TPersistent::AssignError(TPersistent* ASource) {
  std::string LSource = ASource ? ASource->ClassName() : std::string("nil");
  throw EConvertError(FormatArgs(SAssignError, LSource, ClassName()));
}

// ----------------------------------------------------------------- TComponent

namespace {

// One lock for the partner lists of all shared components: a link edits two
// lists at once, and a single lock cannot be taken in the wrong order.
std::mutex GFreeNotifyLock;

void EraseOne(std::vector<TComponent*>& AList, const TComponent* AComponent) {
  auto it = std::find(AList.begin(), AList.end(), AComponent);
  if (it != AList.end()) AList.erase(it);
}

// Held while lists are edited, and only when one of them belongs to a
// shared component; never across a Notification, which may link or free.
std::unique_lock<std::mutex> LockPartnerLists(const TComponent* A, const TComponent* B) {
  if (A->IsFreeNotifyShared() || (B && B->IsFreeNotifyShared()))
    return std::unique_lock<std::mutex>(GFreeNotifyLock);
  return std::unique_lock<std::mutex>();
}

}  // namespace

TComponent* TComponent::Components(int AIndex) const {
  if (AIndex < 0 || AIndex >= ComponentCount()) throw EListError(FormatArgs(SListIndexError, AIndex));
  return FComponents[static_cast<size_t>(AIndex)];
}

void TComponent::InsertComponent(TComponent* AComponent) {
  // Inserting a component that is already owned here does nothing, so FComponents holds no
  // duplicates.
  if (!AComponent || AComponent->FOwner == this) return;
  // A component that came to own itself would pass every notification round
  // for ever and be freed twice.
  for (const TComponent* LOwner = this; LOwner; LOwner = LOwner->FOwner)
    if (LOwner == AComponent) throw EComponentError(SOwnerLoop);
  // The loop check has passed by now, so a refused insertion leaves the old owner untouched.
  // Leaving that owner first keeps a component in one FComponents list at a time.
  if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
  // AComponent is already in the list, so the default Notification tells it of its own insertion
  // too.
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (!AComponent || AComponent->FOwner != this) return;
  // Sent while AComponent is still listed and owned, so it also hears of its own removal. A
  // handler may change the list, so the position is looked up only afterwards.
  Notification(AComponent, opRemove);
  auto it = std::find(FComponents.begin(), FComponents.end(), AComponent);
  if (it != FComponents.end()) FComponents.erase(it);
  AComponent->FOwner = nullptr;
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  const auto LLock = LockPartnerLists(this, AComponent);
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(AComponent);
  if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
      AComponent->FFreeNotifies.end())
    AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  const auto LLock = LockPartnerLists(this, AComponent);
  EraseOne(FFreeNotifies, AComponent);
  EraseOne(AComponent->FFreeNotifies, this);
}

void TComponent::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == opRemove && AComponent) {
    const auto LLock = LockPartnerLists(this, nullptr);
    EraseOne(FFreeNotifies, AComponent);
  }
  // A copy: a notified component may change this list.
  std::vector<TComponent*> LChildren = FComponents;
  for (TComponent* LChild : LChildren) {
    if (std::find(FComponents.begin(), FComponents.end(), LChild) != FComponents.end())
      LChild->Notification(AComponent, AOperation);
  }
}

// A list of a component that is not shared is edited by its own thread
// only, so it may be read before the lock is known to be needed.
void TComponent::NotifyPartnersOfDestruction() {
  for (;;) {
    TComponent* LPartner;
    {
      std::unique_lock<std::mutex> LLock = LockPartnerLists(this, nullptr);
      if (FFreeNotifies.empty()) return;
      LPartner = FFreeNotifies.back();
      if (!LLock.owns_lock() && LPartner->IsFreeNotifyShared()) LLock = LockPartnerLists(LPartner, nullptr);
      FFreeNotifies.pop_back();
      EraseOne(LPartner->FFreeNotifies, this);
    }
    LPartner->Notification(this, opRemove);
  }
}

void TComponent::DestroyComponents() {
  // The last inserted child goes first. Unlinking it and clearing its FOwner beforehand keeps its
  // BeforeDestruction from calling RemoveComponent here, so this owner sends no opRemove for it.
  while (!FComponents.empty()) {
    TComponent* LChild = FComponents.back();
    FComponents.pop_back();
    LChild->FOwner = nullptr;
    FreeObject(LChild);
  }
}

// Runs while the whole object still exists, so that partners told of the
// destruction, and owned components that call back, meet a complete object.
void TComponent::BeforeDestruction() {
  // The flag is set before any handler runs, so a second call, from a handler or from the
  // destructor, returns at once.
  if (FDestroying) return;
  FDestroying = true;
  NotifyPartnersOfDestruction();
  DestroyComponents();
  // Applies to a component destroyed on its own; one freed by DestroyComponents arrives with a
  // null FOwner.
  if (FOwner) FOwner->RemoveComponent(this);
}

TComponent::~TComponent() {
  // Does the unlinking for a component whose BeforeDestruction has not run yet, and nothing
  // otherwise. The derived parts are gone by now, so virtual calls on this object reach
  // TComponent's own versions.
  TComponent::BeforeDestruction();
}

// ------------------------------------------------------------------- TStrings

void TStrings::IndexError(int AIndex) const {
  throw EListError(FormatArgs(SListIndexError, AIndex));
}

void TStrings::CheckIndex(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) IndexError(AIndex);
}

// Without case sensitivity only the bytes 'A' to 'Z' are folded, by adding 32 ('A' is 65, 'a' is
// 97). Other bytes, such as those of accented UTF-8 letters, must match exactly.
bool TStrings::SameText(const std::string& A, const std::string& B) const {
  if (FCaseSensitive) return A == B;
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(A[i]);
    unsigned char b = static_cast<unsigned char>(B[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

std::string TStrings::Get(int AIndex) const {
  CheckIndex(AIndex);
  return FItems[static_cast<size_t>(AIndex)].FString;
}

void TStrings::Put(int AIndex, const std::string& AValue) {
  CheckIndex(AIndex);
  FItems[static_cast<size_t>(AIndex)].FString = AValue;
}

int TStrings::Add(const std::string& AValue) {
  int LIndex = Count();
  // Appending goes through the virtual Insert, so an override of Insert sees added entries too.
  Insert(LIndex, AValue);
  return LIndex;
}

int TStrings::AddObject(const std::string& AValue, TObject* AObject) {
  int LIndex = Add(AValue);
  // Uses the index that Add returned, so the object follows the string even if an override of Add
  // places it elsewhere.
  PutObject(LIndex, AObject);
  return LIndex;
}

void TStrings::Insert(int AIndex, const std::string& AValue) {
  // Unlike CheckIndex, this accepts AIndex equal to Count, which appends.
  if (AIndex < 0 || AIndex > Count()) IndexError(AIndex);
  FItems.insert(FItems.begin() + AIndex, TItem{AValue, nullptr, 0});
}

void TStrings::InsertObject(int AIndex, const std::string& AValue, TObject* AObject) {
  Insert(AIndex, AValue);
  PutObject(AIndex, AObject);
}

void TStrings::Delete(int AIndex) {
  CheckIndex(AIndex);
  FItems.erase(FItems.begin() + AIndex);
}

void TStrings::Clear() {
  FItems.clear();
}

// ANewIndex is the position after the entry has been taken out: moving 0 to 2 in a, b, c, d gives
// b, c, a, d. Both indexes are checked before anything changes, and the object and number travel
// with the string.
void TStrings::Move(int ACurIndex, int ANewIndex) {
  if (ACurIndex == ANewIndex) return;
  CheckIndex(ACurIndex);
  CheckIndex(ANewIndex);
  TItem LItem = std::move(FItems[static_cast<size_t>(ACurIndex)]);
  FItems.erase(FItems.begin() + ACurIndex);
  FItems.insert(FItems.begin() + ANewIndex, std::move(LItem));
}

void TStrings::Exchange(int AIndex1, int AIndex2) {
  CheckIndex(AIndex1);
  CheckIndex(AIndex2);
  std::swap(FItems[static_cast<size_t>(AIndex1)], FItems[static_cast<size_t>(AIndex2)]);
}

TObject* TStrings::GetObject(int AIndex) const {
  CheckIndex(AIndex);
  return FItems[static_cast<size_t>(AIndex)].FObject;
}

void TStrings::PutObject(int AIndex, TObject* AObject) {
  CheckIndex(AIndex);
  FItems[static_cast<size_t>(AIndex)].FObject = AObject;
}

std::intptr_t TStrings::GetNumber(int AIndex) const {
  CheckIndex(AIndex);
  return FItems[static_cast<size_t>(AIndex)].FNumber;
}

void TStrings::PutNumber(int AIndex, std::intptr_t ANumber) {
  CheckIndex(AIndex);
  FItems[static_cast<size_t>(AIndex)].FNumber = ANumber;
}

int TStrings::IndexOf(const std::string& AValue) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(Get(i), AValue)) return i;
  return -1;
}

int TStrings::IndexOfName(const std::string& AName) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string LLine = Get(i);
    size_t LPos = LLine.find(FNameValueSeparator);
    // The first separator ends the name, so "a=b=c" has the name "a" and the value "b=c". Entries
    // without a separator never match, not even an empty name.
    if (LPos != std::string::npos && SameText(LLine.substr(0, LPos), AName)) return i;
  }
  return -1;
}

std::string TStrings::GetName(int AIndex) const {
  const std::string LLine = Get(AIndex);
  size_t LPos = LLine.find(FNameValueSeparator);
  return LPos == std::string::npos ? std::string() : LLine.substr(0, LPos);
}

// An absent name and an entry with nothing after its separator both give an empty string;
// IndexOfName tells them apart.
std::string TStrings::GetValue(const std::string& AName) const {
  int LIndex = IndexOfName(AName);
  return LIndex < 0 ? std::string() : GetValueFromIndex(LIndex);
}

void TStrings::SetValue(const std::string& AName, const std::string& AValue) {
  int LIndex = IndexOfName(AName);
  if (!AValue.empty()) {
    // A replaced entry takes the spelling of AName given here, which may differ in case from the
    // old one. Put changes only the string, so the entry's object and number stay.
    std::string LLine = AName + FNameValueSeparator + AValue;
    if (LIndex < 0)
      Add(LLine);
    else
      Put(LIndex, LLine);
  } else if (LIndex >= 0) {
    Delete(LIndex);
  }
}

std::string TStrings::GetValueFromIndex(int AIndex) const {
  const std::string LLine = Get(AIndex);
  size_t LPos = LLine.find(FNameValueSeparator);
  return LPos == std::string::npos ? std::string() : LLine.substr(LPos + 1);
}

void TStrings::SetValueFromIndex(int AIndex, const std::string& AValue) {
  if (AValue.empty()) {
    Delete(AIndex);
    return;
  }
  std::string LName = GetName(AIndex);
  Put(AIndex, LName + FNameValueSeparator + AValue);
}

std::string TStrings::GetText() const {
  std::string LResult;
  size_t LSize = 0;
  for (const TItem& LItem : FItems) LSize += LItem.FString.size() + FLineBreak.size();
  LResult.reserve(LSize);
  for (int i = 0; i < Count(); ++i) {
    LResult += Get(i);
    LResult += FLineBreak;
  }
  return LResult;
}

// A final line break adds no empty entry, but an empty line between two breaks does: "a\r\nb\n\nc"
// gives "a", "b", "" and "c". This lets text from GetText with the default line break restore the
// same entries, provided none contains a break itself.
void TStrings::SetText(const std::string& AText) {
  BeginUpdate();
  TScopeGuard LEnd([this] { EndUpdate(); });
  Clear();
  size_t LStart = 0;
  const size_t n = AText.size();
  size_t i = 0;
  while (i < n) {
    char c = AText[i];
    if (c == '\r' || c == '\n') {
      Add(AText.substr(LStart, i - LStart));
      if (c == '\r' && i + 1 < n && AText[i + 1] == '\n') ++i;
      ++i;
      LStart = i;
    } else {
      ++i;
    }
  }
  if (LStart < n) Add(AText.substr(LStart));
}

// Updates nest: only the outermost pair reaches SetUpdateState, and a surplus EndUpdate is
// ignored.
void TStrings::BeginUpdate() {
  if (FUpdateCount++ == 0) SetUpdateState(true);
}

void TStrings::EndUpdate() {
  if (FUpdateCount > 0 && --FUpdateCount == 0) SetUpdateState(false);
}

void TStrings::AddStrings(const TStrings* AStrings) {
  if (!AStrings) return;
  BeginUpdate();
  TScopeGuard LEnd([this] { EndUpdate(); });
  // Counted once: a list added to itself would otherwise grow for ever.
  const int LCount = AStrings->Count();
  for (int i = 0; i < LCount; ++i) {
    int LIndex = Add(AStrings->Get(i));
    // Only the pointer is copied, so both lists then refer to the same object.
    PutObject(LIndex, AStrings->GetObject(i));
    PutNumber(LIndex, AStrings->GetNumber(i));
  }
}

void TStrings::Assign(TPersistent* ASource) {
  if (auto* LSource = dynamic_cast<TStrings*>(ASource)) {
    // Clearing first would leave nothing to copy.
    if (LSource == this) return;
    BeginUpdate();
    TScopeGuard LEnd([this] { EndUpdate(); });
    Clear();
    // The separator comes from the source, while case sensitivity and line break keep this list's
    // values.
    FNameValueSeparator = LSource->FNameValueSeparator;
    AddStrings(LSource);
    return;
  }
  TPersistent::Assign(ASource);
}

// ---------------------------------------------------------------- TStringList

TStringList::~TStringList() {
  // The base destructor does not free objects, so an owning list must do it here, while its
  // entries still exist.
  TStringList::Clear();
}

void TStringList::Delete(int AIndex) {
  // The object is fetched before its entry disappears and freed after the list is consistent
  // again. A bad index raises in either mode with nothing changed.
  TObject* LObject = FOwnsObjects ? GetObject(AIndex) : nullptr;
  TStrings::Delete(AIndex);
  FreeObject(LObject);
}

void TStringList::Clear() {
  if (FOwnsObjects) {
    // The entries are emptied before the first object is freed, so a destructor that looks at the
    // list finds no dying objects. An owning list must hold an object in one entry only, as it is
    // freed once per entry.
    std::vector<TObject*> LObjects;
    for (int i = 0; i < Count(); ++i) LObjects.push_back(GetObject(i));
    TStrings::Clear();
    for (TObject* LObject : LObjects) FreeObject(LObject);
    return;
  }
  TStrings::Clear();
}

// ------------------------------------------------------------ TCollectionItem

TCollectionItem::~TCollectionItem() {
  if (FCollection) FCollection->Detach(this);
}

int TCollectionItem::GetIndex() const {
  return FCollection ? FCollection->IndexOf(this) : -1;
}

// ---------------------------------------------------------------- TCollection

TCollection::~TCollection() {
  Clear();
}

TCollectionItem* TCollection::GetItem(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError(FormatArgs(SListIndexError, AIndex));
  return FItems[static_cast<size_t>(AIndex)];
}

TCollectionItem* TCollection::Add() {
  return Insert(Count());
}

TCollectionItem* TCollection::Insert(int AIndex) {
  if (AIndex < 0 || AIndex > Count()) throw EListError(FormatArgs(SListIndexError, AIndex));
  // LItem holds the item until the end. If InitItem raises, the item is destroyed and its
  // destructor takes it out of FItems again.
  TOwnedPtr<TCollectionItem> LItem(FItemFactory());
  LItem->FCollection = this;
  // IDs count up and are not reused after a deletion, so they identify an item while its index may
  // shift.
  LItem->FID = FNextID++;
  FItems.insert(FItems.begin() + AIndex, LItem.get());
  LItem->InitItem();
  return LItem.release();
}

void TCollection::Delete(int AIndex) {
  // No erase is needed here: the item's destructor calls Detach, which removes it from FItems.
  FreeObject(GetItem(AIndex));
}

// The loop ends because each freed item detaches itself. Working from the back means no remaining
// items have to shift.
void TCollection::Clear() {
  while (!FItems.empty()) FreeObject(FItems.back());
}

int TCollection::IndexOf(const TCollectionItem* AItem) const {
  auto it = std::find(FItems.begin(), FItems.end(), AItem);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TCollection::Detach(TCollectionItem* AItem) {
  // From the end: the item freed is most often the one added last (an item
  // parsed and then refused), which is then found at once.
  auto it = std::find(FItems.rbegin(), FItems.rend(), AItem);
  if (it != FItems.rend()) FItems.erase(std::next(it).base());
  AItem->FCollection = nullptr;
}

void TCollection::Assign(TPersistent* ASource) {
  if (auto* LSource = dynamic_cast<TCollection*>(ASource)) {
    if (LSource == this) return;
    BeginUpdate();
    TScopeGuard LEnd([this] { EndUpdate(); });
    Clear();
    // The copies are new items with new IDs. If an item's Assign raises, the items added so far
    // remain and the old ones are gone.
    for (int i = 0; i < LSource->Count(); ++i) Add()->Assign(LSource->GetItem(i));
    return;
  }
  TPersistent::Assign(ASource);
}
