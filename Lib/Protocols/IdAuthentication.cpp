#include "IdAuthentication.h"

#include <utility>
#include <vector>

#include "IdAuthenticationDigest.h"
#include "IdAuthenticationNTLM.h"
#include "IdGlobal.h"
#include "IdGlobalProtocols.h"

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
  for (int i = 0; i < FAuthParams->Count(); ++i) {
    const std::string LLine = FAuthParams->Get(i);
    if (TextStartsWith(LLine, AAuthName)) return LLine;
  }
  return std::string();
}

void TIdAuthentication::SetAuthParams(const TIdHeaderList* AValue) {
  if (AValue == FAuthParams) return;
  FAuthParams->Clear();
  FAuthParams->AddStrings(AValue);
}

std::string TIdAuthentication::GetUsername() const {
  return FParams->Values("Username");
}
void TIdAuthentication::SetUserName(const std::string& AValue) {
  FParams->SetValue("Username", AValue);
}
std::string TIdAuthentication::GetPassword() const {
  return FParams->Values("Password");
}
void TIdAuthentication::SetPassword(const std::string& AValue) {
  FParams->SetValue("Password", AValue);
}

// --------------------------------------------------- TIdBasicAuthentication

TIdAuthWhatsNext TIdBasicAuthentication::DoNext() {
  TStringList LParams;
  detail::ParseChallengeParams(ReadAuthInfo("Basic"), &LParams);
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
  const std::string LText = GetUsername() + ":" + GetPassword();
  // Our text is UTF-8; the server asked for its charset. A charset that the
  // converter cannot serve after all, or text that is not valid UTF-8, falls
  // back to sending the bytes as they are rather than nothing.
  TIdBytes LBytes;
  try {
    LBytes = ToBytes(LText, CharsetToEncoding(FCharset), IdTextEncoding_UTF8());
  } catch (const Exception&) {
    LBytes.clear();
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

void detail::RegisterBuiltInAuthentications() {
  RegisterAuthenticationMethod("Basic", AuthenticationClass<TIdBasicAuthentication>());
  RegisterAuthenticationMethod("Digest", AuthenticationClass<TIdDigestAuthentication>());
  RegisterAuthenticationMethod("NTLM", AuthenticationClass<TIdNTLMAuthentication>());
}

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
