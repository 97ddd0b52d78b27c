// Set-Cookie values stored by the cookie manager, then the Cookie header of
// a request to another URL.
//
// Input: two bytes choosing the URL that sets the cookies and the URL of the
// later request (from a table, or, with the top bit, from the next line of
// the input), the Set-Cookie values one per line up to an empty line.
//
// Properties:
// - no exception escapes;
// - every stored cookie is well formed: a name, no control characters, a
//   path starting with "/", a host-only cookie on the exact host that set
//   it, a domain cookie on a lower-case domain that the host domain-matches
//   and that is no public suffix, Secure only from a secure protocol,
//   HttpOnly only from an HTTP one; no two stored cookies share name,
//   domain, host-only flag and path;
// - the Cookie header of the later request holds exactly the stored cookies
//   that the cookie rules (domain match, path match, Secure, HttpOnly,
//   implemented here from RFC 6265) allow for that URL, longer paths first,
//   then older ones first, as name=value joined by "; ", and no line break
//   or NUL;
// - the Set-Cookie value a server would send for a stored cookie, read again
//   from the URL that set it, gives the same cookie.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "IdCookie.h"
#include "IdCookieManager.h"
#include "IdHeaderList.h"
#include "IdIPAddress.h"
#include "IdStack.h"
#include "IdURI.h"

namespace {

const char* const URLs[] = {
    "http://www.example.com/",
    "https://www.example.com/a/b/c.html",
    "http://example.com/x/y",
    "https://sub.www.example.com/a/",
    "http://WWW.Example.COM/A/b",
    "http://127.0.0.1/p/q",
    "http://[::1]/",
    "https://co.uk/",
    "http://www.example.co.uk/",
    "ftp://www.example.com/a",
    "http://localhost",
    "https://www.example.com",
};

// A URL of the program's own: the cookies' peer does not choose it, and a
// request URL carries no blanks or control characters.
std::string URLFor(std::uint8_t AChoice, fuzz::TReader& R) {
  if (!(AChoice & 0x80)) return URLs[AChoice % std::size(URLs)];
  std::string LURL = R.Line();
  std::erase_if(LURL, [](char C) { return static_cast<unsigned char>(C) <= 0x20 || C == 0x7F; });
  return LURL;
}

bool IsIP(const std::string& AHost) {
  bool LError = true;
  IPv4ToUInt32(AHost, LError);
  return !LError || !TIdStack::MakeCanonicalIPv6Address(AHost).empty();
}

bool DomainMatch(const std::string& AHost, const std::string& ADomain) {
  if (AHost.empty() || ADomain.empty()) return false;
  if (fuzz::SameText(AHost, ADomain)) return true;
  if (AHost.size() <= ADomain.size() + 1 || AHost[0] == '.') return false;
  const std::string LTail = AHost.substr(AHost.size() - ADomain.size() - 1);
  return fuzz::SameText(LTail, "." + ADomain) && !IsIP(AHost);
}

bool PathMatch(const std::string& ARequest, const std::string& ACookie) {
  if (fuzz::SameText(ARequest, ACookie)) return true;
  if (ARequest.size() <= ACookie.size() || !fuzz::SameText(ARequest.substr(0, ACookie.size()), ACookie))
    return false;
  return (!ACookie.empty() && ACookie.back() == '/') || ARequest[ACookie.size()] == '/';
}

bool Secure(const std::string& AProtocol) {
  return fuzz::SameText(AProtocol, "https") || fuzz::SameText(AProtocol, "shttp");
}

bool HTTP(const std::string& AProtocol) {
  return fuzz::SameText(AProtocol, "http") || Secure(AProtocol);
}

bool HasControl(const std::string& AText) {
  for (unsigned char C : AText)
    if ((C < 0x20 && C != '\t') || C == 0x7F) return true;
  return false;
}

std::string Describe(const TIdCookie* C) {
  return fuzz::Shown(C->GetCookieName()) + "=" + fuzz::Shown(C->GetValue()) + " domain " +
         fuzz::Shown(C->GetDomain()) + (C->GetHostOnly() ? " host-only" : "") + " path " +
         fuzz::Shown(C->GetPath()) + (C->GetSecure() ? " secure" : "") +
         (C->GetHttpOnly() ? " httponly" : "");
}

void CheckStored(const std::vector<TIdCookie*>& ACookies, const TIdURI& ASource) {
  for (std::size_t i = 0; i < ACookies.size(); ++i) {
    const TIdCookie* C = ACookies[i];
    FUZZ_CHECK(!C->GetCookieName().empty() && !HasControl(C->GetCookieName() + C->GetValue()) &&
                   C->GetCookieName().find_first_of(";=") == std::string::npos &&
                   C->GetValue().find(';') == std::string::npos,
               Describe(C));
    FUZZ_CHECK(!C->GetPath().empty() && C->GetPath()[0] == '/' && !HasControl(C->GetPath()), Describe(C));
    if (C->GetHostOnly()) {
      FUZZ_CHECK(C->GetDomain() == ASource.GetHost(), "host-only cookie on another host: " + Describe(C));
    } else {
      FUZZ_CHECK(C->GetDomain() == fuzz::Lower(C->GetDomain()) &&
                     DomainMatch(ASource.GetHost(), C->GetDomain()) &&
                     !detail::CookieDomainIsPublicSuffix(C->GetDomain()),
                 "domain cookie not for " + fuzz::Shown(ASource.GetHost()) + ": " + Describe(C));
    }
    FUZZ_CHECK(!C->GetSecure() || Secure(ASource.GetProtocol()), "Secure from " + ASource.GetProtocol());
    FUZZ_CHECK(!C->GetHttpOnly() || HTTP(ASource.GetProtocol()), "HttpOnly from " + ASource.GetProtocol());
    for (std::size_t k = 0; k < i; ++k) {
      const TIdCookie* D = ACookies[k];
      FUZZ_CHECK(!(fuzz::SameText(C->GetCookieName(), D->GetCookieName()) &&
                   fuzz::SameText(C->GetDomain(), D->GetDomain()) && C->GetHostOnly() == D->GetHostOnly() &&
                   fuzz::SameText(C->GetPath(), D->GetPath())),
                 "stored twice: " + Describe(C));
    }
  }
}

void CheckRequest(const std::vector<TIdCookie*>& ACookies, const TIdURI& ARequest, const std::string& AHeader,
                  int AHeaderCount) {
  std::string LPath = ARequest.GetPath() + ARequest.GetDocument();
  if (LPath.empty()) LPath = "/";
  std::vector<const TIdCookie*> LAllowed;
  for (const TIdCookie* C : ACookies) {
    const bool LHost = C->GetHostOnly() ? fuzz::SameText(ARequest.GetHost(), C->GetDomain())
                                        : DomainMatch(ARequest.GetHost(), C->GetDomain());
    if (LHost && PathMatch(LPath, C->GetPath()) && (!C->GetSecure() || Secure(ARequest.GetProtocol())) &&
        (!C->GetHttpOnly() || HTTP(ARequest.GetProtocol())))
      LAllowed.push_back(C);
  }
  std::stable_sort(LAllowed.begin(), LAllowed.end(), [](const TIdCookie* A, const TIdCookie* B) {
    if (A->GetPath().size() != B->GetPath().size()) return A->GetPath().size() > B->GetPath().size();
    return A->GetCreatedAt() < B->GetCreatedAt();
  });
  std::string LExpected;
  for (const TIdCookie* C : LAllowed) {
    if (!LExpected.empty()) LExpected += "; ";
    LExpected += C->GetCookieName() + "=" + C->GetValue();
  }
  FUZZ_CHECK(AHeaderCount == (LAllowed.empty() ? 0 : 1), "Cookie headers: " + std::to_string(AHeaderCount));
  FUZZ_CHECK(AHeader == Trim(LExpected), "Cookie header for " + fuzz::Shown(ARequest.GetFullURI()) + " is " +
                                             fuzz::Shown(AHeader) + ", the rules give " +
                                             fuzz::Shown(LExpected));
  FUZZ_CHECK(!fuzz::HasLineBreakOrNul(AHeader), "line break in the Cookie header");
}

void CheckServerForm(const TIdCookie* C, const TIdURI& ASource) {
  // Only a host name can be named in a Domain attribute (not an IPv6
  // address, nor a text that is no name at all), and a "__Host-" cookie
  // must not carry one.
  const std::string& LHost = ASource.GetHost();
  if (LHost.empty() || LHost.front() == '.' || LHost.back() == '.' || LHost.find("..") != std::string::npos ||
      LHost.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
          std::string::npos ||
      TextStartsWith(C->GetCookieName(), "__Host-"))
    return;
  // A default path taken from a URL such as /a;v=1/b keeps its ";", which
  // an attribute cannot carry.
  if (C->GetPath().find(';') != std::string::npos) return;
  // Max-Age carries whole seconds: a cookie with less than a second left is
  // written as Max-Age=0, which deletes it.
  if (C->MaxAge() < 2) return;
  const std::string LText = C->GetServerCookie();
  TIdCookie LAgain;
  FUZZ_CHECK(LAgain.ParseServerCookie(LText, &ASource), "the server form is refused: " + fuzz::Shown(LText));
  FUZZ_CHECK(LAgain.GetCookieName() == C->GetCookieName() && LAgain.GetValue() == C->GetValue() &&
                 LAgain.GetPath() == C->GetPath() && fuzz::SameText(LAgain.GetDomain(), C->GetDomain()) &&
                 LAgain.GetSecure() == C->GetSecure() && LAgain.GetHttpOnly() == C->GetHttpOnly() &&
                 LAgain.GetSameSite() == C->GetSameSite(),
             "server form " + fuzz::Shown(LText) + " reads as " + Describe(&LAgain) + ", was " + Describe(C));
  // Whole seconds, counted from a slightly later now.
  FUZZ_CHECK(std::fabs(LAgain.GetExpires() - C->GetExpires()) * 86400.0 < 2.5,
             "server form " + fuzz::Shown(LText) + " changes the expiry");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const std::uint8_t LFrom = R.Byte(), LTo = R.Byte();
  const std::string LSourceURL = URLFor(LFrom, R);
  const std::string LRequestURL = URLFor(LTo, R);
  std::vector<std::string> LValues;
  while (!R.AtEnd() && LValues.size() < 32) {
    std::string LLine = R.Line();
    if (LLine.empty()) break;
    LValues.push_back(std::move(LLine));
  }

  FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    const TIdURI LSource(LSourceURL);
    const TIdURI LRequest(LRequestURL);
    TOwnedPtr<TIdCookieManager> LManager(TComponent::Create<TIdCookieManager>());
    for (const std::string& LValue : LValues) LManager->AddServerCookie(LValue, &LSource);

    std::vector<TIdCookie*> LStored;
    TIdCookies* LCookies = LManager->GetCookieCollection();
    TIdCookieList* LList = LCookies->LockCookieList(caRead);
    for (int i = 0; i < LList->Count(); ++i) LStored.push_back(LList->GetCookie(i));
    LCookies->UnlockCookieList(caRead);

    CheckStored(LStored, LSource);
    TIdHeaderList LHeaders(QuoteHTTP);
    LManager->GenerateClientCookies(&LRequest, Secure(LRequest.GetProtocol()), &LHeaders);
    TStringList LCookieLines;
    LHeaders.Extract("Cookie", &LCookieLines);
    CheckRequest(LStored, LRequest, LHeaders.Values("Cookie"), LCookieLines.Count());
    for (const TIdCookie* C : LStored) CheckServerForm(C, LSource);
  });
  return 0;
}
