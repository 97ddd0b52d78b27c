// Authentication challenges answered by the Basic and Digest schemes.
//
// Input: lines: the user name, the password, the request method, the
// request target, then WWW-Authenticate header values, one per line.
//
// Properties:
// - splitting a header value into challenges gives non-empty lines without
//   blanks at either end, and splitting those lines joined again gives the
//   same lines;
// - no exception escapes but EIdAuthenticationError, and that only for a
//   user name, password, method or target with a CR, LF or NUL;
// - a header value never holds a CR, LF or NUL;
// - Basic: the first step asks for credentials exactly when there is no
//   user name (and refuses a challenge with a line break); the value is
//   "Basic " and the Base64 of user:password in the charset the challenge
//   named: for ASCII text the text itself, for text that is not UTF-8 its
//   own bytes;
// - Digest: the value read as parameters names the user, the challenge's
//   realm, nonce, opaque and qop, the request target, and a response that
//   the RFC 7616 formula gives for them (computed here again).
#include <map>
#include <string>
#include <vector>

#include "Classes.h"
#include "FuzzSupport.h"
#include "IdAuthentication.h"
#include "IdAuthenticationDigest.h"
#include "IdHashMessageDigest.h"
#include "IdHashSHA.h"
#include "IdHeaderList.h"

namespace {

std::string DecodeBase64(const std::string& AText, bool& VOk) {
  static const std::string LAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  VOk = AText.size() % 4 == 0;
  std::string LResult;
  for (std::size_t i = 0; VOk && i < AText.size(); i += 4) {
    std::uint32_t LGroup = 0;
    int LPad = 0;
    for (int k = 0; k < 4; ++k) {
      const char C = AText[i + k];
      std::size_t LValue = 0;
      if (C == '=' && i + 4 == AText.size() && k >= 2) {
        ++LPad;
      } else {
        LValue = LAlphabet.find(C);
        if (LValue == std::string::npos || LPad > 0) VOk = false;
      }
      LGroup = (LGroup << 6) | static_cast<std::uint32_t>(LValue & 63);
    }
    LResult += static_cast<char>(LGroup >> 16);
    if (LPad < 2) LResult += static_cast<char>((LGroup >> 8) & 0xFF);
    if (LPad < 1) LResult += static_cast<char>(LGroup & 0xFF);
  }
  return LResult;
}

std::vector<std::string> Lines(const TStrings& AList) {
  std::vector<std::string> LResult;
  for (int i = 0; i < AList.Count(); ++i) LResult.push_back(AList.Get(i));
  return LResult;
}

void CheckSplit(const std::string& AValue, TIdHeaderList& VChallenges) {
  TStringList LMine;
  SplitAuthChallenges(AValue, &LMine);
  std::string LJoined;
  for (const std::string& L : Lines(LMine)) {
    FUZZ_CHECK(!L.empty() && L.front() != ' ' && L.front() != '\t' && L.back() != ' ' && L.back() != '\t',
               "challenge line " + fuzz::Shown(L) + " of " + fuzz::Shown(AValue));
    if (!LJoined.empty()) LJoined += ", ";
    LJoined += L;
    VChallenges.Add(L);
  }
  // A parameter without a name (",=x" after a bare scheme) joins its scheme
  // as "scheme =x", which reads as a parameter itself; such garbage is not
  // expected to come back the same.
  for (const std::string& L : Lines(LMine)) {
    const std::size_t LAfter = L.find_first_not_of(" \t", AuthChallengeScheme(L).size());
    if (LAfter != std::string::npos && LAfter > AuthChallengeScheme(L).size() && L[LAfter] == '=') return;
  }
  TStringList LAgain;
  SplitAuthChallenges(LJoined, &LAgain);
  auto LShow = [](const std::vector<std::string>& ALines) {
    std::string S;
    for (const std::string& L : ALines) S += "\n  " + fuzz::Shown(L);
    return S;
  };
  FUZZ_CHECK(Lines(LAgain) == Lines(LMine), "splitting " + fuzz::Shown(AValue) + " gave" +
                                                LShow(Lines(LMine)) + "\nand joined again" +
                                                LShow(Lines(LAgain)));
}

// The value must come out, or EIdAuthenticationError for credentials or a
// request that no header may carry.
bool Value(TIdAuthentication& A, bool ABadInput, std::string& VValue) {
  try {
    VValue = A.Authentication();
  } catch (const EIdAuthenticationError&) {
    FUZZ_CHECK(ABadInput, "EIdAuthenticationError without a line break in the input");
    return false;
  }
  FUZZ_CHECK(!fuzz::HasLineBreakOrNul(VValue), "header value " + fuzz::Shown(VValue));
  return true;
}

void CheckBasic(const TIdHeaderList& AChallenges, const std::string& AUser, const std::string& APassword) {
  TIdBasicAuthentication B;
  B.SetAuthParams(&AChallenges);
  B.SetUserName(AUser);
  B.SetPassword(APassword);
  FUZZ_CHECK(B.GetUsername() == AUser && B.GetPassword() == APassword, "credentials not kept as given");
  const TIdAuthWhatsNext LNext = B.Next();
  if (fuzz::HasLineBreakOrNul(B.ReadAuthInfo("Basic"))) {
    FUZZ_CHECK(LNext == wnFail, "a Basic challenge with a line break is answered");
    return;
  }
  FUZZ_CHECK(LNext == (AUser.empty() ? wnAskTheProgram : wnDoRequest), "first Basic step");
  std::string LValue;
  if (!Value(B, fuzz::HasLineBreakOrNul(AUser + APassword), LValue)) return;
  FUZZ_CHECK(LValue.compare(0, 6, "Basic ") == 0, fuzz::Shown(LValue));
  bool LOk;
  const std::string LDecoded = DecodeBase64(LValue.substr(6), LOk);
  FUZZ_CHECK(LOk, "not Base64: " + fuzz::Shown(LValue));
  const std::string LText = AUser + ":" + APassword;
  const std::string LCharset = B.GetCharset();
  const bool LASCIICompatible = fuzz::SameText(LCharset, "ISO-8859-1") || fuzz::SameText(LCharset, "UTF-8") ||
                                fuzz::SameText(LCharset, "US-ASCII");
  if (fuzz::IsASCII(LText) && LASCIICompatible)
    FUZZ_CHECK(LDecoded == LText,
               "Basic credentials " + fuzz::Shown(LDecoded) + " for " + fuzz::Shown(LText));
  if (!fuzz::IsValidUTF8(LText))
    FUZZ_CHECK(LDecoded == LText, "bytes that are not UTF-8 went out as " + fuzz::Shown(LDecoded));
  if (fuzz::SameText(LCharset, "UTF-8"))
    FUZZ_CHECK(LDecoded == LText, "UTF-8 credentials went out as " + fuzz::Shown(LDecoded));
}

std::map<std::string, std::string> ParamsOf(const std::string& AValue) {
  TStringList LParams;
  detail::ParseChallengeParams(AValue, &LParams);
  std::map<std::string, std::string> LResult;
  for (int i = 0; i < LParams.Count(); ++i) {
    const std::string LName = fuzz::Lower(LParams.GetName(i));
    FUZZ_CHECK(LResult.count(LName) == 0, "parameter twice in " + fuzz::Shown(AValue));
    LResult[LName] = LParams.ValueFromIndex(i);
  }
  return LResult;
}

void CheckDigest(const TIdHeaderList& AChallenges, const std::string& AUser, const std::string& APassword,
                 const std::string& AMethod, const std::string& AURI) {
  TIdDigestAuthentication D;
  D.SetAuthParams(&AChallenges);
  D.SetUserName(AUser);
  D.SetPassword(APassword);
  D.SetRequest(AMethod, AURI);
  const bool LCan = D.CanAuthenticate();
  const TIdAuthWhatsNext LNext = D.Next();
  FUZZ_CHECK(LCan == (LNext != wnFail), "CanAuthenticate and the first step disagree");
  if (LNext != wnDoRequest) {
    FUZZ_CHECK(LNext == wnFail || AUser.empty(), "Digest asks for credentials it has");
    return;
  }
  std::string LValue;
  if (!Value(D, fuzz::HasLineBreakOrNul(AUser + APassword + AMethod + AURI), LValue)) return;
  FUZZ_CHECK(LValue.compare(0, 7, "Digest ") == 0, fuzz::Shown(LValue));
  const std::map<std::string, std::string> P = ParamsOf(LValue);
  auto Get = [&](const char* AName) {
    auto it = P.find(AName);
    return it == P.end() ? std::string() : it->second;
  };
  const bool LSha = TextStartsWith(D.GetAlgorithm(), "SHA-256");
  const bool LSession = TextEndsWith(D.GetAlgorithm(), "-sess");
  auto H = [&](const std::string& S) {
    return LSha ? TIdHashSHA256::HashStringAsHex(S) : TIdHashMessageDigest5::HashStringAsHex(S);
  };
  FUZZ_CHECK(Get("realm") == D.GetRealm() && Get("nonce") == D.GetNonce() && Get("uri") == AURI &&
                 Get("opaque") == D.GetOpaque() && Get("qop") == D.GetQop(),
             "Digest value " + fuzz::Shown(LValue) + " for realm " + fuzz::Shown(D.GetRealm()) + " nonce " +
                 fuzz::Shown(D.GetNonce()) + " opaque " + fuzz::Shown(D.GetOpaque()));
  if (D.GetUserHash())
    FUZZ_CHECK(Get("username") == H(AUser + ":" + D.GetRealm()), "hashed user name");
  else if (fuzz::IsASCII(AUser))
    FUZZ_CHECK(Get("username") == AUser,
               "user name " + fuzz::Shown(Get("username")) + " for " + fuzz::Shown(AUser));
  std::string LHA1 = H(AUser + ":" + D.GetRealm() + ":" + APassword);
  if (LSession) LHA1 = H(LHA1 + ":" + D.GetNonce() + ":" + Get("cnonce"));
  const std::string LHA2 = H(AMethod + ":" + AURI);
  const std::string LExpected = D.GetQop().empty() ? H(LHA1 + ":" + D.GetNonce() + ":" + LHA2)
                                                   : H(LHA1 + ":" + D.GetNonce() + ":" + Get("nc") + ":" +
                                                       Get("cnonce") + ":" + D.GetQop() + ":" + LHA2);
  FUZZ_CHECK(Get("response") == LExpected, "response of " + fuzz::Shown(LValue));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const std::string LUser = R.Line(), LPassword = R.Line();
  std::string LMethod = R.Line(), LURI = R.Line();
  if (LMethod.empty()) LMethod = "GET";
  if (LURI.empty()) LURI = "/";
  std::vector<std::string> LValues;
  while (!R.AtEnd() && LValues.size() < 8) LValues.push_back(R.Line());

  FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    TIdHeaderList LChallenges(QuoteHTTP);
    for (const std::string& V : LValues) CheckSplit(V, LChallenges);
    CheckBasic(LChallenges, LUser, LPassword);
    CheckDigest(LChallenges, LUser, LPassword, LMethod, LURI);
    // Whatever the selection picks answers without a line break too.
    if (TIdAuthenticationClass LClass = SelectAuthenticationClass(&LChallenges)) {
      TOwnedPtr<TIdAuthentication> LAuth(LClass());
      LAuth->SetAuthParams(&LChallenges);
      LAuth->SetUserName(LUser);
      LAuth->SetPassword(LPassword);
      LAuth->SetRequest(LMethod, LURI);
      FUZZ_CHECK(LAuth->CanAuthenticate(), "the selected scheme cannot answer");
      if (LAuth->Next() == wnDoRequest) {
        std::string LValue;
        Value(*LAuth, fuzz::HasLineBreakOrNul(LUser + LPassword + LMethod + LURI), LValue);
      }
    }
  });
  return 0;
}
