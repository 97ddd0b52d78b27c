#include "IdCookie.h"

#include <dlfcn.h>
#include <libpsl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "IdException.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"
#include "IdIPAddress.h"
#include "IdResourceStringsProtocols.h"
#include "RTLConsts.h"

namespace {

constexpr double SecsPerDay = 86400.0;

// A cookie without Max-Age or Expires lives as long as its manager.
TDateTime SessionExpiry() {
  static const TDateTime LValue = EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999);
  return LValue;
}

// 0100-01-01, the earliest date the date routines represent: a cookie given
// it is expired at once.
TDateTime EarliestDate() {
  static const TDateTime LValue = EncodeDate(100, 1, 1);
  return LValue;
}

// An integer of RFC 6265's max-age form: an optional "-", then digits.
// Values beyond 64 bits are clamped, which changes nothing for an expiry.
bool TryCookieSeconds(const std::string& AText, std::int64_t& VSeconds) {
  std::string::size_type i = 0;
  const bool LNegative = !AText.empty() && AText[0] == '-';
  if (LNegative) i = 1;
  if (i >= AText.size()) return false;
  std::int64_t LValue = 0;
  for (; i < AText.size(); ++i) {
    const char C = AText[i];
    if (C < '0' || C > '9') return false;
    if (LValue > (std::numeric_limits<std::int64_t>::max() - (C - '0')) / 10)
      LValue = std::numeric_limits<std::int64_t>::max();
    else
      LValue = LValue * 10 + (C - '0');
  }
  VSeconds = LNegative ? -LValue : LValue;
  return true;
}

// Now plus ASeconds; 0 or less is the earliest date, and nothing lives past
// the session expiry.
TDateTime ExpiryAfterSeconds(std::int64_t ASeconds) {
  if (ASeconds <= 0) return EarliestDate();
  const TDateTime LNow = Now();
  const double LDays = static_cast<double>(ASeconds) / SecsPerDay;
  const TDateTime LLimit = SessionExpiry();
  return LDays >= LLimit - LNow ? LLimit : LNow + LDays;
}

bool IsHTTPProtocol(const std::string& AProtocol) {
  return TextIsSame(AProtocol, "http") || TextIsSame(AProtocol, "https") || TextIsSame(AProtocol, "shttp");
}

bool IsSecureProtocol(const std::string& AProtocol) {
  return TextIsSame(AProtocol, "https") || TextIsSame(AProtocol, "shttp");
}

// The path a cookie is matched against: path and document together.
std::string RequestPath(const TIdURI* AURI) {
  std::string LPath = AURI->GetPath() + AURI->GetDocument();
  if (LPath.empty()) LPath = "/";
  return LPath;
}

bool IsIPAddress(const std::string& AHost) {
  bool LError = true;
  IPv4ToUInt32(AHost, LError);
  return !LError || !TIdStack::MakeCanonicalIPv6Address(AHost).empty();
}

// The public suffix list: the newest of the system's list and the one built
// into the library. Loaded once, on first use, and kept for the life of the
// process, since cookie managers may outlive any object that could own it.
// libpsl is opened then, not linked: a window that never meets a cookie
// does not pay for it and for the IDN libraries under it at its start.
struct TPublicSuffixList {
  const psl_ctx_t* List = nullptr;
  decltype(&psl_is_public_suffix2) IsPublicSuffix = nullptr;
};

const TPublicSuffixList& PublicSuffixList() {
  static const TPublicSuffixList LList = [] {
    // The soname of the libpsl whose header this is built with.
    static constexpr char KLibrary[] = "libpsl.so.5";
    void* LHandle = ::dlopen(KLibrary, RTLD_NOW | RTLD_LOCAL);
    void* LLatest = LHandle ? ::dlsym(LHandle, "psl_latest") : nullptr;
    void* LBuiltin = LLatest ? ::dlsym(LHandle, "psl_builtin") : nullptr;
    void* LIsPublic = LBuiltin ? ::dlsym(LHandle, "psl_is_public_suffix2") : nullptr;
    if (!LIsPublic) {
      const char* LReason = ::dlerror();
      throw EIdException(FormatArgs(RSPublicSuffixLibraryNotLoaded, KLibrary, LReason ? LReason : ""));
    }
    TPublicSuffixList LResult;
    LResult.IsPublicSuffix = reinterpret_cast<decltype(&psl_is_public_suffix2)>(LIsPublic);
    LResult.List = reinterpret_cast<decltype(&psl_latest)>(LLatest)(nullptr);
    if (!LResult.List) LResult.List = reinterpret_cast<decltype(&psl_builtin)>(LBuiltin)();
    return LResult;
  }();
  return LList;
}

// What the jar's replacement rule compares: name, domain and path without
// regard to case, and the host-only flag. Each part carries its length, so
// no text can pass for two parts.
std::string CookieKey(const TIdCookie* ACookie) {
  std::string LKey;
  for (const std::string* LPart : {&ACookie->GetCookieName(), &ACookie->GetDomain(), &ACookie->GetPath()}) {
    LKey += std::to_string(LPart->size());
    LKey += ':';
    LKey += IdUpperCase(*LPart);
  }
  LKey += ACookie->GetHostOnly() ? '1' : '0';
  return LKey;
}

}  // namespace

// ---------------------------------------------------------- matching rules

bool detail::CookieDomainIsPublicSuffix(const std::string& ADomain) {
  // A trailing dot names the same domain and must not hide it from the list.
  std::string LDomain = IdLowerCase(ADomain);
  while (!LDomain.empty() && LDomain.back() == '.') LDomain.pop_back();
  if (LDomain.empty() || IsIPAddress(LDomain)) return false;
  const TPublicSuffixList& LList = PublicSuffixList();
  // Without any list, the list's own default rule: every top-level name is
  // a public suffix.
  if (!LList.List) return LDomain.find('.') == std::string::npos;
  // Both sections, as browsers use them (github.io is in the private one),
  // and the default rule for top-level names the list does not know.
  return LList.IsPublicSuffix(LList.List, LDomain.c_str(), PSL_TYPE_ANY) == 1;
}

bool detail::CookieDomainMatch(const std::string& AHost, const std::string& ADomain) {
  if (AHost.empty() || ADomain.empty()) return false;
  if (TextIsSame(AHost, ADomain)) return true;
  if (AHost.size() <= ADomain.size() || !TextEndsWith(AHost, ADomain)) return false;
  if (AHost[AHost.size() - ADomain.size() - 1] != '.') return false;
  if (AHost[0] == '.') return false;
  return !IsIPAddress(AHost);
}

bool detail::CookiePathMatch(const std::string& AURIPath, const std::string& ACookiePath) {
  if (TextIsSame(AURIPath, ACookiePath)) return true;
  if (!TextStartsWith(AURIPath, ACookiePath)) return false;
  if (!ACookiePath.empty() && ACookiePath.back() == '/') return true;
  return AURIPath.size() > ACookiePath.size() && AURIPath[ACookiePath.size()] == '/';
}

std::string detail::CookieDefaultPath(const TIdURI* AURI) {
  const std::string LPath = AURI ? AURI->GetPath() + AURI->GetDocument() : std::string();
  if (!LPath.empty() && LPath[0] == '/') {
    const std::string::size_type LLast = LPath.rfind('/');
    if (LLast > 0) return LPath.substr(0, LLast);
  }
  return "/";
}

// ---------------------------------------------------------------- TIdCookie

TIdCookie::TIdCookie() {
  FCreatedAt = Now();
  SetLastAccessed(FCreatedAt);
}

TIdCookie::~TIdCookie() {
  // A stored cookie freed by a plain collection operation must not stay in
  // the list. Whoever frees it holds the write lock, as for every change of
  // the collection; the collection's own paths take it out of the list first.
  if (FList) FList->Remove(this);
}

void TIdCookie::KeyChanged() {
  if (!FList) return;
  FList->Unindex(this);
  FList->Index(this);
}

void TIdCookie::SetDomain(const std::string& AValue) {
  FDomain = AValue;
  KeyChanged();
}

void TIdCookie::SetCookieName(const std::string& AValue) {
  FCookieName = AValue;
  KeyChanged();
}

void TIdCookie::SetPath(const std::string& AValue) {
  FPath = AValue;
  KeyChanged();
}

void TIdCookie::SetHostOnly(bool AValue) {
  FHostOnly = AValue;
  KeyChanged();
}

void TIdCookie::Assign(TPersistent* ASource) {
  auto* LSource = dynamic_cast<TIdCookie*>(ASource);
  if (!LSource) {
    TCollectionItem::Assign(ASource);
    return;
  }
  if (LSource == this) return;
  FDomain = LSource->FDomain;
  FExpires = LSource->FExpires;
  FHttpOnly = LSource->FHttpOnly;
  FCookieName = LSource->FCookieName;
  FPath = LSource->FPath;
  FSecure = LSource->FSecure;
  FValue = LSource->FValue;
  FCreatedAt = LSource->FCreatedAt;
  FHostOnly = LSource->FHostOnly;
  SetLastAccessed(LSource->GetLastAccessed());
  FPersistent = LSource->FPersistent;
  FSameSite = LSource->FSameSite;
  KeyChanged();
}

std::string TIdCookie::GetClientCookie() const {
  return FCookieName + "=" + FValue;
}

std::string TIdCookie::GetServerCookie() const {
  std::string LResult = FCookieName + "=" + FValue;
  // A quoted Path keeps the blanks at its ends, which reading trims from a
  // bare one; it cannot hold a quote or ";", reading ends it at those.
  const bool LQuotePath = !FPath.empty() && (FPath.front() == ' ' || FPath.front() == '\t' ||
                                             FPath.back() == ' ' || FPath.back() == '\t');
  if (LQuotePath)
    LResult += "; Path=\"" + FPath + "\"";
  else if (!FPath.empty())
    LResult += "; Path=" + FPath;
  if (!FDomain.empty()) LResult += "; Domain=" + FDomain;
  if (FSecure) LResult += "; Secure";
  if (FHttpOnly) LResult += "; HttpOnly";
  const std::int64_t LMaxAge = MaxAge();
  if (LMaxAge >= 0) LResult += "; Max-Age=" + IntToStr(LMaxAge);
  if (FExpires != 0) LResult += "; Expires=" + DateTimeGMTToCookieStr(LocalTimeToUTCTime(FExpires), true);
  if (!FSameSite.empty()) LResult += "; SameSite=" + FSameSite;
  return LResult;
}

bool TIdCookie::IsExpired() const {
  return FExpires != 0 && Now() > FExpires;
}

std::int64_t TIdCookie::MaxAge() const {
  if (FExpires == 0) return -1;
  return static_cast<std::int64_t>(std::trunc((FExpires - Now()) * SecsPerDay));
}

bool TIdCookie::IsAllowed(const TIdURI* AURI, bool ASecureOnly) const {
  if (!AURI) return false;
  const bool LHostMatches =
      FHostOnly ? TextIsSame(AURI->GetHost(), FDomain) : detail::CookieDomainMatch(AURI->GetHost(), FDomain);
  if (!LHostMatches) return false;
  if (!detail::CookiePathMatch(RequestPath(AURI), FPath)) return false;
  if (FSecure && !ASecureOnly) return false;
  if (FHttpOnly && !IsHTTPProtocol(AURI->GetProtocol())) return false;
  return true;
}

bool TIdCookie::ParseClientCookie(const std::string& ACookieText) {
  std::string LText = Trim(ACookieText);
  if (LText.empty()) return false;
  std::string LPair = Fetch(LText, ";");
  FCookieName = Trim(Fetch(LPair, "="));
  FValue = Trim(LPair);
  KeyChanged();
  return true;
}

bool TIdCookie::ParseServerCookie(const std::string& ACookieText, const TIdURI* AURI) {
  // Parsing a stored cookie again changes its key.
  TScopeGuard LReindex([this] { KeyChanged(); });
  // A control character other than tab refuses the whole cookie (as RFC
  // 6265bis does): a CR or LF, which a meta tag's content can carry, would
  // otherwise go out inside the Cookie header of later requests, also to
  // the other hosts of a domain cookie, and start header lines of its own.
  for (const char C : ACookieText)
    if ((static_cast<unsigned char>(C) < 0x20 && C != '\t') || C == '\x7f') return false;

  // 1. The name-value pair.
  std::string LAttributes = ACookieText;
  std::string LPair = Fetch(LAttributes, ";");
  if (LPair.find('=') == std::string::npos) return false;
  const std::string LName = Trim(Fetch(LPair, "="));
  if (LName.empty()) return false;
  const std::string LValue = Trim(LPair);

  // 2. The attributes; unknown ones are ignored, for repeated ones the last
  // valid one counts.
  bool LHasMaxAge = false, LHasExpires = false, LHasDomain = false, LHasPath = false;
  // Kept apart from LHasDomain, which a public-suffix host clears.
  bool LDomainGiven = false;
  bool LSecure = false, LHttpOnly = false, LHasSameSite = false;
  TDateTime LMaxAgeExpiry = 0, LExpiresExpiry = 0;
  std::string LDomain, LPath, LPathAttribute, LSameSite;
  while (!LAttributes.empty()) {
    std::string LPart = Fetch(LAttributes, ";");
    const bool LHasValue = LPart.find('=') != std::string::npos;
    const std::string LAttrName = Trim(Fetch(LPart, "="));
    std::string LAttrValue;
    if (LHasValue) {
      LAttrValue = Trim(LPart);
      if (!LAttrValue.empty() && LAttrValue[0] == '"') {
        LAttrValue.erase(0, 1);
        LAttrValue = Fetch(LAttrValue, "\"");
      }
    }

    if (TextIsSame(LAttrName, "Expires")) {
      std::int64_t LSeconds;
      if (TryCookieSeconds(LAttrValue, LSeconds)) {
        LExpiresExpiry = ExpiryAfterSeconds(LSeconds);
        LHasExpires = true;
      } else {
        const TDateTime LDate = CookieStrToLocalDateTime(LAttrValue);
        if (LDate != 0) {
          LExpiresExpiry = LDate;
          LHasExpires = true;
        }
      }
    } else if (TextIsSame(LAttrName, "Max-Age")) {
      std::int64_t LSeconds;
      if (TryCookieSeconds(LAttrValue, LSeconds)) {
        LMaxAgeExpiry = ExpiryAfterSeconds(LSeconds);
        LHasMaxAge = true;
      }
    } else if (TextIsSame(LAttrName, "Domain")) {
      if (!LAttrValue.empty()) {
        if (LAttrValue[0] == '.') LAttrValue.erase(0, 1);
        const std::string::size_type LColon = LAttrValue.find(':');
        if (LColon != std::string::npos) LAttrValue.erase(LColon);
        LDomain = IdLowerCase(LAttrValue);
        LHasDomain = true;
        LDomainGiven = true;
      }
    } else if (TextIsSame(LAttrName, "Path")) {
      LHasPath = true;
      LPathAttribute = LAttrValue;
      LPath = (!LAttrValue.empty() && LAttrValue[0] == '/') ? LAttrValue : detail::CookieDefaultPath(AURI);
    } else if (TextIsSame(LAttrName, "Secure")) {
      LSecure = true;
    } else if (TextIsSame(LAttrName, "HttpOnly")) {
      LHttpOnly = true;
    } else if (TextIsSame(LAttrName, "SameSite")) {
      LHasSameSite = true;
      if (TextIsSame(LAttrValue, "Strict"))
        LSameSite = "Strict";
      else if (TextIsSame(LAttrValue, "Lax"))
        LSameSite = "Lax";
      else
        LSameSite = "None";
    }
  }

  // 3. Name and value.
  FCookieName = LName;
  FValue = LValue;
  FCreatedAt = Now();
  SetLastAccessed(FCreatedAt);

  // 4. Expiry: Max-Age wins over Expires, in whatever order they came.
  if (LHasMaxAge || LHasExpires) {
    FPersistent = true;
    FExpires = LHasMaxAge ? LMaxAgeExpiry : LExpiresExpiry;
  } else {
    FPersistent = false;
    FExpires = SessionExpiry();
  }

  // 5. Domain. A public suffix (com, co.uk, github.io) is no one's domain: a
  // cookie for it would reach every site below it. Only the host that is
  // the suffix itself may name it, and gets a host-only cookie.
  const std::string LHost = AURI ? AURI->GetHost() : std::string();
  if (LHasDomain && detail::CookieDomainIsPublicSuffix(LDomain)) {
    if (!TextIsSame(LHost, LDomain)) return false;
    LHasDomain = false;
  }
  if (!LHasDomain) {
    if (LHost.empty()) return false;
    FHostOnly = true;
    FDomain = LHost;
  } else {
    if (!detail::CookieDomainMatch(LHost, LDomain)) return false;
    FHostOnly = false;
    FDomain = LDomain;
  }

  // 6. Path.
  FPath = LHasPath ? LPath : detail::CookieDefaultPath(AURI);

  // 7. Secure and HttpOnly against the protocol that delivered the cookie.
  FSecure = LSecure;
  FHttpOnly = LHttpOnly;
  const std::string LProtocol = AURI ? AURI->GetProtocol() : std::string();
  if (FSecure && !IsSecureProtocol(LProtocol)) return false;
  if (FHttpOnly && !IsHTTPProtocol(LProtocol)) return false;

  // 8. SameSite.
  FSameSite = LHasSameSite ? LSameSite : "None";

  // 9. Name prefixes.
  if (TextStartsWith(FCookieName, "__Secure-") && !FSecure) return false;
  // A "__Host-" cookie names no Domain at all, also not the host's own.
  if (TextStartsWith(FCookieName, "__Host-") &&
      !(FSecure && FHostOnly && !LDomainGiven && LHasPath && LPathAttribute == "/"))
    return false;
  return true;
}

// ------------------------------------------------------------ TIdCookieList

TIdCookie* TIdCookieList::GetCookie(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EListError(FormatArgs(SListIndexError, AIndex));
  return FCookies[static_cast<std::size_t>(AIndex)];
}

int TIdCookieList::IndexOf(const TIdCookie* ACookie) const {
  return ACookie && ACookie->FList == this ? static_cast<int>(ACookie->FListIndex) : -1;
}

void TIdCookieList::Index(TIdCookie* ACookie) {
  ACookie->FKey = CookieKey(ACookie);
  std::vector<TIdCookie*>& LSame = FByKey[ACookie->FKey];
  // In list order; a new cookie is mostly the last one.
  auto LAt = std::find_if(LSame.begin(), LSame.end(),
                          [ACookie](const TIdCookie* C) { return C->FListIndex > ACookie->FListIndex; });
  LSame.insert(LAt, ACookie);
}

void TIdCookieList::Unindex(TIdCookie* ACookie) {
  auto LEntry = FByKey.find(ACookie->FKey);
  if (LEntry == FByKey.end()) return;
  std::vector<TIdCookie*>& LSame = LEntry->second;
  LSame.erase(std::remove(LSame.begin(), LSame.end(), ACookie), LSame.end());
  if (LSame.empty()) FByKey.erase(LEntry);
}

void TIdCookieList::Renumber(std::size_t AFrom) {
  for (std::size_t i = AFrom; i < FCookies.size(); ++i) FCookies[i]->FListIndex = i;
}

void TIdCookieList::Add(TIdCookie* ACookie) {
  Insert(Count(), ACookie);
}

void TIdCookieList::Insert(int AIndex, TIdCookie* ACookie) {
  if (AIndex < 0 || AIndex > Count()) throw EListError(FormatArgs(SListIndexError, AIndex));
  // A cookie is in one list once.
  if (ACookie->FList) ACookie->FList->Remove(ACookie);
  // Its leaving may have shortened this list.
  AIndex = std::min(AIndex, Count());
  FCookies.insert(FCookies.begin() + AIndex, ACookie);
  ACookie->FList = this;
  Renumber(static_cast<std::size_t>(AIndex));
  Index(ACookie);
}

void TIdCookieList::Delete(int AIndex) {
  TIdCookie* LCookie = GetCookie(AIndex);
  Unindex(LCookie);
  FCookies.erase(FCookies.begin() + AIndex);
  LCookie->FList = nullptr;
  Renumber(static_cast<std::size_t>(AIndex));
}

void TIdCookieList::Remove(TIdCookie* ACookie) {
  const int LIndex = IndexOf(ACookie);
  if (LIndex >= 0) Delete(LIndex);
}

void TIdCookieList::Clear() {
  for (TIdCookie* LCookie : FCookies) LCookie->FList = nullptr;
  FCookies.clear();
  FByKey.clear();
}

TIdCookie* TIdCookieList::FindSameKey(const TIdCookie* ACookie) const {
  auto LEntry = FByKey.find(CookieKey(ACookie));
  if (LEntry == FByKey.end()) return nullptr;
  for (TIdCookie* LCookie : LEntry->second)
    if (LCookie != ACookie) return LCookie;
  return nullptr;
}

void TIdCookieList::Replace(TIdCookie* AOld, TIdCookie* ANew) {
  const std::size_t LPlace = AOld->FListIndex;
  Unindex(AOld);
  AOld->FList = nullptr;
  FCookies[LPlace] = ANew;
  ANew->FList = this;
  ANew->FListIndex = LPlace;
  Index(ANew);
}

// --------------------------------------------------------------- TIdCookies

TIdCookies::TIdCookies(TPersistent* AOwner) : TOwnedCollection(AOwner, ItemClass<TIdCookie>()) {}

TIdCookies::~TIdCookies() {
  Clear();
}

TIdCookieList* TIdCookies::LockCookieList(TIdCookieAccess AAccess) {
  if (AAccess == caRead)
    FLock.lock_shared();
  else
    FLock.lock();
  return &FCookieList;
}

void TIdCookies::UnlockCookieList(TIdCookieAccess AAccess) {
  if (AAccess == caRead)
    FLock.unlock_shared();
  else
    FLock.unlock();
}

TIdCookie* TIdCookies::Add() {
  // The collection's own item list changes here and when items are freed;
  // both happen under the write lock, so readers of the cookie list never
  // meet a half-changed collection.
  std::unique_lock LLock(FLock);
  return static_cast<TIdCookie*>(TOwnedCollection::Add());
}

void TIdCookies::DiscardCookie(TIdCookie* ACookie) {
  if (!ACookie) return;
  std::unique_lock LLock(FLock);
  FCookieList.Remove(ACookie);
  FreeObject(ACookie);
}

bool TIdCookies::AddCookieLocked(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld) {
  // A replacing cookie takes the old one's place as well as its creation
  // time: cookies created within one clock tick are sent in storage order,
  // so appending it would move it behind cookies that came after the first.
  if (TIdCookie* LOld = AReplaceOld ? FCookieList.FindSameKey(ACookie) : nullptr) {
    // A non-HTTP source must not replace (or delete) an HttpOnly cookie.
    if (AURI && !IsHTTPProtocol(AURI->GetProtocol()) && LOld->GetHttpOnly()) return false;
    ACookie->SetCreatedAt(LOld->GetCreatedAt());
    if (!ACookie->IsExpired() && FCookieList.IndexOf(ACookie) < 0) {
      FCookieList.Replace(LOld, ACookie);
      FreeObject(LOld);
      return true;
    }
    FCookieList.Remove(LOld);
    FreeObject(LOld);
  }
  if (ACookie->IsExpired()) return false;
  if (FCookieList.IndexOf(ACookie) < 0) FCookieList.Add(ACookie);
  return true;
}

bool TIdCookies::AddCookie(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld) {
  if (!ACookie) return false;
  std::unique_lock LLock(FLock);
  return AddCookieLocked(ACookie, AURI, AReplaceOld);
}

bool TIdCookies::StoreCookie(TIdCookie* ACookie, const TIdURI* AURI) {
  if (!ACookie) return false;
  std::unique_lock LLock(FLock);
  if (AddCookieLocked(ACookie, AURI, true)) return true;
  FCookieList.Remove(ACookie);
  FreeObject(ACookie);
  return false;
}

TIdCookie* TIdCookies::AddServerCookie(const std::string& ACookie, const TIdURI* AURI) {
  TIdCookie* LCookie = Add();
  TScopeGuard LDiscard([this, LCookie] { DiscardCookie(LCookie); });
  if (!LCookie->ParseServerCookie(ACookie, AURI)) return nullptr;
  LDiscard.Dismiss();
  return StoreCookie(LCookie, AURI) ? LCookie : nullptr;
}

void TIdCookies::AddServerCookies(const TStrings* ACookies, const TIdURI* AURI) {
  if (!ACookies) return;
  for (int i = 0; i < ACookies->Count(); ++i) AddServerCookie(ACookies->Get(i), AURI);
}

TIdCookie* TIdCookies::AddClientCookie(const std::string& ACookie) {
  TIdCookie* LCookie = Add();
  if (!LCookie->ParseClientCookie(ACookie)) {
    DiscardCookie(LCookie);
    return nullptr;
  }
  std::unique_lock LLock(FLock);
  if (AddCookieLocked(LCookie, nullptr, false)) return LCookie;
  FreeObject(LCookie);
  return nullptr;
}

void TIdCookies::AddClientCookies(const std::string& ACookies) {
  std::string LRest = ACookies;
  while (!LRest.empty()) {
    const std::string LPair = Trim(Fetch(LRest, ";"));
    if (!LPair.empty()) AddClientCookie(LPair);
  }
}

void TIdCookies::AddClientCookies(const TStrings* ACookies) {
  if (!ACookies) return;
  for (int i = 0; i < ACookies->Count(); ++i) AddClientCookies(ACookies->Get(i));
}

void TIdCookies::Assign(TPersistent* ASource) {
  auto* LSource = dynamic_cast<TIdCookies*>(ASource);
  if (!LSource) {
    TOwnedCollection::Assign(ASource);
    return;
  }
  if (LSource == this) return;
  // A copy of the source's cookies first, so that the two locks are never
  // held together.
  std::vector<TOwnedPtr<TIdCookie>> LCopies;
  {
    std::shared_lock LSourceLock(LSource->FLock);
    for (int i = 0; i < LSource->FCookieList.Count(); ++i) {
      LCopies.emplace_back(new TIdCookie());
      LCopies.back()->Assign(LSource->FCookieList.GetCookie(i));
    }
  }
  Clear();
  for (const auto& LCopy : LCopies) {
    TIdCookie* LCookie = Add();
    LCookie->Assign(LCopy.get());
    StoreCookie(LCookie, nullptr);
  }
}

void TIdCookies::Clear() {
  std::unique_lock LLock(FLock);
  FCookieList.Clear();
  TOwnedCollection::Clear();
}

void TIdCookies::CleanupExpired() {
  std::unique_lock LLock(FLock);
  for (int i = FCookieList.Count() - 1; i >= 0; --i) {
    TIdCookie* LCookie = FCookieList.GetCookie(i);
    if (!LCookie->IsExpired()) continue;
    FCookieList.Delete(i);
    FreeObject(LCookie);
  }
}

int TIdCookies::FindLocked(const std::string& AName, const std::string* ADomain, int AFirstIndex) const {
  for (int i = AFirstIndex < 0 ? 0 : AFirstIndex; i < FCookieList.Count(); ++i) {
    const TIdCookie* LCookie = FCookieList.GetCookie(i);
    if (TextIsSame(LCookie->GetCookieName(), AName) &&
        (!ADomain || TextIsSame(LCookie->GetDomain(), *ADomain)))
      return i;
  }
  return -1;
}

int TIdCookies::GetCookieIndex(const std::string& AName, int AFirstIndex) const {
  std::shared_lock LLock(FLock);
  return FindLocked(AName, nullptr, AFirstIndex);
}

int TIdCookies::GetCookieIndex(const std::string& AName, const std::string& ADomain, int AFirstIndex) const {
  std::shared_lock LLock(FLock);
  return FindLocked(AName, &ADomain, AFirstIndex);
}

TIdCookie* TIdCookies::GetCookieByNameAndDomain(const std::string& AName, const std::string& ADomain) const {
  std::shared_lock LLock(FLock);
  const int LIndex = FindLocked(AName, &ADomain, 0);
  return LIndex >= 0 ? FCookieList.GetCookie(LIndex) : nullptr;
}
