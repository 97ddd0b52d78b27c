#include "JsonWriter.h"

namespace {

// The length of the valid UTF-8 sequence at the start of AText; 0 when
// there is none (overlong forms, surrogates and values beyond U+10FFFF are
// not valid).
size_t Utf8SequenceLength(std::string_view AText) {
  const auto LByte = [&](size_t i) { return static_cast<unsigned char>(AText[i]); };
  const unsigned char LLead = LByte(0);
  size_t LLength;
  std::uint32_t LValue;
  if (LLead < 0x80) return 1;
  if (LLead >= 0xC2 && LLead <= 0xDF) {
    LLength = 2;
    LValue = LLead & 0x1F;
  } else if (LLead >= 0xE0 && LLead <= 0xEF) {
    LLength = 3;
    LValue = LLead & 0x0F;
  } else if (LLead >= 0xF0 && LLead <= 0xF4) {
    LLength = 4;
    LValue = LLead & 0x07;
  } else {
    return 0;
  }
  if (AText.size() < LLength) return 0;
  for (size_t i = 1; i < LLength; ++i) {
    if ((LByte(i) & 0xC0) != 0x80) return 0;
    LValue = (LValue << 6) | (LByte(i) & 0x3F);
  }
  if ((LLength == 3 && LValue < 0x800) || (LLength == 4 && LValue < 0x10000) || LValue > 0x10FFFF ||
      (LValue >= 0xD800 && LValue <= 0xDFFF))
    return 0;
  return LLength;
}

}  // namespace

std::string JsonQuote(std::string_view AText) {
  static const char KDigits[] = "0123456789abcdef";
  std::string LResult;
  LResult.reserve(AText.size() + 2);
  LResult += '"';
  size_t i = 0;
  while (i < AText.size()) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    if (c == '"' || c == '\\') {
      LResult += '\\';
      LResult += static_cast<char>(c);
    } else if (c == '\n') {
      LResult += "\\n";
    } else if (c == '\r') {
      LResult += "\\r";
    } else if (c == '\t') {
      LResult += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      LResult += "\\u00";
      LResult += KDigits[c >> 4];
      LResult += KDigits[c & 15];
    } else if (c >= 0x80) {
      const size_t LLength = Utf8SequenceLength(AText.substr(i));
      if (LLength == 0) {
        LResult += "\\ufffd";
        ++i;
        continue;
      }
      LResult.append(AText.substr(i, LLength));
      i += LLength;
      continue;
    } else {
      LResult += static_cast<char>(c);
    }
    ++i;
  }
  LResult += '"';
  return LResult;
}

TJsonObjectWriter& TJsonObjectWriter::AddRaw(std::string_view AName, std::string_view AJson) {
  if (!FMembers.empty()) FMembers += ',';
  FMembers += JsonQuote(AName);
  FMembers += ':';
  FMembers.append(AJson);
  return *this;
}

TJsonObjectWriter& TJsonObjectWriter::Add(std::string_view AName, std::string_view AValue) {
  return AddRaw(AName, JsonQuote(AValue));
}

TJsonObjectWriter& TJsonObjectWriter::Add(std::string_view AName, bool AValue) {
  return AddRaw(AName, AValue ? "true" : "false");
}

TJsonObjectWriter& TJsonObjectWriter::Add(std::string_view AName, std::int64_t AValue) {
  return AddRaw(AName, std::to_string(AValue));
}

TJsonObjectWriter& TJsonObjectWriter::AddNull(std::string_view AName) {
  return AddRaw(AName, "null");
}

TJsonObjectWriter& TJsonObjectWriter::Add(std::string_view AName, const TJsonObjectWriter& AObject) {
  return AddRaw(AName, AObject.Text());
}
