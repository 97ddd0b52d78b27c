#include "IdAuthentication.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "IdAuthenticationDigest.h"
#include "IdAuthenticationManager.h"
#include "IdAuthenticationNTLM.h"
#include "IdHTTPHeaderInfo.h"
#include "IdURI.h"
#include "SysUtils.h"

namespace {

template <class T>
TOwnedPtr<T> Owned(T* AObject) {
  return TOwnedPtr<T>(AObject);
}

// An authentication that was sent these challenge lines.
template <class T>
TOwnedPtr<T> Challenged(std::initializer_list<const char*> ALines, const std::string& AUser = std::string(),
                        const std::string& APassword = std::string()) {
  auto LAuth = Owned(new T());
  for (const char* LLine : ALines) LAuth->GetAuthParams()->Add(LLine);
  LAuth->SetUserName(AUser);
  LAuth->SetPassword(APassword);
  return LAuth;
}

// ---------------------------------------------------------------- Basic

struct TBasicCase {
  const char* User;
  const char* Password;
  const char* Challenge;
  const char* Expected;
};

// The expected texts come from the base64 command over the same bytes, e.g.
//   printf 'Zürich:pässwörd' | iconv -f UTF-8 -t ISO-8859-1 | base64
// (without iconv for the UTF-8 cases).
const TBasicCase BasicCases[] = {
    {"a", "b", "Basic realm=x", "Basic YTpi"},
    {"Aladdin", "open sesame", "Basic realm=\"WallyWorld\"", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
    // No charset in the challenge: ISO-8859-1.
    {"Zürich", "pässwörd", "Basic realm=x", "Basic WvxyaWNoOnDkc3N39nJk"},
    {"Zürich", "pässwörd", "Basic realm=x, charset=UTF-8", "Basic WsO8cmljaDpww6Rzc3fDtnJk"},
    // The example of RFC 7617 section 2.1.
    {"test", "123£", "Basic realm=\"foo\", charset=\"UTF-8\"", "Basic dGVzdDoxMjPCow=="},
    // The other names under which servers announce the charset.
    {"Zürich", "pässwörd", "Basic realm=x, accept-charset=utf-8", "Basic WsO8cmljaDpww6Rzc3fDtnJk"},
    {"Zürich", "pässwörd", "Basic realm=x, enc=utf-8", "Basic WsO8cmljaDpww6Rzc3fDtnJk"},
    {"€uro", "x", "Basic realm=x, encoding=ISO-8859-15", "Basic pHVybzp4"},
    {"Zürich", "x", "Basic realm=x, charset=UTF-16BE", "Basic AFoA/AByAGkAYwBoADoAeA=="},
    // A charset nobody knows falls back to the 8-bit encoding.
    {"Zürich", "x", "Basic realm=x, charset=x-no-such-charset", "Basic WvxyaWNoOng="},
    // Text that is not UTF-8 (here Latin-1 bytes) goes as its own bytes in
    // any charset, not with "?" for the letters the converter cannot read.
    {"\xFC", "", "Basic realm=x", "Basic /Do="},
    {"J\xFCrg", "secret", "Basic realm=x, charset=UTF-8", "Basic SvxyZzpzZWNyZXQ="},
    {"Z\xFCrich", "p\xE4ss", "Basic realm=x, charset=UTF-16BE", "Basic WvxyaWNoOnDkc3M="},
    // Padding with one and two "=".
    {"user", "", "Basic realm=x", "Basic dXNlcjo="},
    {"ab", "", "Basic realm=x", "Basic YWI6"},
};

TEST(IdAuthenticationBasic, HeaderValueInTheChallengesCharset) {
  for (const TBasicCase& C : BasicCases) {
    SCOPED_TRACE(std::string(C.User) + " / " + C.Challenge);
    auto LAuth = Challenged<TIdBasicAuthentication>({C.Challenge}, C.User, C.Password);
    ASSERT_EQ(LAuth->Next(), wnDoRequest);
    EXPECT_EQ(LAuth->Authentication(), C.Expected);
  }
}

struct TChallengeCase {
  const char* Line;
  const char* Realm;
  const char* Charset;
};

const TChallengeCase ChallengeCases[] = {
    {"Basic realm=\"a,b\", charset=UTF-8", "a,b", "UTF-8"},
    {"Basic realm=plain", "plain", "ISO-8859-1"},
    {"basic REALM = \"spaced out\" , Charset = utf-8", "spaced out", "utf-8"},
    // A backslash escapes the next character and disappears.
    {"Basic realm=\"say \\\"hi\\\" \\\\ bye\"", "say \"hi\" \\ bye", "ISO-8859-1"},
    // The first non-empty of the charset names wins.
    {"Basic realm=x, charset=\"\", enc=koi8-r", "x", "koi8-r"},
    {"Basic", "", "ISO-8859-1"},
    // An unterminated quote takes the rest.
    {"Basic realm=\"open", "open", "ISO-8859-1"},
};

TEST(IdAuthenticationBasic, ChallengeParsing) {
  for (const TChallengeCase& C : ChallengeCases) {
    SCOPED_TRACE(C.Line);
    auto LAuth = Challenged<TIdBasicAuthentication>({C.Line}, "u");
    LAuth->Next();
    EXPECT_EQ(LAuth->GetRealm(), C.Realm);
    EXPECT_EQ(LAuth->GetCharset(), C.Charset);
  }
}

// Only the Basic line counts, wherever it stands among the challenges.
TEST(IdAuthenticationBasic, ReadsTheBasicChallengeAmongOthers) {
  auto LAuth =
      Challenged<TIdBasicAuthentication>({"Digest realm=\"wrong\", nonce=1", "BASIC realm=\"right\""}, "u");
  EXPECT_EQ(LAuth->ReadAuthInfo("basic"), "BASIC realm=\"right\"");
  EXPECT_EQ(LAuth->ReadAuthInfo("Negotiate"), "");
  LAuth->Next();
  EXPECT_EQ(LAuth->GetRealm(), "right");
}

// A fixture that can stand at a later step, which the Basic scheme itself
// never reaches.
class TSteppedBasic : public TIdBasicAuthentication {
 public:
  void SetStep(int AStep) { FCurrentStep = AStep; }
};

TEST(IdAuthenticationBasic, Steps) {
  auto LAuth = Challenged<TSteppedBasic>({"Basic realm=x"});
  EXPECT_EQ(LAuth->Steps(), 1);
  EXPECT_EQ(LAuth->Next(), wnAskTheProgram);
  LAuth->SetUserName("u");
  EXPECT_EQ(LAuth->Next(), wnDoRequest);
  // Repetitions are the client's retry limit's business, not the scheme's.
  EXPECT_EQ(LAuth->Next(), wnDoRequest);
  EXPECT_EQ(LAuth->GetCurrentStep(), 0);
  LAuth->SetStep(1);
  EXPECT_EQ(LAuth->Next(), wnFail);
  LAuth->Reset();
  EXPECT_EQ(LAuth->Next(), wnDoRequest);
}

TEST(IdAuthenticationBasic, CredentialsLiveInParams) {
  auto LAuth = Owned(new TIdBasicAuthentication());
  LAuth->SetUserName("me");
  LAuth->SetPassword("secret");
  EXPECT_EQ(LAuth->GetParams()->Values("Username"), "me");
  EXPECT_EQ(LAuth->GetParams()->Values("Password"), "secret");
  LAuth->GetParams()->SetValue("Password", "other");
  EXPECT_EQ(LAuth->GetPassword(), "other");
}

// ----------------------------------------------------------------- registry

TEST(IdAuthenticationRegistry, SchemesRegisteredAtStartUp) {
  struct TCase {
    const char* Name;
    bool (*IsRightClass)(TIdAuthentication*);
  };
  const TCase LCases[] = {
      {"Basic", [](TIdAuthentication* A) { return dynamic_cast<TIdBasicAuthentication*>(A) != nullptr; }},
      {"basic", [](TIdAuthentication* A) { return dynamic_cast<TIdBasicAuthentication*>(A) != nullptr; }},
      {"DIGEST", [](TIdAuthentication* A) { return dynamic_cast<TIdDigestAuthentication*>(A) != nullptr; }},
      {"NTLM", [](TIdAuthentication* A) { return dynamic_cast<TIdNTLMAuthentication*>(A) != nullptr; }},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Name);
    TIdAuthenticationClass LClass = FindAuthClass(C.Name);
    ASSERT_NE(LClass, nullptr);
    auto LAuth = Owned(LClass());
    EXPECT_TRUE(C.IsRightClass(LAuth.get()));
  }
  EXPECT_EQ(FindAuthClass("Basic"), AuthenticationClass<TIdBasicAuthentication>());
  EXPECT_EQ(FindAuthClass("Negotiate"), nullptr);
  EXPECT_EQ(FindAuthClass(""), nullptr);
}

TEST(IdAuthenticationRegistry, RegisterReplacesAndUnregisterRemoves) {
  // Leave the process's registry as the other tests expect it.
  struct TRestore {
    ~TRestore() {
      UnregisterAuthenticationMethod("X-Test");
      RegisterAuthenticationMethod("Basic", AuthenticationClass<TIdBasicAuthentication>());
    }
  } LRestore;

  RegisterAuthenticationMethod("X-Test", AuthenticationClass<TIdBasicAuthentication>());
  EXPECT_EQ(FindAuthClass("x-test"), AuthenticationClass<TIdBasicAuthentication>());
  RegisterAuthenticationMethod("X-TEST", AuthenticationClass<TIdDigestAuthentication>());
  EXPECT_EQ(FindAuthClass("X-Test"), AuthenticationClass<TIdDigestAuthentication>());

  RegisterAuthenticationMethod("BASIC", AuthenticationClass<TIdNTLMAuthentication>());
  EXPECT_EQ(FindAuthClass("Basic"), AuthenticationClass<TIdNTLMAuthentication>());

  UnregisterAuthenticationMethod("x-TEST");
  EXPECT_EQ(FindAuthClass("X-Test"), nullptr);
  // Removing what is not there is harmless.
  UnregisterAuthenticationMethod("X-Test");
  EXPECT_NE(FindAuthClass("Digest"), nullptr);
}

TEST(IdAuthenticationNTLM, GivesUpAtOnce) {
  auto LAuth = Owned(FindAuthClass("NTLM")());
  LAuth->SetUserName("u");
  LAuth->GetAuthParams()->Add("NTLM");
  EXPECT_FALSE(LAuth->CanAuthenticate());
  EXPECT_EQ(LAuth->Next(), wnFail);
  EXPECT_EQ(LAuth->Authentication(), "");
}

// ------------------------------------------------------------------- Digest

// The two challenges of RFC 7616 section 3.9.1.
const char RFC7616SHA256[] =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
const char RFC7616MD5[] =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
const char RFC7616CNonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// Answers the challenge for GET /dir/index.html with a fixed cnonce and nc.
std::string AnswerRFCExchange(TIdDigestAuthentication& AAuth, const char* ACNonce,
                              std::uint32_t ANonceCount = 1) {
  if (AAuth.Next() != wnDoRequest) return "no request";
  AAuth.SetRequest("GET", "/dir/index.html");
  AAuth.SetCNonce(ACNonce);
  AAuth.SetNonceCount(ANonceCount);
  return AAuth.Authentication();
}

TEST(IdAuthenticationDigest, RFC7616Examples) {
  struct TCase {
    const char* Challenge;
    const char* Expected;
  };
  const TCase LCases[] = {
      {RFC7616MD5,
       "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", algorithm=MD5, "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
       "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", qop=auth, "
       "response=\"8ca523f5e9506fed4657c9700eebdbec\", "
       "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""},
      {RFC7616SHA256,
       "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", "
       "algorithm=SHA-256, "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
       "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", qop=auth, "
       "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", "
       "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Challenge);
    auto LAuth = Challenged<TIdDigestAuthentication>({C.Challenge}, "Mufasa", "Circle of Life");
    EXPECT_EQ(AnswerRFCExchange(*LAuth, RFC7616CNonce), C.Expected);
  }
}

// The challenge as it arrives: two WWW-Authenticate headers of a reply,
// collected by the response model. Of the two, the stronger SHA-256 one is
// answered, in whichever order the server sent them.
TEST(IdAuthenticationDigest, AnswersTheStrongestChallengeOfAReply) {
  for (bool LMD5First : {true, false}) {
    SCOPED_TRACE(LMD5First ? "MD5 first" : "SHA-256 first");
    TIdResponseHeaderInfo LResponse(nullptr);
    LResponse.GetRawHeaders()->Add("Content-Length: 0");
    LResponse.GetRawHeaders()->Add(std::string("WWW-Authenticate: ") +
                                   (LMD5First ? RFC7616MD5 : RFC7616SHA256));
    LResponse.GetRawHeaders()->Add(std::string("WWW-Authenticate: ") +
                                   (LMD5First ? RFC7616SHA256 : RFC7616MD5));
    LResponse.ProcessHeaders();

    auto LAuth = Owned(new TIdDigestAuthentication());
    LAuth->SetUserName("Mufasa");
    LAuth->SetPassword("Circle of Life");
    LAuth->SetAuthParams(LResponse.GetWWWAuthenticate());
    const std::string LValue = AnswerRFCExchange(*LAuth, RFC7616CNonce);
    EXPECT_EQ(LAuth->GetAlgorithm(), "SHA-256");
    EXPECT_NE(LValue.find("response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""),
              std::string::npos)
        << LValue;
  }
}

// RFC 2617 section 3.5 (qop auth), and the same exchange computed by hand
// with md5sum for the forms without qop and with MD5-sess:
//   HA1=$(printf 'Mufasa:testrealm@host.com:Circle Of Life' | md5sum) ...
TEST(IdAuthenticationDigest, OlderForms) {
  struct TCase {
    const char* What;
    const char* Challenge;
    std::uint32_t NonceCount;
    const char* Response;
    bool HasQop;
  };
  const TCase LCases[] = {
      {"RFC 2617 example",
       "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       1, "6629fae49393a05397450978507c4ef1", true},
      {"no qop (RFC 2069)",
       "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"", 1,
       "670fd8c2df070c60b045671b8b24ff02", false},
      {"MD5-sess",
       "Digest realm=\"testrealm@host.com\", qop=auth, algorithm=MD5-sess, "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
       2, "d16df0df0d92cef8935129145e21b5e1", true},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    auto LAuth = Challenged<TIdDigestAuthentication>({C.Challenge}, "Mufasa", "Circle Of Life");
    const std::string LValue = AnswerRFCExchange(*LAuth, "0a4f113b", C.NonceCount);
    EXPECT_NE(LValue.find(std::string("response=\"") + C.Response + "\""), std::string::npos) << LValue;
    EXPECT_EQ(LValue.find("qop=") != std::string::npos, C.HasQop) << LValue;
    EXPECT_EQ(LValue.find("nc=") != std::string::npos, C.HasQop) << LValue;
  }
}

TEST(IdAuthenticationDigest, ChallengesItCannotAnswer) {
  const char* LCases[] = {
      "Basic realm=x",
      // qop offered, but only with the body's hash.
      "Digest realm=x, nonce=abc, qop=\"auth-int\"",
      "Digest realm=x, nonce=abc, algorithm=SHA-512-256",
      "Digest realm=x, nonce=abc, algorithm=-sess",
      "Digest realm=x",
      "Digestive realm=x, nonce=abc",
  };
  for (const char* C : LCases) {
    SCOPED_TRACE(C);
    auto LAuth = Challenged<TIdDigestAuthentication>({C}, "u", "p");
    EXPECT_FALSE(LAuth->CanAuthenticate());
    EXPECT_EQ(LAuth->Next(), wnFail);
    EXPECT_EQ(LAuth->Authentication(), "");
  }
}

// Realm, nonce and opaque are echoed inside our Authorization value; a CR,
// LF or NUL in any part of a challenge refuses that challenge, so nothing of
// it reaches a header line.
const std::string InjectedChallenges[] = {
    "Digest realm=\"r\r\nX-Injected: 1\", nonce=\"n\"",
    "Digest realm=\"r\", nonce=\"n\rX-Injected: 1\"",
    "Digest realm=\"r\", nonce=\"n\", opaque=\"o\nX-Injected: 1\"",
    std::string("Digest realm=\"r\", nonce=\"n\", opaque=\"o\0x\"", 41),
    // Parameters we do not echo count as well: the server is not to be
    // trusted with the rest of the line either.
    "Digest realm=\"r\", nonce=\"n\", domain=\"/a\r\n/b\"",
    "Digest realm=\"r\", nonce=\"n\", qop=\"auth\n\"",
};

TEST(IdAuthenticationDigest, ChallengesWithLineBreaksAreRefused) {
  for (const std::string& C : InjectedChallenges) {
    SCOPED_TRACE(C);
    auto LAuth = Owned(new TIdDigestAuthentication());
    LAuth->GetAuthParams()->Add(C);
    LAuth->SetUserName("u");
    LAuth->SetPassword("p");
    EXPECT_FALSE(LAuth->CanAuthenticate());
    EXPECT_EQ(LAuth->Next(), wnFail);
    EXPECT_EQ(LAuth->Authentication(), "");

    // A clean challenge beside it is answered, and only its values go out.
    LAuth->Reset();
    LAuth->GetAuthParams()->Add("Digest realm=\"clean\", nonce=\"good\"");
    EXPECT_TRUE(LAuth->CanAuthenticate());
    ASSERT_EQ(LAuth->Next(), wnDoRequest);
    EXPECT_EQ(LAuth->GetRealm(), "clean");
    EXPECT_EQ(LAuth->GetNonce(), "good");
    const std::string LValue = LAuth->Authentication();
    EXPECT_EQ(LValue.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << LValue;
    EXPECT_EQ(LValue.find("X-Injected"), std::string::npos) << LValue;
  }
}

TEST(IdAuthenticationBasic, ChallengesWithLineBreaksAreRefused) {
  const std::string LCases[] = {
      "Basic realm=\"r\r\nX-Injected: 1\"",
      "Basic realm=\"r\nX\"",
      std::string("Basic realm=\"r\0\"", 16),
      "Basic realm=r, charset=\"UTF-8\r\"",
  };
  for (const std::string& C : LCases) {
    SCOPED_TRACE(C);
    auto LAuth = Owned(new TIdBasicAuthentication());
    LAuth->GetAuthParams()->Add(C);
    LAuth->SetUserName("u");
    EXPECT_FALSE(LAuth->CanAuthenticate());
    EXPECT_EQ(LAuth->Next(), wnFail);
  }
  // Without any Basic challenge the credentials can still be offered.
  auto LAuth = Challenged<TIdBasicAuthentication>({"Digest realm=x, nonce=n"}, "u");
  EXPECT_TRUE(LAuth->CanAuthenticate());
}

// ------------------------------------------------- credentials byte for byte

struct TCredentialCase {
  std::string User;
  std::string Password;
  const char* Basic;   // base64 of user ":" password, from the base64 command
  const char* Digest;  // the response for realm r, nonce n, nc 1, cnonce c, GET /dir/
};

// Computed over the exact bytes with an independent MD5 (Python's hashlib).
const TCredentialCase CredentialCases[] = {
    {" u ", " pw ", "Basic IHUgOiBwdyA=", "828eced8cefd105bd51355e66c648b98"},
    {"\tuser", "pass\t", "Basic CXVzZXI6cGFzcwk=", "e8b80f360ea97bd14b5287547b966ca3"},
    {"a=b", "c=d=e", "Basic YT1iOmM9ZD1l", "334479b9de484c5188a143223e46ba08"},
    {"us:er", "p:a:ss", "Basic dXM6ZXI6cDphOnNz", "d6d5204c7332350f05987e9b73fbec0c"},
    {"user", "  ", "Basic dXNlcjogIA==", "081deee202910dd4ec29b4c5aeacabe6"},
    {"  ", "", "Basic ICA6", "775a2ef9b568d68b49bb500366d94ceb"},
};

TEST(IdAuthenticationCredentials, KeptByteForByte) {
  for (const TCredentialCase& C : CredentialCases) {
    SCOPED_TRACE("[" + C.User + "] / [" + C.Password + "]");
    auto LBasic = Challenged<TIdBasicAuthentication>({"Basic realm=x"}, C.User, C.Password);
    EXPECT_EQ(LBasic->GetUsername(), C.User);
    EXPECT_EQ(LBasic->GetPassword(), C.Password);
    ASSERT_EQ(LBasic->Next(), wnDoRequest);
    EXPECT_EQ(LBasic->Authentication(), C.Basic);

    auto LDigest = Challenged<TIdDigestAuthentication>({"Digest realm=\"r\", nonce=\"n\", qop=auth"}, C.User,
                                                       C.Password);
    ASSERT_EQ(LDigest->Next(), wnDoRequest);
    LDigest->SetRequest("GET", "/dir/");
    LDigest->SetCNonce("c");
    LDigest->SetNonceCount(1);
    const std::string LValue = LDigest->Authentication();
    EXPECT_EQ(LValue.rfind("Digest username=\"" + C.User + "\", ", 0), 0u) << LValue;
    EXPECT_NE(LValue.find(std::string("response=\"") + C.Digest + "\""), std::string::npos) << LValue;
  }
}

// The request and proxy models hand their credentials to a Basic object.
TEST(IdAuthenticationCredentials, KeptThroughTheHeaderModels) {
  for (const TCredentialCase& C : CredentialCases) {
    SCOPED_TRACE("[" + C.User + "] / [" + C.Password + "]");
    TIdRequestHeaderInfo LRequest(nullptr);
    LRequest.SetUsername(C.User);
    LRequest.SetPassword(C.Password);
    LRequest.SetBasicAuthentication(true);
    LRequest.SetHeaders();
    EXPECT_EQ(LRequest.GetRawHeaders()->Values("Authorization"), C.Basic);

    TIdProxyConnectionInfo LProxy;
    LProxy.SetProxyUsername(C.User);
    LProxy.SetProxyPassword(C.Password);
    LProxy.SetBasicAuthentication(true);
    TIdHeaderList LHeaders(QuoteHTTP);
    LProxy.SetHeaders(&LHeaders);
    EXPECT_EQ(LHeaders.Values("Proxy-Authorization"), C.Basic);
  }
}

TEST(IdAuthenticationCredentials, LineBreaksAreRefusedBeforeAnyValue) {
  struct TCase {
    std::string User;
    std::string Password;
    const char* Message;
  };
  const TCase LCases[] = {
      {"u\r\nX-Injected: 1", "p", "The user name contains a CR, LF or NUL character"},
      {"u\n", "p", "The user name contains a CR, LF or NUL character"},
      {std::string("u\0v", 3), "p", "The user name contains a CR, LF or NUL character"},
      {"u", "p\rq", "The password contains a CR, LF or NUL character"},
      {"u", "\n", "The password contains a CR, LF or NUL character"},
      {"u", std::string("p\0", 2), "The password contains a CR, LF or NUL character"},
  };
  auto ExpectRefused = [](const std::function<void()>& ACall, const char* AMessage) {
    try {
      ACall();
      ADD_FAILURE() << "no exception";
    } catch (const EIdAuthenticationError& E) {
      EXPECT_STREQ(E.Message().c_str(), AMessage);
    }
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE("[" + C.User + "] / [" + C.Password + "]");
    auto LBasic = Challenged<TIdBasicAuthentication>({"Basic realm=x"}, C.User, C.Password);
    ASSERT_EQ(LBasic->Next(), wnDoRequest);
    ExpectRefused([&] { LBasic->Authentication(); }, C.Message);

    auto LDigest = Challenged<TIdDigestAuthentication>({"Digest realm=r, nonce=n"}, C.User, C.Password);
    ASSERT_EQ(LDigest->Next(), wnDoRequest);
    ExpectRefused([&] { LDigest->Authentication(); }, C.Message);

    // Through the request model: nothing is written.
    TIdRequestHeaderInfo LRequest(nullptr);
    LRequest.SetUsername(C.User);
    LRequest.SetPassword(C.Password);
    LRequest.SetBasicAuthentication(true);
    ExpectRefused([&] { LRequest.SetHeaders(); }, C.Message);
    EXPECT_EQ(LRequest.GetRawHeaders()->IndexOfName("Authorization"), -1);
  }

  // Digest also signs the method and target, inside the value.
  auto LDigest = Challenged<TIdDigestAuthentication>({"Digest realm=r, nonce=n"}, "u", "p");
  ASSERT_EQ(LDigest->Next(), wnDoRequest);
  LDigest->SetRequest("GET", "/a\r\nX-Injected: 1");
  ExpectRefused([&] { LDigest->Authentication(); },
                "The request method or target contains a CR, LF or NUL character");
}

// --------------------------------------------------------------- challenges

TEST(IdAuthenticationChallenges, SplitOneHeaderValue) {
  struct TCase {
    const char* Value;
    std::vector<std::string> Challenges;
  };
  const TCase LCases[] = {
      {"Basic realm=\"a\", Digest realm=\"b\", nonce=\"n\"",
       {"Basic realm=\"a\"", "Digest realm=\"b\", nonce=\"n\""}},
      // The example of RFC 7235 section 4.1, with an escaped quote.
      {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"",
       {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\"", "Basic realm=\"simple\""}},
      // Commas inside quoted strings, as qop lists and realms have them.
      {"Digest realm=\"x, y\", qop=\"auth,auth-int\", nonce=\"n\", Basic realm=\"a,b\"",
       {"Digest realm=\"x, y\", qop=\"auth,auth-int\", nonce=\"n\"", "Basic realm=\"a,b\""}},
      {"Basic realm=\"a\\\", Digest b=c\", charset=\"UTF-8\"",
       {"Basic realm=\"a\\\", Digest b=c\", charset=\"UTF-8\""}},
      // Schemes without parameters, and a token68 (with its "=" padding).
      {"Negotiate, NTLM", {"Negotiate", "NTLM"}},
      {"Negotiate YIIBhwYGKwYBBQUCoIIBezCCAXeg==, Basic realm=\"r\"",
       {"Negotiate YIIBhwYGKwYBBQUCoIIBezCCAXeg==", "Basic realm=\"r\""}},
      // Blanks around "=" keep a parameter a parameter.
      {"Digest realm = \"spaced\" , nonce = \"n\"", {"Digest realm = \"spaced\", nonce = \"n\""}},
      // Empty list elements are dropped.
      {" , Basic realm=\"a\" ,, , Bearer ,", {"Basic realm=\"a\"", "Bearer"}},
      {"Bearer realm=\"example\", error=\"invalid_token\", error_description=\"The token expired\"",
       {"Bearer realm=\"example\", error=\"invalid_token\", error_description=\"The token expired\""}},
      // A parameter after a bare scheme word joins it after a blank.
      {"Basic, realm=\"late\"", {"Basic realm=\"late\""}},
      // A parameter before any scheme belongs to no challenge.
      {"realm=\"orphan\", Basic realm=\"a\"", {"Basic realm=\"a\""}},
      {"Basic", {"Basic"}},
      {"", {}},
      // An unterminated quote runs to the end.
      {"Basic realm=\"open, Digest nonce=n", {"Basic realm=\"open, Digest nonce=n"}},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Value);
    TStringList LChallenges;
    LChallenges.Add("kept");
    SplitAuthChallenges(C.Value, &LChallenges);
    std::vector<std::string> LGot;
    for (int i = 1; i < LChallenges.Count(); ++i) LGot.push_back(LChallenges.Get(i));
    EXPECT_EQ(LGot, C.Challenges);
    EXPECT_EQ(LChallenges.Get(0), "kept");
    // Splitting a split challenge gives it back.
    for (const std::string& LOne : LGot) {
      TStringList LAgain;
      SplitAuthChallenges(LOne, &LAgain);
      ASSERT_EQ(LAgain.Count(), 1);
      EXPECT_EQ(LAgain.Get(0), LOne);
    }
  }
}

// The split challenges are what the schemes read: a Digest challenge that
// followed Basic on one header line is answered with its own values.
TEST(IdAuthenticationChallenges, SchemesReadTheirChallengeOfASharedLine) {
  TIdResponseHeaderInfo LResponse(nullptr);
  LResponse.GetRawHeaders()->Add("WWW-Authenticate: Basic realm=\"a\", Digest realm=\"b\", nonce=\"n\"");
  LResponse.ProcessHeaders();
  auto LDigest = Owned(new TIdDigestAuthentication());
  LDigest->SetAuthParams(LResponse.GetWWWAuthenticate());
  LDigest->SetUserName("u");
  ASSERT_EQ(LDigest->Next(), wnDoRequest);
  EXPECT_EQ(LDigest->GetRealm(), "b");
  EXPECT_EQ(LDigest->GetNonce(), "n");
  auto LBasic = Owned(new TIdBasicAuthentication());
  LBasic->SetAuthParams(LResponse.GetWWWAuthenticate());
  LBasic->SetUserName("u");
  ASSERT_EQ(LBasic->Next(), wnDoRequest);
  EXPECT_EQ(LBasic->GetRealm(), "a");
}

TEST(IdAuthenticationChallenges, ReadAuthInfoMatchesTheWholeSchemeWord) {
  auto LAuth =
      Challenged<TIdBasicAuthentication>({"BasicPlus realm=\"wrong\"", "basic realm=\"right\""}, "u");
  EXPECT_EQ(LAuth->ReadAuthInfo("Basic"), "basic realm=\"right\"");
  EXPECT_EQ(LAuth->ReadAuthInfo("BasicPlus"), "BasicPlus realm=\"wrong\"");
  EXPECT_EQ(LAuth->ReadAuthInfo("Basi"), "");
}

TEST(IdAuthenticationChallenges, SelectionSkipsSchemesThatCannotAnswer) {
  const TIdAuthenticationClass Basic = AuthenticationClass<TIdBasicAuthentication>();
  const TIdAuthenticationClass Digest = AuthenticationClass<TIdDigestAuthentication>();
  struct TCase {
    const char* What;
    std::vector<std::string> Challenges;
    TIdAuthenticationClass Expected;
  };
  const TCase LCases[] = {
      {"the first offered", {"Basic realm=a", "Digest realm=b, nonce=n"}, Basic},
      {"the first offered, other order", {"Digest realm=b, nonce=n", "Basic realm=a"}, Digest},
      {"NTLM is passed over", {"NTLM", "Basic realm=a"}, Basic},
      {"nothing we speak", {"Negotiate", "NTLM"}, nullptr},
      {"an unregistered scheme is passed over", {"Bearer realm=x", "Digest realm=b, nonce=n"}, Digest},
      {"a Digest we cannot compute",
       {"Digest realm=b, nonce=n, algorithm=SHA-512-256", "Basic realm=a"},
       Basic},
      {"a Digest with only auth-int", {"Digest realm=b, nonce=n, qop=auth-int", "NTLM"}, nullptr},
      {"a refused challenge", {"Digest realm=\"b\r\nX: 1\", nonce=n", "Basic realm=a"}, Basic},
      {"no challenge at all", {}, nullptr},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    TIdHeaderList LChallenges(QuoteHTTP);
    for (const std::string& L : C.Challenges) LChallenges.Add(L);
    EXPECT_EQ(SelectAuthenticationClass(&LChallenges), C.Expected);
  }
  EXPECT_EQ(SelectAuthenticationClass(nullptr), nullptr);

  // As a reply sends them: on one line, NTLM first.
  TIdResponseHeaderInfo LResponse(nullptr);
  LResponse.GetRawHeaders()->Add("WWW-Authenticate: NTLM, Basic realm=\"a\"");
  LResponse.GetRawHeaders()->Add("Proxy-Authenticate: Negotiate, NTLM");
  LResponse.GetRawHeaders()->Add("Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\"");
  LResponse.ProcessHeaders();
  EXPECT_EQ(SelectAuthenticationClass(LResponse.GetWWWAuthenticate()), Basic);
  EXPECT_EQ(SelectAuthenticationClass(LResponse.GetProxyAuthenticate()), Digest);
}

// A scheme named by many challenge lines is asked once whether it can
// answer, not once per line (which made a reply repeating one scheme cost
// the square of its challenges).
class TCountedScheme : public TIdAuthentication {
 public:
  static int Asked;
  bool CanAuthenticate() const override {
    ++Asked;
    return false;
  }
  std::string Authentication() override { return ""; }

 protected:
  TIdAuthWhatsNext DoNext() override { return wnFail; }
};
int TCountedScheme::Asked = 0;

TEST(IdAuthenticationChallenges, EachSchemeIsAskedOnce) {
  RegisterAuthenticationMethod("X-Counted", AuthenticationClass<TCountedScheme>());
  TScopeGuard LUnregister([] { UnregisterAuthenticationMethod("X-Counted"); });
  TIdHeaderList LChallenges(QuoteHTTP);
  for (int i = 0; i < 50; ++i) LChallenges.Add("X-Counted realm=" + std::to_string(i));
  LChallenges.Add("Basic realm=a");
  TCountedScheme::Asked = 0;
  EXPECT_EQ(SelectAuthenticationClass(&LChallenges), AuthenticationClass<TIdBasicAuthentication>());
  EXPECT_EQ(TCountedScheme::Asked, 1);
}

TEST(IdAuthenticationDigest, StepsAndStaleNonces) {
  auto LAuth = Challenged<TIdDigestAuthentication>({"Digest realm=r, qop=auth, nonce=first"});
  EXPECT_EQ(LAuth->Authentication(), "") << "nothing to answer before a challenge was read";
  EXPECT_EQ(LAuth->Next(), wnAskTheProgram);
  LAuth->SetUserName("u");
  LAuth->SetPassword("p");
  EXPECT_EQ(LAuth->Next(), wnDoRequest);
  EXPECT_EQ(LAuth->GetCurrentStep(), 1);

  LAuth->SetRequest("GET", "/a");
  EXPECT_EQ(LAuth->GetNonceCount(), 1u);
  const std::string LFirstCNonce = LAuth->GetCNonce();
  EXPECT_EQ(LFirstCNonce.size(), 32u);
  EXPECT_NE(LAuth->Authentication().find("nc=00000001"), std::string::npos);
  // Every request counts on and gets a fresh cnonce.
  LAuth->SetRequest("GET", "/b");
  EXPECT_EQ(LAuth->GetNonceCount(), 2u);
  EXPECT_NE(LAuth->GetCNonce(), LFirstCNonce);
  EXPECT_NE(LAuth->Authentication().find("uri=\"/b\""), std::string::npos);

  // Refused with the same nonce: the credentials are wrong.
  EXPECT_EQ(LAuth->Next(), wnFail);

  // Refused as stale with a new nonce: answered again, counting from 1.
  LAuth->GetAuthParams()->Clear();
  LAuth->GetAuthParams()->Add("Digest realm=r, qop=auth, nonce=second, stale=TRUE");
  EXPECT_EQ(LAuth->Next(), wnDoRequest);
  LAuth->SetRequest("GET", "/b");
  const std::string LValue = LAuth->Authentication();
  EXPECT_NE(LValue.find("nonce=\"second\""), std::string::npos) << LValue;
  EXPECT_NE(LValue.find("nc=00000001"), std::string::npos) << LValue;

  LAuth->Reset();
  EXPECT_EQ(LAuth->GetCurrentStep(), 0);
  EXPECT_EQ(LAuth->Authentication(), "");
}

// User names: hashed when the server asks for it (RFC 7616 section 3.4.4),
// in the extended form when they are not ASCII, escaped inside quotes.
TEST(IdAuthenticationDigest, UserNameForms) {
  struct TCase {
    const char* Challenge;
    const char* User;
    const char* Expected;
  };
  const TCase LCases[] = {
      // printf 'Mufasa:http-auth@example.org' | sha256sum
      {"Digest realm=\"http-auth@example.org\", nonce=n, algorithm=SHA-256, userhash=true", "Mufasa",
       "username=\"a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6\""},
      {"Digest realm=r, nonce=n", "J\xC3\xA4s\xC3\xB8n Doe", "username*=UTF-8''J%C3%A4s%C3%B8n%20Doe"},
      {"Digest realm=r, nonce=n", "say \"x\\y\"", "username=\"say \\\"x\\\\y\\\"\""},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.User);
    auto LAuth = Challenged<TIdDigestAuthentication>({C.Challenge}, C.User, "p");
    ASSERT_EQ(LAuth->Next(), wnDoRequest);
    const std::string LValue = LAuth->Authentication();
    EXPECT_EQ(LValue.rfind(std::string("Digest ") + C.Expected + ", ", 0), 0u) << LValue;
  }
}

// ------------------------------------------------------ authentication manager

TEST(IdAuthenticationManager, RemembersURLAndParams) {
  TOwnedPtr<TIdAuthenticationManager> LManager(TComponent::Create<TIdAuthenticationManager>());
  auto LAuth = Owned(new TIdBasicAuthentication());
  LAuth->SetUserName("u");
  LAuth->SetPassword("p");
  TIdURI LURI("http://user:pw@example.com:8080/dir/doc?q=1#top");
  LManager->AddAuthentication(LAuth.get(), &LURI);

  ASSERT_EQ(LManager->GetAuthentications()->Count(), 1);
  TIdAuthenticationItem* LItem = LManager->GetAuthentications()->Items(0);
  EXPECT_EQ(LItem->GetURI()->GetFullURI(), LURI.GetFullURI());
  EXPECT_EQ(LItem->GetURI()->GetHost(), "example.com");
  EXPECT_EQ(LItem->GetParams()->Count(), 2);
  EXPECT_EQ(LItem->GetParams()->Get(0), "Username: u");
  // A copy: later changes of the authentication do not reach it.
  LAuth->SetPassword("changed");
  EXPECT_EQ(LItem->GetParams()->Get(1), "Password: p");

  // A URL without a host has no full form: nothing is added.
  TIdURI LNoHost;
  LNoHost.SetProtocol("http");
  EXPECT_THROW(LManager->AddAuthentication(LAuth.get(), &LNoHost), EIdURIException);
  EXPECT_EQ(LManager->GetAuthentications()->Count(), 1);
}

}  // namespace
