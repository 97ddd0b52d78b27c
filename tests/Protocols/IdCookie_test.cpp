/*
 * Checks cookies from both ends: single TIdCookie objects parsed and written as text, and a whole
 * TIdCookieManager that receives Set-Cookie values and is asked for Cookie headers. TCookieJar
 * wraps one manager and creates the URL and header objects for each call, so a refused cookie
 * shows up as a header or list without it. The stored list is reached through LockCookieList and
 * must be released by UnlockCookieList with the same access kind. Most rules are given as tables
 * run in a loop, and SCOPED_TRACE names the failing row. The later tests compare the list with a
 * plain model, follow the freeing of items and run readers against a writer.
 */
#include "IdCookie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IdCookieManager.h"
#include "IdGlobalProtocols.h"
#include "IdHeaderList.h"
#include "IdURI.h"

namespace {

// TDateTime counts in days, so a second is 1/86400 of one. An hour is then 3600 * OneSecond =
// 1/24, and a tolerance of five seconds is 5 * OneSecond.
constexpr double OneSecond = 1.0 / 86400.0;

// A cookie manager fed with Set-Cookie values and asked for Cookie headers,
// the two things an HTTP client does with it.
class TCookieJar {
 public:
  // The manager is created without an owner, so the jar's owning pointer frees it. Destroying the
  // jar therefore also runs the manager's own destruction, which the OnDestroy test relies on.
  TCookieJar() : FManager(TComponent::Create<TIdCookieManager>()) {}

  // Nothing is returned and nothing is checked here: whether the cookie was stored, replaced
  // another one, deleted one or was refused has to be read from the header or the stored list
  // afterwards.
  void Receive(const std::string& ASetCookie, const std::string& AURL) {
    TIdURI LURI(AURL);
    FManager->AddServerCookie(ASetCookie, &LURI);
  }
  // The Cookie header for a request to AURL, secure for https; empty when
  // no header was added. Fails the test when more than one was.
  std::string CookieHeader(const std::string& AURL) {
    TIdURI LURI(AURL);
    TIdHeaderList LHeaders(QuoteHTTP);
    // The secure flag comes from the URL's protocol, compared without regard to case. It decides
    // whether Secure cookies may be sent, while the URL itself also tells an HTTP request from an
    // ftp one for HttpOnly cookies.
    FManager->GenerateClientCookies(&LURI, TextIsSame(LURI.GetProtocol(), "https"), &LHeaders);
    // No header at all is a valid result, so the check is for at most one. Several cookies must
    // share one header, joined by "; ", and not be spread over several.
    EXPECT_LE(LHeaders.Count(), 1);
    return LHeaders.Values("Cookie");
  }
  // Counts the stored list under the read lock. GetCookieCollection()->Count() counts the
  // collection's items instead, including one that was added but not stored yet, so tests compare
  // the two to find items left behind.
  int Count() {
    TIdCookies* LCookies = FManager->GetCookieCollection();
    const int LCount = LCookies->LockCookieList(caRead)->Count();
    LCookies->UnlockCookieList(caRead);
    return LCount;
  }
  // AIndex is a place in storage order, not in the order of sending. The lock is already released
  // when the pointer is returned, so use it only while no other thread changes the jar and before
  // the cookie is replaced or deleted, which frees it.
  TIdCookie* Stored(int AIndex) {
    TIdCookies* LCookies = FManager->GetCookieCollection();
    TIdCookie* LCookie = LCookies->LockCookieList(caRead)->GetCookie(AIndex);
    LCookies->UnlockCookieList(caRead);
    return LCookie;
  }
  TIdCookieManager* Manager() { return FManager.get(); }

 private:
  TOwnedPtr<TIdCookieManager> FManager;
};

// "<APrefix><digits><ASuffix>": the digits, or -1 when AText has another form.
long long NumberBetween(const std::string& AText, const std::string& APrefix, const std::string& ASuffix) {
  // The size is tested first so that prefix and suffix cannot overlap and at least one character
  // is left between them. It also keeps the subtraction in the second compare from wrapping below
  // zero.
  if (AText.size() <= APrefix.size() + ASuffix.size() || AText.compare(0, APrefix.size(), APrefix) != 0 ||
      AText.compare(AText.size() - ASuffix.size(), ASuffix.size(), ASuffix) != 0)
    return -1;
  const std::string LDigits = AText.substr(APrefix.size(), AText.size() - APrefix.size() - ASuffix.size());
  // Signs, blanks and a second cookie all fail here. With the prefix "fixed=1; w=" and no suffix,
  // "fixed=1; w=17" gives 17, but "fixed=1; w=17; w=18" gives -1.
  if (LDigits.empty() || LDigits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(LDigits);
}

// A future date in the cookie date form.
std::string CookieDateFromNow(double ADays) {
  // Now() is local time while a cookie date is written in GMT, so without the conversion the date
  // would be off by the zone's offset from UTC.
  return DateTimeGMTToCookieStr(LocalTimeToUTCTime(Now() + ADays), true);
}

// ------------------------------------------------------- scenarios end to end

struct TScenario {
  const char* What;
  // The values are received in this order by one jar, and the order matters: it decides which
  // cookie replaces, deletes or precedes another.
  std::vector<std::pair<std::string, std::string>> Received;  // Set-Cookie value, from URL
  // Asked after everything has been received. An empty expected text means that the request
  // carries no cookie.
  std::vector<std::pair<std::string, std::string>> Requests;  // URL, expected Cookie header
};

// The table is built at the first call and kept. One row holds a date ten days ahead of that
// moment, so a constant text would one day turn into a date in the past.
const std::vector<TScenario>& Scenarios() {
  // In "a replaced cookie still goes behind longer paths" five values leave three cookies. For
  // /x/y the one with path /x comes first as c=5; a=4 and b=2 have equal path lengths, and a keeps
  // the creation time of a=1, so it stays ahead of b. In the last row the text with a NUL is built
  // with an explicit length of 5, since a plain literal would end at the NUL and arrive as the
  // acceptable "d=4".
  static const std::vector<TScenario> LScenarios = {
      {"host-only cookie with an explicit path",
       {{"SID=abc; Path=/; HttpOnly", "http://h/x/y"}},
       {{"http://h/z", "SID=abc"}, {"http://H/z", "SID=abc"}, {"http://sub.h/z", ""}}},
      {"host-only: not for subdomains",
       {{"a=1", "http://www.example.com/"}},
       {{"http://www.example.com/", "a=1"},
        {"http://sub.www.example.com/", ""},
        {"http://example.com/", ""}}},
      {"domain cookie: the dot is dropped and every host below gets it",
       {{"a=1; Domain=.Example.COM", "http://www.example.com/"}},
       {{"http://other.example.com/", "a=1"},
        {"http://example.com/", "a=1"},
        {"http://deep.sub.example.com/", "a=1"},
        {"http://notexample.com/", ""},
        {"http://example.com.evil/", ""}}},
      {"a domain the host does not match is refused",
       {{"a=1; Domain=other.com", "http://www.example.com/"},
        {"b=2; Domain=www.example.com.au", "http://www.example.com/"}},
       {{"http://other.com/", ""}, {"http://www.example.com/", ""}}},
      {"a subdomain of the host is not the host's domain",
       {{"a=1; Domain=sub.www.example.com", "http://www.example.com/"}},
       {{"http://sub.www.example.com/", ""}}},
      {"IP hosts: a suffix is no domain, the address itself is",
       {{"a=1; Domain=0.0.1", "http://10.0.0.1/"}, {"b=2; Domain=10.0.0.1", "http://10.0.0.1/"}},
       {{"http://10.0.0.1/", "b=2"}, {"http://10.0.0.2/", ""}, {"http://0.0.1/", ""}}},
      {"default path: the directory of the request",
       {{"a=1", "http://h/dir/page"}},
       {{"http://h/dir/other", "a=1"},
        {"http://h/dir", "a=1"},
        {"http://h/directory", ""},
        {"http://h/", ""}}},
      {"a Path that does not start with / gives the default path",
       {{"a=1; Path=elsewhere", "http://h/dir/page"}},
       {{"http://h/dir/x", "a=1"}, {"http://h/elsewhere", ""}}},
      {"the last Path counts",
       {{"a=1; Path=/x; Path=/y", "http://h/"}},
       {{"http://h/y/1", "a=1"}, {"http://h/x/1", ""}}},
      {"longer paths first",
       {{"root=1; Path=/", "http://h/"}, {"deep=3; Path=/a/b", "http://h/"}, {"mid=2; Path=/a", "http://h/"}},
       {{"http://h/a/b/c", "deep=3; mid=2; root=1"}, {"http://h/a/x", "mid=2; root=1"}}},
      {"Max-Age=0 deletes the cookie of the same name, domain and path",
       {{"a=1; Path=/", "http://h/"}, {"b=2; Path=/", "http://h/"}, {"a=; Max-Age=0; Path=/", "http://h/"}},
       {{"http://h/", "b=2"}}},
      {"a negative Max-Age deletes as well; another path is another cookie",
       {{"a=1; Path=/", "http://h/"},
        {"a=2; Path=/p", "http://h/"},
        {"a=x; Max-Age=-5; Path=/", "http://h/"}},
       {{"http://h/p", "a=2"}, {"http://h/", ""}}},
      {"an Expires in the past deletes",
       {{"a=1", "http://h/"}, {"a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", "http://h/"}},
       {{"http://h/", ""}}},
      {"Max-Age wins over Expires: Max-Age first",
       {{"a=1", "http://h/"}, {"a=1; Max-Age=0; Expires=" + CookieDateFromNow(10), "http://h/"}},
       {{"http://h/", ""}}},
      {"Max-Age wins over Expires: Expires first",
       {{"a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT; Max-Age=3600", "http://h/"}},
       {{"http://h/", "a=1"}}},
      {"a new value replaces the old one",
       {{"a=1", "http://h/"}, {"a=2", "http://h/"}},
       {{"http://h/", "a=2"}}},
      // A replacing cookie keeps the first one's creation time, and with it
      // its place among cookies of equal path length.
      {"a replaced cookie keeps its place",
       {{"a=1", "http://h/"}, {"b=2", "http://h/"}, {"a=3", "http://h/"}},
       {{"http://h/", "a=3; b=2"}}},
      {"a replaced cookie keeps its place, the other one replaced",
       {{"a=1", "http://h/"}, {"b=2", "http://h/"}, {"b=3", "http://h/"}},
       {{"http://h/", "a=1; b=3"}}},
      {"a replaced cookie still goes behind longer paths",
       {{"a=1; Path=/", "http://h/"},
        {"b=2; Path=/", "http://h/"},
        {"c=3; Path=/x", "http://h/"},
        {"a=4; Path=/", "http://h/"},
        {"c=5; Path=/x", "http://h/"}},
       {{"http://h/x/y", "c=5; a=4; b=2"}, {"http://h/", "a=4; b=2"}}},
      {"a deleted and set again cookie is a new one",
       {{"a=1", "http://h/"}, {"b=2", "http://h/"}, {"a=; Max-Age=0", "http://h/"}, {"a=3", "http://h/"}},
       {{"http://h/", "b=2; a=3"}}},
      // Domains no one owns, by the public suffix list: rejected.
      {"a public suffix is no one's domain",
       {{"a=1; Domain=com", "http://example.com/"},
        {"b=2; Domain=.co.uk", "http://www.example.co.uk/"},
        {"c=3; Domain=github.io", "http://foo.github.io/"},
        {"d=4; Domain=CO.UK", "http://example.co.uk/"},
        {"e=5; Domain=uk", "http://example.co.uk/"}},
       {{"http://example.com/", ""},
        {"http://other.com/", ""},
        {"http://www.example.co.uk/", ""},
        {"http://example.co.uk/", ""},
        {"http://foo.github.io/", ""},
        {"http://bar.github.io/", ""}}},
      {"a registrable domain under a public suffix is accepted",
       {{"a=1; Domain=example.com", "http://www.example.com/"},
        {"b=2; Domain=foo.github.io", "http://foo.github.io/"},
        {"c=3; Domain=example.co.uk", "http://www.example.co.uk/"}},
       {{"http://other.example.com/", "a=1"},
        {"http://x.foo.github.io/", "b=2"},
        {"http://bar.github.io/", ""},
        {"http://shop.example.co.uk/", "c=3"},
        {"http://other.co.uk/", ""}}},
      // A cookie set by the suffix host itself stays with that host.
      {"the public suffix host keeps host-only cookies",
       {{"a=1", "http://github.io/"}, {"b=2; Domain=github.io", "http://github.io/"}},
       {{"http://github.io/", "a=1; b=2"}, {"http://foo.github.io/", ""}}},
      {"an address host names itself",
       {{"a=1; Domain=127.0.0.1", "http://127.0.0.1/"}, {"b=2; Domain=0.1", "http://127.0.0.1/"}},
       {{"http://127.0.0.1/", "a=1"}, {"http://127.0.0.2/", ""}}},
      {"Secure over http is refused", {{"s=1; Secure", "http://h/"}}, {{"https://h/", ""}}},
      {"Secure over https is sent over https only",
       {{"s=1; Secure", "https://h/"}},
       {{"https://h/", "s=1"}, {"http://h/", ""}}},
      {"__Secure- needs Secure",
       {{"__Secure-a=1; Secure", "https://h/"},
        {"__Secure-b=2", "https://h/"},
        {"__SECURE-c=3", "https://h/"}},
       {{"https://h/", "__Secure-a=1"}}},
      {"__Host- needs Secure, no Domain and Path=/",
       {{"__Host-id=1; Secure; Path=/", "https://h/x/y"},
        {"__Host-nopath=2; Secure", "https://h/"},
        {"__Host-dom=3; Secure; Path=/; Domain=h", "https://h/"},
        {"__Host-insecure=4; Path=/", "https://h/"},
        {"__host-case=5; Secure", "https://h/"}},
       {{"https://h/", "__Host-id=1"}}},
      {"no name or no = stores nothing",
       {{"=novalue", "http://h/"},
        {"  =x; Path=/", "http://h/"},
        {"justtext; Path=/", "http://h/"},
        {"", "http://h/"}},
       {{"http://h/", ""}}},
      // The first value is what a meta tag whose content spans two lines
      // gives; stored, it would add a header line of its own to requests.
      {"a control character other than tab refuses the cookie",
       {{"a=1\r\nX-Injected: 1; Path=/", "http://h/"},
        {"b=2\rX-Injected: 1", "http://h/"},
        {"c=3; Domain=h\n", "http://h/"},
        {std::string("d=4\0x", 5), "http://h/"},
        {"e=5\x7f", "http://h/"},
        {"t=a\tb", "http://h/"}},
       {{"http://h/", "t=a\tb"}}},
  };
  return LScenarios;
}

TEST(IdCookieScenario, ReceiveThenRequest) {
  for (const TScenario& S : Scenarios()) {
    SCOPED_TRACE(S.What);
    // A new jar for each scenario, because many of them use the same names and the host h and
    // would otherwise replace or delete each other's cookies.
    TCookieJar LJar;
    for (const auto& [LSetCookie, LFrom] : S.Received) LJar.Receive(LSetCookie, LFrom);
    for (const auto& [LURL, LExpected] : S.Requests) EXPECT_EQ(LJar.CookieHeader(LURL), LExpected) << LURL;
  }
}

// ------------------------------------------------------------ parsed fields

TEST(IdCookieParse, FieldsOfAStoredCookie) {
  TCookieJar LJar;
  // One value exercises several clean-ups: the blank before the first semicolon goes but the
  // quotes stay part of the value, the domain loses its leading dot, its port and its capitals,
  // and "lax" is stored as "Lax".
  LJar.Receive("SID=\"quoted value\" ; Path=/; HttpOnly; SameSite=lax; Domain=.Example.com:8080",
               "http://www.example.com/x/y");
  // Fatal on purpose: the next line takes the first list entry, which would not exist if the
  // cookie had been refused.
  ASSERT_EQ(LJar.Count(), 1);
  TIdCookie* C = LJar.Stored(0);
  EXPECT_EQ(C->GetCookieName(), "SID");
  EXPECT_EQ(C->GetValue(), "\"quoted value\"");
  EXPECT_EQ(C->GetDomain(), "example.com");
  EXPECT_FALSE(C->GetHostOnly());
  EXPECT_EQ(C->GetPath(), "/");
  EXPECT_TRUE(C->GetHttpOnly());
  EXPECT_FALSE(C->GetSecure());
  EXPECT_EQ(C->GetSameSite(), "Lax");
  EXPECT_FALSE(C->GetPersistent());
  // A cookie with neither Max-Age nor Expires gets this fixed far date and is not persistent. It
  // is a constant and not computed from the clock, so it can be compared exactly.
  EXPECT_EQ(C->GetExpires(), EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999));
  EXPECT_FALSE(C->IsExpired());
  EXPECT_NEAR(C->GetCreatedAt(), Now(), 5 * OneSecond);
}

TEST(IdCookieParse, ExpiryForms) {
  struct TCase {
    std::string Attributes;
    bool Persistent;
    double DaysFromNow;  // NAN: the session expiry
  };
  // When an attribute is repeated the last one counts: max-age=60 followed by Max-Age=120 gives
  // 120 seconds, or 120/86400 of a day. A value that cannot be read leaves the cookie a session
  // cookie, and a quoted date is read like a bare one.
  const TCase LCases[] = {
      {"", false, NAN},
      {"; Max-Age=3600", true, 3600 * OneSecond},
      {"; max-age=60; Max-Age=120", true, 120 * OneSecond},
      // Not numbers: ignored.
      {"; Max-Age=soon", false, NAN},
      {"; Max-Age=12x", false, NAN},
      {"; Expires=" + CookieDateFromNow(2), true, 2.0},
      // Some servers send seconds in Expires.
      {"; Expires=600", true, 600 * OneSecond},
      {"; Expires=not a date", false, NAN},
      {"; Expires=\"" + CookieDateFromNow(1) + "\"", true, 1.0},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Attributes);
    TIdURI LURI("http://h/");
    TIdCookie LCookie;
    // Parsing has to succeed in every row: an unreadable lifetime drops that attribute, not the
    // cookie.
    ASSERT_TRUE(LCookie.ParseServerCookie("a=1" + C.Attributes, &LURI));
    EXPECT_EQ(LCookie.GetPersistent(), C.Persistent);
    // NAN is unequal to everything, itself included, so the marker has to be tested with isnan and
    // not with ==.
    if (std::isnan(C.DaysFromNow))
      EXPECT_EQ(LCookie.GetExpires(), EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999));
    else
      EXPECT_NEAR(LCookie.GetExpires(), Now() + C.DaysFromNow, 5 * OneSecond);
  }
}

// Max-Age of 0 or less is the earliest representable date: expired, and not
// mistaken for "never expires" (0).
TEST(IdCookieParse, ZeroMaxAgeIsExpiredNotEternal) {
  TIdURI LURI("http://h/");
  TIdCookie LCookie;
  // Parsing accepts a cookie that is already expired. The deleting scenarios depend on this, since
  // its name, domain and path are needed to find the stored cookie that has to go.
  ASSERT_TRUE(LCookie.ParseServerCookie("a=1; Max-Age=0", &LURI));
  EXPECT_NE(LCookie.GetExpires(), 0.0);
  EXPECT_TRUE(LCookie.IsExpired());
  // Year 100 is where the lowest date of TDateTime lies. It is well before the zero date, so the
  // expiry cannot be confused with the 0 that stands for no expiry.
  int Y, M, D;
  DecodeDate(LCookie.GetExpires(), Y, M, D);
  EXPECT_EQ(Y, 100);
}

TEST(IdCookieParse, SameSite) {
  struct TCase {
    const char* Attribute;
    const char* Expected;
  };
  // The value is matched without regard to case and stored in one spelling. A missing attribute,
  // one without a value and an unknown word all end as "None".
  const TCase LCases[] = {
      {"", "None"},
      {"; SameSite=Strict", "Strict"},
      {"; samesite=STRICT", "Strict"},
      {"; SameSite=lax", "Lax"},
      {"; SameSite=None", "None"},
      {"; SameSite=sometimes", "None"},
      {"; SameSite", "None"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Attribute);
    TIdURI LURI("http://h/");
    TIdCookie LCookie;
    ASSERT_TRUE(LCookie.ParseServerCookie(std::string("a=1") + C.Attribute, &LURI));
    EXPECT_EQ(LCookie.GetSameSite(), C.Expected);
  }
}

// HttpOnly is for HTTP: a non-HTTP source can neither set such a cookie nor
// replace one.
TEST(IdCookieParse, HttpOnlyFromANonHTTPSource) {
  // The protocol of the URL decides whether the source counts as HTTP. The same cookie object is
  // parsed twice, so the HttpOnly of the refused text must not carry over into the second attempt.
  TIdURI LFtp("ftp://h/");
  TIdCookie LCookie;
  EXPECT_FALSE(LCookie.ParseServerCookie("a=1; HttpOnly", &LFtp));
  EXPECT_TRUE(LCookie.ParseServerCookie("a=1", &LFtp));

  TCookieJar LJar;
  LJar.Receive("a=http; Path=/; HttpOnly", "http://h/");
  TIdCookies* LCookies = LJar.Manager()->GetCookieCollection();
  // Add makes an item that the collection owns but that is not in the stored list yet. StoreCookie
  // then either puts it there or frees it, so LFromFtp must not be used after the refusal below.
  TIdCookie* LFromFtp = LCookies->Add();
  ASSERT_TRUE(LFromFtp->ParseServerCookie("a=ftp; Path=/", &LFtp));
  // Name, domain and path are those of the stored cookie and the new one has no HttpOnly itself,
  // so the refusal comes from the HttpOnly flag of the cookie it would replace.
  EXPECT_FALSE(LCookies->StoreCookie(LFromFtp, &LFtp));
  EXPECT_EQ(LJar.CookieHeader("http://h/"), "a=http");
  EXPECT_EQ(LCookies->Count(), 1) << "the refused item is freed";

  // From HTTP it replaces, keeping the first creation time.
  const TDateTime LCreated = LJar.Stored(0)->GetCreatedAt();
  // The replacement carries no HttpOnly but comes from HTTP, which is enough to replace a cookie
  // that has it.
  LJar.Receive("a=new; Path=/", "http://h/");
  ASSERT_EQ(LJar.Count(), 1);
  EXPECT_EQ(LJar.Stored(0)->GetValue(), "new");
  EXPECT_EQ(LJar.Stored(0)->GetCreatedAt(), LCreated);
}

// ------------------------------------------------------------- the rules

TEST(IdCookieRules, DomainMatch) {
  struct TCase {
    const char* Host;
    const char* Domain;
    bool Match;
  };
  const TCase LCases[] = {
      {"example.com", "example.com", true},
      {"EXAMPLE.com", "example.COM", true},
      {"www.example.com", "example.com", true},
      {"wwwexample.com", "example.com", false},
      {"example.com", "www.example.com", false},
      {".example.com", "example.com", false},
      {"", "example.com", false},
      {"example.com", "", false},
      // Addresses match only themselves.
      {"192.168.1.1", "192.168.1.1", true},
      {"192.168.1.1", "168.1.1", false},
      {"127.1", "1", false},
      {"::ffff:1.2.3.4", "3.4", false},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(std::string(C.Host) + " / " + C.Domain);
    EXPECT_EQ(detail::CookieDomainMatch(C.Host, C.Domain), C.Match);
  }
}

TEST(IdCookieRules, PublicSuffixes) {
  struct TCase {
    const char* Domain;
    bool IsSuffix;
  };
  // Case and one trailing dot do not change the answer, so "com." is a suffix and "example.com."
  // is not. The wildcard rows show that a rule can cover names the list does not spell out, and
  // that an exception takes a name out again.
  const TCase LCases[] = {
      {"com", true},
      {"co.uk", true},
      {"uk", true},
      {"github.io", true},
      {"COM", true},
      {"com.", true},
      // A wildcard rule and its exception: *.ck and !www.ck.
      {"anything.ck", true},
      {"www.ck", false},
      {"example.com", false},
      {"www.example.co.uk", false},
      {"foo.github.io", false},
      {"example.com.", false},
      // The list's default rule: a top-level name it does not know is a
      // public suffix too.
      {"localhost", true},
      // Addresses are no domains.
      {"127.0.0.1", false},
      {"10.0.0.1", false},
      {"::1", false},
      {"", false},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Domain);
    EXPECT_EQ(detail::CookieDomainIsPublicSuffix(C.Domain), C.IsSuffix);
  }

  // The cookie of a public-suffix host that names itself is host-only;
  // naming the suffix from a host below it rejects the cookie.
  TIdURI LSuffixHost("http://github.io/");
  // This one object is parsed four times, with refusals in between, so each parse has to start
  // afresh and not build on what the last one left.
  TIdCookie LCookie;
  ASSERT_TRUE(LCookie.ParseServerCookie("a=1; Domain=.GitHub.io", &LSuffixHost));
  // If the suffix were kept as a real domain, the cookie would go to every host below github.io.
  // Making it host-only keeps it with the host that set it.
  EXPECT_TRUE(LCookie.GetHostOnly());
  EXPECT_EQ(LCookie.GetDomain(), "github.io");
  TIdURI LBelow("http://foo.github.io/");
  EXPECT_FALSE(LCookie.ParseServerCookie("a=1; Domain=github.io", &LBelow));
  // A "__Host-" cookie names no Domain, also not its own host's.
  TIdURI LSecureSuffixHost("https://github.io/");
  EXPECT_FALSE(LCookie.ParseServerCookie("__Host-a=1; Secure; Path=/; Domain=github.io", &LSecureSuffixHost));
  // The same cookie without Domain passes, which shows that the refusal just before came from the
  // attribute and not from the host being a public suffix.
  EXPECT_TRUE(LCookie.ParseServerCookie("__Host-a=1; Secure; Path=/", &LSecureSuffixHost));
}

TEST(IdCookieRules, PathMatch) {
  struct TCase {
    const char* RequestPath;
    const char* CookiePath;
    bool Match;
  };
  // A cookie path has to end at a segment border of the request path. "/a" covers "/a/b" but not
  // "/ab", and "/a/" does not cover "/a" because the request lacks the last slash. Case is
  // ignored.
  const TCase LCases[] = {
      {"/", "/", true},     {"/a", "/a", true},    {"/a/b", "/a", true},
      {"/ab", "/a", false}, {"/a/b", "/a/", true}, {"/a", "/a/", false},
      {"/A/b", "/a", true}, {"/", "/a", false},    {"/anything", "/", true},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(std::string(C.RequestPath) + " / " + C.CookiePath);
    EXPECT_EQ(detail::CookiePathMatch(C.RequestPath, C.CookiePath), C.Match);
  }
}

TEST(IdCookieRules, DefaultPath) {
  struct TCase {
    const char* Path;
    const char* Document;
    const char* Expected;
  };
  // The result is the path without its last slash: "/a/b/" with document "c.html" gives "/a/b".
  // When nothing would remain, or when the path does not begin with a slash as in "x/", it is "/".
  // The document has no influence.
  const TCase LCases[] = {
      {"", "", "/"},         {"/", "", "/"},   {"/", "doc", "/"},           {"/x/", "y", "/x"},
      {"/x/y/", "", "/x/y"}, {"x/", "y", "/"}, {"/a/b/", "c.html", "/a/b"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(std::string(C.Path) + C.Document);
    // The parts are set one by one and not parsed from a URL, so that unusual paths such as "" and
    // "x/" can be given directly.
    TIdURI LURI;
    LURI.SetProtocol("http");
    LURI.SetHost("h");
    LURI.SetPath(C.Path);
    LURI.SetDocument(C.Document);
    EXPECT_EQ(detail::CookieDefaultPath(&LURI), C.Expected);
  }
  // A URL with an empty path stores its cookie under "/".
  TIdURI LEmpty;
  LEmpty.SetProtocol("http");
  LEmpty.SetHost("h");
  TIdCookie LCookie;
  ASSERT_TRUE(LCookie.ParseServerCookie("a=1", &LEmpty));
  EXPECT_EQ(LCookie.GetPath(), "/");
}

// ------------------------------------------------------ selection and order

TEST(IdCookieSelection, EqualPathLengthsOlderFirstAndAccessTime) {
  TCookieJar LJar;
  // Stored newest first, so that storage order and age disagree.
  const struct {
    // Ages are in days. The rows run young, old, middle, so neither storage order nor its reverse
    // gives the expected header.
    const char* Name;
    double Age;
  } LCookies[] = {{"young", 1}, {"old", 3}, {"middle", 2}};
  TIdURI LURI("http://h/");
  for (const auto& L : LCookies) {
    TIdCookie LCookie;
    ASSERT_TRUE(LCookie.ParseServerCookie(std::string(L.Name) + "=1; Path=/", &LURI));
    // The times have to be set between parsing and storing, which is why the cookie is parsed here
    // and passed to CopyCookie instead of going through Receive. The local object ends with each
    // round, so the jar has to hold a copy.
    LCookie.SetCreatedAt(Now() - L.Age);
    // Set a day or more back, so that the check for a recent access time can succeed only if the
    // request itself updated it.
    LCookie.SetLastAccessed(Now() - L.Age);
    LJar.Manager()->CopyCookie(&LCookie);
  }
  ASSERT_EQ(LJar.Count(), 3);
  EXPECT_EQ(LJar.CookieHeader("http://h/x"), "old=1; middle=1; young=1");
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(LJar.Stored(i)->GetLastAccessed(), Now(), 5 * OneSecond);
}

// Cookies created within one clock tick have equal creation times; their
// order is then the order in which they were first stored, and a replacing
// cookie takes the place of the one it replaces.
TEST(IdCookieSelection, EqualCreationTimesKeepTheOrderOfFirstStorage) {
  TCookieJar LJar;
  // One fixed moment shared by the cookies, since reading the clock for each of them could give
  // different times and hide the case under test.
  const TDateTime LTick = Now() - 1;
  TIdURI LURI("http://h/");
  // Returns nothing because ASSERT_TRUE needs a void function. A failed parse leaves only this
  // lambda, and the test goes on to its later checks.
  auto Store = [&](const std::string& ASetCookie, TDateTime ACreatedAt) {
    TIdCookie LCookie;
    ASSERT_TRUE(LCookie.ParseServerCookie(ASetCookie, &LURI));
    LCookie.SetCreatedAt(ACreatedAt);
    LJar.Manager()->CopyCookie(&LCookie);
  };
  Store("a=1; Path=/", LTick);
  Store("b=1; Path=/", LTick);
  Store("c=1; Path=/", LTick);
  // Newer by its own clock, but it replaces a and takes a's time.
  Store("a=2; Path=/", LTick + 0.5);
  // The second a has a creation time half a day later, which would put it last if it were kept. It
  // takes over LTick and the first place, so a=2 still leads.
  EXPECT_EQ(LJar.CookieHeader("http://h/"), "a=2; b=1; c=1");
  ASSERT_EQ(LJar.Count(), 3);
  EXPECT_EQ(LJar.Stored(0)->GetValue(), "2");
  EXPECT_EQ(LJar.Stored(0)->GetCreatedAt(), LTick);
  // Replaced in the opposite order to their first storage: if a replacement moved a cookie to the
  // end, b would now follow c.
  Store("c=2; Path=/", LTick);
  Store("b=2; Path=/", LTick);
  EXPECT_EQ(LJar.CookieHeader("http://h/"), "a=2; b=2; c=2");
}

TEST(IdCookieSelection, HttpOnlyNeedsAnHTTPRequest) {
  TCookieJar LJar;
  LJar.Receive("h=1; HttpOnly", "http://h/");
  LJar.Receive("p=2", "http://h/");
  // The host and path match for both cookies, so the protocol is the only reason why h is left
  // out. The https flag is false for both requests.
  EXPECT_EQ(LJar.CookieHeader("ftp://h/"), "p=2");
  EXPECT_EQ(LJar.CookieHeader("http://h/"), "h=1; p=2");
}

// ----------------------------------------------------------- the jar's index

// The stored list as "name=value path domain", in storage order.
std::vector<std::string> StoredList(TIdCookies* ACookies) {
  // The texts are copied while the read lock is held, so the result stays valid after the jar
  // changes. An empty path or domain still leaves its blank, so such an entry ends in two blanks.
  std::vector<std::string> LResult;
  TIdCookieList* LList = ACookies->LockCookieList(caRead);
  for (int i = 0; i < LList->Count(); ++i) {
    const TIdCookie* C = LList->GetCookie(i);
    LResult.push_back(C->GetClientCookie() + " " + C->GetPath() + " " + C->GetDomain() +
                      (C->GetHostOnly() ? " host-only" : ""));
  }
  ACookies->UnlockCookieList(caRead);
  return LResult;
}

// Which second cookie replaces the first: name, domain and path compare
// without regard to case, the host-only flag exactly.
TEST(IdCookieIndex, WhatReplacesWhat) {
  // The Stored column also tells what a replacement keeps: after "a=1; Path=/p" and "A=2; Path=/P"
  // the one entry is spelled as the second cookie had it. A host-only cookie and a domain cookie
  // for the same host stand side by side.
  const struct {
    const char* First;
    const char* Second;
    std::vector<std::string> Stored;
  } LCases[] = {
      {"a=1; Path=/p", "a=2; Path=/p", {"a=2 /p h.example.com host-only"}},
      {"a=1; Path=/p", "A=2; Path=/P", {"A=2 /P h.example.com host-only"}},
      {"a=1; Path=/p", "a=2; Path=/q", {"a=1 /p h.example.com host-only", "a=2 /q h.example.com host-only"}},
      {"a=1; Path=/p",
       "ab=2; Path=/p",
       {"a=1 /p h.example.com host-only", "ab=2 /p h.example.com host-only"}},
      {"a=1; Domain=example.com", "a=2; Domain=EXAMPLE.com", {"a=2 / example.com"}},
      {"a=1", "a=2; Domain=h.example.com", {"a=1 / h.example.com host-only", "a=2 / h.example.com"}},
      // The parts of a key cannot run into each other.
      {"ab=1; Path=/c",
       "a=2; Path=/bc",
       {"ab=1 /c h.example.com host-only", "a=2 /bc h.example.com host-only"}},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(std::string(C.First) + " then " + C.Second);
    TCookieJar LJar;
    LJar.Receive(C.First, "http://h.example.com/");
    LJar.Receive(C.Second, "http://h.example.com/");
    EXPECT_EQ(StoredList(LJar.Manager()->GetCookieCollection()), C.Stored);
    // The list alone would not show a replaced cookie that was taken out but not freed, so the
    // collection's own count has to agree as well.
    EXPECT_EQ(LJar.Manager()->GetCookieCollection()->Count(), static_cast<int>(C.Stored.size()));
  }
}

// A stored cookie changed in place (under the write lock) is found under
// its new name, domain, flag and path, and no more under the old ones; so is
// one stored without replacement beside another of the same key.
TEST(IdCookieIndex, FollowsChangesOfStoredCookies) {
  TCookieJar LJar;
  TIdCookies* LCookies = LJar.Manager()->GetCookieCollection();
  LJar.Receive("a=1; Path=/", "http://h/");
  LJar.Receive("b=1; Path=/", "http://h/");
  // The cookie is renamed while it sits in the list, so the lookup by key has to follow the
  // setter. The write lock keeps readers away during the change.
  LCookies->LockCookieList(caReadWrite)->GetCookie(0)->SetCookieName("renamed");
  LCookies->UnlockCookieList(caReadWrite);
  // No stored cookie is called a any more, so a=2 is appended as the third entry. RENAMED=2 then
  // finds the renamed cookie and takes over its first place.
  LJar.Receive("a=2; Path=/", "http://h/");
  LJar.Receive("RENAMED=2; Path=/", "http://h/");
  EXPECT_EQ(StoredList(LCookies),
            (std::vector<std::string>{"RENAMED=2 / h host-only", "b=1 / h host-only", "a=2 / h host-only"}));

  // std::function lets lambdas of different types share one vector. Three of them change one part
  // of the key each, and the last parses the cookie anew, which moves its path to /x by another
  // route than the setter.
  for (auto LChange : std::vector<std::function<void(TIdCookie*)>>{
           [](TIdCookie* C) { C->SetPath("/elsewhere"); }, [](TIdCookie* C) { C->SetDomain("other"); },
           [](TIdCookie* C) { C->SetHostOnly(false); },
           [](TIdCookie* C) {
             TIdURI LURI("http://h/");
             C->ParseServerCookie("b=9; Path=/x", &LURI);
           }}) {
    TCookieJar LOne;
    LOne.Receive("b=1; Path=/", "http://h/");
    LChange(LOne.Manager()->GetCookieCollection()->LockCookieList(caReadWrite)->GetCookie(0));
    LOne.Manager()->GetCookieCollection()->UnlockCookieList(caReadWrite);
    LOne.Receive("b=2; Path=/", "http://h/");
    EXPECT_EQ(LOne.Count(), 2) << "the changed cookie no longer has the key of b=2";
  }

  // Two cookies of one key, stored without replacement: a replacing one
  // takes the place of the first.
  TIdCookies LServerSide(nullptr);
  // Cookies read from a request have no domain and no path, and they are added without looking for
  // an equal key, so both k entries stay.
  LServerSide.AddClientCookies("k=1; k=2; other=3");
  TIdURI LURI("http://h/");
  TIdCookie* LNew = LServerSide.Add();
  ASSERT_TRUE(LNew->ParseServerCookie("k=new", &LURI));
  // Parsing gave the cookie the domain h, the path / and the host-only flag. They are cleared so
  // that its key equals that of the two k cookies, otherwise it would be appended and replace
  // nothing.
  LNew->SetDomain("");
  LNew->SetPath("");
  LNew->SetHostOnly(false);
  ASSERT_TRUE(LServerSide.StoreCookie(LNew, nullptr));
  EXPECT_EQ(StoredList(&LServerSide), (std::vector<std::string>{"k=new  ", "k=2  ", "other=3  "}));
  // The search starts at index 1, past the replaced first entry, and ignores case, so it finds
  // k=2. The second cookie of the key must stay findable after the first was replaced.
  EXPECT_EQ(LServerSide.GetCookieIndex("K", 1), 1);
}

// Storing, replacing and deleting at random against the rule written out as
// a search of the whole list: the same cookies in the same order, every
// step.
TEST(IdCookieIndex, MatchesTheRuleOnARandomRun) {
  struct TModel {
    std::string Name, Value, Path;
  };
  // A plain vector searched from the front, with no index that could go wrong in the same way as
  // the jar's. Its order is the order of first storage.
  std::vector<TModel> LModel;
  TCookieJar LJar;
  // The fixed seed makes each run repeat the same steps, so a reported step number can be reached
  // again.
  std::uint32_t LSeed = 12345;
  auto LRandom = [&LSeed](std::uint32_t AMax) {
    LSeed = LSeed * 1103515245u + 12345u;
    // The upper 16 bits are used because the low bits of such a generator repeat after very few
    // steps. Unsigned arithmetic wraps without undefined behaviour.
    return (LSeed >> 16) % AMax;
  };
  // Some names and paths differ in case only. That leaves four names and three paths, so at most
  // twelve different keys, and 3000 steps keep hitting keys that are already stored.
  const char* LNames[] = {"a", "A", "b", "sid", "SID", "x"};
  const char* LPaths[] = {"/", "/p", "/P", "/p/q"};
  for (int LStep = 0; LStep < 3000; ++LStep) {
    const std::string LName = LNames[LRandom(6)];
    const std::string LPath = LPaths[LRandom(4)];
    const bool LDelete = LRandom(5) == 0;
    // The step number as the value makes each stored cookie unique, so an old value left in place
    // shows at once.
    const std::string LValue = std::to_string(LStep);
    LJar.Receive(LName + "=" + LValue + "; Path=" + LPath + (LDelete ? "; Max-Age=0" : ""), "http://h/");
    auto LSame = std::find_if(LModel.begin(), LModel.end(), [&](const TModel& M) {
      return TextIsSame(M.Name, LName) && TextIsSame(M.Path, LPath);
    });
    // A deletion with no match changes nothing and adds nothing. A replacement overwrites in place
    // with the new spelling of name and path, and only a new key is appended.
    if (LSame != LModel.end() && LDelete)
      LModel.erase(LSame);
    else if (LSame != LModel.end())
      *LSame = TModel{LName, LValue, LPath};
    else if (!LDelete)
      LModel.push_back(TModel{LName, LValue, LPath});
    std::vector<std::string> LExpected;
    for (const TModel& M : LModel)
      LExpected.push_back(M.Name + "=" + M.Value + " " + M.Path + " h host-only");
    // Fatal, since after the first difference the later steps would only repeat it. The message
    // gives the step that caused it.
    ASSERT_EQ(StoredList(LJar.Manager()->GetCookieCollection()), LExpected) << "step " << LStep;
  }
  EXPECT_EQ(LJar.Manager()->GetCookieCollection()->Count(), static_cast<int>(LModel.size()));
}

// -------------------------------------------------------------- server side

TEST(IdCookieServer, ServerCookieText) {
  TIdCookie LCookie;
  LCookie.SetCookieName("id");
  LCookie.SetValue("42");
  LCookie.SetPath("/app");
  LCookie.SetDomain("example.com");
  LCookie.SetSecure(true);
  LCookie.SetHttpOnly(true);
  LCookie.SetSameSite("Strict");
  // The cookie keeps its expiry in local time and writes it in GMT. Converting the UTC moment
  // first gives the same Expires text in any time zone.
  LCookie.SetExpires(UTCTimeToLocalTime(EncodeDate(2099, 1, 2) + EncodeTime(3, 4, 5, 0)));
  const std::string LText = LCookie.GetServerCookie();
  // Max-Age counts down with the clock and cannot be written into the expected text. The rest is
  // compared exactly as prefix and suffix, and -1 would mean that the order or form of an
  // attribute changed.
  const long long LMaxAge =
      NumberBetween(LText, "id=42; Path=/app; Domain=example.com; Secure; HttpOnly; Max-Age=",
                    "; Expires=Fri, 02-Jan-2099 03:04:05 GMT; SameSite=Strict");
  ASSERT_GE(LMaxAge, 0) << LText;
  // The clock may pass to the next second between writing the text and calling MaxAge(), so two
  // seconds of difference are allowed.
  EXPECT_NEAR(static_cast<double>(LMaxAge), static_cast<double>(LCookie.MaxAge()), 2);
  EXPECT_NEAR(static_cast<double>(LCookie.MaxAge()), (LCookie.GetExpires() - Now()) * 86400, 2);

  // Never expiring: no Max-Age, no Expires; nothing empty is written.
  TIdCookie LPlain;
  LPlain.SetCookieName("a");
  LPlain.SetValue("b");
  // A cookie that was never given an expiry answers -1. Zero could not serve here, as a Max-Age of
  // 0 means expired at once.
  EXPECT_EQ(LPlain.MaxAge(), -1);
  EXPECT_FALSE(LPlain.IsExpired());
  EXPECT_EQ(LPlain.GetServerCookie(), "a=b");
  EXPECT_EQ(LPlain.GetClientCookie(), "a=b");
}

// A path may end in a blank when it came quoted; the server form quotes it
// again so that reading it back gives the same path, not a trimmed one.
TEST(IdCookieServer, ServerCookieTextReadsBackToTheSamePath) {
  struct TCase {
    const char* SetCookie;
    const char* Path;
    const char* ServerFormStart;
  };
  // Quotes are written only where trimming would change the path: "/a " needs them, while the
  // blank inside "/a b" is kept without.
  const TCase LCases[] = {
      {"x=;Path=\"/\t\"", "/\t", "x=; Path=\"/\t\"; "},
      {"x=1; Path=\"/a \"", "/a ", "x=1; Path=\"/a \"; "},
      {"x=1; Path=/a b", "/a b", "x=1; Path=/a b; "},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.SetCookie);
    TIdURI LURI("http://h/");
    TIdCookie LCookie;
    ASSERT_TRUE(LCookie.ParseServerCookie(C.SetCookie, &LURI));
    EXPECT_EQ(LCookie.GetPath(), C.Path);
    const std::string LText = LCookie.GetServerCookie();
    // Only the start is compared, since what follows is not part of this rule. The "; " at the end
    // of the expected text makes sure that the path stops where it should.
    EXPECT_EQ(LText.substr(0, std::strlen(C.ServerFormStart)), C.ServerFormStart) << LText;
    TIdCookie LAgain;
    ASSERT_TRUE(LAgain.ParseServerCookie(LText, &LURI));
    EXPECT_EQ(LAgain.GetPath(), C.Path);
  }
}

TEST(IdCookieServer, ClientCookieTexts) {
  TIdCookie LCookie;
  EXPECT_FALSE(LCookie.ParseClientCookie(""));
  EXPECT_FALSE(LCookie.ParseClientCookie("   "));
  // Only the first pair is taken, and the blanks around its name and value are removed; b=2 is
  // left to AddClientCookies, which splits a whole header.
  ASSERT_TRUE(LCookie.ParseClientCookie(" a = 1 ; b=2"));
  EXPECT_EQ(LCookie.GetCookieName(), "a");
  EXPECT_EQ(LCookie.GetValue(), "1");

  TOwnedPtr<TIdCookies> LCookies(new TIdCookies(nullptr));
  // The empty part between the two semicolons makes no entry, so the indexes are a 0, b 1 and a 2.
  // Two cookies of the same name both stay.
  LCookies->AddClientCookies("a=1; b=2;; a=3");
  EXPECT_EQ(LCookies->GetCookieIndex("a"), 0);
  EXPECT_EQ(LCookies->GetCookieIndex("A", 1), 2);
  EXPECT_EQ(LCookies->GetCookieIndex("b"), 1);
  EXPECT_EQ(LCookies->GetCookieIndex("c"), -1);
}

// ------------------------------------------------------------------ manager

TEST(IdCookieManager, EventsAndCopies) {
  TCookieJar LJar;
  int LAsked = 0;
  // The handler is asked before a cookie is stored, and what it leaves in VAccept decides. It sees
  // the parsed cookie, so it can judge by name.
  LJar.Manager()->OnNewCookie = [&](TObject* ASender, TIdCookie* ACookie, bool& VAccept) {
    EXPECT_EQ(ASender, LJar.Manager());
    ++LAsked;
    VAccept = ACookie->GetCookieName() != "tracker";
  };
  LJar.Receive("tracker=1", "http://h/");
  LJar.Receive("keep=1", "http://h/");
  EXPECT_EQ(LAsked, 2);
  EXPECT_EQ(LJar.CookieHeader("http://h/"), "keep=1");
  EXPECT_EQ(LJar.Manager()->GetCookieCollection()->Count(), 1) << "the refused item is freed";

  // Copying into another manager asks its event and stores with replacement.
  TCookieJar LOther;
  LOther.Receive("keep=old", "http://h/");
  int LOtherAsked = 0;
  // Set after keep=old was received, so only the copied cookie is counted. The handler does not
  // touch VAccept and the cookie is still stored, so the value starts as true.
  LOther.Manager()->OnNewCookie = [&](TObject*, TIdCookie*, bool&) { ++LOtherAsked; };
  LOther.Manager()->AddCookies(LJar.Manager());
  EXPECT_EQ(LOtherAsked, 1);
  EXPECT_EQ(LOther.CookieHeader("http://h/"), "keep=1");
  // Source and target are the same manager here. The call has to end and leave one cookie,
  // although storing replaces items of the list being copied.
  LOther.Manager()->AddCookies(LOther.Manager());
  EXPECT_EQ(LOther.Count(), 1);
}

TEST(IdCookieManager, DestructionRemovesExpiredThenTellsTheProgram) {
  // Declared outside the block because the handler writes to it while the jar is being destroyed.
  // The -1 tells a handler that was never called from one that saw an empty list.
  int LSeenAtDestroy = -1;
  {
    TCookieJar LJar;
    LJar.Receive("short=1; Max-Age=100", "http://h/");
    LJar.Receive("long=1", "http://h/");
    // Make one of them expire.
    LJar.Stored(0)->SetExpires(Now() - OneSecond);
    // The collection is still usable at this point: the handler can lock and count it. The expired
    // cookie has to be gone by then, so one of the two remains.
    LJar.Manager()->OnDestroy = [&](TObject*, TIdCookies* ACookies) {
      LSeenAtDestroy = ACookies->LockCookieList(caRead)->Count();
      ACookies->UnlockCookieList(caRead);
    };
  }
  EXPECT_EQ(LSeenAtDestroy, 1);
}

TEST(IdCookieManager, CollectionClearAndAssign) {
  TCookieJar LJar;
  LJar.Receive("a=1", "http://h/");
  LJar.Receive("b=2; Domain=h", "http://h/");
  TOwnedPtr<TIdCookies> LCopy(new TIdCookies(nullptr));
  // The target has no manager and is owned by the test, so the copied items do not depend on the
  // jar and survive the Clear below.
  LCopy->Assign(LJar.Manager()->GetCookieCollection());
  EXPECT_NE(LCopy->GetCookieByNameAndDomain("B", "h"), nullptr);
  EXPECT_EQ(LCopy->GetCookieByNameAndDomain("b", "other"), nullptr);
  EXPECT_EQ(LCopy->LockCookieList(caRead)->Count(), 2);
  LCopy->UnlockCookieList(caRead);

  LJar.Manager()->GetCookieCollection()->Clear();
  EXPECT_EQ(LJar.Count(), 0);
  EXPECT_EQ(LJar.CookieHeader("http://h/"), "");
  EXPECT_EQ(LCopy->Count(), 2) << "the copy is independent";
}

// One manager serving clients on several threads: readers choose cookies
// while a writer keeps replacing one of them (each replacement frees the old
// cookie). Every request must see exactly one version of the replaced
// cookie and never a freed one (the sanitizer build checks the latter).
TEST(IdCookieManager, ConcurrentReadersAndAWriter) {
  TCookieJar LJar;
  LJar.Receive("fixed=1; Path=/", "http://h/");
  LJar.Receive("w=0; Path=/", "http://h/");
  // The threads only set and count atomics, and the checks are made after the joins. LStop is how
  // the writer ends the readers.
  std::atomic<bool> LStop{false};
  std::atomic<int> LBad{0};
  std::atomic<long> LReads{0};

  std::vector<std::thread> LReaders;
  for (int t = 0; t < 4; ++t)
    LReaders.emplace_back([&] {
      // Each thread has a URL and header list of its own, so the manager is the only shared object
      // whose locking is tested.
      TIdURI LURI("http://h/page");
      while (!LStop.load()) {
        TIdHeaderList LHeaders(QuoteHTTP);
        LJar.Manager()->GenerateClientCookies(&LURI, false, &LHeaders);
        // A request that missed w during a replacement gives no match with the prefix. One that
        // saw both the old and the new cookie has "; w=" among the digits. Both count as bad
        // through the -1.
        if (LHeaders.Count() != 1 || NumberBetween(LHeaders.Values("Cookie"), "fixed=1; w=", "") < 0) ++LBad;
        ++LReads;
      }
    });
  std::thread LWriter([&] {
    TIdURI LURI("http://h/");
    for (int i = 1; i <= 2000; ++i) {
      // Each round replaces the cookie of the round before, so 2000 stored cookies are freed while
      // readers may be choosing from the list.
      LJar.Manager()->AddServerCookie("w=" + std::to_string(i) + "; Path=/", &LURI);
      // Now and then a cookie that comes and goes, to make cleanups work.
      if (i % 50 == 0) LJar.Manager()->AddServerCookie("tmp=1; Max-Age=0", &LURI);
    }
    LStop = true;
  });
  // The writer is joined first because it sets LStop at its end; the readers loop until then.
  LWriter.join();
  for (std::thread& T : LReaders) T.join();

  EXPECT_EQ(LBad.load(), 0);
  EXPECT_GT(LReads.load(), 0);
  // The 40 tmp cookies arrive already expired and must leave nothing behind, so fixed and the last
  // w are the two that remain.
  EXPECT_EQ(LJar.Count(), 2);
  EXPECT_EQ(LJar.CookieHeader("http://h/"), "fixed=1; w=2000");
  EXPECT_EQ(LJar.Manager()->GetCookieCollection()->Count(), 2) << "no item left behind";
}

}  // namespace
