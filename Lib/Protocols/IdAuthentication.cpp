#include "IdAuthentication.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "IdGlobal.h"
#include "IdGlobalProtocols.h"
#include "IdResourceStringsProtocols.h"

// ---------------------------------------------------------------- helpers

std::string detail::EncodeBase64(const std::uint8_t* AData, std::size_t ACount) {
  static const char LAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string LResult;
  LResult.reserve((ACount + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= ACount; i += 3) {
    const std::uint32_t LGroup =
        (std::uint32_t(AData[i]) << 16) | (std::uint32_t(AData[i + 1]) << 8) | AData[i + 2];
    LResult += LAlphabet[(LGroup >> 18) & 63];
    LResult += LAlphabet[(LGroup >> 12) & 63];
    LResult += LAlphabet[(LGroup >> 6) & 63];
    LResult += LAlphabet[LGroup & 63];
  }
  const std::size_t LRest = ACount - i;
  if (LRest > 0) {
    std::uint32_t LGroup = std::uint32_t(AData[i]) << 16;
    if (LRest == 2) LGroup |= std::uint32_t(AData[i + 1]) << 8;
    LResult += LAlphabet[(LGroup >> 18) & 63];
    LResult += LAlphabet[(LGroup >> 12) & 63];
    LResult += LRest == 2 ? LAlphabet[(LGroup >> 6) & 63] : '=';
    LResult += '=';
  }
  return LResult;
}

namespace {

// The quoted string at the start of VText (which begins with the opening
// quote): the text up to the next unescaped quote, a backslash escaping the
// character after it. VText keeps what follows the closing quote.
std::string Unquote(std::string& VText) {
  std::string LResult;
  std::string::size_type i = 1;
  for (; i < VText.size(); ++i) {
    const char C = VText[i];
    if (C == '\\' && i + 1 < VText.size()) {
      LResult += VText[++i];
    } else if (C == '"') {
      break;
    } else {
      LResult += C;
    }
  }
  VText.erase(0, i < VText.size() ? i + 1 : VText.size());
  return LResult;
}

}  // namespace

void detail::ParseChallengeParams(const std::string& AChallenge, TStrings* AParams) {
  std::string LText = AChallenge;
  // The scheme word and the blanks after it.
  Fetch(LText, " ");
  while (!Trim(LText).empty()) {
    const std::string LName = Trim(Fetch(LText, "="));
    LText = TrimLeft(LText);
    std::string LValue;
    if (!LText.empty() && LText[0] == '"') {
      LValue = Unquote(LText);
      Fetch(LText, ",");
    } else {
      LValue = Trim(Fetch(LText, ","));
    }
    if (!LName.empty()) AParams->Add(LName + "=" + LValue);
  }
}

// ---------------------------------------------------------------- challenges

namespace {

bool IsLWS(char C) {
  return C == ' ' || C == '\t';
}

// A tchar of RFC 9110.
bool IsTokenChar(char C) {
  if ((C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos;
}

// AText[AStart, AEnd) without the blanks at either end.
std::string_view TrimmedPart(std::string_view AText, std::size_t AStart, std::size_t AEnd) {
  while (AStart < AEnd && IsLWS(AText[AStart])) ++AStart;
  while (AEnd > AStart && IsLWS(AText[AEnd - 1])) --AEnd;
  return AText.substr(AStart, AEnd - AStart);
}

std::string_view SchemeWord(std::string_view AChallenge) {
  std::size_t LEnd = 0;
  while (LEnd < AChallenge.size() && !IsLWS(AChallenge[LEnd])) ++LEnd;
  return AChallenge.substr(0, LEnd);
}

// Whether a list element is an auth-param (token BWS "=" ...) rather than
// the start of a new challenge (a scheme token, then a blank or nothing).
bool IsAuthParam(std::string_view AElement) {
  std::size_t i = 0;
  while (i < AElement.size() && IsTokenChar(AElement[i])) ++i;
  if (i == 0) return true;
  while (i < AElement.size() && IsLWS(AElement[i])) ++i;
  return i < AElement.size() && AElement[i] == '=';
}

}  // namespace

void SplitAuthChallenges(const std::string& AHeaderValue, TStrings* AChallenges) {
  if (!AChallenges) return;
  const std::string_view LValue(AHeaderValue);
  std::string LChallenge;
  // Whether LChallenge has more than its scheme word: the first parameter
  // follows the scheme after a blank, later ones after ", ".
  bool LHasParams = false;
  auto Flush = [&] {
    if (!LChallenge.empty()) AChallenges->Add(LChallenge);
    LChallenge.clear();
  };
  auto TakeElement = [&](std::string_view AElement) {
    if (AElement.empty()) return;
    if (!IsAuthParam(AElement)) {
      Flush();
      LChallenge.assign(AElement);
      LHasParams = SchemeWord(AElement).size() < AElement.size();
    } else if (!LChallenge.empty()) {
      LChallenge += LHasParams ? ", " : " ";
      LChallenge += AElement;
      LHasParams = true;
    }
    // A parameter before any scheme belongs to no challenge.
  };
  // The list elements: split at commas outside quoted strings, where a
  // backslash escapes the character after it.
  std::size_t LStart = 0;
  bool LInQuote = false;
  for (std::size_t i = 0; i < LValue.size(); ++i) {
    const char C = LValue[i];
    if (LInQuote) {
      if (C == '\\')
        ++i;
      else if (C == '"')
        LInQuote = false;
    } else if (C == '"') {
      LInQuote = true;
    } else if (C == ',') {
      TakeElement(TrimmedPart(LValue, LStart, i));
      LStart = i + 1;
    }
  }
  TakeElement(TrimmedPart(LValue, LStart, LValue.size()));
  Flush();
}

std::string AuthChallengeScheme(const std::string& AChallenge) {
  return std::string(SchemeWord(AChallenge));
}

// ------------------------------------------------------- TIdAuthentication

TIdAuthentication::TIdAuthentication()
    : FParams(new TIdHeaderList(QuoteHTTP)), FAuthParams(new TIdHeaderList(QuoteHTTP)) {}

TIdAuthentication::~TIdAuthentication() {
  FreeAndNil(FAuthParams);
  FreeAndNil(FParams);
}

void TIdAuthentication::Reset() {
  FCurrentStep = 0;
}

void TIdAuthentication::SetRequest(const std::string& /*AMethod*/, const std::string& /*AURI*/) {}

std::string TIdAuthentication::ReadAuthInfo(const std::string& AAuthName) const {
  // The whole scheme word: "Basic" is not the start of "BasicExtra".
  for (int i = 0; i < FAuthParams->Count(); ++i) {
    const std::string LLine = FAuthParams->Get(i);
    if (TextIsSame(AuthChallengeScheme(LLine), AAuthName)) return LLine;
  }
  return std::string();
}

void TIdAuthentication::SetAuthParams(const TIdHeaderList* AValue) {
  if (AValue == FAuthParams) return;
  FAuthParams->Clear();
  FAuthParams->AddStrings(AValue);
}

namespace {

// A credential's line holds its exact bytes after the separator: reading a
// header value trims blanks, and writing one folds and trims, either of
// which would change a password that starts or ends with a blank.
std::string ExactValue(const TIdHeaderList* AParams, const std::string& AName) {
  const int LIndex = AParams->IndexOfName(AName);
  if (LIndex < 0) return std::string();
  const std::string LLine = AParams->Get(LIndex);
  // IndexOfName found the name before the separator; a line written with
  // the separator in its trimmed form (as a received header may be) still
  // reads.
  const std::string::size_type LStart = AParams->GetName(LIndex).size();
  const std::string& LSeparator = AParams->GetNameValueSeparator();
  if (LLine.compare(LStart, LSeparator.size(), LSeparator) == 0)
    return LLine.substr(LStart + LSeparator.size());
  return LLine.substr(std::min(LLine.size(), LStart + TrimRight(LSeparator).size()));
}

void SetExactValue(TIdHeaderList* AParams, const std::string& AName, const std::string& AValue) {
  if (AValue.empty()) {
    AParams->SetValue(AName, AValue);
    return;
  }
  const std::string LLine = AName + AParams->GetNameValueSeparator() + AValue;
  const int LIndex = AParams->IndexOfName(AName);
  if (LIndex < 0) {
    AParams->Add(LLine);
    return;
  }
  AParams->DeleteFoldedLines(LIndex);
  AParams->Put(LIndex, LLine);
}

}  // namespace

std::string TIdAuthentication::GetUsername() const {
  return ExactValue(FParams, "Username");
}
void TIdAuthentication::SetUserName(const std::string& AValue) {
  SetExactValue(FParams, "Username", AValue);
}
std::string TIdAuthentication::GetPassword() const {
  return ExactValue(FParams, "Password");
}
void TIdAuthentication::SetPassword(const std::string& AValue) {
  SetExactValue(FParams, "Password", AValue);
}

void TIdAuthentication::CheckCredentials() const {
  RefuseLineBreak<EIdAuthenticationError>(RSAuthUserNameInvalid, GetUsername());
  RefuseLineBreak<EIdAuthenticationError>(RSAuthPasswordInvalid, GetPassword());
}

// --------------------------------------------------- TIdBasicAuthentication

bool TIdBasicAuthentication::CanAuthenticate() const {
  return !HasLineBreakOrNul(ReadAuthInfo("Basic"));
}

TIdAuthWhatsNext TIdBasicAuthentication::DoNext() {
  const std::string LChallenge = ReadAuthInfo("Basic");
  // Nothing of a Basic challenge is sent back, but a server that puts a
  // line break into one is not answered.
  if (HasLineBreakOrNul(LChallenge)) return wnFail;
  TStringList LParams;
  detail::ParseChallengeParams(LChallenge, &LParams);
  FRealm = LParams.Values("realm");
  FCharset.clear();
  for (const char* LName : {"charset", "accept-charset", "encoding", "enc"}) {
    FCharset = LParams.Values(LName);
    if (!FCharset.empty()) break;
  }
  if (FCharset.empty()) FCharset = "ISO-8859-1";

  if (FCurrentStep == 0) return GetUsername().empty() ? wnAskTheProgram : wnDoRequest;
  return wnFail;
}

std::string TIdBasicAuthentication::Authentication() {
  CheckCredentials();
  const std::string LText = GetUsername() + ":" + GetPassword();
  // Our text is UTF-8; the server asked for its charset. Text that is not
  // well-formed UTF-8 (a name given in Latin-1, say) would come out of the
  // converter with "?" for its own letters, and a charset that the converter
  // cannot serve after all would give nothing: both go as the bytes they are.
  TIdBytes LBytes;
  if (IsValidUTF8(LText)) {
    try {
      LBytes = ToBytes(LText, CharsetToEncoding(FCharset), IdTextEncoding_UTF8());
    } catch (const Exception&) {
      LBytes.clear();
    }
  }
  if (LBytes.empty()) LBytes.assign(LText.begin(), LText.end());
  return "Basic " + detail::EncodeBase64(LBytes.data(), LBytes.size());
}

// ----------------------------------------------------------------- registry

namespace {

using TAuthList = std::vector<std::pair<std::string, TIdAuthenticationClass>>;

// Created with the first registration, freed at shutdown.
TAuthList* GAuthList = nullptr;

TAuthList::iterator FindAuthEntry(const std::string& AName) {
  for (auto it = GAuthList->begin(); it != GAuthList->end(); ++it)
    if (TextIsSame(it->first, AName)) return it;
  return GAuthList->end();
}

}  // namespace

void detail::FreeAuthenticationRegistry() {
  UnregisterAuthenticationMethod("Digest");
  UnregisterAuthenticationMethod("NTLM");
  delete GAuthList;
  GAuthList = nullptr;
}

void RegisterAuthenticationMethod(const std::string& AMethodName, TIdAuthenticationClass AAuthClass) {
  if (!GAuthList) GAuthList = new TAuthList();
  auto it = FindAuthEntry(AMethodName);
  if (it != GAuthList->end())
    it->second = AAuthClass;
  else
    GAuthList->emplace_back(AMethodName, AAuthClass);
}

void UnregisterAuthenticationMethod(const std::string& AMethodName) {
  if (!GAuthList) return;
  auto it = FindAuthEntry(AMethodName);
  if (it != GAuthList->end()) GAuthList->erase(it);
}

TIdAuthenticationClass FindAuthClass(const std::string& AAuthName) {
  if (!GAuthList) return nullptr;
  auto it = FindAuthEntry(AAuthName);
  return it != GAuthList->end() ? it->second : nullptr;
}

TIdAuthenticationClass SelectAuthenticationClass(const TIdHeaderList* AChallenges) {
  if (!AChallenges) return nullptr;
  // A candidate judges all the challenges, so each scheme is asked once:
  // asking again for every challenge line of its name would be quadratic in
  // a reply that repeats one scheme many times.
  std::vector<TIdAuthenticationClass> LAsked;
  for (int i = 0; i < AChallenges->Count(); ++i) {
    const TIdAuthenticationClass LClass = FindAuthClass(AuthChallengeScheme(AChallenges->Get(i)));
    if (!LClass || std::find(LAsked.begin(), LAsked.end(), LClass) != LAsked.end()) continue;
    LAsked.push_back(LClass);
    // Each candidate judges the challenges itself; it is only asked, not
    // used.
    TOwnedPtr<TIdAuthentication> LCandidate(LClass());
    LCandidate->SetAuthParams(AChallenges);
    if (LCandidate->CanAuthenticate()) return LClass;
  }
  return nullptr;
}
