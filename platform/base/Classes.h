// Assignable objects, components with owners and free notification, the
// ordered string list and the owned collection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SysUtils.h"

// Objects that can copy their settings from another object.
class TPersistent : public TObject {
 public:
  // Copies ASource's settings into this object. The default asks ASource to
  // assign itself to this object, and fails if it cannot.
  virtual void Assign(TPersistent* ASource);

 protected:
  // Copies this object's settings into ADest; the default raises the
  // assignment error.
  virtual void AssignTo(TPersistent* ADest);
  // Raises EConvertError "Cannot assign a <source> to a <this>".
  [[noreturn]] void AssignError(TPersistent* ASource);
};

enum TOperation { opInsert, opRemove };

// Raised for an ownership the component tree cannot hold.
class EComponentError : public Exception {
 public:
  using Exception::Exception;
};

// A component may have an owner, which destroys it; components linked to each
// other register for free notification so that a dying component clears the
// links others hold to it.
//
// Components are made by Create<T>(owner): the constructor runs first, then
// the owner takes the component, then the virtual InitComponent sets the
// defaults, so a derived InitComponent always runs.
class TComponent : public TPersistent {
 public:
  TComponent() = default;
  ~TComponent() override;

  template <class T>
  static T* Create(TComponent* AOwner = nullptr) {
    TOwnedPtr<T> LNew(new T());
    if (AOwner) AOwner->InsertComponent(LNew.get());
    LNew->InitComponent();
    return LNew.release();
  }

  TComponent* GetOwner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int AIndex) const;

  const std::string& GetName() const { return FName; }
  void SetName(const std::string& AName) { FName = AName; }

  // Makes AComponent owned by this component (removing it from its old
  // owner). Raises EComponentError when AComponent is this component or one
  // of its owners.
  void InsertComponent(TComponent* AComponent);
  // Releases AComponent from this component's ownership without destroying it.
  void RemoveComponent(TComponent* AComponent);

  // Asks that AComponent be told (Notification with opRemove) when this
  // component is destroyed; the request is mutual.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  // Destroys every owned component now; the destructor does it otherwise.
  void DestroyComponents();

  bool IsDestroying() const { return FDestroying; }
  // Whether components on several threads may link to this one (see
  // SetFreeNotifyShared).
  bool IsFreeNotifyShared() const { return FFreeNotifyShared; }

  // Sets the defaults; runs once, right after construction.
  virtual void InitComponent() {}

  void BeforeDestruction() override;

 protected:
  // Told that AComponent was inserted into or removed from this component or
  // one of its free-notification partners is being destroyed. The default
  // drops AComponent from the partner list and passes the news to every owned
  // component, as the owner tree expects.
  virtual void Notification(TComponent* AComponent, TOperation AOperation);
  // Lets components that live on other threads register for free
  // notification with this one and be freed there: its partner list is then
  // edited under one process-wide lock. Every other component keeps its
  // list to its own thread and takes no lock. Call it before the component
  // is handed to another thread.
  void SetFreeNotifyShared() { FFreeNotifyShared = true; }

 private:
  void NotifyPartnersOfDestruction();

  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  std::string FName;
  bool FDestroying = false;
  bool FFreeNotifyShared = false;
};

// An ordered, unsorted list of byte strings, each with an associated object
// pointer and an associated number.
class TStrings : public TPersistent {
 public:
  TStrings() = default;
  ~TStrings() override = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  // Strings[i]; an index outside the list raises EListError.
  virtual std::string Get(int AIndex) const;
  std::string Strings(int AIndex) const { return Get(AIndex); }
  virtual void Put(int AIndex, const std::string& AValue);

  virtual int Add(const std::string& AValue);
  int AddObject(const std::string& AValue, TObject* AObject);
  virtual void Insert(int AIndex, const std::string& AValue);
  void InsertObject(int AIndex, const std::string& AValue, TObject* AObject);
  virtual void Delete(int AIndex);
  virtual void Clear();
  void Move(int ACurIndex, int ANewIndex);
  void Exchange(int AIndex1, int AIndex2);

  TObject* GetObject(int AIndex) const;
  void PutObject(int AIndex, TObject* AObject);
  std::intptr_t GetNumber(int AIndex) const;
  void PutNumber(int AIndex, std::intptr_t ANumber);

  // Compares with or without regard to ASCII letter case, per CaseSensitive.
  virtual int IndexOf(const std::string& AValue) const;
  virtual int IndexOfName(const std::string& AName) const;
  // Names[i]: the text before the first separator; empty when there is none.
  std::string GetName(int AIndex) const;
  std::string Names(int AIndex) const { return GetName(AIndex); }
  // Values[name]: the text after the separator of the first entry with that
  // name; setting an empty value deletes the entry, a new name is appended.
  virtual std::string GetValue(const std::string& AName) const;
  virtual void SetValue(const std::string& AName, const std::string& AValue);
  std::string Values(const std::string& AName) const { return GetValue(AName); }
  std::string GetValueFromIndex(int AIndex) const;
  std::string ValueFromIndex(int AIndex) const { return GetValueFromIndex(AIndex); }
  void SetValueFromIndex(int AIndex, const std::string& AValue);

  char GetNameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(char ASeparator) { FNameValueSeparator = ASeparator; }
  bool GetCaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool AValue) { FCaseSensitive = AValue; }
  const std::string& GetLineBreak() const { return FLineBreak; }
  void SetLineBreak(const std::string& AValue) { FLineBreak = AValue; }

  // Text: every entry followed by LineBreak. Setting it splits at CR LF, LF
  // or CR.
  virtual std::string GetText() const;
  virtual void SetText(const std::string& AText);
  std::string Text() const { return GetText(); }

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  virtual void AddStrings(const TStrings* AStrings);
  void Assign(TPersistent* ASource) override;

 protected:
  // Told when the list enters (true) or leaves (false) update mode.
  virtual void SetUpdateState(bool /*AUpdating*/) {}
  [[noreturn]] void IndexError(int AIndex) const;
  void CheckIndex(int AIndex) const;
  // The stored string itself, for scans that must not copy every entry;
  // valid until the list changes.
  const std::string& StringRef(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) IndexError(AIndex);
    return FItems[static_cast<size_t>(AIndex)].FString;
  }
  bool SameText(const std::string& A, const std::string& B) const;

 private:
  struct TItem {
    std::string FString;
    TObject* FObject = nullptr;
    std::intptr_t FNumber = 0;
  };
  std::vector<TItem> FItems;
  char FNameValueSeparator = '=';
  bool FCaseSensitive = false;
  std::string FLineBreak = "\n";
  int FUpdateCount = 0;
};

// The concrete string list. It may own its objects.
class TStringList : public TStrings {
 public:
  TStringList() = default;
  explicit TStringList(bool AOwnsObjects) : FOwnsObjects(AOwnsObjects) {}
  ~TStringList() override;

  void Delete(int AIndex) override;
  void Clear() override;

 private:
  bool FOwnsObjects = false;
};

class TCollection;

// One item of a collection; the collection owns it.
class TCollectionItem : public TPersistent {
 public:
  TCollectionItem() = default;
  ~TCollectionItem() override;

  TCollection* GetCollection() const { return FCollection; }
  int GetIndex() const;
  int GetID() const { return FID; }

  // Called once the item belongs to its collection.
  virtual void InitItem() {}

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

// A list of items of one class that it creates and destroys.
class TCollection : public TPersistent {
 public:
  using TItemFactory = std::function<TCollectionItem*()>;

  explicit TCollection(TItemFactory AItemFactory) : FItemFactory(std::move(AItemFactory)) {}
  template <class T>
  static TItemFactory ItemClass() {
    return [] { return new T(); };
  }
  ~TCollection() override;

  int Count() const { return static_cast<int>(FItems.size()); }
  TCollectionItem* GetItem(int AIndex) const;
  TCollectionItem* Items(int AIndex) const { return GetItem(AIndex); }
  TCollectionItem* Add();
  TCollectionItem* Insert(int AIndex);
  void Delete(int AIndex);
  void Clear();
  int IndexOf(const TCollectionItem* AItem) const;

  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() {
    if (FUpdateCount > 0) --FUpdateCount;
  }

  // Copies the items of another collection of the same kind through the
  // items' own Assign.
  void Assign(TPersistent* ASource) override;

 private:
  friend class TCollectionItem;
  void Detach(TCollectionItem* AItem);

  TItemFactory FItemFactory;
  std::vector<TCollectionItem*> FItems;
  int FNextID = 0;
  int FUpdateCount = 0;
};

// A collection that knows the object it belongs to.
class TOwnedCollection : public TCollection {
 public:
  TOwnedCollection(TPersistent* AOwner, TItemFactory AItemFactory)
      : TCollection(std::move(AItemFactory)), FOwner(AOwner) {}
  TPersistent* GetOwner() const { return FOwner; }

 private:
  TPersistent* FOwner;
};
