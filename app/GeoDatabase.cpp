#include "GeoDatabase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "AppResourceStrings.h"
#include "IdGlobal.h"

namespace {

constexpr char KReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The value paths of the city layout, each ending in the null that
// libmaxminddb's lookup paths end with.
constexpr const char* KCityPath[] = {"city", "names", "en", nullptr};
constexpr const char* KRegionPath[] = {"subdivisions", "0", "names", "en", nullptr};
constexpr const char* KCountryCodePath[] = {"country", "iso_code", nullptr};
constexpr const char* KCountryNamePath[] = {"country", "names", "en", nullptr};

std::string PathText(const char* const* APath) {
  std::string LText;
  for (; *APath; ++APath) LText += (LText.empty() ? "" : ".") + std::string(*APath);
  return LText;
}

[[noreturn]] void Refuse(const TGeoDatabaseFile& AFile, const std::string& AWhy) {
  throw EGeoDatabaseError(AFile.FromSetting() ? FormatArgs(RSGeoDatabaseFileUnusable, AFile.Source, AWhy)
                                              : FormatArgs(RSGeoDatabaseFoundUnusable, AFile.Path, AWhy));
}

}  // namespace

std::string detail::HarmlessText(std::string_view AText, std::size_t AMaxBytes) {
  // Printable ASCII, as most names are, is kept as it is.
  if (AText.size() <= AMaxBytes &&
      std::all_of(AText.begin(), AText.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return std::string(AText);
  std::string LText;
  LText.reserve(std::min(AText.size(), AMaxBytes));
  // Clean runs are copied whole: names are looked up for every check, and
  // nearly all of them are clean.
  std::size_t LRun = 0;
  std::size_t i = 0;
  auto LFlush = [&] { LText.append(AText.data() + LRun, i - LRun); };
  while (i < AText.size()) {
    const auto u = static_cast<unsigned char>(AText[i]);
    std::size_t LLength = 1;
    bool LHarmful;
    if (u < 0x80) {
      LHarmful = u < 0x20 || u == 0x7F;
    } else {
      char32_t LCode = 0;
      const int LSequence =
          WellFormedUTF8(reinterpret_cast<const std::uint8_t*>(AText.data()) + i, AText.size() - i, LCode);
      LHarmful = LSequence == 0 || (LCode >= 0x80 && LCode <= 0x9F);
      if (LSequence > 0) LLength = static_cast<std::size_t>(LSequence);
    }
    const std::size_t LAdded = LHarmful ? sizeof(KReplacement) - 1 : LLength;
    if (LText.size() + (i - LRun) + LAdded > AMaxBytes) break;
    if (LHarmful) {
      LFlush();
      LText += KReplacement;
      LRun = i + LLength;
    }
    i += LLength;
  }
  LFlush();
  return LText;
}

std::string detail::EpochDate(std::uint64_t AEpoch) {
  // Beyond the year 9999 the text would no longer be YYYY-MM-DD.
  constexpr std::uint64_t KLastDay = 253402300799;  // 9999-12-31 23:59:59
  struct tm LTime;
  const time_t LSeconds = static_cast<time_t>(AEpoch);
  if (AEpoch > KLastDay || !gmtime_r(&LSeconds, &LTime)) return std::to_string(AEpoch);
  return FormatArgs("%.4d-%.2d-%.2d", LTime.tm_year + 1900, LTime.tm_mon + 1, LTime.tm_mday);
}

TGeoDatabase::TGeoDatabase(const TGeoDatabaseFile& AFile) : FDatabase(std::make_unique<MMDB_s>()) {
  FDescription = AFile.FromSetting() ? FormatArgs(RSGeoDatabaseFromSetting, AFile.Source)
                                     : FormatArgs(RSGeoDatabaseAtPlace, AFile.Path);
  // O_NONBLOCK: a FIFO must be refused, not waited on.
  const int LFile = open(AFile.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (LFile < 0) Refuse(AFile, FormatArgs(RSGeoDatabaseCannotOpen, std::strerror(errno)));
  TScopeGuard LClose([LFile] { close(LFile); });
  struct stat LStat;
  if (fstat(LFile, &LStat) != 0) Refuse(AFile, FormatArgs(RSGeoDatabaseCannotRead, std::strerror(errno)));
  switch (TrustedFileFault(LStat)) {
    case TTrustedFileFault::tfNotRegular:
      Refuse(AFile, RSGeoDatabaseNotRegular);
    case TTrustedFileFault::tfForeignOwner:
      Refuse(AFile, RSGeoDatabaseForeignOwner);
    case TTrustedFileFault::tfWritableByOthers:
      Refuse(AFile, RSGeoDatabaseWritableByOthers);
    case TTrustedFileFault::tfNone:
      break;
  }
  // An empty file cannot be mapped, and the system's reason would say
  // nothing to the user.
  if (LStat.st_size == 0) Refuse(AFile, RSGeoDatabaseEmpty);
  if (static_cast<std::uint64_t>(LStat.st_size) > KGeoDatabaseMaxSize)
    Refuse(AFile, FormatArgs(RSGeoDatabaseTooLarge, static_cast<int>(KGeoDatabaseMaxSize >> 20)));
  // libmaxminddb opens by name. The descriptor's own name in /proc opens
  // the file that was checked above, even if the path has been pointed
  // elsewhere since; the mapping it makes outlives our descriptor.
  const std::string LSelf = "/proc/self/fd/" + std::to_string(LFile);
  const int LStatus = MMDB_open(LSelf.c_str(), MMDB_MODE_MMAP, FDatabase.get());
  if (LStatus != MMDB_SUCCESS) {
    const std::string LWhy = LStatus == MMDB_IO_ERROR || LStatus == MMDB_FILE_OPEN_ERROR
                                 ? FormatArgs(RSGeoDatabaseCannotRead, std::strerror(errno))
                                 : FormatArgs(RSGeoDatabaseNotReadable, MMDB_strerror(LStatus));
    Refuse(AFile, LWhy);
  }
  const char* LType = FDatabase->metadata.database_type;
  FName = detail::HarmlessText(LType ? LType : "");
}

TGeoDatabase::~TGeoDatabase() {
  MMDB_close(FDatabase.get());
}

std::uint64_t TGeoDatabase::BuildEpoch() const {
  return FDatabase->metadata.build_epoch;
}

std::string TGeoDatabase::BuildDate() const {
  return detail::EpochDate(BuildEpoch());
}

void TGeoDatabase::LookUpFailed(const std::string& AAddress, const std::string& AWhy) const {
  throw EGeoDatabaseError(
      FormatArgs(RSGeoDatabaseLookupFailed, detail::HarmlessText(AAddress), FDescription, AWhy));
}

std::optional<TGeoLocation> TGeoDatabase::LookUp(const std::string& AAddress) const {
  // Brackets go only around an IPv6 address.
  const bool LBracketed = AAddress.size() >= 2 && AAddress.front() == '[' && AAddress.back() == ']';
  const std::string LBare = LBracketed ? AAddress.substr(1, AAddress.size() - 2) : std::string();
  const std::string& LText = LBracketed ? LBare : AAddress;
  // Parsed here rather than by MMDB_lookup_string, which would hand the
  // text to getaddrinfo: only an address is wanted, never a name to resolve.
  sockaddr_storage LAddress{};
  auto* LIPv4 = reinterpret_cast<sockaddr_in*>(&LAddress);
  auto* LIPv6 = reinterpret_cast<sockaddr_in6*>(&LAddress);
  if (!LBracketed && inet_pton(AF_INET, LText.c_str(), &LIPv4->sin_addr) == 1) {
    LIPv4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, LText.c_str(), &LIPv6->sin6_addr) == 1) {
    LIPv6->sin6_family = AF_INET6;
  } else {
    LookUpFailed(AAddress, RSGeoDatabaseBadAddress);
  }
  int LError = MMDB_SUCCESS;
  MMDB_lookup_result_s LResult =
      MMDB_lookup_sockaddr(FDatabase.get(), reinterpret_cast<const sockaddr*>(&LAddress), &LError);
  if (LError != MMDB_SUCCESS) LookUpFailed(AAddress, MMDB_strerror(LError));
  if (!LResult.found_entry) return std::nullopt;
  // A value the entry does not have is unknown, not a fault: country
  // databases have no city, many entries no region.
  auto LValue = [&](const char* const* APath) {
    MMDB_entry_data_s LData;
    const int LStatus = MMDB_aget_value(&LResult.entry, &LData, APath);
    if (LStatus == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
    if (LStatus != MMDB_SUCCESS) LookUpFailed(AAddress, MMDB_strerror(LStatus));
    if (!LData.has_data) return std::string();
    if (LData.type != MMDB_DATA_TYPE_UTF8_STRING)
      LookUpFailed(AAddress, FormatArgs(RSGeoDatabaseNotText, PathText(APath)));
    return detail::HarmlessText(std::string_view(LData.utf8_string, LData.data_size));
  };
  std::optional<TGeoLocation> LLocation(std::in_place);
  LLocation->City = LValue(KCityPath);
  LLocation->Region = LValue(KRegionPath);
  LLocation->CountryCode = LValue(KCountryCodePath);
  LLocation->CountryName = LValue(KCountryNamePath);
  return LLocation;
}
