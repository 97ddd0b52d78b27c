// Redirects, authentication, cookies and the TLS-capable handler base: what
// the client follows, what it answers, and above all where credentials go.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "HTTPFixture.h"
#include "IdAuthentication.h"
#include "IdHTTP.h"
#include "IdHashMessageDigest.h"
#include "IdIOHandlerStack.h"
#include "IdSSL.h"
#include "IdStackUnix.h"
#include "LoopbackServer.h"

using namespace httptest;

namespace {

// Builds a redirect with an empty body. The explicit "Content-Length: 0" tells the client where
// the reply ends, so it can go on at once and send its next request over the same connection
// instead of waiting for a close.
std::string Redirect(const std::string& AStatus, const std::string& ALocation) {
  return Reply(AStatus, {"Location: " + ALocation, "Content-Length: 0"});
}

// Gives each challenge a header line of its own, in the order passed in, which matters to the
// tests about the choice of a scheme. With the status and header name of a proxy the same helper
// makes a 407.
std::string Challenge(const std::vector<std::string>& AChallenges,
                      const std::string& AStatus = "401 Unauthorized",
                      const char* AHeader = "WWW-Authenticate") {
  std::vector<std::string> LHeaders;
  for (const std::string& C : AChallenges) LHeaders.push_back(std::string(AHeader) + ": " + C);
  // Must equal the length of the body "denied", six bytes. If the text is changed without the
  // number, the client reads too little or waits for bytes that are not coming.
  LHeaders.push_back("Content-Length: 6");
  return Reply(AStatus, LHeaders, "denied");
}

// The name=value pairs of a Digest credentials value.
std::map<std::string, std::string> DigestFields(std::string AValue) {
  // Takes the list apart from the front, one pair a round. For `Digest uri="/a", nc=00000001` the
  // first round stores uri as /a and cuts through the comma; the second trims the blank before nc,
  // stores 00000001 and leaves nothing. A name given twice keeps its last value.
  std::map<std::string, std::string> LResult;
  // An EXPECT, because gtest's ASSERT macros need a function returning void. A wrong prefix is
  // reported as a failure, and the parsing still runs on.
  EXPECT_EQ(AValue.rfind("Digest ", 0), 0u) << AValue;
  AValue.erase(0, 7);
  while (!AValue.empty()) {
    const auto LEquals = AValue.find('=');
    // A remainder without "=" holds no further pair. Leaving here also keeps the loop from
    // spinning on it.
    if (LEquals == std::string::npos) break;
    const std::string LName = Trim(AValue.substr(0, LEquals));
    AValue.erase(0, LEquals + 1);
    std::string LText;
    // A quoted value is cut at its closing quote, so a comma inside it, as a URI may have, does
    // not split the pair.
    if (!AValue.empty() && AValue[0] == '"') {
      const auto LEnd = AValue.find('"', 1);
      LText = AValue.substr(1, LEnd - 1);
      AValue.erase(0, LEnd + 1);
    } else {
      // An unquoted value such as nc runs to the next comma, or to the end if there is none:
      // substr accepts npos as a length.
      LText = AValue.substr(0, AValue.find(','));
      AValue.erase(0, LText.size());
    }
    // Drops what is left up to and including the comma. With no comma the rest is erased, which
    // empties AValue and ends the loop.
    const auto LComma = AValue.find(',');
    AValue.erase(0, LComma == std::string::npos ? AValue.size() : LComma + 1);
    LResult[LName] = Trim(LText);
  }
  return LResult;
}

// The response a server expects for qop=auth with MD5 (RFC 7616).
std::string DigestResponse(const std::map<std::string, std::string>& F, const std::string& AMethod,
                           const std::string& APassword) {
  // The fields come from the client's own credentials, so this proves that the response fits them,
  // not that they are right; callers check uri and the like separately. A field the client left
  // out makes at() throw, which gtest reports as a failure of the test.
  const std::string LHA1 =
      TIdHashMessageDigest5::HashStringAsHex(F.at("username") + ":" + F.at("realm") + ":" + APassword);
  const std::string LHA2 = TIdHashMessageDigest5::HashStringAsHex(AMethod + ":" + F.at("uri"));
  // The nonce, nc and cnonce are used exactly as sent, since the hash covers their text. The qop
  // is the fixed word auth, whatever the credentials say, so a challenge for this helper has to
  // offer qop="auth".
  return TIdHashMessageDigest5::HashStringAsHex(LHA1 + ":" + F.at("nonce") + ":" + F.at("nc") + ":" +
                                                F.at("cnonce") + ":auth:" + LHA2);
}

// ----------------------------------------------------------------- redirects

TEST(HTTPRedirect, ByDefaultARedirectRaisesWithItsStatusLine) {
  // The server is declared before the client, and locals are destroyed in reverse order. The
  // client therefore goes first and closes its connection, which is what the script's last step,
  // ReceiveToEnd, waits for.
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Redirect("302 Found", "/elsewhere")).ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  EXPECT_EQ(MessageOf<EIdHTTPProtocolException>([&] { LHTTP->Get(Url(LServer)); }), "HTTP/1.1 302 Found");
  // The response stays readable after the exception, so a caller that catches it can still follow
  // the redirect by hand.
  EXPECT_EQ(LHTTP->GetResponse()->GetLocation(), "/elsewhere");
}

// The redirect has a five-byte body, which the client has to read off before it can reuse the
// connection. Left unread, "moved" would be taken for the start of the second reply.
TEST(HTTPRedirect, FollowsARelativeLocationOnTheSameConnection) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n")
      .Send(Reply("301 Moved Permanently", {"Location: next?x=1", "Content-Length: 5"}, "moved"))
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("arrived"))
      .ReceiveToEnd();
  LServer.Start();
  {
    // The inner block destroys the client, and with it the connection, before Wait is called.
    // Without it the script would still sit in ReceiveToEnd while the test waits for the script to
    // finish.
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHandleRedirects(true);
    EXPECT_EQ(LHTTP->Get(Url(LServer, "/dir/start")), "arrived");
    EXPECT_EQ(LHTTP->GetRedirectCount(), 1);
    EXPECT_EQ(LHTTP->GetResponseCode(), 200);
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  // One accepted connection for two requests is the proof of reuse; the request lines alone would
  // look the same over two.
  EXPECT_EQ(LServer.AcceptedCount(), 1);
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 2u);
  // The relative "next" takes the place of the last segment of /dir/start, which gives /dir/next,
  // and the query comes along.
  EXPECT_EQ(LHeads[1].FRequestLine, "GET /dir/next?x=1 HTTP/1.1");
}

// RFC 3986 5.2.2: a reference of only a query keeps the document it asks
// of, and one of a relative path climbs with ".." as its last segment.
TEST(HTTPRedirect, AQueryOrDotSegmentLocationResolvesAgainstTheWholePath) {
  // Each location is resolved against /x/y. "?q=1" keeps that path whole; ".." drops y, leaving
  // /x/, and then climbs to /; "./z" puts z in the place of y.
  const struct {
    const char* Location;
    const char* RequestLine;
  } LCases[] = {
      {"?q=1", "GET /x/y?q=1 HTTP/1.1"},
      {"..", "GET / HTTP/1.1"},
      {"./z", "GET /x/z HTTP/1.1"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Location);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n\r\n")
        .Send(Redirect("302 Found", C.Location))
        .ReceiveUntil("\r\n\r\n")
        .Send(Ok("arrived"))
        .ReceiveToEnd();
    LServer.Start();
    {
      THTTPPtr LHTTP = NewHTTP();
      LHTTP->SetHandleRedirects(true);
      EXPECT_EQ(LHTTP->Get(Url(LServer, "/x/y")), "arrived");
    }
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
    ASSERT_EQ(LHeads.size(), 2u);
    EXPECT_EQ(LHeads[1].FRequestLine, C.RequestLine);
  }
}

TEST(HTTPRedirect, TheLimitEndsTheCallWithoutAnError) {
  TLoopbackServer LServer;
  // The replies point to /r0, /r1 and /r2 in turn. The client asks for the start page, /r0 and
  // /r1, and the third redirect brings the count to the maximum of 3. So /r2 is never requested,
  // and the call ends with that last 302 as its response.
  for (int i = 0; i < 3; ++i)
    LServer.ReceiveUntil("\r\n\r\n").Send(Redirect("302 Found", "/r" + std::to_string(i)));
  LServer.ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHandleRedirects(true);
    LHTTP->SetRedirectMaximum(3);
    TMemoryStream LBody;
    LHTTP->Get(Url(LServer), &LBody);
    EXPECT_EQ(LHTTP->GetResponseCode(), 302);
    EXPECT_EQ(LHTTP->GetRedirectCount(), 3);
    EXPECT_EQ(LHTTP->GetResponse()->GetLocation(), "/r2");
    // The redirects carry no body, and the call ended without reaching a page, so the caller's
    // stream must still be empty.
    EXPECT_EQ(LBody.GetSize(), 0);
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(SplitRequests(LServer.Received()).size(), 3u);
}

// Runs one POST through each status code and checks what the second request looks like. A 303
// turns it into a GET without a body; 307, 308, 301 and a plain 302 repeat the POST with its body.
// The option hoTreat302Like303 moves a 302 over to the first group.
TEST(HTTPRedirect, MethodAndBodyAfterEachRedirectCode) {
  const struct {
    const char* Status;
    TIdHTTPOptions Options;
    const char* Method;
    bool Body;
  } LCases[] = {
      {"303 See Other", {hoKeepOrigProtocol}, "GET", false},
      {"307 Temporary Redirect", {hoKeepOrigProtocol}, "POST", true},
      {"308 Permanent Redirect", {hoKeepOrigProtocol}, "POST", true},
      {"302 Found", {hoKeepOrigProtocol}, "POST", true},
      {"302 Found", {hoKeepOrigProtocol, hoTreat302Like303}, "GET", false},
      {"301 Moved Permanently", {hoKeepOrigProtocol}, "POST", true},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Status);
    TLoopbackServer LServer;
    // The four bytes are the body "data" of the first POST. The script has to take them before it
    // answers, or they would count as the beginning of the next request's head.
    LServer.ReceiveUntil("\r\n\r\n").Receive(4).Send(Redirect(C.Status, "/target")).ReceiveUntil("\r\n\r\n");
    // A second body is awaited just in the rows that repeat the POST. Waiting for one after a GET
    // would block the script, as the client has nothing more to send until it gets its answer.
    if (C.Body) LServer.Receive(4);
    LServer.Send(Ok("end")).ReceiveToEnd();
    LServer.Start();
    {
      THTTPPtr LHTTP = NewHTTP();
      LHTTP->SetHandleRedirects(true);
      LHTTP->SetHTTPOptions(C.Options);
      // The first POST reads this stream to its end, and yet the repeated one must carry the whole
      // "data" again. The body check below fails if the second leg goes on from where the first
      // stopped.
      TStringStream LSource("data");
      EXPECT_EQ(LHTTP->Post(Url(LServer, "/form"), &LSource), "end");
    }
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
    ASSERT_EQ(LHeads.size(), 2u);
    EXPECT_EQ(LHeads[1].FRequestLine, std::string(C.Method) + " /target HTTP/1.1");
    EXPECT_EQ(LHeads[1].FBody, C.Body ? "data" : "");
  }
}

// A 303 makes a request a GET, but a HEAD stays a HEAD (RFC 9110 15.4.4:
// the change is for methods other than GET or HEAD), and reads no body.
TEST(HTTPRedirect, AHeadStaysAHeadAfterA303) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Redirect("303 See Other", "/target")).ReceiveUntil("\r\n\r\n");
  // Announces five bytes and sends none, as a reply to HEAD may. A client that treated the second
  // request as a GET would wait here for a body.
  LServer.Send(Reply("200 OK", {"Content-Length: 5"})).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHandleRedirects(true);
    LHTTP->Head(Url(LServer, "/start"));
    EXPECT_EQ(LHTTP->GetResponseCode(), 200);
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 2u);
  EXPECT_EQ(LHeads[0].FRequestLine, "HEAD /start HTTP/1.1");
  EXPECT_EQ(LHeads[1].FRequestLine, "HEAD /target HTTP/1.1");
}

TEST(HTTPRedirect, AnOnRedirectHandlerDecidesAndMayChangeTheTarget) {
  // HandleRedirects is left off in this test, so without the handler the call would raise, as in
  // the first redirect test. Setting AHandled is what turns that into a quiet end with an empty
  // result.
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Redirect("302 Found", "/from-server")).ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  int LSeenCount = 0;
  // The handler gets its arguments by reference. Each one is first checked or saved as the client
  // passed it in and then overwritten, to see which changes the client takes over.
  LHTTP->OnRedirect = [&](TObject*, std::string& ADest, int& ANumRedirect, bool& AHandled,
                          std::string& AMethod) {
    LSeenCount = ANumRedirect;
    EXPECT_EQ(ADest, "/from-server");
    EXPECT_EQ(AMethod, "GET");
    ADest = "/from-handler";
    // This write must not stick: the handler sees a count of 1, writes 99, and GetRedirectCount
    // still says 1 afterwards. The new destination does stick and shows up as the response's
    // location.
    ANumRedirect = 99;
    AHandled = true;
  };
  // Handled, but redirects are not followed: the call ends quietly.
  EXPECT_EQ(LHTTP->Get(Url(LServer)), "");
  EXPECT_EQ(LSeenCount, 1);
  EXPECT_EQ(LHTTP->GetRedirectCount(), 1);
  EXPECT_EQ(LHTTP->GetResponse()->GetLocation(), "/from-handler");
}

TEST(HTTPRedirect, ARedirectWithoutLocationRaises) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Reply("302 Found", {"Content-Length: 0"})).ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  // Following is switched on here, so the exception comes from the missing target and not from the
  // default of refusing redirects.
  LHTTP->SetHandleRedirects(true);
  EXPECT_EQ(MessageOf<EIdHTTPProtocolException>([&] { LHTTP->Get(Url(LServer)); }), "HTTP/1.1 302 Found");
}

TEST(HTTPRedirect, ARedirectToAnotherSchemeIsRefusedAndOpensNothing) {
  // Each row pairs a location with the scheme that the error message has to name. The set mixes
  // URLs with a host, one with an empty host and two with no "//" at all.
  const struct {
    const char* Location;
    const char* Scheme;
  } LCases[] = {
      {"ftp://127.0.0.1/file", "ftp"},
      {"file:///etc/passwd", "file"},
      {"gopher://h.example/", "gopher"},
      // Schemes without "//" are no relative paths on this server.
      {"g:h", "g"},
      {"mailto:x@example.org", "mailto"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Location);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n\r\n").Send(Redirect("302 Found", C.Location)).ReceiveToEnd();
    LServer.Start();
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHandleRedirects(true);
    // A location followed by mistake gets no answer: a read timeout then
    // fails the case instead of hanging it.
    LHTTP->SetReadTimeout(5000);
    EXPECT_EQ(MessageOf<EIdException>([&] { LHTTP->Get(Url(LServer)); }),
              std::string("Redirect to an unsupported protocol refused: ") + C.Scheme);
    // After the refusal the client has closed its connection but still names the first server as
    // its host: nothing of the refused URL has been taken over.
    EXPECT_FALSE(LHTTP->Connected());
    EXPECT_EQ(LHTTP->GetHost(), "127.0.0.1");
    // Frees the client so that the script can finish, and it has to come after the checks above,
    // which still use it. The accept count is read once Wait has returned and the script is over.
    LHTTP.reset();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(LServer.AcceptedCount(), 1);
  }
}

// A host that the caller could not have given is no better from a server:
// the next leg is refused before a connection or a Host header is made.
TEST(HTTPRedirect, ARedirectToAHostWithAControlCharacterOrBeyondASCIIOpensNothing) {
  const char LControl[] = "The URL's host contains a control character";
  const char LNotASCII[] =
      "The URL's host is not ASCII; an internationalised host name goes in its xn-- form";
  // The rows cover DEL, a low control character, a terminal escape sequence, a location without a
  // scheme and a host with the UTF-8 bytes of ü. In the source each hex escape is followed by a
  // character that is not a hex digit, as it would otherwise be read into the escape.
  const struct {
    const char* Location;
    const char* Message;
  } LCases[] = {
      {"http://h\x7F.example/", LControl},
      {"http://h\x01.example/", LControl},
      {"http://h\x1B]0;title\x07.example/", LControl},
      {"//h\x7F.example/x", LControl},
      {"http://m\xC3\xBCnchen.example/", LNotASCII},
  };
  // Should a host slip through, its lookup is answered here and counted,
  // and no query for it leaves the machine.
  static int GLookups;
  // A static variable can be used in a lambda without a capture, so the lookup procedure can stay
  // a captureless one. It keeps its value between runs in one process, hence the reset before use.
  GLookups = 0;
  TIdStackUnix::SetHostLookupProc(
      [](const std::string&, TIdIPVersion, std::string&) { return ++GLookups, 0; });
  // The lookup procedure is set for the whole process. The guard takes it out again however this
  // test is left, so later tests do not get their names answered by the counter.
  TScopeGuard LRestore([] { TIdStackUnix::SetHostLookupProc(nullptr); });
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Location);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n\r\n").Send(Redirect("302 Found", C.Location)).ReceiveToEnd();
    LServer.Start();
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHandleRedirects(true);
    EXPECT_EQ(MessageOf<EIdException>([&] { LHTTP->Get(Url(LServer)); }), C.Message);
    // The counter is not reset between rows, so one lookup in an earlier row would fail the later
    // ones as well.
    EXPECT_EQ(GLookups, 0);
    // The redirect was read whole, so the first connection may stay; no
    // other was made and nothing more went over this one.
    EXPECT_EQ(LHTTP->GetHost(), "127.0.0.1");
    LHTTP.reset();
    EXPECT_TRUE(LServer.Wait()) << LServer.Error();
    EXPECT_EQ(LServer.AcceptedCount(), 1);
    EXPECT_EQ(SplitRequests(LServer.Received()).size(), 1u);
  }
}

// ------------------------------------------------- credentials and origins

TEST(HTTPCredentials, AnAnsweredChallengeIsNotRepeatedToAnotherOrigin) {
  // The well-known client flaw: a server that was given credentials
  // redirects elsewhere, and the client sends them along.
  TLoopbackServer LOther;
  // This server has to be running before the other script is written, because its port goes into
  // the redirect that LFirst sends. Both listen on the same address, so the port alone makes them
  // two origins.
  LOther.ReceiveUntil("\r\n\r\n").Send(Ok("other")).ReceiveToEnd();
  LOther.Start();
  TLoopbackServer LFirst;
  LFirst.ReceiveUntil("\r\n\r\n")
      .Send(Challenge({"Basic realm=\"r\""}))
      .ReceiveUntil("\r\n\r\n")
      .Send(Redirect("302 Found", Url(LOther, "/landing")))
      .ReceiveToEnd();
  LFirst.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHandleRedirects(true);
    // Has the client answer the 401 itself. The credentials are then really in use on the first
    // server when the redirect arrives, which is the state this test needs.
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
    LHTTP->GetRequest()->SetUsername("user");
    LHTTP->GetRequest()->SetPassword("secret");
    // These two headers are set by the caller, not made by the client from a user name and
    // password. They are added to show that custom headers are held back from the other origin as
    // well.
    LHTTP->GetRequest()->GetCustomHeaders()->AddValue("Authorization", "Bearer caller-token");
    LHTTP->GetRequest()->GetCustomHeaders()->AddValue("Cookie", "session=caller");
    EXPECT_EQ(LHTTP->Get(Url(LFirst, "/login")), "other");
  }
  ASSERT_TRUE(LFirst.Wait()) << LFirst.Error();
  ASSERT_TRUE(LOther.Wait()) << LOther.Error();
  const std::vector<TRequestHead> LFirstHeads = SplitRequests(LFirst.Received());
  ASSERT_EQ(LFirstHeads.size(), 2u);
  // The Base64 text is "user:secret". On this request the answer to the challenge stands in the
  // place of the caller's Bearer token.
  EXPECT_EQ(LFirstHeads[1].Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  const std::vector<TRequestHead> LOtherHeads = SplitRequests(LOther.Received());
  ASSERT_EQ(LOtherHeads.size(), 1u);
  EXPECT_FALSE(LOtherHeads[0].Has("Authorization"));
  EXPECT_FALSE(LOtherHeads[0].Has("Cookie"));
  EXPECT_EQ(LOtherHeads[0].FRequestLine, "GET /landing HTTP/1.1");
}

TEST(HTTPCredentials, URLCredentialsStayWithTheirOrigin) {
  // A redirects within itself (the credentials go along), then to B on
  // another port (they do not).
  TLoopbackServer LB;
  // Started first for the same reason as above: the script of LA needs this server's port.
  LB.ReceiveUntil("\r\n\r\n").Send(Ok("b")).ReceiveToEnd();
  LB.Start();
  TLoopbackServer LA;
  LA.ReceiveUntil("\r\n\r\n")
      .Send(Redirect("302 Found", "/again"))
      .ReceiveUntil("\r\n\r\n")
      .Send(Redirect("302 Found", Url(LB, "/b")))
      .ReceiveToEnd();
  LA.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHandleRedirects(true);
    // Sends Basic credentials without waiting for a challenge, so the very first request shows
    // whether those from the URL are used. Base64 of "u:p" is dTpw.
    LHTTP->GetRequest()->SetBasicAuthentication(true);
    EXPECT_EQ(LHTTP->Get("http://u:p@127.0.0.1:" + std::to_string(LA.Port()) + "/start"), "b");
    // The caller's own settings are not changed by the detour.
    EXPECT_EQ(LHTTP->GetRequest()->GetUsername(), "u");
  }
  ASSERT_TRUE(LA.Wait()) << LA.Error();
  ASSERT_TRUE(LB.Wait()) << LB.Error();
  const std::vector<TRequestHead> LAHeads = SplitRequests(LA.Received());
  const std::vector<TRequestHead> LBHeads = SplitRequests(LB.Received());
  ASSERT_EQ(LAHeads.size(), 2u);
  ASSERT_EQ(LBHeads.size(), 1u);
  EXPECT_EQ(LAHeads[0].Header("Authorization"), "Basic dTpw");
  EXPECT_EQ(LAHeads[1].Header("Authorization"), "Basic dTpw");
  // The second request to LA shares scheme, host and port with the first, so it keeps its
  // credentials. That keeps the test from passing with a client that simply drops them on every
  // redirect.
  EXPECT_EQ(LAHeads[1].FRequestLine, "GET /again HTTP/1.1");
  EXPECT_FALSE(LBHeads[0].Has("Authorization"));
}

TEST(HTTPCredentials, ACallToAnotherOriginDoesNotInheritURLCredentials) {
  // There is no redirect in this test: two separate calls on one client object go to two ports. It
  // covers what the client remembers from one call to the next.
  TLoopbackServer LA;
  LA.ReceiveUntil("\r\n\r\n").Send(Ok("a")).ReceiveToEnd();
  LA.Start();
  TLoopbackServer LB;
  LB.ReceiveUntil("\r\n\r\n").Send(Ok("b")).ReceiveToEnd();
  LB.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->GetRequest()->SetBasicAuthentication(true);
    EXPECT_EQ(LHTTP->Get("http://u:p@127.0.0.1:" + std::to_string(LA.Port()) + "/"), "a");
    EXPECT_EQ(LHTTP->Get(Url(LB)), "b");
  }
  ASSERT_TRUE(LA.Wait()) << LA.Error();
  ASSERT_TRUE(LB.Wait()) << LB.Error();
  // at(0) throws when no request arrived, so the test fails cleanly where an index into an empty
  // vector would be undefined behaviour.
  EXPECT_EQ(SplitRequests(LA.Received()).at(0).Header("Authorization"), "Basic dTpw");
  // The caller's Basic switch stays on, but the first URL's user and
  // password are gone: only the empty pair ":" is left to send.
  EXPECT_EQ(SplitRequests(LB.Received()).at(0).Header("Authorization"), "Basic Og==");
}

TEST(HTTPCredentials, AnotherOriginsChallengeIsNotAnsweredWithOurCredentials) {
  TLoopbackServer LB;
  LB.ReceiveUntil("\r\n\r\n").Send(Challenge({"Basic realm=\"b\""})).ReceiveToEnd();
  LB.Start();
  TLoopbackServer LA;
  // A 307 keeps the method, so the second server sees the same kind of request and challenges it.
  // The user name and password were set for the call to LA, and the client must not spend them on
  // LB's challenge.
  LA.ReceiveUntil("\r\n\r\n").Send(Redirect("307 Temporary Redirect", Url(LB, "/"))).ReceiveToEnd();
  LA.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHandleRedirects(true);
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
    LHTTP->GetRequest()->SetUsername("user");
    LHTTP->GetRequest()->SetPassword("secret");
    // The 401 comes back as an exception although hoInProcessAuth is on. The script of LB has just
    // one reply, so the single request counted below confirms that no answer was tried.
    EXPECT_EQ(MessageOf<EIdHTTPProtocolException>([&] { LHTTP->Get(Url(LA)); }), "HTTP/1.1 401 Unauthorized");
  }
  ASSERT_TRUE(LB.Wait()) << LB.Error();
  const std::vector<TRequestHead> LBHeads = SplitRequests(LB.Received());
  ASSERT_EQ(LBHeads.size(), 1u);
  EXPECT_FALSE(LBHeads[0].Has("Authorization"));
}

// ------------------------------------------------------------ authentication

TEST(HTTPAuthentication, BasicChallengeIsAnsweredAtMostMaxAuthRetriesTimes) {
  TLoopbackServer LServer;
  // Four challenges serve one request without credentials and three answers. The fourth 401 finds
  // the retries used up at 3 and becomes the exception. Each answer carries "a:b", in Base64 YTpi.
  for (int i = 0; i < 4; ++i) LServer.ReceiveUntil("\r\n\r\n").Send(Challenge({"Basic realm=\"x\""}));
  LServer.ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
    LHTTP->GetRequest()->SetUsername("a");
    LHTTP->GetRequest()->SetPassword("b");
    EXPECT_EQ(MessageOf<EIdHTTPProtocolException>([&] { LHTTP->Get(Url(LServer)); }),
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(LHTTP->GetAuthRetries(), 3);
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 4u);
  EXPECT_FALSE(LHeads[0].Has("Authorization"));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(LHeads[i].Header("Authorization"), "Basic YTpi");
}

// The options are not touched here. The 401 then raises nothing: its body is returned like that of
// any page, and the caller has to look at the response code. An authentication object has been
// made from the challenge all the same, but no second request is sent.
TEST(HTTPAuthentication, WithoutInProcessAuthTheChallengeBodyIsTheResult) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Challenge({"Basic realm=\"x\""})).ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  LHTTP->GetRequest()->SetUsername("a");
  EXPECT_EQ(LHTTP->Get(Url(LServer)), "denied");
  EXPECT_EQ(LHTTP->GetResponseCode(), 401);
  ASSERT_NE(LHTTP->GetRequest()->GetAuthentication(), nullptr);
}

// Challenges are tried in the order of the headers, and one that cannot be answered is passed over
// for the next. In the third row the Digest names an algorithm the client does not answer, so
// Basic is used. With nothing left to try, the 401 is raised after a single request.
TEST(HTTPAuthentication, SchemeChoice) {
  const struct {
    const char* Name;
    std::vector<std::string> Challenges;
    bool Answered;
  } LCases[] = {
      {"unregistered scheme only", {"Negotiate abc"}, false},
      {"NTLM cannot answer, Basic follows", {"NTLM", "Basic realm=\"x\""}, true},
      {"unanswerable Digest, then Basic",
       {"Digest realm=\"d\", nonce=\"n\", algorithm=SHA-512-256", "Basic realm=\"x\""},
       true},
      {"only NTLM", {"NTLM"}, false},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    TLoopbackServer LServer;
    LServer.ReceiveUntil("\r\n\r\n").Send(Challenge(C.Challenges));
    // The script takes a second request just where an answer is expected. In the other rows a
    // stray one would be swallowed by ReceiveToEnd and then show in the count of heads.
    if (C.Answered) LServer.ReceiveUntil("\r\n\r\n").Send(Ok("in"));
    LServer.ReceiveToEnd();
    LServer.Start();
    {
      THTTPPtr LHTTP = NewHTTP();
      LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
      LHTTP->GetRequest()->SetUsername("a");
      LHTTP->GetRequest()->SetPassword("b");
      EXPECT_EQ(MessageOf([&] { LHTTP->Get(Url(LServer)); }),
                C.Answered ? "(no exception)" : "HTTP/1.1 401 Unauthorized");
    }
    ASSERT_TRUE(LServer.Wait()) << LServer.Error();
    const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
    ASSERT_EQ(LHeads.size(), C.Answered ? 2u : 1u);
    if (C.Answered) {
      EXPECT_EQ(LHeads[1].Header("Authorization"), "Basic YTpi");
    }
  }
}

TEST(HTTPAuthentication, OnSelectAuthorizationMaySupplyAClass) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Challenge({"X-Custom realm=\"x\""}));
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("in")).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
    LHTTP->GetRequest()->SetUsername("a");
    LHTTP->GetRequest()->SetPassword("b");
    // No class is registered for X-Custom, so the client offers a null class together with the raw
    // challenges, without the header name. Whatever class the handler puts in makes the answer,
    // which is why an ordinary Basic value goes out for a scheme of another name.
    LHTTP->OnSelectAuthorization = [](TObject*, TIdAuthenticationClass& AClass, TIdHeaderList* AInfo) {
      EXPECT_EQ(AClass, nullptr);
      EXPECT_EQ(AInfo->Get(0), "X-Custom realm=\"x\"");
      AClass = AuthenticationClass<TIdBasicAuthentication>();
    };
    EXPECT_EQ(LHTTP->Get(Url(LServer)), "in");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(SplitRequests(LServer.Received()).at(1).Header("Authorization"), "Basic YTpi");
}

TEST(HTTPAuthentication, OnAuthorizationSuppliesMissingCredentials) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Challenge({"Basic realm=\"x\""}));
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("in")).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
    int LAsked = 0;
    // Asked once, because the request has neither user name nor password. The handler fills in the
    // authentication object, and AHandled tells the client to try again with it. The name is also
    // copied back into the request, as the check after the call shows.
    LHTTP->OnAuthorization = [&](TObject*, TIdAuthentication* AAuthentication, bool& AHandled) {
      ++LAsked;
      AAuthentication->SetUserName("asked");
      AAuthentication->SetPassword("given");
      AHandled = true;
    };
    EXPECT_EQ(LHTTP->Get(Url(LServer)), "in");
    EXPECT_EQ(LAsked, 1);
    EXPECT_EQ(LHTTP->GetRequest()->GetUsername(), "asked");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(SplitRequests(LServer.Received()).at(1).Header("Authorization"), "Basic YXNrZWQ6Z2l2ZW4=");
}

TEST(HTTPAuthentication, AHandlerThatGivesNothingUsableDoesNotLoop) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Challenge({"Basic realm=\"x\""})).ReceiveToEnd();
  LServer.Start();
  THTTPPtr LHTTP = NewHTTP();
  LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
  int LAsked = 0;
  // Claims to have handled the request but sets no user name or password. If the client trusted
  // the flag alone, it would keep asking or repeat the request. The script has no second reply, so
  // the call must end with the first 401.
  LHTTP->OnAuthorization = [&](TObject*, TIdAuthentication*, bool& AHandled) {
    ++LAsked;
    AHandled = true;
  };
  EXPECT_EQ(MessageOf<EIdHTTPProtocolException>([&] { LHTTP->Get(Url(LServer)); }),
            "HTTP/1.1 401 Unauthorized");
  // An upper bound and not an exact count: what matters is that the asking stops.
  EXPECT_LE(LAsked, 3);
}

TEST(HTTPAuthentication, DigestAnswersTheRequestItSigns) {
  // The query is part of the target, so it has to be in the signed uri too. The fields are
  // compared one by one before the hash, since DigestResponse would also agree with a wrong uri
  // that was signed consistently.
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n")
      .Send(Challenge({"Digest realm=\"lab@example\", qop=\"auth\", nonce=\"abc123\", opaque=\"op\""}))
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("digested"))
      .ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
    LHTTP->GetRequest()->SetUsername("Mufasa");
    LHTTP->GetRequest()->SetPassword("Circle of Life");
    EXPECT_EQ(LHTTP->Get(Url(LServer, "/dir/index.html?q=1")), "digested");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 2u);
  const auto F = DigestFields(LHeads[1].Header("Authorization"));
  EXPECT_EQ(F.at("uri"), "/dir/index.html?q=1");
  EXPECT_EQ(F.at("realm"), "lab@example");
  EXPECT_EQ(F.at("opaque"), "op");
  EXPECT_EQ(F.at("response"), DigestResponse(F, "GET", "Circle of Life"));
}

// While the connection is open the request holds its authentication object and the manager is
// empty. Disconnect moves it: the request's pointer becomes null and the manager gains one item,
// filed under the full URL of the page with the user name and password in it.
TEST(HTTPAuthentication, AFinishedSchemeGoesToTheManagerWhenTheConnectionEnds) {
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n")
      .Send(Challenge({"Digest realm=\"r\", qop=\"auth\", nonce=\"n1\""}))
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("in"))
      .ReceiveToEnd();
  LServer.Start();
  TOwnedPtr<TIdAuthenticationManager> LManager(TComponent::Create<TIdAuthenticationManager>());
  THTTPPtr LHTTP = NewHTTP();
  LHTTP->SetAuthenticationManager(LManager.get());
  LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
  LHTTP->GetRequest()->SetUsername("u");
  LHTTP->GetRequest()->SetPassword("p");
  EXPECT_EQ(LHTTP->Get(Url(LServer, "/area/page")), "in");
  ASSERT_NE(LHTTP->GetRequest()->GetAuthentication(), nullptr);
  EXPECT_EQ(LManager->GetAuthentications()->Count(), 0);
  LHTTP->Disconnect();
  EXPECT_EQ(LHTTP->GetRequest()->GetAuthentication(), nullptr);
  // An ASSERT, because the next line takes the first item and must not run on an empty list.
  ASSERT_EQ(LManager->GetAuthentications()->Count(), 1);
  TIdAuthenticationItem* LItem = LManager->GetAuthentications()->Items(0);
  EXPECT_EQ(LItem->GetURI()->GetFullURI(),
            "http://u:p@127.0.0.1:" + std::to_string(LServer.Port()) + "/area/page");
  EXPECT_EQ(Trim(LItem->GetParams()->Values("Username")), "u");
  // A manager that goes away is forgotten.
  LManager.reset();
  EXPECT_EQ(LHTTP->GetAuthenticationManager(), nullptr);
}

TEST(HTTPAuthentication, ProxyDigestSignsTheConnectRequest) {
  // Three requests are expected on one connection: a CONNECT without credentials, a CONNECT with
  // the Digest answer, and the GET inside the tunnel. The last must not have the proxy's
  // credentials, since it is read by the origin and not by the proxy.
  TLoopbackServer LProxy;
  LProxy.ReceiveUntil("\r\n\r\n")
      .Send(Challenge({"Digest realm=\"proxy\", qop=\"auth\", nonce=\"pn1\""},
                      "407 Proxy Authentication Required", "Proxy-Authenticate"))
      .ReceiveUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 Connection established\r\n\r\n")
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("through"))
      .ReceiveToEnd();
  LProxy.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    // Makes the client open a tunnel even for a plain http URL. hoInProcessAuth is not set here,
    // and the proxy's 407 is answered nonetheless.
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoNonSSLProxyUseConnectVerb});
    LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
    LHTTP->GetProxyParams()->SetProxyPort(LProxy.Port());
    LHTTP->GetProxyParams()->SetProxyUsername("pu");
    LHTTP->GetProxyParams()->SetProxyPassword("pw");
    EXPECT_EQ(LHTTP->Get("http://origin.example/x"), "through");
  }
  ASSERT_TRUE(LProxy.Wait()) << LProxy.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LProxy.Received());
  ASSERT_EQ(LHeads.size(), 3u);
  EXPECT_FALSE(LHeads[0].Has("Proxy-Authorization"));
  const auto F = DigestFields(LHeads[1].Header("Proxy-Authorization"));
  // A CONNECT has no path; its target is host and port. The URL names no port, so the default 80
  // is filled in, and that text is what the digest signs.
  EXPECT_EQ(F.at("uri"), "origin.example:80");
  EXPECT_EQ(F.at("response"), DigestResponse(F, "CONNECT", "pw"));
  EXPECT_FALSE(LHeads[2].Has("Proxy-Authorization"));
}

TEST(HTTPAuthentication, ProxyDigestSignsAnAbsoluteTarget) {
  // Without a tunnel the proxy gets an ordinary GET whose target is the whole URL. The signed uri
  // therefore has to be that absolute URL with its query, and not just /x?y=1.
  TLoopbackServer LProxy;
  LProxy.ReceiveUntil("\r\n\r\n")
      .Send(Challenge({"Digest realm=\"proxy\", qop=\"auth\", nonce=\"pn2\""},
                      "407 Proxy Authentication Required", "Proxy-Authenticate"))
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("proxied"))
      .ReceiveToEnd();
  LProxy.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
    LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
    LHTTP->GetProxyParams()->SetProxyPort(LProxy.Port());
    LHTTP->GetProxyParams()->SetProxyUsername("pu");
    LHTTP->GetProxyParams()->SetProxyPassword("pw");
    EXPECT_EQ(LHTTP->Get("http://origin.example/x?y=1"), "proxied");
  }
  ASSERT_TRUE(LProxy.Wait()) << LProxy.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LProxy.Received());
  ASSERT_EQ(LHeads.size(), 2u);
  const auto F = DigestFields(LHeads[1].Header("Proxy-Authorization"));
  EXPECT_EQ(F.at("uri"), "http://origin.example/x?y=1");
  EXPECT_EQ(F.at("response"), DigestResponse(F, "GET", "pw"));
}

TEST(HTTPAuthentication, AChallengeWithALineBreakInItNeverReachesTheWire) {
  // A bare CR survives the line reader; whether the scheme refuses such a
  // challenge or the head check stops its answer, no second request goes
  // out.
  TLoopbackServer LServer;
  // The carriage returns stand inside quoted values that a Digest answer would repeat, so an
  // unchecked answer would carry the text after them into the request head.
  LServer.ReceiveUntil("\r\n\r\n")
      .Send(Challenge({"Digest realm=\"a\rX-Injected: 1\", qop=\"auth\", nonce=\"n\rX: y\""}))
      .ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoInProcessAuth});
    LHTTP->GetRequest()->SetUsername("a");
    LHTTP->GetRequest()->SetPassword("b");
    // Any exception from EIdException down will do, because the test leaves open which check stops
    // the answer. The count of one request below is the actual requirement.
    EXPECT_THROW(LHTTP->Get(Url(LServer)), EIdException);
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(SplitRequests(LServer.Received()).size(), 1u);
}

// -------------------------------------------------------------------- cookies

TEST(HTTPCookies, CookiesOfARepliesAreSentBackToTheSameServer) {
  // Both cookies arrive with the redirect itself and must already be on the request to /next. The
  // one without a Path gets its default from /login, which is /, and so it matches too.
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n")
      .Send(Reply("302 Found", {"Set-Cookie: SID=abc; Path=/", "Set-Cookie: lang=de", "Location: /next",
                                "Content-Length: 0"}))
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("second"))
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("third"))
      .ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetHandleRedirects(true);
    EXPECT_EQ(LHTTP->Get(Url(LServer, "/login")), "second");
    // No cookie manager was attached, so the client has made its own. Switching cookies off
    // afterwards leaves those already stored in place but keeps them out of the third request.
    ASSERT_NE(LHTTP->GetCookieManager(), nullptr);
    LHTTP->SetAllowCookies(false);
    EXPECT_EQ(LHTTP->Get(Url(LServer, "/x")), "third");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 3u);
  EXPECT_FALSE(LHeads[0].Has("Cookie"));
  EXPECT_EQ(LHeads[1].Header("Cookie"), "SID=abc; lang=de");
  EXPECT_FALSE(LHeads[2].Has("Cookie"));
}

TEST(HTTPCookies, ASharedManagerOutlivesTheClientAndAFreedOneIsForgotten) {
  // Declared outside the client's block so that it outlives the client. The cookie is counted
  // after the client is gone, which shows that the client does not free a manager it was given.
  TOwnedPtr<TIdCookieManager> LManager(TComponent::Create<TIdCookieManager>());
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("c", {"Set-Cookie: k=v"})).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetCookieManager(LManager.get());
    EXPECT_EQ(LHTTP->Get(Url(LServer)), "c");
  }
  TIdCookies* LCookies = LManager->GetCookieCollection();
  EXPECT_EQ(LCookies->LockCookieList(caRead)->Count(), 1);
  // Has to follow each LockCookieList with the same access mode. The lock must be released before
  // the manager is freed further down.
  LCookies->UnlockCookieList(caRead);

  THTTPPtr LHTTP = NewHTTP();
  LHTTP->SetCookieManager(LManager.get());
  // The reverse order of destruction: the manager goes while a client still points to it. The
  // client must then report null, or it would go on to use freed memory.
  LManager.reset();
  EXPECT_EQ(LHTTP->GetCookieManager(), nullptr);
}

// ------------------------------------------------------------ the TLS base

struct TTLSLog {
  // Counts how often StartSSL ran. One per TLS connection is expected, so a second start or a
  // start for plain http shows up here.
  int Starts = 0;
  int Writes = 0;
  std::string URI;
  // Bytes sent while the handler was in pass-through mode, in order. Together with Secure it shows
  // on which side of the TLS start each request went out.
  std::string Clear;
  std::string Secure;
};
// Global, because the client may create the handler itself through the registry, and the test then
// has no object to hand a log to. It is shared by the TLS tests, so each one assigns a fresh value
// before it looks at the results.
TTLSLog GTLSLog;

// A TLS-capable handler whose "TLS" leaves the bytes as they are: enough
// to see which decisions the client makes about it.
class TFakeTLSHandler : public TIdSSLIOHandlerSocketBase {
 public:
  // Performs no handshake: it notes that the client asked for TLS and which URI it gave for
  // checking the peer. It does not change the pass-through mode, which WriteDataToTarget reads to
  // sort the bytes.
  void StartSSL() override {
    ++GTLSLog.Starts;
    GTLSLog.URI = GetURIToCheck();
  }

 protected:
  // Sends through the plain socket handler first and logs afterwards, so that the log holds what
  // really left. A send may take fewer bytes than offered; of 100 offered and 60 taken, 60 are
  // logged, and the other 40 follow with the caller's next call.
  int WriteDataToTarget(const TIdBytes& ABuffer, int AOffset, int ALength) override {
    const int LSent = TIdIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength);
    ++GTLSLog.Writes;
    // A result of zero or less means that nothing was sent. It must not be used to form the end of
    // a range, but it still counts as a write and is passed on to the caller.
    if (LSent > 0)
      (GetPassThrough() ? GTLSLog.Clear : GTLSLog.Secure)
          .append(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + LSent);
    return LSent;
  }
};

TEST(HTTPTLS, HttpsNeedsATLSCapableHandlerAndFindsARegisteredOne) {
  GTLSLog = TTLSLog();
  TLoopbackServer LServer;
  LServer.ReceiveUntil("\r\n\r\n").Send(Ok("secure")).ReceiveToEnd();
  const std::uint16_t LPort = LServer.Start();
  const std::string LURL = "https://127.0.0.1:" + std::to_string(LPort) + "/s";
  {
    // Nothing TLS-capable is installed: the registry holds the plain
    // handler only while this block runs.
    const std::vector<TIdIOHandlerClass> LRegistered = TIdIOHandler::RegisteredIOHandlers();
    // Saved before the registry is emptied, since the guard below needs both the list and the
    // default to put things back.
    const TIdIOHandlerClass LDefault = TIdIOHandler::DefaultClass();
    TIdIOHandler::UnregisterIOHandlers();
    TIdIOHandler::SetDefaultClass<TIdIOHandlerStack>();
    // Clears the registry first and then adds the saved classes in their old order, with the
    // default last and just if there was one. The guard is declared before the client, so it runs
    // after the client has been destroyed.
    TScopeGuard LRestore([&] {
      TIdIOHandler::UnregisterIOHandlers();
      for (const TIdIOHandlerClass& C : LRegistered) TIdIOHandler::RegisterIOHandler(C);
      if (LDefault) TIdIOHandler::SetDefaultClass(LDefault);
    });
    THTTPPtr LHTTP = NewHTTP();
    EXPECT_EQ(MessageOf<EIdIOHandlerPropInvalid>([&] { LHTTP->Get(LURL); }), "IOHandler value is not valid");
    // A plain handler attached by the caller will not do either.
    TOwnedPtr<TIdIOHandlerStack> LPlain(TComponent::Create<TIdIOHandlerStack>());
    LHTTP->SetIOHandler(LPlain.get());
    EXPECT_EQ(MessageOf<EIdIOHandlerPropInvalid>([&] { LHTTP->Get(LURL); }), "IOHandler value is not valid");
    // Detaches the handler while it still exists. LPlain is declared after the client and is
    // therefore destroyed before it.
    LHTTP->SetIOHandler(nullptr);
  }
  // Neither attempt may have reached the server: the missing TLS support has to be noticed before
  // a connection is opened, not after.
  EXPECT_EQ(LServer.AcceptedCount(), 0);

  // Once a class is registered, the client makes one for itself.
  TIdIOHandler::RegisterIOHandler<TFakeTLSHandler>();
  {
    THTTPPtr LHTTP = NewHTTP();
    EXPECT_EQ(LHTTP->Get(LURL), "secure");
    EXPECT_NE(dynamic_cast<TFakeTLSHandler*>(LHTTP->GetIOHandler()), nullptr);
    // The client created this handler, so it also manages it; a caller does not free it.
    EXPECT_TRUE(LHTTP->GetManagedIOHandler());
    EXPECT_EQ(LHTTP->GetRequest()->GetUseProxy(), ctSSL);
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  EXPECT_EQ(GTLSLog.Starts, 1);
  EXPECT_EQ(GTLSLog.URI, LURL);
  // On a direct https connection not a byte may leave before TLS has started. An empty Clear log
  // together with the GET at the very start of Secure shows that.
  EXPECT_EQ(GTLSLog.Clear, "");
  EXPECT_EQ(GTLSLog.Secure.rfind("GET /s HTTP/1.1\r\n", 0), 0u);
}

TEST(HTTPTLS, ThroughAProxyTheTunnelIsSetUpInTheClearFirst) {
  GTLSLog = TTLSLog();
  TLoopbackServer LProxy;
  LProxy.ReceiveUntil("\r\n\r\n")
      .Send("HTTP/1.1 200 Connection established\r\n\r\n")
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("inner"))
      .ReceiveToEnd();
  LProxy.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    // Created with the client as its owner, which frees it, so the test keeps just a plain pointer
    // for the check at the end.
    TFakeTLSHandler* LHandler = TComponent::Create<TFakeTLSHandler>(LHTTP.get());
    LHTTP->SetIOHandler(LHandler);
    LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
    LHTTP->GetProxyParams()->SetProxyPort(LProxy.Port());
    EXPECT_EQ(LHTTP->Get("https://secure.example/in"), "inner");
    EXPECT_EQ(LHTTP->GetRequest()->GetUseProxy(), ctSSLProxy);
    EXPECT_FALSE(LHandler->GetPassThrough());
  }
  ASSERT_TRUE(LProxy.Wait()) << LProxy.Error();
  EXPECT_EQ(GTLSLog.Starts, 1);
  // The name to check is that of the origin, not the proxy's, although the socket is connected to
  // the proxy.
  EXPECT_EQ(GTLSLog.URI, "https://secure.example/in");
  // The CONNECT, with the default port 443 filled in, is all the proxy needs to read. The GET with
  // its path must come after the TLS start and is therefore looked for in the other log.
  EXPECT_EQ(GTLSLog.Clear.rfind("CONNECT secure.example:443 HTTP/1.1\r\n", 0), 0u) << GTLSLog.Clear;
  EXPECT_EQ(GTLSLog.Secure.rfind("GET /in HTTP/1.1\r\n", 0), 0u) << GTLSLog.Secure;
}

TEST(HTTPTLS, AnHttpsToHttpRedirectDropsTheCredentials) {
  GTLSLog = TTLSLog();
  TLoopbackServer LServer;
  // ReceiveToEnd before Accept means that the client has to close the TLS connection before it
  // opens the plain one. If it reused the first for the http request, the script would never get
  // to its second half.
  LServer.ReceiveUntil("\r\n\r\n")
      .Send(Redirect("302 Found", "http://127.0.0.1/plain"))
      .ReceiveToEnd()
      .Accept()
      .ReceiveUntil("\r\n\r\n")
      .Send(Ok("downgraded"))
      .ReceiveToEnd();
  LServer.Start();
  // Same host and port, only the scheme changes: the handler puts the
  // server's port into the location the script could not know.
  const std::string LPort = std::to_string(LServer.Port());
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetIOHandler(TComponent::Create<TFakeTLSHandler>(LHTTP.get()));
    LHTTP->SetHandleRedirects(true);
    // Changes the destination alone and leaves AHandled as it was; the redirect is followed
    // because HandleRedirects is on.
    LHTTP->OnRedirect = [&](TObject*, std::string& ADest, int&, bool&, std::string&) {
      ADest = "http://127.0.0.1:" + LPort + "/plain";
    };
    LHTTP->GetRequest()->SetBasicAuthentication(true);
    LHTTP->GetRequest()->SetUsername("user");
    LHTTP->GetRequest()->SetPassword("secret");
    EXPECT_EQ(LHTTP->Get("https://127.0.0.1:" + LPort + "/secure"), "downgraded");
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
  const std::vector<TRequestHead> LHeads = SplitRequests(LServer.Received());
  ASSERT_EQ(LHeads.size(), 2u);
  // Shows that the credentials were in use on the https request. Without this check their absence
  // from the second request would prove nothing.
  EXPECT_EQ(LHeads[0].Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(LHeads[1].FRequestLine, "GET /plain HTTP/1.1");
  EXPECT_FALSE(LHeads[1].Has("Authorization"));
  // The second connection passed its bytes through: no TLS for http.
  EXPECT_EQ(GTLSLog.Starts, 1);
  EXPECT_EQ(GTLSLog.Clear.rfind("GET /plain HTTP/1.1\r\n", 0), 0u);
}

TEST(HTTPTLS, ARequestBodyLeavesWithItsHeadAndLargeOnesInBlocks) {
  // The handler records every send; its pass-through mode is a plain
  // socket handler.
  const std::string LLarge(200000, 'x');
  TLoopbackServer LServer;
  // The Receive steps take the bodies by length: five bytes for "small", then all 200000 of the
  // large one. Each answer is sent when its body has arrived in full.
  LServer.ReceiveUntil("\r\n\r\n")
      .Receive(5)
      .Send(Ok("small"))
      .ReceiveUntil("\r\n\r\n")
      .Receive(LLarge.size());
  LServer.Send(Ok("large")).ReceiveToEnd();
  LServer.Start();
  {
    THTTPPtr LHTTP = NewHTTP();
    LHTTP->SetIOHandler(TComponent::Create<TFakeTLSHandler>(LHTTP.get()));
    LHTTP->SetHTTPOptions(TIdHTTPOptions{hoKeepOrigProtocol});
    // Reset right before each request, so that the write counts and the logged bytes belong to
    // that request alone.
    GTLSLog = TTLSLog();
    TStringStream LSmall("small");
    EXPECT_EQ(LHTTP->Put(Url(LServer), &LSmall), "small");
    // Head and body have to leave in a single send. Two small sends in a row can be held up by the
    // waiting of TCP for an acknowledgement.
    EXPECT_EQ(GTLSLog.Writes, 1);
    GTLSLog = TTLSLog();
    TStringStream LBig(LLarge);
    EXPECT_EQ(LHTTP->Put(Url(LServer), &LBig), "large");
    // A lower bound, because the socket may take a block in parts and so raise the count. It rules
    // out that the whole body is handed over in one piece.
    EXPECT_GE(GTLSLog.Writes, 4);
    // The position of the blank line plus its four bytes is the length of the head; adding 200000
    // must give the whole log. A block lost or sent twice would change the sum.
    EXPECT_EQ(GTLSLog.Clear.size(), GTLSLog.Clear.find("\r\n\r\n") + 4 + LLarge.size());
  }
  ASSERT_TRUE(LServer.Wait()) << LServer.Error();
}

}  // namespace
