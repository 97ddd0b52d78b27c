// The HTTP client against real servers on loopback: httpbin (redirects,
// status codes, Basic and Digest authentication, cookies, compression,
// chunked streams, methods, the echo of what was sent), nginx (static files
// by length, chunked and until close, keep-alive, a large body), tinyproxy
// (absolute targets and CONNECT tunnels, with and without proxy
// credentials) and dante (SOCKS5 under HTTP). Each daemon is started once
// per test process and shared by its tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "IdHTTP.h"
#include "IdIOHandlerStack.h"
#include "IdMultipartFormData.h"
#include "IdSocks.h"
#include "IdZLibCompressorBase.h"
#include "Peers.h"
#include "ProcInfo.h"
#include "UseProxy.h"

using namespace peers;

namespace {

using THTTPPtr = TOwnedPtr<TIdHTTP>;

THttpbinPeer& Httpbin() {
  return SharedDaemon<THttpbinPeer>("httpbin");
}
// A second origin: same host, another port.
THttpbinPeer& OtherHttpbin() {
  return SharedDaemon<THttpbinPeer>("httpbin-other");
}
TNginxPeer& Nginx() {
  return SharedDaemon<TNginxPeer>("nginx");
}
TTinyproxyPeer& Tinyproxy() {
  return SharedDaemon<TTinyproxyPeer>("tinyproxy");
}
TTinyproxyPeer& TinyproxyWithAuth() {
  TTinyproxyPeer::TOptions LOptions;
  LOptions.Auth = true;
  return SharedDaemon<TTinyproxyPeer>("tinyproxy-auth", LOptions);
}
TDantePeer& Dante(TDanteMode AMode) {
  return static_cast<TDantePeer&>(SharedDaemon(
      AMode == TDanteMode::Socks4And5NoAuth ? "dante" : "dante-auth",
      [AMode]() -> std::unique_ptr<TPeerDaemon> { return std::make_unique<TDantePeer>(AMode); }));
}

THTTPPtr NewClient() {
  THTTPPtr LHTTP(TComponent::Create<TIdHTTP>());
  // A server that stalls fails the test instead of hanging it.
  LHTTP->SetReadTimeout(20000);
  LHTTP->SetConnectTimeout(10000);
  return LHTTP;
}

void AddOption(TIdHTTP* AHTTP, TIdHTTPOption AOption) {
  TIdHTTPOptions LOptions = AHTTP->GetHTTPOptions();
  LOptions.Include(AOption);
  AHTTP->SetHTTPOptions(LOptions);
}

// What a call raised: "" when nothing, else the message (and for a protocol
// error the code in VCode and the body text in VBody).
struct TOutcome {
  std::string Result;
  std::string Error;
  int Code = 0;
  std::string ErrorBody;
  bool ProtocolError = false;
};

TOutcome Outcome(const std::function<std::string()>& ACall) {
  TOutcome LOutcome;
  try {
    LOutcome.Result = ACall();
  } catch (const EIdHTTPProtocolException& E) {
    LOutcome.ProtocolError = true;
    LOutcome.Error = E.Message();
    LOutcome.Code = E.GetErrorCode();
    LOutcome.ErrorBody = E.GetErrorMessage();
  } catch (const Exception& E) {
    LOutcome.Error = E.Message();
  }
  return LOutcome;
}

bool Contains(const std::string& AText, const std::string& APart) {
  return AText.find(APart) != std::string::npos;
}

// Keeps no byte: counts them, and checks that the client writes forward
// only, as a body reader must.
class TDiscardStream : public TStream {
 public:
  std::int64_t Read(void* /*ABuffer*/, std::int64_t /*ACount*/) override { return 0; }
  std::int64_t Write(const void* /*ABuffer*/, std::int64_t ACount) override {
    FPosition += ACount;
    if (FPosition > FSize) FSize = FPosition;
    ++FWrites;
    return ACount;
  }
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override {
    if (AOrigin == soBeginning) FPosition = AOffset;
    if (AOrigin == soCurrent) FPosition += AOffset;
    if (AOrigin == soEnd) FPosition = FSize + AOffset;
    return FPosition;
  }
  std::int64_t GetSize() override { return FSize; }
  void SetSize(std::int64_t ANewSize) override { FSize = ANewSize; }
  std::int64_t Writes() const { return FWrites; }

 private:
  std::int64_t FPosition = 0;
  std::int64_t FSize = 0;
  std::int64_t FWrites = 0;
};

std::uint16_t LocalPort(TIdHTTP* AHTTP) {
  TIdIOHandlerSocket* LSocket = AHTTP->GetSocket();
  return LSocket && LSocket->GetBinding() ? LSocket->GetBinding()->GetPort() : 0;
}

// The value of a JSON string member as httpbin writes it (compact, ASCII).
std::string JsonString(const std::string& AJson, const std::string& AName) {
  const std::string LKey = "\"" + AName + "\":";
  size_t LPos = AJson.find(LKey);
  if (LPos == std::string::npos) return "<no " + AName + ">";
  LPos += LKey.size();
  while (LPos < AJson.size() && AJson[LPos] == ' ') ++LPos;
  if (LPos >= AJson.size() || AJson[LPos] != '"') return "<" + AName + " is no string>";
  std::string LValue;
  for (++LPos; LPos < AJson.size() && AJson[LPos] != '"'; ++LPos) {
    if (AJson[LPos] == '\\' && LPos + 1 < AJson.size()) LValue += AJson[LPos++];
    LValue += AJson[LPos];
  }
  return LValue;
}

// Lines of 10 bytes: "000000000\n" to "001048575\n", as nginx.sh writes them.
bool IsLinesFile(const std::string& ABody, std::string& VWhy) {
  if (ABody.size() != 10485760) {
    VWhy = "size " + std::to_string(ABody.size());
    return false;
  }
  char LExpected[16];
  for (size_t I = 0; I < 1048576; ++I) {
    std::snprintf(LExpected, sizeof LExpected, "%09zu\n", I);
    if (ABody.compare(I * 10, 10, LExpected) != 0) {
      VWhy = "line " + std::to_string(I) + " is '" + ABody.substr(I * 10, 10) + "'";
      return false;
    }
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------ redirects

TEST(HttpbinRedirects, EveryFormOfLocationIsFollowedToItsEnd) {
  const THttpbinPeer& LBin = Httpbin();
  const std::string LOther = OtherHttpbin().Url("/get");
  struct TCase {
    const char* What;
    std::string Path;
    int Redirects;
    std::string FinalUrl;  // httpbin's "url" of the last reply
  };
  const std::vector<TCase> LCases = {
      {"relative, 3 times", "/relative-redirect/3", 3, LBin.Url("/get")},
      {"absolute, 3 times", "/absolute-redirect/3", 3, LBin.Url("/get")},
      {"/redirect/N", "/redirect/4", 4, LBin.Url("/get")},
      {"path only", "/redirect-to?url=/get%3Fvia%3Dpath", 1, LBin.Url("/get?via=path")},
      {"relative path", "/redirect-to?url=get%3Fvia%3Drelative", 1, LBin.Url("/get?via=relative")},
      {"another origin", "/redirect-to?url=" + LOther, 1, LOther},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    THTTPPtr LHTTP = NewClient();
    LHTTP->SetHandleRedirects(true);
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get(LBin.Url(C.Path)); });
    EXPECT_EQ("", LOutcome.Error);
    EXPECT_EQ(200, LHTTP->GetResponseCode());
    EXPECT_EQ(C.Redirects, LHTTP->GetRedirectCount());
    EXPECT_EQ(C.FinalUrl, JsonString(LOutcome.Result, "url")) << LOutcome.Result;
  }
}

TEST(HttpbinRedirects, EachCodeKeepsOrChangesTheMethodAndBody) {
  const THttpbinPeer& LBin = Httpbin();
  struct TCase {
    int Code;
    bool Treat302Like303;
    std::string Method;  // what /anything saw
    std::string Data;    // the body it saw
  };
  const std::string LBody = "exitwatch body";
  const std::vector<TCase> LCases = {
      {301, false, "POST", LBody}, {302, false, "POST", LBody}, {302, true, "GET", ""},
      {303, false, "GET", ""},     {307, false, "POST", LBody}, {308, false, "POST", LBody},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(std::to_string(C.Code) + (C.Treat302Like303 ? " like 303" : ""));
    THTTPPtr LHTTP = NewClient();
    LHTTP->SetHandleRedirects(true);
    if (C.Treat302Like303) AddOption(LHTTP.get(), hoTreat302Like303);
    LHTTP->GetRequest()->SetContentType("text/plain");
    TStringStream LSource(LBody);
    TOutcome LOutcome = Outcome([&] {
      return LHTTP->Post(LBin.Url("/redirect-to?url=/anything&status_code=" + std::to_string(C.Code)),
                         &LSource);
    });
    EXPECT_EQ("", LOutcome.Error);
    EXPECT_EQ(1, LHTTP->GetRedirectCount());
    EXPECT_EQ(C.Method, JsonString(LOutcome.Result, "method")) << LOutcome.Result;
    EXPECT_EQ(C.Data, JsonString(LOutcome.Result, "data")) << LOutcome.Result;
  }
}

TEST(HttpbinRedirects, TheLimitEndsTheCallWithoutErrorAndWithoutFollowing) {
  const THttpbinPeer& LBin = Httpbin();
  struct TCase {
    int Maximum;  // 0: the default
    int Chain;
    int Redirects;
    int Code;
  };
  for (const TCase& C : {TCase{0, 20, 15, 302}, TCase{0, 14, 14, 200}, TCase{5, 10, 5, 302},
                         TCase{5, 4, 4, 200}, TCase{1, 3, 1, 302}}) {
    SCOPED_TRACE("maximum " + std::to_string(C.Maximum) + ", chain of " + std::to_string(C.Chain));
    THTTPPtr LHTTP = NewClient();
    LHTTP->SetHandleRedirects(true);
    if (C.Maximum != 0) LHTTP->SetRedirectMaximum(C.Maximum);
    TOutcome LOutcome =
        Outcome([&] { return LHTTP->Get(LBin.Url("/relative-redirect/" + std::to_string(C.Chain))); });
    EXPECT_EQ("", LOutcome.Error);
    EXPECT_EQ(C.Redirects, LHTTP->GetRedirectCount());
    EXPECT_EQ(C.Code, LHTTP->GetResponseCode());
    if (C.Code == 302) {
      EXPECT_EQ("", LOutcome.Result);
      EXPECT_EQ("/relative-redirect/" + std::to_string(C.Chain - C.Redirects),
                LHTTP->GetResponse()->GetLocation());
    }
  }
}

TEST(HttpbinRedirects, UnfollowedAndRefusedRedirectsRaise) {
  const THttpbinPeer& LBin = Httpbin();
  {
    SCOPED_TRACE("redirects not handled");
    THTTPPtr LHTTP = NewClient();
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get(LBin.Url("/redirect/1")); });
    EXPECT_TRUE(LOutcome.ProtocolError);
    EXPECT_EQ("HTTP/1.1 302 FOUND", LOutcome.Error);
    EXPECT_EQ(302, LOutcome.Code);
    EXPECT_EQ("/get", LHTTP->GetResponse()->GetLocation());
  }
  for (const std::string LTarget : {"ftp://127.0.0.1/file", "file:///etc/passwd", "gopher://127.0.0.1:70/"}) {
    SCOPED_TRACE(LTarget);
    THTTPPtr LHTTP = NewClient();
    LHTTP->SetHandleRedirects(true);
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get(LBin.Url("/redirect-to?url=" + LTarget)); });
    EXPECT_FALSE(LOutcome.ProtocolError);
    EXPECT_EQ("Redirect to an unsupported protocol refused: " + LTarget.substr(0, LTarget.find(':')),
              LOutcome.Error);
  }
}

TEST(HttpbinRedirects, CredentialsStayWithTheirOrigin) {
  const THttpbinPeer& LBin = Httpbin();
  const THttpbinPeer& LOther = OtherHttpbin();
  const std::string LChallenge = "/basic-auth/alice/s3cret";
  struct TCase {
    const char* What;
    bool FromUrl;  // user information of the first URL, else Request's
    bool UpFront;  // Basic sent without a challenge, else on one
    std::string Location;
    std::string Error;  // of the final request
  };
  const std::vector<TCase> LCases = {
      {"up front, same origin", false, true, "/headers", ""},
      {"up front, another port", false, true, LOther.Url("/headers"), ""},
      {"on challenge, same origin", false, false, LChallenge, ""},
      {"on challenge, another port", false, false, LOther.Url(LChallenge), "HTTP/1.1 401 UNAUTHORIZED"},
      {"URL credentials, same origin", true, false, LChallenge, ""},
      {"URL credentials, another port", true, false, LOther.Url(LChallenge), "HTTP/1.1 401 UNAUTHORIZED"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    THTTPPtr LHTTP = NewClient();
    LHTTP->SetHandleRedirects(true);
    AddOption(LHTTP.get(), hoInProcessAuth);
    std::string LUrl = LBin.Url("/redirect-to?url=" + C.Location);
    if (C.FromUrl) {
      LUrl =
          "http://alice:s3cret@127.0.0.1:" + std::to_string(LBin.Port()) + "/redirect-to?url=" + C.Location;
    } else {
      LHTTP->GetRequest()->SetUsername("alice");
      LHTTP->GetRequest()->SetPassword("s3cret");
      LHTTP->GetRequest()->SetBasicAuthentication(C.UpFront);
    }
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get(LUrl); });
    EXPECT_EQ(C.Error, LOutcome.Error);
    EXPECT_EQ(1, LHTTP->GetRedirectCount());
    const bool LSameOrigin = C.Location[0] == '/';
    if (C.Location.find("/headers") != std::string::npos) {
      // base64("alice:s3cret")
      EXPECT_EQ(LSameOrigin, Contains(LOutcome.Result, "\"Authorization\":\"Basic YWxpY2U6czNjcmV0\""))
          << LOutcome.Result;
      EXPECT_EQ(LSameOrigin, Contains(LOutcome.Result, "Authorization")) << LOutcome.Result;
    } else if (C.Error.empty()) {
      EXPECT_TRUE(Contains(LOutcome.Result, "\"authenticated\":true")) << LOutcome.Result;
    }
  }
}

// ------------------------------------------------------------ status codes

TEST(HttpbinStatus, ErrorCodesRaiseWithTheStatusLineAndBody) {
  const THttpbinPeer& LBin = Httpbin();
  struct TCase {
    int Code;
    std::string Message;  // empty: no exception
    std::string BodyPart;
  };
  const std::vector<TCase> LCases = {
      {200, "", ""},
      {201, "", ""},
      {202, "", ""},
      {204, "", ""},
      {304, "HTTP/1.1 304 NOT MODIFIED", ""},
      {400, "HTTP/1.1 400 BAD REQUEST", ""},
      {401, "HTTP/1.1 401 UNAUTHORIZED", ""},
      {403, "HTTP/1.1 403 FORBIDDEN", ""},
      {404, "HTTP/1.1 404 NOT FOUND", ""},
      {418, "HTTP/1.1 418 I'M A TEAPOT", "teapot"},
      {500, "HTTP/1.1 500 INTERNAL SERVER ERROR", ""},
      {503, "HTTP/1.1 503 SERVICE UNAVAILABLE", ""},
  };
  THTTPPtr LHTTP = NewClient();
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Code);
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get(LBin.Url("/status/" + std::to_string(C.Code))); });
    EXPECT_EQ(C.Message, LOutcome.Error);
    EXPECT_EQ(C.Code, LHTTP->GetResponseCode());
    EXPECT_EQ(!C.Message.empty(), LOutcome.ProtocolError);
    if (LOutcome.ProtocolError) {
      EXPECT_EQ(C.Code, LOutcome.Code);
    }
    if (!C.BodyPart.empty()) {
      EXPECT_TRUE(Contains(LOutcome.ErrorBody, C.BodyPart)) << LOutcome.ErrorBody;
    }
  }
  // Listed codes do not raise, and the same client goes on after each.
  for (int LCode : {404, 500}) {
    TOutcome LOutcome = Outcome([&] {
      return LHTTP->Get(LBin.Url("/status/" + std::to_string(LCode)),
                        TIdHTTPIgnoreReplies{static_cast<std::int16_t>(LCode)});
    });
    EXPECT_EQ("", LOutcome.Error) << LCode;
    EXPECT_EQ(LCode, LHTTP->GetResponseCode());
  }
  EXPECT_TRUE(Contains(LHTTP->Get(LBin.Url("/get")), "\"url\":"));
}

TEST(HttpbinStatus, ErrorContentGoesToTheStreamOnlyWhenWanted) {
  const THttpbinPeer& LBin = Httpbin();
  for (bool LWanted : {false, true}) {
    SCOPED_TRACE(LWanted ? "wanted" : "not wanted");
    THTTPPtr LHTTP = NewClient();
    AddOption(LHTTP.get(), hoNoProtocolErrorException);
    if (LWanted) AddOption(LHTTP.get(), hoWantProtocolErrorContent);
    TStringStream LBody;
    EXPECT_EQ("", Outcome([&] {
                    LHTTP->Get(LBin.Url("/status/418"), &LBody);
                    return std::string();
                  }).Error);
    EXPECT_EQ(418, LHTTP->GetResponseCode());
    EXPECT_EQ(LWanted, Contains(LBody.DataString(), "teapot")) << LBody.DataString();
  }
}

// ------------------------------------------------------------ authentication

TEST(HttpbinAuthentication, BasicAndDigestAnswerTheChallenge) {
  const THttpbinPeer& LBin = Httpbin();
  struct TCase {
    const char* What;
    std::string Path;
    std::string Password;
    bool InProcess;
    std::string Error;  // empty: authenticated
  };
  const std::vector<TCase> LCases = {
      {"Basic", "/basic-auth/alice/s3cret", "s3cret", true, ""},
      {"Basic, wrong password", "/basic-auth/alice/s3cret", "wrong", true, "HTTP/1.1 401 UNAUTHORIZED"},
      {"Basic without hoInProcessAuth", "/basic-auth/alice/s3cret", "s3cret", false, ""},
      {"Digest MD5", "/digest-auth/auth/alice/s3cret/MD5", "s3cret", true, ""},
      {"Digest SHA-256", "/digest-auth/auth/alice/s3cret/SHA-256", "s3cret", true, ""},
      {"Digest MD5, wrong password", "/digest-auth/auth/alice/s3cret/MD5", "wrong", true,
       "HTTP/1.1 401 UNAUTHORIZED"},
      {"Digest SHA-256, wrong password", "/digest-auth/auth/alice/s3cret/SHA-256", "wrong", true,
       "HTTP/1.1 401 UNAUTHORIZED"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    THTTPPtr LHTTP = NewClient();
    if (C.InProcess) AddOption(LHTTP.get(), hoInProcessAuth);
    LHTTP->GetRequest()->SetUsername("alice");
    LHTTP->GetRequest()->SetPassword(C.Password);
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get(LBin.Url(C.Path)); });
    if (!C.InProcess) {
      // The 401 is read as the result; the next call sends the credentials.
      EXPECT_EQ("", LOutcome.Error);
      EXPECT_EQ(401, LHTTP->GetResponseCode());
      LOutcome = Outcome([&] { return LHTTP->Get(LBin.Url(C.Path)); });
    }
    EXPECT_EQ(C.Error, LOutcome.Error);
    if (C.Error.empty()) {
      EXPECT_EQ(200, LHTTP->GetResponseCode());
      EXPECT_TRUE(Contains(LOutcome.Result, "\"authenticated\":true")) << LOutcome.Result;
      EXPECT_EQ("alice", JsonString(LOutcome.Result, "user"));
    } else {
      EXPECT_EQ(401, LOutcome.Code);
      // Basic answers every challenge until MaxAuthRetries is reached (4
      // requests in all); a Digest scheme may give up earlier, when the
      // server's new challenge is not marked stale.
      if (Contains(C.What, "Basic")) {
        EXPECT_EQ(LHTTP->GetMaxAuthRetries(), LHTTP->GetAuthRetries());
      } else {
        EXPECT_GE(LHTTP->GetAuthRetries(), 1);
        EXPECT_LE(LHTTP->GetAuthRetries(), LHTTP->GetMaxAuthRetries());
      }
    }
  }
}

TEST(HttpbinAuthentication, CredentialsFromTheUrlAndWithoutChallenge) {
  const THttpbinPeer& LBin = Httpbin();
  {
    SCOPED_TRACE("user information of the URL");
    THTTPPtr LHTTP = NewClient();
    AddOption(LHTTP.get(), hoInProcessAuth);
    const std::string LUrl =
        "http://alice:s3cret@127.0.0.1:" + std::to_string(LBin.Port()) + "/digest-auth/auth/alice/s3cret/MD5";
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get(LUrl); });
    EXPECT_EQ("", LOutcome.Error);
    EXPECT_TRUE(Contains(LOutcome.Result, "\"authenticated\":true")) << LOutcome.Result;
  }
  {
    // httpbin's hidden variant sends 404 and no challenge: only credentials
    // sent up front get in.
    SCOPED_TRACE("Basic sent before any challenge");
    THTTPPtr LHTTP = NewClient();
    LHTTP->GetRequest()->SetUsername("alice");
    LHTTP->GetRequest()->SetPassword("s3cret");
    LHTTP->GetRequest()->SetBasicAuthentication(true);
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get(LBin.Url("/hidden-basic-auth/alice/s3cret")); });
    EXPECT_EQ("", LOutcome.Error);
    EXPECT_TRUE(Contains(LOutcome.Result, "\"authenticated\":true")) << LOutcome.Result;
  }
  {
    SCOPED_TRACE("no credentials");
    THTTPPtr LHTTP = NewClient();
    AddOption(LHTTP.get(), hoInProcessAuth);
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get(LBin.Url("/basic-auth/alice/s3cret")); });
    EXPECT_EQ("HTTP/1.1 401 UNAUTHORIZED", LOutcome.Error);
  }
}

// ------------------------------------------------------------ cookies

TEST(HttpbinCookies, SetCookiesAreSentBackAndDeletedOnesAreNot) {
  const THttpbinPeer& LBin = Httpbin();
  THTTPPtr LHTTP = NewClient();
  LHTTP->SetHandleRedirects(true);
  // /cookies/set answers with Set-Cookie and a redirect to /cookies.
  std::string LBody = LHTTP->Get(LBin.Url("/cookies/set?city=Zurich&lang=de"));
  EXPECT_EQ(1, LHTTP->GetRedirectCount());
  EXPECT_TRUE(Contains(LBody, "\"city\":\"Zurich\"")) << LBody;
  EXPECT_TRUE(Contains(LBody, "\"lang\":\"de\"")) << LBody;
  LBody = LHTTP->Get(LBin.Url("/cookies"));
  EXPECT_TRUE(Contains(LBody, "\"city\":\"Zurich\"")) << LBody;

  LBody = LHTTP->Get(LBin.Url("/cookies/delete?city"));
  EXPECT_FALSE(Contains(LBody, "city")) << LBody;
  EXPECT_TRUE(Contains(LBody, "\"lang\":\"de\"")) << LBody;

  // Cookies belong to the host, not to the port (RFC 6265, 8.5): the server
  // on another port of 127.0.0.1 gets them too.
  LBody = LHTTP->Get(OtherHttpbin().Url("/cookies"));
  EXPECT_TRUE(Contains(LBody, "\"lang\":\"de\"")) << LBody;

  SCOPED_TRACE("cookies switched off");
  THTTPPtr LNoCookies = NewClient();
  LNoCookies->SetHandleRedirects(true);
  LNoCookies->SetAllowCookies(false);
  LBody = LNoCookies->Get(LBin.Url("/cookies/set?city=Zurich"));
  EXPECT_TRUE(Contains(LBody, "\"cookies\":{}")) << LBody;
}

// ------------------------------------------------------------ bodies

TEST(HttpbinBodies, GzipDeflateChunksAndBytesArriveWhole) {
  const THttpbinPeer& LBin = Httpbin();
  TOwnedPtr<TIdZLibCompressorBase> LCompressor(TComponent::Create<TIdZLibCompressorBase>());
  {
    THTTPPtr LHTTP = NewClient();
    LHTTP->SetCompressor(LCompressor.get());
    std::string LBody = LHTTP->Get(LBin.Url("/gzip"));
    EXPECT_EQ("gzip", LHTTP->GetResponse()->GetContentEncoding());
    EXPECT_TRUE(Contains(LBody, "\"gzipped\":true")) << LBody;
    EXPECT_TRUE(Contains(LBody, "\"Accept-Encoding\":\"deflate, gzip, identity\"")) << LBody;
    LBody = LHTTP->Get(LBin.Url("/deflate"));
    EXPECT_EQ("deflate", LHTTP->GetResponse()->GetContentEncoding());
    EXPECT_TRUE(Contains(LBody, "\"deflated\":true")) << LBody;
  }
  {
    SCOPED_TRACE("chunked stream");
    THTTPPtr LHTTP = NewClient();
    std::vector<size_t> LChunks;
    LHTTP->OnChunkReceived = [&](TObject*, TIdBytes& AChunk) { LChunks.push_back(AChunk.size()); };
    const std::string LBody = LHTTP->Get(LBin.Url("/stream/5"));
    EXPECT_EQ("chunked", LHTTP->GetResponse()->GetTransferEncoding());
    size_t LLines = 0, LTotal = 0;
    for (char C : LBody) LLines += C == '\n';
    for (size_t N : LChunks) LTotal += N;
    EXPECT_EQ(5u, LLines) << LBody;
    EXPECT_FALSE(LChunks.empty());
    EXPECT_EQ(LBody.size(), LTotal);
    EXPECT_TRUE(Contains(LBody, "\"id\": 4")) << LBody;
  }
  {
    SCOPED_TRACE("stream-bytes and bytes");
    THTTPPtr LHTTP = NewClient();
    std::vector<size_t> LChunks;
    LHTTP->OnChunkReceived = [&](TObject*, TIdBytes& AChunk) { LChunks.push_back(AChunk.size()); };
    TStringStream LStreamed, LBytes;
    LHTTP->Get(LBin.Url("/stream-bytes/100000?seed=7&chunk_size=4096"), &LStreamed);
    EXPECT_EQ(100000, LStreamed.GetSize());
    size_t LTotal = 0;
    for (size_t N : LChunks) LTotal += N;
    EXPECT_EQ(100000u, LTotal);
    EXPECT_GE(LChunks.size(), 100000u / 4096);
    // The same seed gives the same bytes by length.
    LHTTP->Get(LBin.Url("/bytes/100000?seed=7"), &LBytes);
    EXPECT_EQ(100000, LBytes.GetSize());
    EXPECT_EQ(100000, LHTTP->GetResponse()->GetContentLength());
    EXPECT_EQ("application/octet-stream", LHTTP->GetResponse()->GetContentType());
  }
}

TEST(HttpbinBodies, ResponseHeadersAndHeadReachTheResponse) {
  const THttpbinPeer& LBin = Httpbin();
  THTTPPtr LHTTP = NewClient();
  LHTTP->Get(LBin.Url("/response-headers?X-Exitwatch=one&X-Other=two%20words"));
  TIdHTTPResponse* LResponse = LHTTP->GetResponse();
  EXPECT_EQ("one", LResponse->GetRawHeaders()->Values("X-Exitwatch"));
  EXPECT_EQ("two words", LResponse->GetRawHeaders()->Values("X-Other"));
  EXPECT_EQ("application/json", LResponse->GetContentType());
  EXPECT_EQ("waitress", LResponse->GetServer());
  LHTTP->Get(LBin.Url("/html"));
  EXPECT_EQ("text/html", LResponse->GetContentType());
  EXPECT_EQ("utf-8", LResponse->GetCharSet());

  LHTTP->Head(LBin.Url("/get"));
  EXPECT_EQ(200, LHTTP->GetResponseCode());
  EXPECT_GT(LHTTP->GetResponse()->GetContentLength(), 0);
  EXPECT_EQ("application/json", LHTTP->GetResponse()->GetContentType());
}

// ------------------------------------------------------------ methods

TEST(HttpbinMethods, EachMethodSendsItsBody) {
  const THttpbinPeer& LBin = Httpbin();
  struct TCase {
    const char* Method;
    std::string Path;
    bool WithBody;
  };
  const std::vector<TCase> LCases = {
      {"POST", "/post", true},      {"PUT", "/put", true},  {"PATCH", "/patch", true},
      {"DELETE", "/delete", false}, {"GET", "/get", false}, {"TRACE", "/anything", false},
  };
  const std::string LJson = "{\"city\":\"Zurich\",\"n\":1}";
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Method);
    THTTPPtr LHTTP = NewClient();
    LHTTP->GetRequest()->SetContentType("application/json");
    TStringStream LSource(LJson);
    const std::string LUrl = LBin.Url(C.Path);
    TOutcome LOutcome = Outcome([&]() -> std::string {
      const std::string LMethod = C.Method;
      if (LMethod == "POST") return LHTTP->Post(LUrl, &LSource);
      if (LMethod == "PUT") return LHTTP->Put(LUrl, &LSource);
      if (LMethod == "PATCH") return LHTTP->Patch(LUrl, &LSource);
      if (LMethod == "DELETE") return LHTTP->Delete(LUrl);
      if (LMethod == "TRACE") return LHTTP->Trace(LUrl);
      return LHTTP->Get(LUrl);
    });
    EXPECT_EQ("", LOutcome.Error);
    EXPECT_EQ(200, LHTTP->GetResponseCode());
    if (C.WithBody) {
      EXPECT_TRUE(Contains(LOutcome.Result, "\"json\":{\"city\":\"Zurich\",\"n\":1}")) << LOutcome.Result;
      EXPECT_TRUE(Contains(LOutcome.Result, "\"Content-Length\":\"" + std::to_string(LJson.size()) + "\""))
          << LOutcome.Result;
    } else {
      EXPECT_TRUE(Contains(LOutcome.Result, "\"url\":\"" + LUrl + "\"")) << LOutcome.Result;
    }
    if (C.Path == "/anything") {
      EXPECT_EQ(C.Method, JsonString(LOutcome.Result, "method"));
    }
  }
}

TEST(HttpbinMethods, FormPostIsUrlEncodedAndSentAsHttp10) {
  const THttpbinPeer& LBin = Httpbin();
  THTTPPtr LHTTP = NewClient();
  TOwnedPtr<TStringList> LFields(new TStringList());
  LFields->Add("city=Z\xC3\xBCrich & Gen\xC3\xA8ve");
  LFields->Add("sum=1+1=2");
  LFields->Add("empty=");
  const std::string LBody = LHTTP->Post(LBin.Url("/post"), LFields.get());
  // The fields as httpbin decoded them (JSON escapes the non-ASCII letters).
  EXPECT_TRUE(Contains(LBody, "\"city\":\"Z\\u00fcrich & Gen\\u00e8ve\"")) << LBody;
  EXPECT_TRUE(Contains(LBody, "\"sum\":\"1+1=2\"")) << LBody;
  EXPECT_TRUE(Contains(LBody, "\"empty\":\"\"")) << LBody;
  EXPECT_TRUE(Contains(LBody, "\"Content-Type\":\"application/x-www-form-urlencoded\"")) << LBody;
  // POST goes out as HTTP/1.0 unless told otherwise (waitress answers in
  // the version it was asked in); the setting is kept.
  EXPECT_EQ("HTTP/1.0 200 OK", LHTTP->GetResponseText());
  EXPECT_EQ(pv1_1, LHTTP->GetProtocolVersion());
  AddOption(LHTTP.get(), hoKeepOrigProtocol);
  LHTTP->Post(LBin.Url("/post"), LFields.get());
  EXPECT_EQ("HTTP/1.1 200 OK", LHTTP->GetResponseText());
}

TEST(HttpbinMethods, OptionsListsTheAllowedMethodsAndAnUnknownMethodIsRefused) {
  const THttpbinPeer& LBin = Httpbin();
  THTTPPtr LHTTP = NewClient();
  LHTTP->Options(LBin.Url("/get"));
  EXPECT_EQ(200, LHTTP->GetResponseCode());
  const std::string LAllow = LHTTP->GetResponse()->GetRawHeaders()->Values("Allow");
  for (const char* M : {"GET", "HEAD", "OPTIONS"}) EXPECT_TRUE(Contains(LAllow, M)) << LAllow;
  EXPECT_FALSE(Contains(LAllow, "POST")) << LAllow;

  // /get takes no PUT: the server's refusal arrives as its status line.
  TStringStream LSource("x");
  TOutcome LOutcome = Outcome([&] { return LHTTP->Put(LBin.Url("/get"), &LSource); });
  EXPECT_EQ("HTTP/1.1 405 METHOD NOT ALLOWED", LOutcome.Error);
  EXPECT_EQ(405, LOutcome.Code);
}

TEST(HttpbinMethods, MultipartFormShowsItsFieldsAndFiles) {
  const THttpbinPeer& LBin = Httpbin();
  // A file of a megabyte, so the body is far larger than one block.
  std::string LFileContent;
  for (int I = 0; LFileContent.size() < 1024 * 1024; ++I) LFileContent += "line " + std::to_string(I) + "\n";
  char LName[] = "/tmp/exitwatch-upload-XXXXXX";
  const int LFd = ::mkstemp(LName);
  ASSERT_GE(LFd, 0);
  const bool LWritten =
      ::write(LFd, LFileContent.data(), LFileContent.size()) == static_cast<ssize_t>(LFileContent.size());
  ::close(LFd);
  struct TUnlink {
    const char* FPath;
    ~TUnlink() { ::unlink(FPath); }
  } LUnlink{LName};
  ASSERT_TRUE(LWritten);

  TIdMultiPartFormDataStream LForm;
  LForm.AddFormField("plain", "value");
  LForm.AddFormField("city", "Z\xC3\xBCrich");
  LForm.AddFormField("latin", "Z\xC3\xBCrich", "iso-8859-1");
  LForm.AddFormField("we\"ird\r\nname", "still one field");
  TStringStream LNote("a note\n");
  LForm.AddStream("note", &LNote, "note.txt", "text/plain");
  LForm.AddFile("big", LName, "text/plain");

  THTTPPtr LHTTP = NewClient();
  const std::string LBody = LHTTP->Post(LBin.Url("/post"), &LForm);
  EXPECT_EQ(200, LHTTP->GetResponseCode());
  // Fields, the charset of one of them honoured, the name that held a
  // quote and a line break still one field, and both files whole.
  for (const std::string& LPart :
       {std::string(R"("plain":"value")"), std::string(R"("city":"Z\u00fcrich")"),
        std::string(R"("latin":"Z\u00fcrich")"), std::string(R"("we%22ird%0D%0Aname":"still one field")"),
        std::string(R"("note":"a note\n")")}) {
    EXPECT_TRUE(Contains(LBody, LPart)) << LPart << " not in " << LBody.substr(LBody.find("\"form\""));
  }
  std::string LEscaped;
  for (char C : LFileContent) LEscaped += C == '\n' ? std::string("\\n") : std::string(1, C);
  EXPECT_TRUE(Contains(LBody, "\"big\":\"" + LEscaped + "\""));
  EXPECT_TRUE(Contains(LBody, "\"Content-Type\":\"" + LForm.GetRequestContentType() + "\""));
  EXPECT_TRUE(Contains(LBody, "\"Content-Length\":\"" + std::to_string(LForm.GetSize()) + "\""));
}

// ------------------------------------------------------------ non-ASCII

TEST(HttpbinEcho, NonAsciiTargetIsPercentEncodedAndHeaderValuesAreUtf8) {
  const THttpbinPeer& LBin = Httpbin();
  THTTPPtr LHTTP = NewClient();
  LHTTP->GetRequest()->GetCustomHeaders()->AddValue("X-City", "Z\xC3\xBCrich");
  LHTTP->GetRequest()->SetUserAgent("exitwatch \xE2\x9C\x93");
  const std::string LBody = LHTTP->Get(LBin.Url("/anything/Z\xC3\xBCrich?q=Gen\xC3\xA8ve"));
  EXPECT_EQ(200, LHTTP->GetResponseCode());
  // waitress refuses a target with raw bytes above 0x7F ("400 Bad Request",
  // "Bad URI"), so a 200 with the decoded letters shows they went out
  // percent-encoded as UTF-8.
  EXPECT_EQ(LBin.Url("/anything/Z\\u00fcrich?q=Gen\\u00e8ve"), JsonString(LBody, "url")) << LBody;
  EXPECT_TRUE(Contains(LBody, "\"args\":{\"q\":\"Gen\\u00e8ve\"}")) << LBody;
  // A WSGI server hands header bytes over as Latin-1: each UTF-8 byte shows
  // as one character, so these are the bytes c3 bc and e2 9c 93.
  EXPECT_TRUE(Contains(LBody, "\"X-City\":\"Z\\u00c3\\u00bcrich\"")) << LBody;
  EXPECT_TRUE(Contains(LBody, "\"User-Agent\":\"exitwatch \\u00e2\\u009c\\u0093\"")) << LBody;
}

// ------------------------------------------------------------ nginx

TEST(NginxFiles, EveryFramingDeliversTheSameBytes) {
  const TNginxPeer& LNginx = Nginx();
  THTTPPtr LHTTP = NewClient();
  struct TCase {
    std::string Path;
    std::string TransferEncoding;
    bool KeepsConnection;
  };
  const std::vector<TCase> LCases = {
      {"/lines.txt", "", true},
      {"/chunked/lines.txt", "chunked", true},
      {"/close/lines.txt", "", false},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Path);
    TMemoryStream LBody;
    LHTTP->Get(LNginx.Url(C.Path), &LBody);
    EXPECT_EQ(200, LHTTP->GetResponseCode());
    EXPECT_EQ(C.TransferEncoding, LHTTP->GetResponse()->GetTransferEncoding());
    std::string LWhy;
    EXPECT_TRUE(IsLinesFile(LBody.DataString(), LWhy)) << LWhy;
    EXPECT_EQ(C.KeepsConnection, LHTTP->Connected());
  }
  EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.Url("/hello.txt")));
  EXPECT_EQ("", LHTTP->Get(LNginx.Url("/empty.txt")));
  TOutcome LMissing = Outcome([&] { return LHTTP->Get(LNginx.Url("/missing.txt")); });
  EXPECT_EQ("HTTP/1.1 404 Not Found", LMissing.Error);
  EXPECT_TRUE(Contains(LMissing.ErrorBody, "<title>404 Not Found</title>")) << LMissing.ErrorBody;
}

TEST(NginxFiles, OneKeptAliveConnectionServesManyRequests) {
  const TNginxPeer& LNginx = Nginx();
  for (TIdHTTPProtocolVersion LVersion : {pv1_1, pv1_0}) {
    SCOPED_TRACE(LVersion == pv1_1 ? "HTTP/1.1" : "HTTP/1.0 with Connection: keep-alive");
    THTTPPtr LHTTP = NewClient();
    LHTTP->SetProtocolVersion(LVersion);
    EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.Url("/hello.txt")));
    const std::uint16_t LPort = LocalPort(LHTTP.get());
    ASSERT_NE(0, LPort);
    // HEAD reads no body, so the connection goes on serving.
    LHTTP->Head(LNginx.Url("/lines.txt"));
    EXPECT_EQ(10485760, LHTTP->GetResponse()->GetContentLength());
    EXPECT_EQ(LPort, LocalPort(LHTTP.get()));
    for (int I = 0; I < 200; ++I) {
      // nginx cannot chunk for HTTP/1.0 and closes instead.
      const bool LChunked = LVersion == pv1_1 && I % 2 == 0;
      const std::string LBody = LHTTP->Get(LNginx.Url(LChunked ? "/chunked/hello.txt" : "/hello.txt"));
      if (LBody != "hello, nginx\n" || LocalPort(LHTTP.get()) != LPort) {
        ADD_FAILURE() << "request " << I << ": '" << LBody << "' on local port " << LocalPort(LHTTP.get())
                      << " instead of " << LPort;
        break;
      }
    }
    EXPECT_TRUE(LHTTP->GetResponse()->GetKeepAlive());
  }
}

TEST(NginxFiles, EchoModuleChunksArriveOneEventEach) {
  THTTPPtr LHTTP = NewClient();
  std::vector<std::string> LChunks;
  LHTTP->OnChunkReceived = [&](TObject*, TIdBytes& AChunk) {
    LChunks.emplace_back(AChunk.begin(), AChunk.end());
  };
  EXPECT_EQ("alphabetagamma\n", LHTTP->Get(Nginx().Url("/pieces")));
  EXPECT_EQ((std::vector<std::string>{"alpha", "beta", "gamma\n"}), LChunks);
}

TEST(NginxFiles, ALargeBodyPassesWithFlatMemoryInEveryFraming) {
  const TNginxPeer& LNginx = Nginx();
  THTTPPtr LHTTP = NewClient();
  // Warm up the connection and the buffers first.
  LHTTP->Get(LNginx.Url("/hello.txt"));
  for (const std::string LPath : {"/large.bin", "/chunked/large.bin", "/close/large.bin"}) {
    SCOPED_TRACE(LPath);
    TDiscardStream LSink;
    ResetPeakRss();
    const long LBefore = PeakRssKiB();
    LHTTP->Get(LNginx.Url(LPath), &LSink);
    const long LGrowth = PeakRssKiB() - LBefore;
    EXPECT_EQ(static_cast<std::int64_t>(LNginx.LargeSize()), LSink.GetSize());
    // A copy of the body would be 200 MiB; the reading buffers are far less.
    EXPECT_LT(LGrowth, 32 * 1024) << "peak RSS grew by " << LGrowth << " KiB";
  }
}

// ------------------------------------------------------------ proxies

TEST(TinyproxyRoads, AbsoluteTargetAndTunnelReachTheOrigin) {
  const TNginxPeer& LNginx = Nginx();
  const THttpbinPeer& LBin = Httpbin();
  const TTinyproxyPeer& LProxy = Tinyproxy();
  const TSafetyNet LNetBefore = ReadSafetyNet();
  for (bool LTunnel : {false, true}) {
    SCOPED_TRACE(LTunnel ? "CONNECT tunnel" : "absolute target");
    THTTPPtr LHTTP = NewClient();
    LHTTP->GetProxyParams()->SetProxyServer("127.0.0.1");
    LHTTP->GetProxyParams()->SetProxyPort(LProxy.Port());
    if (LTunnel) AddOption(LHTTP.get(), hoNonSSLProxyUseConnectVerb);
    // tinyproxy closes the client's connection a moment after each
    // forwarded reply, although the reply keeps it alive by HTTP/1.1 rules;
    // a request sent into that moment meets the close. Each forwarded
    // request here starts on a connection of its own; a tunnel stays open.
    auto Fresh = [&] {
      if (!LTunnel) LHTTP->Disconnect();
    };
    EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.Url("/hello.txt")));
    // tinyproxy marks what it forwarded; a tunnel passes the bytes unchanged.
    EXPECT_EQ(!LTunnel, Contains(LHTTP->GetResponse()->GetRawHeaders()->Values("Via"), "tinyproxy"));
    Fresh();
    TMemoryStream LBody;
    LHTTP->Get(LNginx.Url("/chunked/lines.txt"), &LBody);
    std::string LWhy;
    EXPECT_TRUE(IsLinesFile(LBody.DataString(), LWhy)) << LWhy;
    // Another origin through the same proxy: the tunnel to nginx must not
    // carry its request.
    Fresh();
    const std::string LGet = LHTTP->Get(LBin.Url("/get"));
    EXPECT_EQ(LBin.Url("/get"), JsonString(LGet, "url")) << LGet;
    EXPECT_EQ("waitress", LHTTP->GetResponse()->GetServer());
    if (LTunnel) {
      // Redirects are followed through the tunnel to httpbin, which stays.
      LHTTP->SetHandleRedirects(true);
      const std::string LRedirected = LHTTP->Get(LBin.Url("/relative-redirect/3"));
      EXPECT_EQ(3, LHTTP->GetRedirectCount());
      EXPECT_EQ(LBin.Url("/get"), JsonString(LRedirected, "url")) << LRedirected;
    }
    // Filtered by the proxy: its refusal is the status line.
    Fresh();
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get("http://10.255.255.1/"); });
    EXPECT_EQ("HTTP/1.1 403 Filtered", LOutcome.Error);
  }
  // The filter answered without trying: the safety net saw no packet.
  if (LNetBefore.Active) {
    EXPECT_EQ(LNetBefore.BlockedPackets, ReadSafetyNet().BlockedPackets);
  }
}

TEST(TinyproxyRoads, ProxyCredentialsGoToTheProxyOnly) {
  const TTinyproxyPeer& LProxy = TinyproxyWithAuth();
  const THttpbinPeer& LBin = Httpbin();
  struct TCase {
    const char* What;
    bool Tunnel;
    std::string Password;
    bool UpFront;  // Basic sent before the proxy asks
    std::string Error;
  };
  const std::vector<TCase> LCases = {
      {"absolute, up front", false, LProxy.Password(), true, ""},
      {"absolute, on challenge", false, LProxy.Password(), false, ""},
      {"tunnel, up front", true, LProxy.Password(), true, ""},
      {"tunnel, on challenge", true, LProxy.Password(), false, ""},
      // tinyproxy answers wrong credentials with 401, not 407.
      {"absolute, wrong password", false, "wrong", true, "HTTP/1.0 401 Unauthorized"},
      {"absolute, none", false, "", false, "HTTP/1.0 407 Proxy Authentication Required"},
      {"tunnel, none", true, "", false, "HTTP/1.0 407 Proxy Authentication Required"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    THTTPPtr LHTTP = NewClient();
    AddOption(LHTTP.get(), hoInProcessAuth);
    if (C.Tunnel) AddOption(LHTTP.get(), hoNonSSLProxyUseConnectVerb);
    TIdProxyConnectionInfo* LParams = LHTTP->GetProxyParams();
    LParams->SetProxyServer("127.0.0.1");
    LParams->SetProxyPort(LProxy.Port());
    if (!C.Password.empty()) {
      LParams->SetProxyUsername(LProxy.User());
      LParams->SetProxyPassword(C.Password);
      LParams->SetBasicAuthentication(C.UpFront);
    }
    TOutcome LOutcome = Outcome([&] { return LHTTP->Get(LBin.Url("/headers")); });
    EXPECT_EQ(C.Error, LOutcome.Error);
    if (C.Error.empty()) {
      EXPECT_TRUE(Contains(LOutcome.Result, "\"Host\":\"127.0.0.1:" + std::to_string(LBin.Port()) + "\""))
          << LOutcome.Result;
      EXPECT_FALSE(Contains(LOutcome.Result, "Proxy-Authorization")) << LOutcome.Result;
      EXPECT_FALSE(Contains(LOutcome.Result, "\"Authorization\"")) << LOutcome.Result;
    }
  }
}

TEST(DanteRoads, HttpRunsThroughSocks5WithAndWithoutCredentials) {
  const TNginxPeer& LNginx = Nginx();
  const THttpbinPeer& LBin = Httpbin();
  for (TDanteMode LMode : {TDanteMode::Socks4And5NoAuth, TDanteMode::Socks5UserPass}) {
    const TDantePeer& LDante = Dante(LMode);
    const bool LAuth = LMode == TDanteMode::Socks5UserPass;
    SCOPED_TRACE(LAuth ? "with credentials" : "without credentials");
    TOwnedPtr<TIdSocksInfo> LSocks = UseProxy(LDante.Port());
    if (LAuth) {
      LSocks->SetAuthentication(saUsernamePassword);
      LSocks->SetUsername(LDante.User());
      LSocks->SetPassword(LDante.Password());
    }
    TOwnedPtr<TIdIOHandlerStack> LHandler(TComponent::Create<TIdIOHandlerStack>());
    LHandler->SetTransparentProxy(LSocks.get());
    THTTPPtr LHTTP = NewClient();
    LHTTP->SetIOHandler(LHandler.get());
    LHTTP->SetReadTimeout(20000);

    EXPECT_EQ("hello, nginx\n", LHTTP->Get(LNginx.Url("/hello.txt")));
    const std::uint16_t LPort = LocalPort(LHTTP.get());
    TMemoryStream LBody;
    LHTTP->Get(LNginx.Url("/chunked/lines.txt"), &LBody);
    std::string LWhy;
    EXPECT_TRUE(IsLinesFile(LBody.DataString(), LWhy)) << LWhy;
    // The tunnel is kept alive like a direct connection.
    EXPECT_EQ(LPort, LocalPort(LHTTP.get()));
    // Another host (port) means a new tunnel.
    const std::string LHeaders = LHTTP->Get(LBin.Url("/headers"));
    EXPECT_TRUE(Contains(LHeaders, "\"Host\":\"127.0.0.1:" + std::to_string(LBin.Port()) + "\"")) << LHeaders;
    TDiscardStream LSink;
    LHTTP->Get(LNginx.Url("/large.bin"), &LSink);
    EXPECT_EQ(static_cast<std::int64_t>(LNginx.LargeSize()), LSink.GetSize());
  }
}
