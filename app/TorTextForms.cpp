#include "TorTextForms.h"

#include <algorithm>

#include "SysUtils.h"

int detail::TorHexValue(char c) {
  return HexDigitValue(static_cast<unsigned char>(c));
}

std::vector<std::string> detail::SplitTorLines(const std::string& AText) {
  std::vector<std::string> LLines;
  size_t LStart = 0;
  while (LStart <= AText.size()) {
    size_t LEnd = AText.find('\n', LStart);
    if (LEnd == std::string::npos) LEnd = AText.size();
    LLines.push_back(AText.substr(LStart, LEnd - LStart));
    LStart = LEnd + 1;
  }
  return LLines;
}

std::vector<std::string> detail::SplitTorWords(const std::string& ALine) {
  std::vector<std::string> LWords;
  size_t LStart = 0;
  while (LStart < ALine.size()) {
    const size_t LEnd = std::min(ALine.find(' ', LStart), ALine.size());
    if (LEnd > LStart) LWords.push_back(ALine.substr(LStart, LEnd - LStart));
    LStart = LEnd + 1;
  }
  return LWords;
}

std::string detail::TorControlEscape(const std::string& AValue) {
  std::string LResult;
  LResult.reserve(AValue.size() + 2);
  for (char c : AValue) {
    if (c == '"' || c == '\\') LResult += '\\';
    LResult += c;
  }
  return LResult;
}

std::string detail::TorUnescape(std::string_view AText) {
  std::string LResult;
  LResult.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c != '\\' || i + 1 == AText.size()) {
      LResult += c;
      continue;
    }
    const char LNext = AText[++i];
    if (LNext >= '0' && LNext <= '7') {
      // Up to three octal digits make one byte.
      int LValue = 0;
      size_t LDigits = 0;
      while (LDigits < 3 && i < AText.size() && AText[i] >= '0' && AText[i] <= '7') {
        LValue = LValue * 8 + (AText[i] - '0');
        ++i;
        ++LDigits;
      }
      --i;
      LResult += static_cast<char>(LValue & 0xFF);
    } else if (LNext == 'x' && i + 2 < AText.size() && TorHexValue(AText[i + 1]) >= 0 &&
               TorHexValue(AText[i + 2]) >= 0) {
      LResult += static_cast<char>(TorHexValue(AText[i + 1]) * 16 + TorHexValue(AText[i + 2]));
      i += 2;
    } else if (LNext == 'n') {
      LResult += '\n';
    } else if (LNext == 't') {
      LResult += '\t';
    } else if (LNext == 'r') {
      LResult += '\r';
    } else {
      // \" \\ \' and anything else stand for the character itself.
      LResult += LNext;
    }
  }
  return LResult;
}

std::vector<detail::TTorToken> detail::SplitTorLine(std::string_view AText) {
  std::vector<TTorToken> LTokens;
  size_t i = 0;
  // The end of a quoted string that starts at AOpen (its closing quote), or
  // the end of the text when it is not closed.
  auto LQuotedEnd = [&](size_t AOpen) {
    size_t j = AOpen + 1;
    while (j < AText.size() && AText[j] != '"') j += AText[j] == '\\' ? 2 : 1;
    return std::min(j, AText.size());
  };
  while (i < AText.size()) {
    if (AText[i] == ' ') {
      ++i;
      continue;
    }
    TTorToken LToken;
    if (AText[i] == '"') {
      const size_t LEnd = LQuotedEnd(i);
      LToken.Value = TorUnescape(AText.substr(i + 1, LEnd - i - 1));
      i = LEnd + 1;
    } else {
      size_t LEnd = i;
      while (LEnd < AText.size() && AText[LEnd] != ' ' && AText[LEnd] != '=') ++LEnd;
      if (LEnd < AText.size() && AText[LEnd] == '=' && LEnd > i) {
        LToken.Key = std::string(AText.substr(i, LEnd - i));
        const size_t LValueStart = LEnd + 1;
        if (LValueStart < AText.size() && AText[LValueStart] == '"') {
          const size_t LClose = LQuotedEnd(LValueStart);
          LToken.Value = TorUnescape(AText.substr(LValueStart + 1, LClose - LValueStart - 1));
          i = LClose + 1;
        } else {
          const size_t LValueEnd = std::min(AText.find(' ', LValueStart), AText.size());
          LToken.Value = std::string(AText.substr(LValueStart, LValueEnd - LValueStart));
          i = LValueEnd;
        }
      } else {
        LEnd = std::min(AText.find(' ', i), AText.size());
        LToken.Value = std::string(AText.substr(i, LEnd - i));
        i = LEnd;
      }
    }
    LTokens.push_back(std::move(LToken));
  }
  return LTokens;
}

std::optional<std::string> detail::TorTokenValue(const std::vector<TTorToken>& ATokens,
                                                 std::string_view AKey) {
  for (const TTorToken& LToken : ATokens)
    if (LToken.Key == AKey) return LToken.Value;
  return std::nullopt;
}
