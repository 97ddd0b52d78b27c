// HTTP cookies after RFC 6265, with the SameSite attribute and the
// "__Secure-" and "__Host-" name prefixes: the cookie record, the checks a
// Set-Cookie value must pass against the URL that sent it, and the
// collection that stores cookies under a multi-reader, single-writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Classes.h"
#include "DateTime.h"
#include "IdException.h"
#include "IdHeaderList.h"
#include "IdURI.h"

class EIdCookieError : public EIdException {
 public:
  using EIdException::EIdException;
};

class TIdCookies;
class TIdCookieList;

class TIdCookie : public TCollectionItem {
 public:
  // CreatedAt and LastAccessed are now; nothing else is set.
  TIdCookie();
  ~TIdCookie() override;

  // Copies every field of another cookie.
  void Assign(TPersistent* ASource) override;

  // Name "=" value, as a request sends it.
  virtual std::string GetClientCookie() const;
  // The Set-Cookie value a server would send for this cookie.
  virtual std::string GetServerCookie() const;
  std::string ClientCookie() const { return GetClientCookie(); }
  std::string ServerCookie() const { return GetServerCookie(); }

  // Whether a request to AURI gets this cookie: host and path match, a
  // Secure cookie only when ASecureOnly (the request is secure), an
  // HttpOnly cookie only over an HTTP protocol.
  virtual bool IsAllowed(const TIdURI* AURI, bool ASecureOnly) const;
  // The first name=value pair of a request's Cookie text; false for an
  // empty text.
  virtual bool ParseClientCookie(const std::string& ACookieText);
  // Reads a Set-Cookie value received from AURI and checks it; false when
  // the cookie must be dropped.
  virtual bool ParseServerCookie(const std::string& ACookieText, const TIdURI* AURI);

  // Expires is set and the current local time is past it.
  bool IsExpired() const;
  // Whole seconds from now to Expires; -1 when Expires is 0.
  std::int64_t MaxAge() const;

  const std::string& GetDomain() const { return FDomain; }
  void SetDomain(const std::string& AValue);
  // Local time; 0 never expires.
  TDateTime GetExpires() const { return FExpires; }
  void SetExpires(TDateTime AValue) { FExpires = AValue; }
  bool GetHttpOnly() const { return FHttpOnly; }
  void SetHttpOnly(bool AValue) { FHttpOnly = AValue; }
  const std::string& GetCookieName() const { return FCookieName; }
  void SetCookieName(const std::string& AValue);
  const std::string& GetPath() const { return FPath; }
  void SetPath(const std::string& AValue);
  bool GetSecure() const { return FSecure; }
  void SetSecure(bool AValue) { FSecure = AValue; }
  const std::string& GetValue() const { return FValue; }
  void SetValue(const std::string& AValue) { FValue = AValue; }
  TDateTime GetCreatedAt() const { return FCreatedAt; }
  void SetCreatedAt(TDateTime AValue) { FCreatedAt = AValue; }
  bool GetHostOnly() const { return FHostOnly; }
  void SetHostOnly(bool AValue);
  // Readers choosing cookies for requests on several threads all set it,
  // hence the atomic.
  TDateTime GetLastAccessed() const { return FLastAccessed.load(std::memory_order_relaxed); }
  void SetLastAccessed(TDateTime AValue) { FLastAccessed.store(AValue, std::memory_order_relaxed); }
  bool GetPersistent() const { return FPersistent; }
  void SetPersistent(bool AValue) { FPersistent = AValue; }
  const std::string& GetSameSite() const { return FSameSite; }
  void SetSameSite(const std::string& AValue) { FSameSite = AValue; }

 private:
  friend class TIdCookieList;

  // Name, domain, host-only flag or path changed: a stored cookie moves in
  // its list's index.
  void KeyChanged();

  std::string FDomain;
  TDateTime FExpires = 0;
  bool FHttpOnly = false;
  std::string FCookieName;
  std::string FPath;
  bool FSecure = false;
  std::string FValue;
  TDateTime FCreatedAt = 0;
  bool FHostOnly = false;
  std::atomic<TDateTime> FLastAccessed{0};
  bool FPersistent = false;
  std::string FSameSite;
  // The list the cookie is stored in, its place there and the key it is
  // indexed under; FList is null while it is not stored.
  TIdCookieList* FList = nullptr;
  std::size_t FListIndex = 0;
  std::string FKey;
};

// The stored cookies in storage order. Reach it only through
// TIdCookies::LockCookieList, and change it only with caReadWrite.
//
// Every cookie knows its place, and the list is indexed by name, domain,
// host-only flag and path (without regard to case), so that storing a cookie
// and finding the one it replaces cost the same however full the jar is.
class TIdCookieList {
 public:
  TIdCookieList() = default;
  TIdCookieList(const TIdCookieList&) = delete;
  TIdCookieList& operator=(const TIdCookieList&) = delete;

  int Count() const { return static_cast<int>(FCookies.size()); }
  TIdCookie* GetCookie(int AIndex) const;
  TIdCookie* Cookies(int AIndex) const { return GetCookie(AIndex); }
  int IndexOf(const TIdCookie* ACookie) const;

  void Add(TIdCookie* ACookie);
  void Insert(int AIndex, TIdCookie* ACookie);
  // Takes the cookie out of the list; the caller frees it.
  void Delete(int AIndex);
  void Remove(TIdCookie* ACookie);
  void Clear();

  // The first stored cookie other than ACookie with its name, domain,
  // host-only flag and path; null when there is none.
  TIdCookie* FindSameKey(const TIdCookie* ACookie) const;
  // ANew (not stored) takes the place of AOld (stored), which leaves the
  // list; both have the same key.
  void Replace(TIdCookie* AOld, TIdCookie* ANew);

 private:
  friend class TIdCookie;
  void Index(TIdCookie* ACookie);
  void Unindex(TIdCookie* ACookie);
  void Renumber(std::size_t AFrom);

  std::vector<TIdCookie*> FCookies;
  // The cookies of each key, in list order.
  std::unordered_map<std::string, std::vector<TIdCookie*>> FByKey;
};

enum TIdCookieAccess { caRead = 0, caReadWrite = 1 };

// The cookies of a manager: every item is created here before it is parsed,
// and counts as stored once it is in the cookie list. Every operation takes
// and releases the lock itself.
class TIdCookies : public TOwnedCollection {
 public:
  explicit TIdCookies(TPersistent* AOwner);
  ~TIdCookies() override;

  // A new item, not yet stored: parse it, then hand it to StoreCookie or
  // DiscardCookie.
  TIdCookie* Add();
  TIdCookie* GetItem(int AIndex) const { return static_cast<TIdCookie*>(TOwnedCollection::GetItem(AIndex)); }

  // Stores ACookie (an item of this collection) under the write lock. With
  // AReplaceOld the stored cookie of the same name, domain, host-only flag
  // and path is replaced, unless it is HttpOnly and AURI (when given) is not
  // an HTTP one; an expired cookie is not stored, which is how servers
  // delete cookies. True when ACookie was stored; an unstored item stays in
  // the collection for the caller to discard.
  bool AddCookie(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld = true);
  // AddCookie with replacement, and an item that is not stored is freed, all
  // under one write lock.
  bool StoreCookie(TIdCookie* ACookie, const TIdURI* AURI);
  // Frees an item that was never stored.
  void DiscardCookie(TIdCookie* ACookie);

  // Parses and stores one Set-Cookie value; the stored cookie or null.
  TIdCookie* AddServerCookie(const std::string& ACookie, const TIdURI* AURI);
  void AddServerCookies(const TStrings* ACookies, const TIdURI* AURI);
  // The pairs of a request's Cookie text, for servers, stored without
  // replacement.
  TIdCookie* AddClientCookie(const std::string& ACookie);
  void AddClientCookies(const std::string& ACookies);
  void AddClientCookies(const TStrings* ACookies);

  // Copies the stored cookies of another collection.
  void Assign(TPersistent* ASource) override;
  // Removes and frees every cookie.
  void Clear();
  // Removes and frees every expired cookie, from the end of the list.
  void CleanupExpired();

  // The index in the stored list of the first cookie at or after
  // AFirstIndex with that name (and domain), without regard to case; -1.
  int GetCookieIndex(const std::string& AName, int AFirstIndex = 0) const;
  int GetCookieIndex(const std::string& AName, const std::string& ADomain, int AFirstIndex = 0) const;
  TIdCookie* GetCookieByNameAndDomain(const std::string& AName, const std::string& ADomain) const;

  TIdCookieList* LockCookieList(TIdCookieAccess AAccess);
  void UnlockCookieList(TIdCookieAccess AAccess);

 private:
  bool AddCookieLocked(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld);
  int FindLocked(const std::string& AName, const std::string* ADomain, int AFirstIndex) const;

  TIdCookieList FCookieList;
  mutable std::shared_mutex FLock;
};

namespace detail {
// The cookie rules of RFC 6265 that the parser and the selection share.
// Host and domain both non-empty, and equal, or the host ends in "." plus
// the domain and is no IP address.
bool CookieDomainMatch(const std::string& AHost, const std::string& ADomain);
// Whether a Domain attribute names a public suffix (com, co.uk, github.io)
// by the public suffix list, which no cookie may claim; never for an IP
// address.
bool CookieDomainIsPublicSuffix(const std::string& ADomain);
bool CookiePathMatch(const std::string& AURIPath, const std::string& ACookiePath);
// The directory of the URI's path and document; "/" at the top.
std::string CookieDefaultPath(const TIdURI* AURI);
}  // namespace detail
