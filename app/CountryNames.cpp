/*
 * Loads a JSON table of countries into a map from upper-case code to name and answers lookups from
 * it. The file is read whole into memory under a size limit, parsed, and checked entry by entry. A
 * missing file yields an empty map, while any other trouble ends in one exception type that names
 * the file. The lookup keeps its map for the life of the process; the reader itself keeps nothing
 * and reads anew at each call.
 */
#include "CountryNames.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "AppResourceStrings.h"
#include "IdGlobal.h"
#include "JSON.h"
#include "JSONParser.h"

namespace {

[[noreturn]] void Refuse(const std::string& AFile, const std::string& AWhy) {
  throw ECountryNamesError(FormatArgs(RSCountryNamesUnusable, AFile, AWhy));
}

// The file's bytes, or none when it does not exist.
bool ReadBounded(const std::string& AFile, std::string& VData) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer.
  const int LFile = open(AFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (LFile < 0) {
    // Only a path that does not exist counts as missing; a denied permission, for one, raises.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    Refuse(AFile, std::strerror(errno));
  }
  TScopeGuard LClose([LFile] { close(LFile); });
  char LBuffer[16384];
  for (;;) {
    const ssize_t LRead = read(LFile, LBuffer, sizeof(LBuffer));
    if (LRead == 0) return true;
    if (LRead < 0) {
      if (errno == EINTR) continue;
      Refuse(AFile, std::strerror(errno));
    }
    VData.append(LBuffer, static_cast<std::size_t>(LRead));
    // Tested after each block, so memory exceeds the limit by less than one buffer, whatever the
    // file's size.
    if (VData.size() > KCountryFileMaxSize)
      Refuse(AFile, FormatArgs(RSCountryNamesTooLarge, static_cast<int>(KCountryFileMaxSize >> 20)));
  }
}

}  // namespace

std::map<std::string, std::string> detail::ReadCountryNames(const std::string& AFile) {
  std::map<std::string, std::string> LNames;
  std::string LData;
  if (!ReadBounded(AFile, LData)) return LNames;
  TOwnedPtr<TJSONData> LDocument;
  try {
    LDocument = GetJSON(LData, /*AUseUTF8=*/true);
  } catch (const Exception& E) {
    Refuse(AFile, E.Message());
  }
  if (!LDocument || LDocument->JSONType() != jtObject) Refuse(AFile, RSCountryNamesNotTable);
  const TJSONData* LList = static_cast<const TJSONObject&>(*LDocument).Find("3166-1");
  if (!LList || LList->JSONType() != jtArray) Refuse(AFile, RSCountryNamesNotTable);
  const auto& LArray = static_cast<const TJSONArray&>(*LList);
  for (int i = 0; i < LArray.Count(); ++i) {
    const TJSONData* LItem = LArray.Items(i);
    if (LItem->JSONType() != jtObject) Refuse(AFile, RSCountryNamesNotTable);
    const auto& LCountry = static_cast<const TJSONObject&>(*LItem);
    const std::string LCode = LCountry.Get("alpha_2", "");
    // The short form where iso-codes has one ("South Korea" rather than
    // "Korea, Republic of"), as people name the country.
    const std::string LName = LCountry.Get("common_name", LCountry.Get("name", ""));
    // One entry without a code or a name refuses the whole table, so callers never get a partial
    // one.
    if (LCode.empty() || LName.empty()) Refuse(AFile, RSCountryNamesNotTable);
    // Upper-case keys are what CountryName and ParseCountryCodes search by. A repeated code keeps
    // its last name.
    LNames[IdUpperCase(LCode)] = LName;
  }
  return LNames;
}

std::string CountryName(const std::string& ACode) {
  // Read once; a failure leaves the table unread, to be tried again.
  static const std::map<std::string, std::string> LNames = detail::ReadCountryNames(KIsoCodesCountryFile);
  const auto it = LNames.find(IdUpperCase(ACode));
  return it == LNames.end() ? std::string() : it->second;
}
