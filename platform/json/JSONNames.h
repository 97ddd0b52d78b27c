// The member names of one parsed document, shared by its objects.
#pragma once

#include <string>
#include <unordered_set>

namespace detail {

// Each name once: a document of many small objects repeats a few names over
// and over, and an object then holds a pointer instead of a copy. Equal
// names of one document are the same pointer.
struct TJSONNames {
  std::unordered_set<std::string> FNames;
  const std::string* Intern(const std::string& AName) { return &*FNames.insert(AName).first; }
};

}  // namespace detail
