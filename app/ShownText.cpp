#include "ShownText.h"

#include <string.h>

#include <cstdint>

#include "AppResourceStrings.h"
#include "IdGlobal.h"
#include "SysUtils.h"

namespace {

constexpr char KHexDigits[] = "0123456789ABCDEF";

void AppendHexByte(std::string& AText, const char* APrefix, unsigned char AByte) {
  AText += APrefix;
  AText += KHexDigits[AByte >> 4];
  AText += KHexDigits[AByte & 15];
}

bool IsReplyCode(std::string_view AText, size_t APos) {
  if (APos + 4 > AText.size()) return false;
  for (size_t i = APos; i < APos + 3; ++i)
    if (AText[i] < '0' || AText[i] > '9') return false;
  const char LSeparator = AText[APos + 3];
  return LSeparator == ' ' || LSeparator == '-' || LSeparator == '+';
}

// AText as secrets are looked for in it: without CR, LF (also as ShownText
// shows them, "\r" and "\n": a message may be made of shown parts) and
// double quotes, and without the reply code that starts a line after a line
// break; in lower case for AFolded.
std::string ComparedForm(std::string_view AText, bool AFolded) {
  std::string LResult;
  LResult.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '\\' && i + 1 < AText.size() && (AText[i + 1] == 'r' || AText[i + 1] == 'n')) {
      if (AText[++i] == 'n' && IsReplyCode(AText, i + 1)) i += 4;
      continue;
    }
    if (c == '\n') {
      // A CR before the LF is skipped like any other.
      if (IsReplyCode(AText, i + 1)) i += 4;
      continue;
    }
    if (c == '\r' || c == '"') continue;
    LResult += AFolded && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return LResult;
}

}  // namespace

std::string ShownText(std::string_view AText) {
  std::string LResult;
  LResult.reserve(AText.size());
  const auto* LBytes = reinterpret_cast<const std::uint8_t*>(AText.data());
  size_t i = 0;
  while (i < AText.size()) {
    const unsigned char c = LBytes[i];
    if (c == '\n') {
      LResult += "\\n";
    } else if (c == '\r') {
      LResult += "\\r";
    } else if (c == '\t') {
      LResult += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      AppendHexByte(LResult, "\\x", c);
    } else if (c >= 0x80) {
      char32_t LCode = 0;
      const int LLength = WellFormedUTF8(LBytes + i, AText.size() - i, LCode);
      if (LLength == 0) {
        AppendHexByte(LResult, "\\x", c);
      } else if (LCode <= 0x9F) {
        AppendHexByte(LResult, "\\u00", static_cast<unsigned char>(LCode));
        i += static_cast<size_t>(LLength);
        continue;
      } else {
        LResult.append(AText.substr(i, static_cast<size_t>(LLength)));
        i += static_cast<size_t>(LLength);
        continue;
      }
    } else {
      LResult += static_cast<char>(c);
    }
    ++i;
  }
  return LResult;
}

std::string ShownValue(std::string_view AValue) {
  std::string LShown = ShownText(AValue);
  if (LShown.size() <= KShownValueMaxLength) return LShown;
  size_t LCut = KShownValueMaxLength;
  while (LCut > 0 && (static_cast<unsigned char>(LShown[LCut]) & 0xC0) == 0x80) --LCut;
  LShown.resize(LCut);
  return LShown + "...";
}

TSecretTexts::~TSecretTexts() {
  for (TSecret& LSecret : FSecrets) explicit_bzero(LSecret.Text.data(), LSecret.Text.size());
}

void TSecretTexts::Add(std::string_view ASecret, const char* AName, bool AAnyCase) {
  if (ASecret.empty()) return;
  // A message may hold the secret as ShownText shows it (a tab as "\t"),
  // when it was made of shown parts.
  std::string LShown = ShownText(ASecret);
  if (LShown != ASecret) AddForm(LShown, AName, AAnyCase);
  explicit_bzero(LShown.data(), LShown.size());
  AddForm(ASecret, AName, AAnyCase);
}

void TSecretTexts::AddForm(std::string_view ASecret, const char* AName, bool AAnyCase) {
  std::string LText = ComparedForm(ASecret, AAnyCase);
  // A secret of nothing but what the comparison leaves out (a password of
  // quotes) is looked for as it is.
  if (LText.empty()) {
    FSecrets.push_back({std::string(ASecret), AName, AAnyCase, true});
    return;
  }
  FSecrets.push_back({std::move(LText), AName, AAnyCase, false});
}

const char* TSecretTexts::Repeated(std::string_view AText) const {
  if (FSecrets.empty()) return nullptr;
  std::string LExact, LFolded;
  bool LHaveExact = false, LHaveFolded = false;
  const char* LFound = nullptr;
  for (const TSecret& LSecret : FSecrets) {
    if (LSecret.AsItIs) {
      if (AText.find(LSecret.Text) != std::string_view::npos) {
        LFound = LSecret.Name;
        break;
      }
      continue;
    }
    std::string& LForm = LSecret.AnyCase ? LFolded : LExact;
    bool& LHave = LSecret.AnyCase ? LHaveFolded : LHaveExact;
    if (!LHave) {
      LForm = ComparedForm(AText, LSecret.AnyCase);
      LHave = true;
    }
    if (LForm.find(LSecret.Text) != std::string::npos) {
      LFound = LSecret.Name;
      break;
    }
  }
  // The compared forms hold the secret's bytes too.
  explicit_bzero(LExact.data(), LExact.size());
  explicit_bzero(LFolded.data(), LFolded.size());
  return LFound;
}

std::string TSecretTexts::Withhold(const std::string& AMessage) const {
  const char* LName = Repeated(AMessage);
  return LName ? FormatArgs(RSMessageWithheld, LName) : AMessage;
}
