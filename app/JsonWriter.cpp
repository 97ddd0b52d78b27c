/*
 * Builds a JSON object as one growing string of members. The Add overloads here turn a value into
 * JSON text and pass it to AddRaw, which writes the comma, the quoted name and the value. Braces
 * come only with Text, so an object can be read or nested at any point.
 */
#include "JsonWriter.h"

#include <cstdint>

#include "IdGlobal.h"

std::string JsonQuote(std::string_view AText) {
  static const char KDigits[] = "0123456789abcdef";
  std::string LResult;
  LResult.reserve(AText.size() + 2);
  LResult += '"';
  size_t i = 0;
  while (i < AText.size()) {
    // A signed char would make bytes from 0x80 up negative, and so less than 0x20.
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
      char32_t LCode;
      const size_t LLength = static_cast<size_t>(
          WellFormedUTF8(reinterpret_cast<const std::uint8_t*>(AText.data()) + i, AText.size() - i, LCode));
      if (LLength == 0) {
        LResult += "\\ufffd";
        ++i;
        continue;
      }
      // The C1 controls are escaped like the C0 ones: a terminal that shows
      // the output must not take them as commands.
      if (LCode <= 0x9F) {
        LResult += "\\u00";
        LResult += KDigits[LCode >> 4];
        LResult += KDigits[LCode & 15];
        i += LLength;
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

// AJson goes in as it stands, so it must already be valid JSON. A repeated name is not merged but
// written again.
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

// Takes AObject's text as it is now; members added to it later do not appear here.
TJsonObjectWriter& TJsonObjectWriter::Add(std::string_view AName, const TJsonObjectWriter& AObject) {
  return AddRaw(AName, AObject.Text());
}
