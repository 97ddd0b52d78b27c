// The request cycle: what the client writes for each kind of call, how it
// prepares targets from URLs, when it reuses a connection, and the request
// of the location check, byte for byte, through a scripted SOCKS5 proxy.
#include "IdHTTP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HTTPFixture.h"
#include "IdIOHandlerStack.h"
#include "IdSocks.h"
#include "LoopbackServer.h"
#include "UseProxy.h"

using namespace httptest;

namespace {

// Expected value of the Accept header in the byte-exact test below, so a change to the client's
// default Accept shows up there.
constexpr char DefaultAccept[] = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// ------------------------------------------------------------ location check

TEST(HTTPRequest, LocationCheckRequestThroughSocks5IsByteExact) {
  // The check's road: a Get of http://host?token=... through a SOCKS5 proxy
  // that receives the host name; the proxy here is scripted, and after its
  // success reply the same connection carries the HTTP exchange.
  const std::string LHost = "geo.example";
  const std::string LBody = "{\"city\":\"Zurich\",\"country\":\"Switzerland\"}";
  TLoopbackServer LServer;
  LServer.Receive(3)
      .Send(std::string("\x05\x00", 2))
      .Receive(7 + LHost.size())
      .Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10))
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok(LBody, {"Content-Type: application/json; charset=utf-8"}))
      .ReceiveToEnd();
  const std::uint16_t LPort = LServer.Start();

  std::string LResult;
  {
    TOwnedPtr<TIdSocksInfo> LSocks = UseProxy(LPort);
    TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
    LHandler->SetTransparentProxy(LSocks.get());
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetIOHandler(LHandler.get());
    LHTTP->GetRequest()->SetUserAgent("exitwatch-test/1");
    LResult = LHTTP->Get("http://" + LHost + "?token=s3cr3t");
    LHTTP.reset();
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(LResult, LBody);

  const std::string LSocksPart = std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03", 4) +
                                 static_cast<char>(LHost.size()) + LHost + std::string("\x00\x50", 2);
  const std::string LHTTPPart = std::string("GET /?token=s3cr3t HTTP/1.1\r\n") + "Host: " + LHost + "\r\n" +
                                "Accept: " + DefaultAccept + "\r\n" + "User-Agent: exitwatch-test/1\r\n" +
                                "\r\n";
  EXPECT_EQ(LServer.Received(), LSocksPart + LHTTPPart);
}

// The host reaches a SOCKS 5 proxy and the Host header as the same bytes, or
// the call fails with the SOCKS client's refusal before the proxy gets any.
TEST(HTTPRequest, TheHostGoesToASocks5ProxyAsItIsWrittenInTheHostHeader) {
  const std::string LLong(256, 'n');
  const struct {
    const char* Name;
    std::string Host;
    std::string Request;  // the SOCKS 5 CONNECT; empty: refused
    const char* Message;
  } LCases[] = {
      {"an IPv4 text with a leading zero", "063.0.0.1",
       std::string("\x05\x01\x00\x03\x09", 5) + "063.0.0.1" + std::string("\x00\x50", 2), ""},
      {"a plain IPv4 address", "192.0.2.7", std::string("\x05\x01\x00\x01\xC0\x00\x02\x07\x00\x50", 10), ""},
      {"a name of 256 bytes", LLong, "", "Host name too long for a SOCKS 5 request: 256 bytes, at most 255"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    TLoopbackServer LServer;
    if (C.Request.empty()) {
      LServer.ReceiveToEnd();
    } else {
      LServer.Receive(3)
          .Send(std::string("\x05\x00", 2))
          .Receive(C.Request.size())
          .Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10))
          .ReceiveUntil("\r\n\r\n")
          .Send(Ok("ok"))
          .ReceiveToEnd();
    }
    const std::uint16_t LPort = LServer.Start();
    {
      TOwnedPtr<TIdSocksInfo> LSocks = UseProxy(LPort);
      TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
      LHandler->SetTransparentProxy(LSocks.get());
      THTTPPtr LHTTP = NewHTTP();
      LHTTP->SetIOHandler(LHandler.get());
      if (C.Request.empty())
        EXPECT_EQ(MessageOf<EIdSocksHostNameTooLong>([&] { LHTTP->Get("http://" + C.Host + "/"); }),
                  C.Message);
      else
        EXPECT_EQ(LHTTP->Get("http://" + C.Host + "/"), "ok");
    }
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    const std::string LReceived = LServer.Received();
    if (C.Request.empty()) {
      EXPECT_EQ(LReceived, "");
      continue;
    }
    ASSERT_GE(LReceived.size(), 3 + C.Request.size());
    EXPECT_EQ(LReceived.substr(3, C.Request.size()), C.Request);
    const std::vector<TRequestHead> LHeads = SplitRequests(LReceived.substr(3 + C.Request.size()));
    ASSERT_EQ(LHeads.size(), 1u);
    EXPECT_EQ(LHeads[0].Header("Host"), C.Host);
  }
}

// ------------------------------------------------------- preparing requests

struct TPrepareCase {
  const char* Name;
  const char* URL;
  // What GetURL must return after PrepareRequest, which replaces the full URL in the request by
  // the target for the request line.
  const char* Target;
  // Expected Host value, with the port only where it differs from the default of the URL's
  // protocol.
  const char* Host;
  TIdIPVersion IPVersion;
};

TEST(HTTPRequest, PrepareRequestBuildsTargetAndHostFromTheURL) {
  const TPrepareCase LCases[] = {
      {"query without path", "http://h.example?a=b", "/?a=b", "h.example", Id_IPv4},
      {"other port", "http://h.example:8080/x/y.html", "/x/y.html", "h.example:8080", Id_IPv4},
      {"https default port", "https://h.example/", "/", "h.example", Id_IPv4},
      {"http on 443", "http://h.example:443/", "/", "h.example:443", Id_IPv4},
      {"https on 80", "https://h.example:80/", "/", "h.example:80", Id_IPv4},
      {"leading zeros in port", "http://h.example:0080/", "/", "h.example", Id_IPv4},
      {"IPv6 literal", "http://[::1]:8080/p", "/p", "[::1]:8080", Id_IPv6},
      {"UTF-8 and blanks encoded", "http://h.example/Z\xC3\xBCrich dir/?q=\xE2\x82\xAC",
       "/Z%C3%BCrich%20dir/?q=%E2%82%AC", "h.example", Id_IPv4},
      {"escapes kept", "http://h.example/a%20b?x=%41", "/a%20b?x=%41", "h.example", Id_IPv4},
      {"IDN in its xn-- form", "http://xn--mnchen-3ya.example/", "/", "xn--mnchen-3ya.example", Id_IPv4},
      {"IPv4 text kept as written", "http://063.0.0.1:8080/", "/", "063.0.0.1:8080", Id_IPv4},
  };
  for (const TPrepareCase& C : LCases) {
    SCOPED_TRACE(C.Name);
    THTTPPtr LHTTP = NewHTTP();
    TIdHTTPRequest* LRequest = LHTTP->GetRequest();
    LRequest->SetMethod("GET");
    LRequest->SetURL(C.URL);
    LHTTP->PrepareRequest(LRequest);
    EXPECT_EQ(LRequest->GetURL(), C.Target);
    EXPECT_EQ(LRequest->GetHost(), C.Host);
    EXPECT_EQ(LRequest->GetIPVersion(), C.IPVersion);
    EXPECT_EQ(LRequest->GetContentLength(), -1);
  }
}

// One client runs through all steps, and each step starts from the result of the one before, so
// the order of the table matters.
TEST(HTTPRequest, RelativeURLsResolveAgainstThePreviousTarget) {
  THTTPPtr LHTTP = NewHTTP();
  TIdHTTPRequest* LRequest = LHTTP->GetRequest();
  LRequest->SetMethod("GET");
  // d.html replaces the last path segment and drops the old query; ../e.html then climbs from
  // /a/b/ to /a/. A URL that starts with two slashes changes the host but inherits the protocol
  // and port 8443. Only the last step, a full URL, starts afresh, and its http default port leaves
  // Host without a number.
  const struct {
    const char* URL;
    const char* Target;
    const char* Host;
  } LSteps[] = {
      {"https://h.example:8443/a/b/c.html?x=1", "/a/b/c.html?x=1", "h.example:8443"},
      {"d.html", "/a/b/d.html", "h.example:8443"},
      {"../e.html", "/a/e.html", "h.example:8443"},
      {"/top?y=2", "/top?y=2", "h.example:8443"},
      {"//other.example/z", "/z", "other.example:8443"},
      {"http://third.example/", "/", "third.example"},
  };
  for (const auto& S : LSteps) {
    SCOPED_TRACE(S.URL);
    // The URL has to be set again in each step, because PrepareRequest left the previous target in
    // this property.
    LRequest->SetURL(S.URL);
    LHTTP->PrepareRequest(LRequest);
    EXPECT_EQ(LRequest->GetURL(), S.Target);
    EXPECT_EQ(LRequest->GetHost(), S.Host);
  }
  // The last step also replaced the https that the earlier steps had inherited.
  EXPECT_EQ(LHTTP->GetURL()->GetProtocol(), "http");
}

// RFC 3986 5.4.1: every normal example against the base http://a/b/c/d;p?q,
// as a redirect's Location or a relative URL of a later call. The fragment
// never goes on the wire, so the target is compared without it. "g:h" is an
// absolute URL of another scheme: a redirect refuses it (HTTPRedirect tests).
TEST(HTTPRequest, RelativeReferencesResolveAsRFC3986Says) {
  const struct {
    const char* Reference;
    const char* Target;
  } LCases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      // "http://g" in the RFC; an empty path is "/" in http (RFC 9110 4.2.3).
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Reference);
    THTTPPtr LHTTP = NewHTTP();
    TIdHTTPRequest* LRequest = LHTTP->GetRequest();
    LRequest->SetMethod("GET");
    LRequest->SetURL("http://a/b/c/d;p?q");
    LHTTP->PrepareRequest(LRequest);
    LRequest->SetURL(C.Reference);
    LHTTP->PrepareRequest(LRequest);
    const std::string LTarget = C.Target;
    EXPECT_EQ(LHTTP->GetURL()->GetURI(), LTarget.substr(0, LTarget.find('#')));
  }
}

TEST(HTTPRequest, PrepareRequestRefusals) {
  const struct {
    const char* Name;
    const char* Method;
    const char* URL;
    TIdHTTPProtocolVersion Version;
    const char* Message;
  } LCases[] = {
      {"unknown protocol", "GET", "gopher://h.example/", pv1_1, "Unknown Protocol"},
      {"unknown protocol with port", "GET", "ftp://h.example:21/", pv1_1, "Unknown Protocol"},
      {"port above 65535", "GET", "http://h.example:70000/", pv1_1, "Invalid port number in URL: 70000"},
      {"port far above 16 bits", "GET", "http://h.example:65616/", pv1_1,
       "Invalid port number in URL: 65616"},
      {"port zero", "GET", "http://h.example:0/", pv1_1, "Invalid port number in URL: 0"},
      {"port not a number", "GET", "http://h.example:8o/", pv1_1, "Invalid port number in URL: 8o"},
      {"PUT on 1.0", "PUT", "http://h.example/", pv1_0, "Request method requires HTTP version 1.1"},
      {"DELETE on 1.0", "DELETE", "http://h.example/", pv1_0, "Request method requires HTTP version 1.1"},
      {"PATCH on 1.0", "patch", "http://h.example/", pv1_0, "Request method requires HTTP version 1.1"},
      {"CR in target", "GET", "http://h.example/a\rb", pv1_1,
       "The request's target contains a CR, LF or NUL character"},
      {"UTF-8 in host", "GET", "http://m\xC3\xBCnchen.example/", pv1_1,
       "The URL's host is not ASCII; an internationalised host name goes in its xn-- form"},
      {"Latin-1 byte in host", "GET", "http://m\xFCnchen.example/", pv1_1,
       "The URL's host is not ASCII; an internationalised host name goes in its xn-- form"},
      {"DEL in host", "GET", "http://h\x7F.example/", pv1_1, "The URL's host contains a control character"},
      {"ESC in host", "GET", "http://h\x1B[2J.example/", pv1_1,
       "The URL's host contains a control character"},
      {"tab in host", "GET", "http://h\t.example/", pv1_1, "The URL's host contains a control character"},
      {"CR in host", "GET", "http://h\r.example/", pv1_1, "The URL's host contains a control character"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetProtocolVersion(C.Version);
    TIdHTTPRequest* LRequest = LHTTP->GetRequest();
    LRequest->SetMethod(C.Method);
    LRequest->SetURL(C.URL);
    EXPECT_EQ(MessageOf<EIdException>([&] { LHTTP->PrepareRequest(LRequest); }), C.Message);
  }
  THTTPPtr LHTTP = NewHTTP();
  LHTTP->GetRequest()->SetMethod("GET");
  LHTTP->GetRequest()->SetURL("gopher://h.example/");
  EXPECT_THROW(LHTTP->PrepareRequest(LHTTP->GetRequest()), EIdUnknownProtocol);
}

TEST(HTTPRequest, OptionsStarAndContentLengthRules) {
  THTTPPtr LHTTP = NewHTTP();
  TIdHTTPRequest* LRequest = LHTTP->GetRequest();
  LRequest->SetMethod("OPTIONS");
  LRequest->SetURL("http://h.example/*");
  LHTTP->PrepareRequest(LRequest);
  EXPECT_EQ(LRequest->GetURL(), "*");

  TStringStream LSource("12345");
  // Without a source, POST and PUT still declare a length of 0, while GET declares none. With a
  // source the length is that of the stream, 5 for 12345.
  const struct {
    const char* Method;
    TStream* Source;
    std::int64_t Length;
  } LCases[] = {{"POST", nullptr, 0}, {"PUT", nullptr, 0}, {"GET", nullptr, -1}, {"PATCH", &LSource, 5}};
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Method);
    // The same request object serves all the cases, so method, source and URL are each set anew;
    // otherwise a source or target from the previous case would carry over.
    LRequest->SetMethod(C.Method);
    LRequest->SetSource(C.Source);
    LRequest->SetURL("http://h.example/");
    LHTTP->PrepareRequest(LRequest);
    EXPECT_EQ(LRequest->GetContentLength(), C.Length);
    // The flag must agree with the number: a length of 0 counts as present, -1 as absent.
    EXPECT_EQ(LRequest->GetHasContentLength(), C.Length >= 0);
  }
}

TEST(HTTPRequest, DefaultsOfTheSettings) {
  THTTPPtr LHTTP = NewHTTP();
  EXPECT_EQ(LHTTP->GetProtocolVersion(), pv1_1);
  EXPECT_EQ(LHTTP->GetRedirectMaximum(), 15);
  EXPECT_FALSE(LHTTP->GetHandleRedirects());
  EXPECT_EQ(LHTTP->GetMaxAuthRetries(), 3);
  EXPECT_EQ(LHTTP->GetMaxHeaderLines(), 255);
  EXPECT_TRUE(LHTTP->GetAllowCookies());
  EXPECT_TRUE(LHTTP->GetHTTPOptions() == TIdHTTPOptions{hoForceEncodeParams});
  EXPECT_EQ(LHTTP->GetCookieManager(), nullptr);
  // -1 stands for no response received so far.
  EXPECT_EQ(LHTTP->GetResponseCode(), -1);
  EXPECT_EQ(LHTTP->GetRequest()->GetUseProxy(), ctNormal);
  EXPECT_EQ(LHTTP->GetProxyParams()->GetProxyPort(), 0);
}

// ---------------------------------------------------------- method requests

TEST(HTTPRequest, EachMethodWritesItsRequestLineAndBody) {
  TLoopbackServer LServer;
  const int LCalls = 7;
  // The script answers as soon as a head is complete and does not count body bytes. The bodies of
  // PUT and PATCH are picked up by that read or by a later one, and SplitRequests separates them
  // afterwards.
  for (int i = 0; i < LCalls; ++i) {
    // The HEAD reply announces a length but, as HEAD demands, sends no body.
    LServer.ReceiveUntil("\r\n\r\n")
        .Send(i == 1 ? Reply("200 OK", {"Content-Length: 2"}) : Ok("r" + std::to_string(i)));
  }
  LServer.ReceiveToEnd();
  LServer.Start();

  std::vector<std::string> LResults;
  {
    THTTPPtr LHTTP = NewHTTP();
    TStringStream LPut("put-body");
    TStringStream LPatch("patch!");
    LResults.push_back(LHTTP->Get(Url(LServer, "/g")));
    LHTTP->Head(Url(LServer, "/h"));
    // The announced length is kept although no body follows. A client that waited for those 2
    // bytes would take them from the reply to the PUT and upset all later results.
    EXPECT_EQ(LHTTP->GetResponse()->GetContentLength(), 2);
    LResults.push_back(LHTTP->Put(Url(LServer, "/u"), &LPut));
    LResults.push_back(LHTTP->Delete(Url(LServer, "/d")));
    LResults.push_back(LHTTP->Options(Url(LServer, "/o")));
    LResults.push_back(LHTTP->Trace(Url(LServer, "/t")));
    LResults.push_back(LHTTP->Patch(Url(LServer, "/p"), &LPatch));
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  // There is no r1, since index 1 is the HEAD call, which yields no text.
  EXPECT_EQ(LResults, (std::vector<std::string>{"r0", "r2", "r3", "r4", "r5", "r6"}));
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 7u);
  const char* LLines[] = {"GET /g HTTP/1.1",    "HEAD /h HTTP/1.1",    "PUT /u HTTP/1.1",
                          "DELETE /d HTTP/1.1", "OPTIONS /o HTTP/1.1", "TRACE /t HTTP/1.1",
                          "PATCH /p HTTP/1.1"};
  for (int i = 0; i < LCalls; ++i) EXPECT_EQ(LHeads[i].FRequestLine, LLines[i]);
  EXPECT_EQ(LHeads[2].FBody, "put-body");
  EXPECT_EQ(LHeads[2].Header("Content-Length"), "8");
  EXPECT_EQ(LHeads[6].FBody, "patch!");
  EXPECT_FALSE(LHeads[0].Has("Content-Length"));
  // All seven calls shared one connection, which also shows that each reply was read to its exact
  // end.
  EXPECT_EQ(LServer.AcceptedCount(), 1);
}

// With default options a POST is sent as HTTP/1.0, and not on a connection left open by an earlier
// call. The version property is changed only for the duration of the call.
TEST(HTTPRequest, PostGoesOutAsHTTP10OnAFreshConnectionAndRestoresTheVersion) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("first"));
  // The second Accept is reached only after the client has closed the first connection, so a POST
  // sent on the old one would leave the script stuck here.
  LServer.ReceiveToEnd();
  // The body is read by count, 5 bytes for a=b&c, so that the reply is not sent before the body
  // has arrived.
  LServer.Accept().ReceiveUntil("\r\n\r\n").Receive(5).Send(Ok("posted", {"Connection: keep-alive"}));
  LServer.ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    EXPECT_EQ(LHTTP->Get(Url(LServer, "/")), "first");
    // The first connection is still open at this point, so the new one below is due to the POST
    // and not to a lost connection.
    EXPECT_TRUE(LHTTP->Connected());
    TStringStream LSource("a=b&c");
    EXPECT_EQ(LHTTP->Post(Url(LServer, "/form"), &LSource), "posted");
    EXPECT_EQ(LHTTP->GetProtocolVersion(), pv1_1);
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(LServer.AcceptedCount(), 2);
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 2u);
  EXPECT_EQ(LHeads[1].FRequestLine, "POST /form HTTP/1.0");
  // HTTP/1.0 closes by default, so the wish to keep the connection has to be stated.
  EXPECT_EQ(LHeads[1].Header("Connection"), "keep-alive");
  EXPECT_EQ(LHeads[1].Header("Content-Length"), "5");
  EXPECT_EQ(LHeads[1].FBody, "a=b&c");
}

TEST(HTTPRequest, PostRestoresTheVersionWhenItFails) {
  THTTPPtr LHTTP = NewHTTP();
  TStringStream LSource("x");
  // The unused port makes the connect fail in the middle of Post, so the version has to be
  // restored on the exception path as well.
  EXPECT_THROW(
      LHTTP->Post("http://127.0.0.1:" + std::to_string(TLoopbackServer::UnusedPort()) + "/", &LSource),
      Exception);
  EXPECT_EQ(LHTTP->GetProtocolVersion(), pv1_1);
}

TEST(HTTPRequest, PostWithoutSourceSendsALengthOfZero) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("k")).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    // This option keeps the POST on HTTP/1.1, in contrast to the default shown above.
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoKeepOrigProtocol});
    // The cast picks the stream overload; a bare nullptr would fit the string list overload just
    // as well.
    EXPECT_EQ(LHTTP->Post(Url(LServer), static_cast<TStream*>(nullptr)), "k");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 1u);
  EXPECT_EQ(LHeads[0].FRequestLine, "POST / HTTP/1.1");
  EXPECT_EQ(LHeads[0].Header("Content-Length"), "0");
}

TEST(HTTPRequest, FormPostEncodesTheFields) {
  TLoopbackServer LServer;
  // 43 is the length of the encoded form: 26 bytes for the name field, 11 for q, 4 for flag and 2
  // separators. The server must read them all before it replies.
  LServer.ReceiveUntil("\r\n\r\n").Receive(43).Send(Ok("done")).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    TStringList LFields;
    LFields.Add("name=J\xC3\xBCrg M\xC3\xBCller");
    // Only the first equals sign separates name and value. The rest, a&b=c, is the value, so its &
    // and = are escaped and cannot be taken for separators.
    LFields.Add("q=a&b=c");
    // An entry without an equals sign goes out as a bare name, with no = added.
    LFields.Add("flag");
    EXPECT_EQ(LHTTP->Post(Url(LServer, "/f"), &LFields), "done");
    // The caller's list is not changed.
    EXPECT_EQ(LFields.Get(1), "q=a&b=c");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 1u);
  EXPECT_EQ(LHeads[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(LHeads[0].FBody, "name=J%C3%BCrg+M%C3%BCller&q=a%26b%3Dc&flag");
  EXPECT_EQ(LHeads[0].Header("Content-Length"), "43");
}

TEST(HTTPRequest, WWWFormUrlEncode) {
  // With no encoding given, the text is escaped as UTF-8 bytes, so a four-byte character gives
  // four escapes. In the 8-bit encoding U+00FC is the single byte FC, while the euro sign does not
  // fit and becomes a character reference with its decimal number, 0x20AC = 8364. A real question
  // mark under ASCII is still escaped as %3F and not mistaken for a character that the encoding
  // lacks.
  const struct {
    const char* Text;
    IIdTextEncodingPtr Encoding;
    const char* Encoded;
  } LCases[] = {
      {"a b", nullptr, "a+b"},
      {"AZaz09*-._", nullptr, "AZaz09*-._"},
      {"?&=/+%", nullptr, "%3F%26%3D%2F%2B%25"},
      {"\xC3\xBC", nullptr, "%C3%BC"},
      {"\xF0\x9F\x98\x80", nullptr, "%F0%9F%98%80"},
      {"\xE2\x82\xAC", IdTextEncoding_8Bit(), "&#8364;"},
      {"\xC3\xBC", IdTextEncoding_8Bit(), "%FC"},
      {"?", IdTextEncoding_ASCII(), "%3F"},
      {"", nullptr, ""},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(TIdCustomHTTP::WWWFormUrlEncode(C.Text, C.Encoding), C.Encoded);
  }
}

// ---------------------------------------------------------- the connection

TEST(HTTPRequest, KeptAliveConnectionIsReusedAndAnotherHostGetsANewOne) {
  TLoopbackServer LFirst;
  // Both requests are scripted on a single connection, with no second Accept, so the second Get
  // can only succeed by reuse.
  LFirst.ReceiveUntil("\r\n\r\n").Send(Ok("one")).ReceiveUntil("\r\n\r\n").Send(Ok("two")).ReceiveToEnd();
  LFirst.Start();
  TLoopbackServer LSecond;
  LSecond.ReceiveUntil("\r\n\r\n").Send(Ok("three")).ReceiveToEnd();
  LSecond.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    EXPECT_EQ(LHTTP->Get(Url(LFirst, "/1")), "one");
    EXPECT_EQ(LHTTP->Get(Url(LFirst, "/2")), "two");
    EXPECT_EQ(LHTTP->Get(Url(LSecond, "/3")), "three");
    // The first connection was closed when the target changed.
    EXPECT_TRUE(LFirst.Wait()) << LFirst.Error();
  }
  ASSERT_TRUE(LSecond.Wait()) << LSecond.Error();
  EXPECT_EQ(LFirst.AcceptedCount(), 1);
  EXPECT_EQ(SplitRequests(LFirst.Received()).size(), 2u);
}

TEST(HTTPRequest, KeepAliveVerdictFollowsTheVersionSent) {
  // The version that was sent decides the default: after a 1.1 request the connection stays open
  // even if the reply says 1.0, and after a 1.0 request it closes unless the reply asks for
  // keep-alive. Connection is read as a list of tokens without regard to case, so Close counts in
  // "TE, Close".
  const struct {
    const char* Name;
    TIdHTTPProtocolVersion Sent;
    const char* Reply;
    bool KeptAlive;
  } LCases[] = {
      {"1.1, plain reply", pv1_1, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", true},
      {"1.1, 1.0 reply without Connection", pv1_1, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", true},
      {"1.1, Connection close", pv1_1, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
       false},
      {"1.1, close among tokens", pv1_1,
       "HTTP/1.1 200 OK\r\nConnection: TE, Close\r\nContent-Length: 1\r\n\r\nx", false},
      {"1.0, no Connection", pv1_0, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false},
      {"1.0, keep-alive", pv1_0, "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx",
       true},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n\r\n").Send(C.Reply).ReceiveToEnd();
    LServer.Start();
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetProtocolVersion(C.Sent);
    EXPECT_EQ(LHTTP->Get(Url(LServer)), "x");
    // The reported version is that of the reply, taken here from the first 8 characters of its
    // text; it may differ from the version sent.
    EXPECT_EQ(LHTTP->GetResponse()->GetResponseVersion(),
              std::string(C.Reply).compare(0, 8, "HTTP/1.1") == 0 ? pv1_1 : pv1_0);
    EXPECT_EQ(LHTTP->Connected(), C.KeptAlive);
    // In the kept-alive cases the connection is still open, and the server's last step would not
    // end before the client lets go of it.
    LHTTP.reset();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
  }
}

TEST(HTTPRequest, ServerClosingAKeptConnectionIsNoticedBeforeTheNextRequest) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("a")).Close();
  LServer.Accept().ReceiveUntil("\r\n\r\n").Send(Ok("b")).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    EXPECT_EQ(LHTTP->Get(Url(LServer)), "a");
    // Three steps are the receive, the send and the close. Waiting for the third makes sure that
    // the second Get meets a connection already closed, not one about to close.
    ASSERT_TRUE(LServer.WaitForStep(3));
    EXPECT_EQ(LHTTP->Get(Url(LServer)), "b");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(LServer.AcceptedCount(), 2);
}

TEST(HTTPRequest, InterimRepliesAreSkipped) {
  TLoopbackServer LServer;
  // Both interim replies arrive in one piece ahead of the final one, so the client has to loop
  // over them and not skip just one.
  LServer.ReceiveUntil("\r\n\r\n")
      .Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Step: 1\r\n\r\n")
      .Send(Ok("real", {"X-Final: yes"}))
      .ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  EXPECT_EQ(LHTTP->Get(Url(LServer)), "real");
  EXPECT_EQ(LHTTP->GetResponseCode(), 200);
  EXPECT_EQ(LHTTP->GetResponse()->GetRawHeaders()->Values("X-Final"), "yes");
  // The headers of an interim reply must not leak into the final response.
  EXPECT_EQ(LHTTP->GetResponse()->GetRawHeaders()->Values("X-Step"), "");
  LHTTP.reset();
  EXPECT_TRUE(LServer.Wait()) << LServer.Error();
}

TEST(HTTPRequest, CustomHeadersAndAcceptEncodingGoOut) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("ok")).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    // The client is passed as owner, so no TOwnedPtr holds the compressor here.
    TIdZLibCompressorBase* LCompressor = TComponent::Create<TIdZLibCompressorBase>(LHTTP.get());
    LHTTP->SetCompressor(LCompressor);
    LHTTP->GetRequest()->GetCustomHeaders()->AddValue("X-Test", "Z\xC3\xBCrich");
    LHTTP->GetRequest()->SetReferer("http://ref.example/");
    EXPECT_EQ(LHTTP->Get(Url(LServer)), "ok");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 1u);
  // Header values go out as their UTF-8 bytes.
  EXPECT_EQ(LHeads[0].Header("X-Test"), "Z\xC3\xBCrich");
  EXPECT_EQ(LHeads[0].Header("Referer"), "http://ref.example/");
  // This header appears because a compressor is set; the byte-exact request at the top, sent
  // without one, has no Accept-Encoding.
  EXPECT_EQ(LHeads[0].Header("Accept-Encoding"), "deflate, gzip, identity");
}

// ------------------------------------------------------------- HTTP proxy

TEST(HTTPRequest, PlainProxyGetsTheAbsoluteTargetAndItsCredentialsOnly) {
  TLoopbackServer LProxy;
  LProxy.ReceiveUntil("\r\n\r\n").Send(Ok("via proxy")).ReceiveToEnd();
  LProxy.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
    LHTTP->GetProxyParams()->SetProxyPort(LProxy.Port());
    LHTTP->GetProxyParams()->SetProxyUsername("pu");
    LHTTP->GetProxyParams()->SetProxyPassword("pp");
    LHTTP->GetProxyParams()->SetBasicAuthentication(true);
    // The origin's name is never resolved or contacted: the client connects to the proxy, which is
    // the only server in this test.
    EXPECT_EQ(LHTTP->Get("http://origin.example:8080/a?b=c"), "via proxy");
    EXPECT_EQ(LHTTP->GetRequest()->GetUseProxy(), ctProxy);
  }
  ASSERT_TRUE(LProxy.Wait()) << LProxy.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LProxy.Received());
  ASSERT_EQ(LHeads.size(), 1u);
  // A proxy needs the full URL to know where to forward, so the request line holds the absolute
  // form, while Host still names the origin and its port.
  EXPECT_EQ(LHeads[0].FRequestLine, "GET http://origin.example:8080/a?b=c HTTP/1.1");
  EXPECT_EQ(LHeads[0].Header("Host"), "origin.example:8080");
  // The Basic form is the Base64 text of user name and password joined by a colon, here pu:pp.
  EXPECT_EQ(LHeads[0].Header("Proxy-Authorization"), "Basic cHU6cHA=");
}

TEST(HTTPRequest, ProxyCredentialsNeverGoStraightToAServer) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("direct")).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    // Proxy credentials set up, but no proxy server: the request goes direct.
    LHTTP->GetProxyParams()->SetProxyUsername("pu");
    LHTTP->GetProxyParams()->SetProxyPassword("pp");
    LHTTP->GetProxyParams()->SetBasicAuthentication(true);
    // A second way in: the header is added by hand and does not come from the proxy settings. It
    // has to be left out of a direct request too.
    LHTTP->GetRequest()->GetCustomHeaders()->AddValue("Proxy-Authorization", "Basic Zm9vOmJhcg==");
    EXPECT_EQ(LHTTP->Get(Url(LServer)), "direct");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 1u);
  EXPECT_FALSE(LHeads[0].Has("Proxy-Authorization"));
}

TEST(HTTPRequest, ConnectTunnelCarriesTheRequestWithoutProxyCredentials) {
  TLoopbackServer LProxy;
  // The same connection carries two exchanges. The reply to CONNECT ends at its blank line, and
  // what follows belongs to the tunnel.
  LProxy.ReceiveUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 Connection established\r\n\r\n")
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("tunnelled"))
      .ReceiveToEnd();
  LProxy.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    // The option makes a plain http request use CONNECT; without it the proxy would get the
    // absolute target directly, as in the test of the plain proxy.
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoNonSSLProxyUseConnectVerb});
    LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
    LHTTP->GetProxyParams()->SetProxyPort(LProxy.Port());
    LHTTP->GetProxyParams()->SetProxyUsername("pu");
    LHTTP->GetProxyParams()->SetProxyPassword("pp");
    LHTTP->GetProxyParams()->SetBasicAuthentication(true);
    EXPECT_EQ(LHTTP->Get("http://origin.example/x"), "tunnelled");
  }
  ASSERT_TRUE(LProxy.Wait()) << LProxy.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LProxy.Received());
  ASSERT_EQ(LHeads.size(), 2u);
  // CONNECT names host and port in full, so 80 is written out although it is the default.
  EXPECT_EQ(LHeads[0].FRequestLine, "CONNECT origin.example:80 HTTP/1.1");
  EXPECT_EQ(LHeads[0].Header("Proxy-Connection"), "keep-alive");
  EXPECT_EQ(LHeads[0].Header("Pragma"), "no-cache");
  EXPECT_EQ(LHeads[0].Header("Proxy-Authorization"), "Basic cHU6cHA=");
  EXPECT_EQ(LHeads[1].FRequestLine, "GET http://origin.example/x HTTP/1.1");
  // The credentials belong to the CONNECT alone. What goes through the tunnel reaches the origin
  // server, which must not see them.
  EXPECT_FALSE(LHeads[1].Has("Proxy-Authorization"));
}

// A scheme other than http and https is refused on a call as on a
// redirect, also with a port given, before anything is sent to that port.
TEST(HTTPRequest, AnUnknownSchemeOnACallSendsNothing) {
  TLoopbackServer LServer;
  LServer.Start();
  for (const std::string LScheme : {"foo", "ftp", "gopher"}) {
    SCOPED_TRACE(LScheme);
    THTTPPtr LHTTP = NewHTTP();
    EXPECT_EQ(MessageOf<EIdUnknownProtocol>(
                  [&] { LHTTP->Get(LScheme + "://127.0.0.1:" + std::to_string(LServer.Port()) + "/"); }),
              "Unknown Protocol");
  }
  EXPECT_EQ(LServer.AcceptedCount(), 0);
}

// A tunnel leads to one destination: the same one again goes through it, a
// new one gets a tunnel of its own on a new connection. An IPv6 destination
// is written in brackets in the CONNECT's authority form.
TEST(HTTPRequest, EachDestinationGetsItsOwnConnectTunnel) {
  const std::string LEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
  TLoopbackServer LProxy;
  LProxy.ReceiveUntil("\r\n\r\n").Send(LEstablished);
  LProxy.ReceiveUntil("\r\n\r\n").Send(Ok("one")).ReceiveUntil("\r\n\r\n").Send(Ok("two"));
  LProxy.Accept().ReceiveUntil("\r\n\r\n").Send(LEstablished);
  LProxy.ReceiveUntil("\r\n\r\n").Send(Ok("three")).ReceiveToEnd();
  LProxy.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoNonSSLProxyUseConnectVerb});
    LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
    LHTTP->GetProxyParams()->SetProxyPort(LProxy.Port());
    EXPECT_EQ(LHTTP->Get("http://[2001:db8::1]:8080/a"), "one");
    EXPECT_EQ(LHTTP->Get("http://[2001:db8::1]:8080/b"), "two");
    EXPECT_EQ(LHTTP->Get("http://other.example/c"), "three");
  }
  ASSERT_TRUE(LProxy.Wait()) << LProxy.Error();
  EXPECT_EQ(LProxy.AcceptedCount(), 2);
  const std::vector<TRequestHead> LHeads = SplitRequests(LProxy.Received());
  ASSERT_EQ(LHeads.size(), 5u);
  EXPECT_EQ(LHeads[0].FRequestLine, "CONNECT [2001:db8::1]:8080 HTTP/1.1");
  EXPECT_EQ(LHeads[1].FRequestLine, "GET http://[2001:db8::1]:8080/a HTTP/1.1");
  EXPECT_EQ(LHeads[2].FRequestLine, "GET http://[2001:db8::1]:8080/b HTTP/1.1");
  EXPECT_EQ(LHeads[3].FRequestLine, "CONNECT other.example:80 HTTP/1.1");
  EXPECT_EQ(LHeads[4].FRequestLine, "GET http://other.example/c HTTP/1.1");
}

TEST(HTTPRequest, RefusedTunnelRaisesAndSendsNothingThroughIt) {
  TLoopbackServer LProxy;
  // The script ends with the refusal and offers no second reply; anything sent after it would show
  // up in the received bytes.
  LProxy.ReceiveUntil("\r\n\r\n").Send(Reply("403 Forbidden", {"Content-Length: 3"}, "no!")).ReceiveToEnd();
  LProxy.Start();
  // These are filled only in the catch block. If no exception came, the empty text and the zero
  // would fail the checks at the end.
  std::string LMessage;
  int LCode = 0;
  {
    THTTPPtr LHTTP = NewHTTP();
    // Not even an option that silences protocol errors lets a request go
    // through a tunnel that was refused.
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoNonSSLProxyUseConnectVerb, hoNoProtocolErrorException});
    LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
    LHTTP->GetProxyParams()->SetProxyPort(LProxy.Port());
    try {
      LHTTP->Get("http://origin.example/x");
    } catch (const EIdHTTPProtocolException& E) {
      LMessage = E.Message();
      LCode = E.GetErrorCode();
    }
    EXPECT_FALSE(LHTTP->Connected());
  }
  ASSERT_TRUE(LProxy.Wait()) << LProxy.Error();
  EXPECT_EQ(LMessage, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(LCode, 403);
  // One head, the CONNECT itself, proves that the GET was never written.
  EXPECT_EQ(SplitRequests(LProxy.Received()).size(), 1u);
}

// ------------------------------------------------------------ injection

TEST(HTTPRequest, LineBreaksAndNulNeverReachTheHead) {
  const struct {
    const char* Name;
    std::function<void(TIdHTTP*)> Setup;
    std::string Method;
    std::string Path;
    const char* Message;
  } LCases[] = {
      {"custom header line", [](TIdHTTP* H) { H->GetRequest()->GetCustomHeaders()->Add("X-A: 1\r\nX-B: 2"); },
       "GET", "/", "The request header X-A contains a CR, LF or NUL character"},
      {"CR LF in a value", [](TIdHTTP* H) { H->GetRequest()->SetUserAgent("agent\r\nX-Evil: 1"); }, "GET",
       "/", "The request header User-Agent contains a CR, LF or NUL character"},
      {"bare CR in a value", [](TIdHTTP* H) { H->GetRequest()->SetAcceptLanguage("de\rX-Evil: 1"); }, "GET",
       "/", "The request header Accept-Language contains a CR, LF or NUL character"},
      {"content type", [](TIdHTTP* H) { H->GetRequest()->SetContentType("text/plain\n"); }, "GET", "/",
       "The request header Content-Type contains a CR, LF or NUL character"},
      {"NUL in a value", [](TIdHTTP* H) { H->GetRequest()->SetReferer(std::string("r\0x", 3)); }, "GET", "/",
       "The request header Referer contains a CR, LF or NUL character"},
      {"method", [](TIdHTTP*) {}, "GET / HTTP/1.1\r\nX-Smuggled: 1\r\n\r\nGET", "/",
       "The request's method contains a CR, LF or NUL character"},
      {"target", [](TIdHTTP*) {}, "GET", "/a\nb", "The request's target contains a CR, LF or NUL character"},
      {"user name",
       [](TIdHTTP* H) {
         H->GetRequest()->SetUsername("u\nx");
         H->GetRequest()->SetBasicAuthentication(true);
       },
       "GET", "/", "The user name contains a CR, LF or NUL character"},
      {"password",
       [](TIdHTTP* H) {
         H->GetRequest()->SetUsername("u");
         H->GetRequest()->SetPassword(std::string("p\0w", 3));
         H->GetRequest()->SetBasicAuthentication(true);
       },
       "GET", "/", "The password contains a CR, LF or NUL character"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    TLoopbackServer LServer;
    LServer.ReceiveToEnd();
    LServer.Start();
    {
      THTTPPtr LHTTP = NewHTTP();
      C.Setup(LHTTP.get());
      EXPECT_EQ(MessageOf<EIdException>([&] {
                  LHTTP->DoRequest(C.Method, Url(LServer, C.Path), nullptr, nullptr, TIdHTTPIgnoreReplies());
                }),
                C.Message);
    }
    if (LServer.AcceptedCount() > 0) LServer.Wait(1000);
    // Not a byte of the request was sent.
    EXPECT_EQ(LServer.Received(), "");
  }
}

TEST(HTTPRequest, APortAbove65535OpensNothing) {
  TLoopbackServer LServer;
  LServer.ReceiveToEnd();
  const std::uint16_t LPort = LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  // 65536 + the port would land on the port after a cut to 16 bits.
  const std::string LURL = "http://127.0.0.1:" + std::to_string(65536 + LPort) + "/";
  // With port 50000, for example, the URL says 115536, and the lower 16 bits of that are 50000
  // again. A truncated port would therefore reach the listening server and be counted.
  EXPECT_EQ(MessageOf<EIdException>([&] { LHTTP->Get(LURL); }),
            "Invalid port number in URL: " + std::to_string(65536 + LPort));
  EXPECT_EQ(LServer.AcceptedCount(), 0);
  // The refusal comes so early that the client has not even created an I/O handler.
  EXPECT_EQ(LHTTP->GetIOHandler(), nullptr);
}

}  // namespace
