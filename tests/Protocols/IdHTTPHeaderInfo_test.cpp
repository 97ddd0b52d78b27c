#include "IdHTTPHeaderInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IdAuthenticationDigest.h"
#include "IdGlobalProtocols.h"
#include "Streams.h"

namespace {

using TLines = std::vector<std::string>;

constexpr double OneSecond = 1.0 / 86400.0;
const std::string DefaultAcceptValue = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
const std::string DefaultUserAgentValue = "Mozilla/3.0 (compatible; Net Library)";
const std::string DefaultAccept = "Accept: " + DefaultAcceptValue;
const std::string DefaultUserAgent = "User-Agent: " + DefaultUserAgentValue;

TLines LinesOf(const TStrings* AList) {
  TLines LResult;
  for (int i = 0; i < AList->Count(); ++i) LResult.push_back(AList->Get(i));
  return LResult;
}

void Fill(TStrings* AList, const TLines& ALines) {
  AList->Clear();
  for (const std::string& L : ALines) AList->Add(L);
}

// 1994-11-06 08:49:37 UTC as local time.
TDateTime RFCExampleDate() {
  return UTCTimeToLocalTime(EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0));
}

// ------------------------------------------------------------ request block

TEST(IdHTTPHeaderInfoRequest, ClearedRequestWritesAcceptAndUserAgent) {
  TIdRequestHeaderInfo LRequest(nullptr);
  LRequest.SetHeaders();
  EXPECT_EQ(LinesOf(LRequest.GetRawHeaders()), (TLines{DefaultAccept, DefaultUserAgent}));

  // Clear brings back the defaults and leaves what it does not own.
  LRequest.SetAccept("x/y");
  LRequest.SetUserAgent("agent");
  LRequest.SetHost("h");
  LRequest.SetAcceptEncoding("gzip");
  LRequest.SetBasicAuthentication(true);
  LRequest.SetContentLength(5);
  LRequest.GetCustomHeaders()->Add("X-A: 1");
  LRequest.Clear();
  EXPECT_EQ(LRequest.GetAccept(), DefaultAcceptValue);
  EXPECT_EQ(LRequest.GetUserAgent(), DefaultUserAgentValue);
  EXPECT_FALSE(LRequest.GetBasicAuthentication());
  EXPECT_EQ(LRequest.GetContentLength(), -1);
  EXPECT_TRUE(LRequest.GetHasContentLength()) << "Clear sets the value only";
  EXPECT_EQ(LRequest.GetCustomHeaders()->Count(), 0);
  EXPECT_EQ(LRequest.GetHost(), "h");
  EXPECT_EQ(LRequest.GetAcceptEncoding(), "gzip");
}

TEST(IdHTTPHeaderInfoRequest, CustomHeadersComeBeforeTheRequestHeaders) {
  TIdRequestHeaderInfo LRequest(nullptr);
  LRequest.SetUserAgent("exitwatch");
  Fill(LRequest.GetCustomHeaders(), {"X-A: 1", "user-agent: custom", "X-B: 2"});
  LRequest.SetHeaders();
  // The custom User-Agent line is replaced in place, under the property's
  // spelling.
  EXPECT_EQ(LinesOf(LRequest.GetRawHeaders()),
            (TLines{"X-A: 1", "User-Agent: exitwatch", "X-B: 2", DefaultAccept}));
}

// Every header the request model writes, in its fixed order.
TEST(IdHTTPHeaderInfoRequest, FullBlockInOrder) {
  TIdRequestHeaderInfo LRequest(nullptr);
  LRequest.SetConnection("keep-alive");
  LRequest.SetContentVersion("1");
  LRequest.SetContentDisposition("inline");
  LRequest.SetContentEncoding("gzip");
  LRequest.SetContentLanguage("en");
  LRequest.SetContentType("text/plain; charset=utf-8");
  LRequest.SetContentLength(12);
  LRequest.SetContentRangeStart(0);
  LRequest.SetContentRangeEnd(11);
  LRequest.SetContentRangeInstanceLength(100);
  LRequest.SetCacheControl("no-cache");
  LRequest.SetDate(RFCExampleDate());
  LRequest.SetETag("\"e\"");
  LRequest.SetExpires(RFCExampleDate() + 1);
  LRequest.SetPragma("no-cache");
  LRequest.SetTransferEncoding("chunked");
  LRequest.GetCustomHeaders()->Add("X-Custom: yes");
  LRequest.SetProxyConnection("keep-alive");
  LRequest.SetHost("example.com");
  LRequest.SetAccept("*/*");
  LRequest.SetAcceptCharset("utf-8");
  LRequest.SetAcceptEncoding("identity");
  LRequest.SetAcceptLanguage("de");
  LRequest.SetFrom("me@example.com");
  LRequest.SetReferer("http://example.com/");
  LRequest.SetUserAgent("UA");
  LRequest.SetRange("bytes=0-99");
  LRequest.SetLastModified(RFCExampleDate());
  LRequest.SetUsername("a");
  LRequest.SetPassword("b");
  LRequest.SetBasicAuthentication(true);
  LRequest.SetMethodOverride("PATCH");
  LRequest.SetExpect("100-continue");
  LRequest.SetHeaders();
  EXPECT_EQ(LinesOf(LRequest.GetRawHeaders()), (TLines{
                                                   "Connection: keep-alive",
                                                   "Content-Version: 1",
                                                   "Content-Disposition: inline",
                                                   "Content-Encoding: gzip",
                                                   "Content-Language: en",
                                                   "Content-Type: text/plain; charset=utf-8",
                                                   "Content-Length: 12",
                                                   "Content-Range: bytes 0-11/100",
                                                   "Cache-control: no-cache",
                                                   "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                                                   "ETag: \"e\"",
                                                   "Expires: Mon, 07 Nov 1994 08:49:37 GMT",
                                                   "Pragma: no-cache",
                                                   "Transfer-Encoding: chunked",
                                                   "X-Custom: yes",
                                                   "Proxy-Connection: keep-alive",
                                                   "Host: example.com",
                                                   "Accept: */*",
                                                   "Accept-Charset: utf-8",
                                                   "Accept-Encoding: identity",
                                                   "Accept-Language: de",
                                                   "From: me@example.com",
                                                   "Referer: http://example.com/",
                                                   "User-Agent: UA",
                                                   "Range: bytes=0-99",
                                                   "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT",
                                                   "Authorization: Basic YTpi",
                                                   "X-HTTP-Method-Override: PATCH",
                                               }));
}

TEST(IdHTTPHeaderInfoRequest, BasicAuthenticationIsCreatedAndKept) {
  TIdRequestHeaderInfo LRequest(nullptr);
  LRequest.SetUsername("Aladdin");
  LRequest.SetPassword("open sesame");
  LRequest.SetBasicAuthentication(true);
  LRequest.SetHeaders();
  EXPECT_EQ(LRequest.GetRawHeaders()->Values("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  TIdAuthentication* LKept = LRequest.GetAuthentication();
  ASSERT_NE(dynamic_cast<TIdBasicAuthentication*>(LKept), nullptr);
  EXPECT_EQ(LKept->GetUsername(), "Aladdin");
  // The kept object answers from now on; Clear does not drop it.
  LRequest.Clear();
  LRequest.SetHeaders();
  EXPECT_EQ(LRequest.GetAuthentication(), LKept);
  EXPECT_EQ(LRequest.GetRawHeaders()->Values("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  // An object set by the client answers instead, and one without an
  // answer yet writes no header.
  LRequest.SetAuthentication(new TIdDigestAuthentication());
  LRequest.SetHeaders();
  EXPECT_EQ(LRequest.GetRawHeaders()->IndexOfName("Authorization"), -1);
}

// --------------------------------------------------------------- ranges

TEST(IdHTTPHeaderInfoRanges, RangeTexts) {
  struct TCase {
    const char* Text;
    std::int64_t Start, End, Suffix;
    const char* ReadBack;
  };
  const TCase LCases[] = {
      {"0-99", 0, 99, -1, "0-99"},  {"200-", 200, -1, -1, "200-"}, {"-50", -1, -1, 50, "-50"},
      {" 5 - 7 ", 5, 7, -1, "5-7"}, {"", -1, -1, -1, ""},          {"7", 7, -1, -1, "7-"},
      {"x-9", -1, 9, -1, "-1-9"},   {"-", -1, -1, -1, ""},         {"1-2 junk", 1, 2, -1, "1-2"},
      {"$10-0x20", -1, -1, -1, ""},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Text);
    TIdEntityRanges LRanges(nullptr);
    TIdEntityRange* LRange = LRanges.Add();
    LRange->SetText(C.Text);
    EXPECT_EQ(LRange->GetStartPos(), C.Start);
    EXPECT_EQ(LRange->GetEndPos(), C.End);
    EXPECT_EQ(LRange->GetSuffixLength(), C.Suffix);
    EXPECT_EQ(LRange->GetText(), C.ReadBack);
  }
}

TEST(IdHTTPHeaderInfoRanges, RangesTexts) {
  struct TCase {
    const char* Text;
    int Count;
    const char* Units;
    const char* ReadBack;
  };
  const TCase LCases[] = {
      {"bytes=0-99,200-,-50", 3, "bytes", "bytes=0-99,200-,-50"},
      {" items = 1-2 , , 4- ", 2, "items", "items=1-2,4-"},
      {"0-1", 1, "bytes", "bytes=0-1"},
      {"=5-6", 1, "bytes", "bytes=5-6"},
      {"", 0, "bytes", ""},
      {"bytes=", 0, "bytes", ""},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Text);
    TIdRequestHeaderInfo LRequest(nullptr);
    LRequest.SetRange(C.Text);
    EXPECT_EQ(LRequest.GetRanges()->Count(), C.Count);
    EXPECT_EQ(LRequest.GetRanges()->GetUnits(), C.Units);
    EXPECT_EQ(LRequest.GetRange(), C.ReadBack);
    LRequest.SetHeaders();
    EXPECT_EQ(LRequest.GetRawHeaders()->Values("Range"), C.ReadBack);
  }
  TIdRequestHeaderInfo LRequest(nullptr);
  LRequest.SetRange("bytes=0-99,200-,-50");
  EXPECT_EQ(LRequest.GetRanges()->Ranges(1)->GetStartPos(), 200);
  EXPECT_EQ(LRequest.GetRanges()->Ranges(2)->GetSuffixLength(), 50);
  LRequest.GetRanges()->SetUnits("  ");
  EXPECT_EQ(LRequest.GetRanges()->GetUnits(), "bytes");
}

// ------------------------------------------------------------ processing

// A response model that processed these header lines.
struct TProcessed {
  explicit TProcessed(const TLines& ALines) : Response(nullptr) {
    Fill(Response.GetRawHeaders(), ALines);
    Response.ProcessHeaders();
  }
  TIdResponseHeaderInfo Response;
};

TEST(IdHTTPHeaderInfoResponse, ContentTypeAndCharSet) {
  struct TCase {
    const char* ContentType;  // null: no header
    const char* Type;
    const char* CharSet;
  };
  const TCase LCases[] = {
      {nullptr, "", ""},
      {"text/html", "text/html", "ISO-8859-1"},
      {"text/html; charset=UTF-8", "text/html", "UTF-8"},
      {"text/html; Charset=\"utf-8\"; level=1", "text/html; level=1", "utf-8"},
      {"application/xml", "application/xml", ""},
      {"application/json; charset=utf-8", "application/json", "utf-8"},
      {"text/xml", "text/xml", "us-ascii"},
      {"TEXT/XML-External-Parsed-Entity", "TEXT/XML-External-Parsed-Entity", "us-ascii"},
      {"text/svg+xml", "text/svg+xml", "us-ascii"},
      {"text/plain", "text/plain", "ISO-8859-1"},
      // A charset given again leaves no second one behind in the type.
      {"text/html; charset=utf-8; level=1; CHARSET=koi8-r", "text/html; level=1", "utf-8"},
      {"e;charset=t charset=d charset=u \xF4=8", "e; \xF4=8", "t"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.ContentType ? C.ContentType : "(none)");
    TLines LLines{"Server: test"};
    if (C.ContentType) LLines.push_back(std::string("Content-Type: ") + C.ContentType);
    TProcessed P(LLines);
    EXPECT_EQ(P.Response.GetContentType(), C.Type);
    EXPECT_EQ(P.Response.GetCharSet(), C.CharSet);
  }
}

TEST(IdHTTPHeaderInfoResponse, ContentLength) {
  struct TCase {
    const char* Value;  // null: no header
    std::int64_t Length;
    bool Has;
  };
  const TCase LCases[] = {
      {nullptr, -1, false},
      {"1234", 1234, true},
      {" 42 ", 42, true},
      {"0", 0, true},
      {"abc", -1, false},
      {"12abc", -1, false},
      {"0x10", -1, false},
      {"$10", -1, false},
      {"-5", -1, false},
      {"99999999999999999999", -1, false},
      {"9007199254740993", 9007199254740993, true},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Value ? C.Value : "(none)");
    TLines LLines;
    if (C.Value) LLines.push_back(std::string("Content-Length: ") + C.Value);
    TProcessed P(LLines);
    EXPECT_EQ(P.Response.GetContentLength(), C.Length);
    EXPECT_EQ(P.Response.GetHasContentLength(), C.Has);
  }
}

TEST(IdHTTPHeaderInfoResponse, ContentRangeReadAndWrittenBack) {
  struct TCase {
    const char* Value;
    const char* Units;
    std::int64_t Start, End, Instance;
    const char* Written;  // null: no header written back
  };
  const TCase LCases[] = {
      {"bytes 0-499/1234", "bytes", 0, 499, 1234, "bytes 0-499/1234"},
      {"bytes */1234", "bytes", -1, -1, 1234, "bytes */1234"},
      {"bytes 0-499/*", "bytes", 0, 499, -1, "bytes 0-499/*"},
      {"items 5-9/10 extra", "items", 5, 9, 10, "items 5-9/10"},
      {"bytes", "bytes", -1, -1, -1, nullptr},
      {"bytes x-y/z", "bytes", -1, -1, -1, nullptr},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Value);
    TProcessed P({std::string("Content-Range: ") + C.Value});
    EXPECT_EQ(P.Response.GetContentRangeUnits(), C.Units);
    EXPECT_EQ(P.Response.GetContentRangeStart(), C.Start);
    EXPECT_EQ(P.Response.GetContentRangeEnd(), C.End);
    EXPECT_EQ(P.Response.GetContentRangeInstanceLength(), C.Instance);
    P.Response.SetHeaders();
    EXPECT_EQ(P.Response.GetRawHeaders()->Values("Content-Range"), C.Written ? C.Written : "");
  }
  TProcessed P({"Server: x"});
  EXPECT_EQ(P.Response.GetContentRangeUnits(), "");
  EXPECT_FALSE(P.Response.GetHasContentRange());
  EXPECT_FALSE(P.Response.GetHasContentRangeInstance());
}

TEST(IdHTTPHeaderInfoResponse, ExpiresDateAndLastModified) {
  struct TCase {
    const char* Expires;  // null: no header
    // Expected Expires relative to now in days, or the RFC example date.
    enum { None, NowPlus, Example, Latest } Kind;
    double Days;
  };
  const TCase LCases[] = {
      {nullptr, TCase::None, 0},
      {"0", TCase::NowPlus, 0},
      {"3600", TCase::NowPlus, 3600 * OneSecond},
      {"-1", TCase::None, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", TCase::Example, 0},
      {"Sunday, 06-Nov-94 08:49:37 GMT", TCase::Example, 0},
      {"Sun Nov  6 08:49:37 1994", TCase::Example, 0},
      // Unreadable: already expired.
      {"yesterday-ish", TCase::NowPlus, -OneSecond},
      // Beyond 9999 no date decodes or formats: the count stops there.
      {"9223372036854775807", TCase::Latest, 0},
      {"1000000000000", TCase::Latest, 0},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Expires ? C.Expires : "(none)");
    TLines LLines{"Date: Sun, 06 Nov 1994 08:49:37 GMT"};
    if (C.Expires) LLines.push_back(std::string("Expires: ") + C.Expires);
    TProcessed P(LLines);
    EXPECT_NEAR(P.Response.GetDate(), RFCExampleDate(), 0.001 * OneSecond);
    switch (C.Kind) {
      case TCase::None:
        EXPECT_EQ(P.Response.GetExpires(), 0.0);
        break;
      case TCase::NowPlus:
        EXPECT_NEAR(P.Response.GetExpires(), Now() + C.Days, 0.5 * OneSecond);
        break;
      case TCase::Example:
        EXPECT_NEAR(P.Response.GetExpires(), RFCExampleDate(), 0.001 * OneSecond);
        break;
      case TCase::Latest:
        EXPECT_EQ(P.Response.GetExpires(), EncodeDate(9999, 12, 31) + EncodeTime(23, 59, 59, 999));
        break;
    }
  }

  // Without Date the reply is dated now; Last-Modified is read as a date.
  TProcessed P({"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT"});
  EXPECT_NEAR(P.Response.GetDate(), Now(), 5 * OneSecond);
  EXPECT_NEAR(P.Response.GetLastModified(), RFCExampleDate(), 0.001 * OneSecond);
}

TEST(IdHTTPHeaderInfoResponse, OtherHeadersAndChallenges) {
  TProcessed P({
      "Location: /next",
      "Server: nginx",
      "Proxy-Connection: close",
      "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"",
      "Cache-control: private",
      "www-authenticate: Basic realm=\"r\"",
      "Proxy-Authenticate: Basic realm=\"proxy\"",
      "Accept-Patch: text/plain",
      "Accept-Ranges: bytes",
      "ETag: \"abc\"",
      "Pragma: no-cache",
      "Transfer-Encoding: chunked",
      "Connection: keep-alive",
      "Content-Encoding: gzip",
      "Content-Language: en",
      "Content-Disposition: attachment",
      "Content-Version: 2",
  });
  const TIdResponseHeaderInfo& R = P.Response;
  EXPECT_EQ(R.GetLocation(), "/next");
  EXPECT_EQ(R.GetServer(), "nginx");
  EXPECT_EQ(R.GetProxyConnection(), "close");
  EXPECT_EQ(LinesOf(R.GetWWWAuthenticate()),
            (TLines{"Digest realm=\"r\", nonce=\"n\"", "Basic realm=\"r\""}));
  EXPECT_EQ(LinesOf(R.GetProxyAuthenticate()), (TLines{"Basic realm=\"proxy\""}));
  EXPECT_EQ(R.GetCacheControl(), "private");
  EXPECT_EQ(R.GetAcceptPatch(), "text/plain");
  EXPECT_EQ(R.GetAcceptRanges(), "bytes");
  EXPECT_EQ(R.GetETag(), "\"abc\"");
  EXPECT_EQ(R.GetPragma(), "no-cache");
  EXPECT_EQ(R.GetTransferEncoding(), "chunked");
  EXPECT_EQ(R.GetConnection(), "keep-alive");
  EXPECT_EQ(R.GetContentEncoding(), "gzip");
  EXPECT_EQ(R.GetContentLanguage(), "en");
  EXPECT_EQ(R.GetContentDisposition(), "attachment");
  EXPECT_EQ(R.GetContentVersion(), "2");

  // Processing again replaces the challenges rather than adding to them.
  P.Response.ProcessHeaders();
  EXPECT_EQ(P.Response.GetWWWAuthenticate()->Count(), 2);
  P.Response.Clear();
  EXPECT_EQ(P.Response.GetWWWAuthenticate()->Count(), 0);
  EXPECT_EQ(P.Response.GetLocation(), "");
}

// A server may put several challenges on one header line; the model keeps
// one challenge per line, in the order they came, across all lines.
TEST(IdHTTPHeaderInfoResponse, ChallengesOfOneLineAreSplit) {
  TProcessed P({
      "WWW-Authenticate: Basic realm=\"a\", Digest realm=\"b, c\", nonce=\"n\", qop=\"auth,auth-int\"",
      "WWW-Authenticate: Negotiate",
      "Proxy-Authenticate: NTLM, Basic realm=\"p\"",
  });
  EXPECT_EQ(LinesOf(P.Response.GetWWWAuthenticate()),
            (TLines{"Basic realm=\"a\"", "Digest realm=\"b, c\", nonce=\"n\", qop=\"auth,auth-int\"",
                    "Negotiate"}));
  EXPECT_EQ(LinesOf(P.Response.GetProxyAuthenticate()), (TLines{"NTLM", "Basic realm=\"p\""}));
}

TEST(IdHTTPHeaderInfoResponse, SetHeadersAddsTheResponseHeaders) {
  TIdResponseHeaderInfo LResponse(nullptr);
  LResponse.SetContentType("text/html");
  LResponse.SetContentLength(0);
  LResponse.SetAcceptPatch("text/plain");
  LResponse.SetAcceptRanges("bytes");
  LResponse.SetLastModified(RFCExampleDate());
  LResponse.SetLocation("/not/written");
  LResponse.SetHeaders();
  EXPECT_EQ(LinesOf(LResponse.GetRawHeaders()), (TLines{
                                                    "Content-Type: text/html; charset=ISO-8859-1",
                                                    "Content-Length: 0",
                                                    "Accept-Patch: text/plain",
                                                    "Accept-Ranges: bytes",
                                                    "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT",
                                                }));
}

TEST(IdHTTPHeaderInfoRequest, ProcessHeadersOfARequest) {
  TIdRequestHeaderInfo LRequest(nullptr);
  Fill(LRequest.GetRawHeaders(),
       {"Host: example.com", "Accept: */*", "Accept-Charset: utf-8", "Accept-Encoding: gzip",
        "Accept-Language: de", "From: a@b", "Referer: r", "User-Agent: curl", "Range: bytes=1-2,5-",
        "X-HTTP-Method-Override: DELETE"});
  LRequest.ProcessHeaders();
  EXPECT_EQ(LRequest.GetHost(), "example.com");
  EXPECT_EQ(LRequest.GetAccept(), "*/*");
  EXPECT_EQ(LRequest.GetAcceptCharset(), "utf-8");
  EXPECT_EQ(LRequest.GetAcceptEncoding(), "gzip");
  EXPECT_EQ(LRequest.GetAcceptLanguage(), "de");
  EXPECT_EQ(LRequest.GetFrom(), "a@b");
  EXPECT_EQ(LRequest.GetReferer(), "r");
  EXPECT_EQ(LRequest.GetUserAgent(), "curl");
  EXPECT_EQ(LRequest.GetRange(), "bytes=1-2,5-");
  EXPECT_EQ(LRequest.GetMethodOverride(), "DELETE");
}

// --------------------------------------------------------- ContentType setter

TEST(IdHTTPHeaderInfoEntity, ContentTypeSetter) {
  TIdEntityHeaderInfo LEntity(nullptr);
  LEntity.SetContentType("text/html; charset=UTF-8");
  EXPECT_EQ(LEntity.GetContentType(), "text/html");
  EXPECT_EQ(LEntity.GetCharSet(), "UTF-8");
  // A charset already chosen stays when the new type names none.
  LEntity.SetContentType("text/plain");
  EXPECT_EQ(LEntity.GetCharSet(), "UTF-8");
  LEntity.SetContentType("application/octet-stream");
  EXPECT_EQ(LEntity.GetCharSet(), "UTF-8");
  LEntity.SetContentType("");
  EXPECT_EQ(LEntity.GetContentType(), "");
  EXPECT_EQ(LEntity.GetCharSet(), "");
  LEntity.SetContentLength(0);
  EXPECT_TRUE(LEntity.GetHasContentLength());
  LEntity.SetContentLength(-1);
  EXPECT_FALSE(LEntity.GetHasContentLength());
}

// -------------------------------------------------------------- copying

TEST(IdHTTPHeaderInfoEntity, AssignBetweenModels) {
  TIdRequestHeaderInfo LSource(nullptr);
  LSource.SetAccept("a/b");
  LSource.SetUserAgent("ua");
  LSource.SetUsername("u");
  LSource.SetPassword("p");
  LSource.SetBasicAuthentication(true);
  LSource.SetRange("bytes=1-2");
  LSource.SetMethodOverride("PUT");
  LSource.SetHost("not-copied");
  LSource.SetProxyConnection("not-copied");
  LSource.SetAuthentication(new TIdBasicAuthentication());
  LSource.SetContentType("text/plain; charset=utf-8");
  LSource.SetContentLength(7);
  LSource.SetDate(RFCExampleDate());
  LSource.GetCustomHeaders()->Add("X-A: 1");
  LSource.GetRawHeaders()->Add("X-Raw: 2");

  TIdRequestHeaderInfo LDest(nullptr);
  LDest.Assign(&LSource);
  EXPECT_EQ(LDest.GetAccept(), "a/b");
  EXPECT_EQ(LDest.GetUserAgent(), "ua");
  EXPECT_EQ(LDest.GetUsername(), "u");
  EXPECT_EQ(LDest.GetPassword(), "p");
  EXPECT_TRUE(LDest.GetBasicAuthentication());
  EXPECT_EQ(LDest.GetRange(), "bytes=1-2");
  EXPECT_EQ(LDest.GetMethodOverride(), "PUT");
  EXPECT_EQ(LDest.GetHost(), "");
  EXPECT_EQ(LDest.GetProxyConnection(), "");
  EXPECT_EQ(LDest.GetAuthentication(), nullptr);
  EXPECT_EQ(LDest.GetContentType(), "text/plain");
  EXPECT_EQ(LDest.GetCharSet(), "utf-8");
  EXPECT_EQ(LDest.GetContentLength(), 7);
  EXPECT_TRUE(LDest.GetHasContentLength());
  EXPECT_EQ(LDest.GetDate(), RFCExampleDate());
  EXPECT_EQ(LinesOf(LDest.GetCustomHeaders()), (TLines{"X-A: 1"}));
  EXPECT_EQ(LinesOf(LDest.GetRawHeaders()), (TLines{"X-Raw: 2"}));

  // To a response model only the entity part goes.
  TIdResponseHeaderInfo LResponse(nullptr);
  LResponse.Assign(&LSource);
  EXPECT_EQ(LResponse.GetContentLength(), 7);
  // Between unrelated classes it is an error.
  TIdProxyConnectionInfo LProxy;
  EXPECT_THROW(LProxy.Assign(&LSource), EConvertError);
}

// ------------------------------------------------------------------ proxy

TEST(IdHTTPHeaderInfoProxy, ProxyAuthorizationAndItsLifetime) {
  TIdProxyConnectionInfo LProxy;
  TIdHeaderList LHeaders(QuoteHTTP);
  LProxy.SetHeaders(&LHeaders);
  EXPECT_EQ(LHeaders.Count(), 0);

  LProxy.SetProxyServer("proxy.local");
  LProxy.SetProxyPort(3128);
  LProxy.SetProxyUsername("a");
  LProxy.SetProxyPassword("b");
  LProxy.SetBasicAuthentication(true);
  LProxy.SetHeaders(&LHeaders);
  EXPECT_EQ(LinesOf(&LHeaders), (TLines{"Proxy-Authorization: Basic YTpi"}));
  ASSERT_NE(LProxy.GetAuthentication(), nullptr);

  // The same proxy (names without regard to case): the object is kept.
  LProxy.SetProxyServer("PROXY.local");
  LProxy.SetProxyPort(3128);
  EXPECT_NE(LProxy.GetAuthentication(), nullptr);
  // Another proxy: it goes, and the next header is built for the new one.
  LProxy.SetProxyServer("other.local");
  EXPECT_EQ(LProxy.GetAuthentication(), nullptr);
  LProxy.SetHeaders(&LHeaders);
  ASSERT_NE(LProxy.GetAuthentication(), nullptr);
  LProxy.SetProxyPort(8080);
  EXPECT_EQ(LProxy.GetAuthentication(), nullptr);

  LProxy.Clear();
  EXPECT_EQ(LProxy.GetProxyServer(), "");
  EXPECT_EQ(LProxy.GetProxyPort(), 0);
  EXPECT_EQ(LProxy.GetProxyUsername(), "");
  EXPECT_EQ(LProxy.GetProxyPassword(), "");

  TIdProxyConnectionInfo LCopy;
  LProxy.SetProxyServer("s");
  LProxy.SetProxyPort(1);
  LProxy.SetProxyUsername("u");
  LProxy.SetProxyPassword("p");
  LCopy.Assign(&LProxy);
  EXPECT_EQ(LCopy.GetProxyServer(), "s");
  EXPECT_EQ(LCopy.GetProxyPort(), 1);
  EXPECT_EQ(LCopy.GetProxyUsername(), "u");
  EXPECT_EQ(LCopy.GetProxyPassword(), "p");
  EXPECT_TRUE(LCopy.GetBasicAuthentication());
}

// ------------------------------------------------------------ meta tags

TEST(IdHTTPHeaderInfoMeta, HeadersAndCharsetFromTheDocument) {
  TIdMetaHTTPEquiv LMeta(nullptr);
  TStringStream LDocument(
      "<html><head>"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-2\">"
      "<meta http-equiv=\"Expires\" content=\"0\">"
      "</head><body></body></html>");
  LMeta.ProcessMetaHTTPEquiv(&LDocument);
  EXPECT_EQ(LMeta.GetContentType(), "text/html");
  EXPECT_EQ(LMeta.GetCharSet(), "ISO-8859-2");
  EXPECT_NEAR(LMeta.GetExpires(), Now(), 5 * OneSecond);

  TIdMetaHTTPEquiv LCharsetOnly(nullptr);
  TStringStream LSecond("<html><head><meta charset=\"utf-8\"></head></html>");
  LCharsetOnly.ProcessMetaHTTPEquiv(&LSecond);
  EXPECT_EQ(LCharsetOnly.GetRawHeaders()->Count(), 0);
  EXPECT_EQ(LCharsetOnly.GetCharSet(), "utf-8");
  EXPECT_EQ(LCharsetOnly.GetDate(), 0.0) << "no header lines: nothing processed";
}

}  // namespace
