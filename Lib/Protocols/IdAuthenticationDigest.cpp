#include "IdAuthenticationDigest.h"

#include <random>

#include "IdGlobal.h"
#include "IdGlobalProtocols.h"
#include "IdHashMessageDigest.h"
#include "IdHashSHA.h"
#include "IdResourceStringsProtocols.h"

namespace {

// A quoted-string of RFC 7230.
std::string QuotedString(const std::string& AValue) {
  std::string LResult = "\"";
  for (char C : AValue) {
    // Only the quote and the backslash are escaped, so a"b becomes "a\"b" and its quote cannot end
    // the string early.
    if (C == '"' || C == '\\') LResult += '\\';
    LResult += C;
  }
  LResult += '"';
  return LResult;
}

// The RFC 8187 ext-value of a UTF-8 text, for a user name that a
// quoted-string cannot carry.
std::string ExtValueUTF8(const std::string& AValue) {
  static const char LDigits[] = "0123456789ABCDEF";
  std::string LResult = "UTF-8''";
  for (unsigned char C : AValue) {
    const bool LAttrChar =
        (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(C)) != std::string_view::npos;
    if (LAttrChar) {
      LResult += static_cast<char>(C);
    } else {
      LResult += '%';
      // C is unsigned, so the shift gives 0 to 15 even for bytes above 0x7F: the two bytes C3 A9
      // become %C3%A9.
      LResult += LDigits[C >> 4];
      LResult += LDigits[C & 0x0F];
    }
  }
  return LResult;
}

bool HasNonASCII(const std::string& AValue) {
  for (unsigned char C : AValue)
    if (C > 0x7F) return true;
  return false;
}

std::string NewCNonce() {
  std::random_device LRandom;
  std::uint8_t LBytes[16];
  for (std::size_t i = 0; i < sizeof(LBytes); i += 4) {
    const std::uint32_t LWord = LRandom();
    for (std::size_t j = 0; j < 4; ++j) LBytes[i + j] = static_cast<std::uint8_t>(LWord >> (8 * j));
  }
  return detail::BytesToLowerHex(LBytes, sizeof(LBytes));
}

// How much we prefer an algorithm; 0 for one we cannot compute.
int AlgorithmRank(const std::string& AAlgorithm, bool& VSha256, bool& VSession) {
  VSession = TextEndsWith(AAlgorithm, "-sess");
  // 5 is the length of "-sess": "SHA-256-sess" leaves "SHA-256" and ranks 2. An entirely empty
  // name counts as MD5.
  const std::string LBase = VSession ? AAlgorithm.substr(0, AAlgorithm.size() - 5) : AAlgorithm;
  if (LBase.empty() || TextIsSame(LBase, "MD5")) {
    // A bare "-sess" names nothing.
    VSha256 = false;
    return LBase.empty() && VSession ? 0 : 1;
  }
  if (TextIsSame(LBase, "SHA-256")) {
    VSha256 = true;
    return 2;
  }
  return 0;
}

}  // namespace

void TIdDigestAuthentication::Reset() {
  TIdAuthentication::Reset();
  FRealm.clear();
  FNonce.clear();
  FOpaque.clear();
  FAlgorithm.clear();
  FQop.clear();
  FUserHash = false;
  FNonceCount = 0;
  FCNonce.clear();
}

void TIdDigestAuthentication::SetRequest(const std::string& AMethod, const std::string& AURI) {
  FMethod = AMethod;
  FURI = AURI;
  ++FNonceCount;
  FCNonce = NewCNonce();
}

bool TIdDigestAuthentication::BestChallenge(TChallenge& VChallenge) const {
  int LBestRank = 0;
  for (int i = 0; i < FAuthParams->Count(); ++i) {
    const std::string LLine = FAuthParams->Get(i);
    if (!TextIsSame(AuthChallengeScheme(LLine), "Digest")) continue;
    // Realm, nonce and opaque go back to the server inside our header
    // value; a line break in them would start header lines of the
    // server's choosing.
    if (HasLineBreakOrNul(LLine)) continue;

    TStringList LParams;
    detail::ParseChallengeParams(LLine, &LParams);
    const std::string LNonce = LParams.Values("nonce");
    if (LNonce.empty()) continue;
    const std::string LAlgorithm = LParams.Values("algorithm");
    bool LSha256 = false, LSession = false;
    const int LRank = AlgorithmRank(LAlgorithm, LSha256, LSession);
    if (LRank <= LBestRank) continue;

    // We answer qop "auth" only: "auth-int" would need the body's hash.
    std::string LQop;
    const std::string LQopOptions = LParams.Values("qop");
    if (!Trim(LQopOptions).empty()) {
      std::string LRest = LQopOptions;
      while (!LRest.empty() && LQop.empty()) {
        if (TextIsSame(Trim(Fetch(LRest, ",")), "auth")) LQop = "auth";
      }
      if (LQop.empty()) continue;
    }

    LBestRank = LRank;
    VChallenge.Realm = LParams.Values("realm");
    VChallenge.Nonce = LNonce;
    VChallenge.Opaque = LParams.Values("opaque");
    VChallenge.Algorithm = LAlgorithm;
    VChallenge.Qop = LQop;
    VChallenge.UserHash = TextIsSame(LParams.Values("userhash"), "true");
    VChallenge.Sha256 = LSha256;
    VChallenge.Session = LSession;
    VChallenge.Stale = TextIsSame(LParams.Values("stale"), "true");
  }
  return LBestRank > 0;
}

bool TIdDigestAuthentication::ReadChallenge(bool& VStale) {
  TChallenge LChallenge;
  if (!BestChallenge(LChallenge)) return false;
  FRealm = LChallenge.Realm;
  FNonce = LChallenge.Nonce;
  FOpaque = LChallenge.Opaque;
  FAlgorithm = LChallenge.Algorithm;
  FQop = LChallenge.Qop;
  FUserHash = LChallenge.UserHash;
  FSha256 = LChallenge.Sha256;
  FSession = LChallenge.Session;
  VStale = LChallenge.Stale;
  return true;
}

bool TIdDigestAuthentication::CanAuthenticate() const {
  TChallenge LChallenge;
  return BestChallenge(LChallenge);
}

TIdAuthWhatsNext TIdDigestAuthentication::DoNext() {
  bool LStale = false;
  if (FCurrentStep == 0) {
    if (!ReadChallenge(LStale)) return wnFail;
    FNonceCount = 0;
    // The step stays 0 here, so the next call, once the program has supplied a name, reads the
    // challenge again.
    if (GetUsername().empty()) return wnAskTheProgram;
    FCurrentStep = 1;
    return wnDoRequest;
  }
  // Our answer was refused. A stale nonce means the credentials were right
  // and only the nonce has to be renewed; anything else would fail again.
  const std::string LOldNonce = FNonce;
  // The nonce must also differ: a server that keeps calling the same one stale would otherwise
  // have us resend without end.
  if (ReadChallenge(LStale) && LStale && FNonce != LOldNonce) {
    FNonceCount = 0;
    return wnDoRequest;
  }
  return wnFail;
}

std::string TIdDigestAuthentication::Hash(const std::string& AData) const {
  return FSha256 ? TIdHashSHA256::HashStringAsHex(AData) : TIdHashMessageDigest5::HashStringAsHex(AData);
}

std::string TIdDigestAuthentication::Authentication() {
  if (FNonce.empty()) return std::string();
  CheckCredentials();
  RefuseLineBreak<EIdAuthenticationError>(RSAuthRequestInvalid, FMethod);
  RefuseLineBreak<EIdAuthenticationError>(RSAuthRequestInvalid, FURI);
  // Without SetRequest (a proxy's answer) this is still the first use of
  // the nonce.
  if (FNonceCount == 0) FNonceCount = 1;
  if (FCNonce.empty()) FCNonce = NewCNonce();

  const std::string LUser = GetUsername();
  std::string LHA1 = Hash(LUser + ":" + FRealm + ":" + GetPassword());
  if (FSession) LHA1 = Hash(LHA1 + ":" + FNonce + ":" + FCNonce);
  const std::string LHA2 = Hash(FMethod + ":" + FURI);
  const std::string LNC = IdLowerCase(IntToHex(FNonceCount, 8));
  const std::string LResponse =
      FQop.empty() ? Hash(LHA1 + ":" + FNonce + ":" + LHA2)
                   : Hash(LHA1 + ":" + FNonce + ":" + LNC + ":" + FCNonce + ":" + FQop + ":" + LHA2);

  std::string LResult = "Digest ";
  if (FUserHash)
    LResult += "username=" + QuotedString(Hash(LUser + ":" + FRealm));
  else if (HasNonASCII(LUser))
    LResult += "username*=" + ExtValueUTF8(LUser);
  else
    LResult += "username=" + QuotedString(LUser);
  LResult += ", realm=" + QuotedString(FRealm);
  LResult += ", uri=" + QuotedString(FURI);
  if (!FAlgorithm.empty()) LResult += ", algorithm=" + FAlgorithm;
  LResult += ", nonce=" + QuotedString(FNonce);
  if (!FQop.empty())
    LResult += ", nc=" + LNC + ", cnonce=" + QuotedString(FCNonce) + ", qop=" + FQop;
  else if (FSession)
    LResult += ", cnonce=" + QuotedString(FCNonce);
  LResult += ", response=" + QuotedString(LResponse);
  if (!FOpaque.empty()) LResult += ", opaque=" + QuotedString(FOpaque);
  if (FUserHash) LResult += ", userhash=true";
  return LResult;
}
