// Writes the JSON objects that exitwatch-cli prints for scripts: members in
// the order they are added, strings as valid JSON whatever bytes they hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TJsonObjectWriter {
 public:
  TJsonObjectWriter& Add(std::string_view AName, std::string_view AValue);
  TJsonObjectWriter& Add(std::string_view AName, const char* AValue) {
    return Add(AName, std::string_view(AValue));
  }
  TJsonObjectWriter& Add(std::string_view AName, bool AValue);
  TJsonObjectWriter& Add(std::string_view AName, std::int64_t AValue);
  TJsonObjectWriter& Add(std::string_view AName, int AValue) { return Add(AName, std::int64_t(AValue)); }
  TJsonObjectWriter& AddNull(std::string_view AName);
  // A nested object.
  TJsonObjectWriter& Add(std::string_view AName, const TJsonObjectWriter& AObject);

  // An array of strings.
  TJsonObjectWriter& Add(std::string_view AName, const std::vector<std::string>& AValues);
  // Every member of AOther, after the members so far.
  TJsonObjectWriter& AddMembers(const TJsonObjectWriter& AOther);

  // The object: {"name":value,...}.
  std::string Text() const { return "{" + FMembers + "}"; }

 private:
  TJsonObjectWriter& AddRaw(std::string_view AName, std::string_view AJson);
  std::string FMembers;
};

// AText as a JSON string with its quotes. UTF-8 passes through; control
// characters, quotes and backslashes are escaped; a byte that is not part of
// valid UTF-8 becomes U+FFFD, so that the output is always valid JSON.
std::string JsonQuote(std::string_view AText);
