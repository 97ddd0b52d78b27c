// What the IdHTTP*.cpp units share; no other unit includes this.
#pragma once

#include <string>

#include "IdHTTP.h"

namespace detail {

inline bool IsMethod(const std::string& AMethod, const char* AName) {
  return TextIsSame(AMethod, AName);
}

// Scheme, host and port of a prepared URL, for comparing where credentials
// may go.
inline std::string OriginOf(const TIdURI& AURI) {
  return IdLowerCase(AURI.GetProtocol()) + "://" + IdLowerCase(AURI.GetHost()) + ":" + AURI.GetPort();
}

inline void RemoveHeaders(TIdHeaderList* AHeaders, const char* AName) {
  for (int i = AHeaders->IndexOfName(AName); i >= 0; i = AHeaders->IndexOfName(AName)) {
    AHeaders->DeleteFoldedLines(i);
    AHeaders->Delete(i);
  }
}

// A peer's text in a message, cut short so that a hostile reply cannot make
// our error as long as it likes.
inline std::string Excerpt(const std::string& AText) {
  constexpr std::size_t LMax = 40;
  return AText.size() <= LMax ? AText : AText.substr(0, LMax) + "...";
}

}  // namespace detail
