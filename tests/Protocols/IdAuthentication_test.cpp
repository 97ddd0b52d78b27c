#include "IdAuthentication.h"

#include <gtest/gtest.h>

#include <string>

#include "IdAuthenticationDigest.h"
#include "IdAuthenticationManager.h"
#include "IdAuthenticationNTLM.h"
#include "IdHTTPHeaderInfo.h"
#include "IdURI.h"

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
    EXPECT_EQ(LAuth->Next(), wnFail);
    EXPECT_EQ(LAuth->Authentication(), "");
  }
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
