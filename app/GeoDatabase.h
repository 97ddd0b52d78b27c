// A city database in the MaxMind format (GeoLite2-City, dbip-city-lite...),
// read with libmaxminddb: where an exit's address is, from a file on this
// machine instead of a web service that the exit could answer for.
//
// The file decides where exitwatch says the exit is, so it must pass the
// rules of the files that choose what exitwatch trusts (TrustedFileFault),
// and it is read from the very descriptor that was checked. Its size is
// bounded. A damaged or cut-off file gives an EGeoDatabaseError, never a
// crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Settings.h"
#include "SysUtils.h"

struct MMDB_s;

class EGeoDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// Real city databases are 60 to 130 MB; a file far beyond that is not one,
// and mapping it would only waste the address space.
inline constexpr std::uint64_t KGeoDatabaseMaxSize = std::uint64_t(512) << 20;
// The longest name kept from the database, in bytes: the longest city and
// country names are far shorter.
inline constexpr std::size_t KGeoNameMaxBytes = 256;

// What the database says about an address, in English; each text is empty
// when the entry has none. Control characters and bytes that are not UTF-8
// are already made harmless (U+FFFD), and each text is at most
// KGeoNameMaxBytes long.
struct TGeoLocation {
  std::string City;         // city.names.en
  std::string Region;       // subdivisions[0].names.en
  std::string CountryCode;  // country.iso_code
  std::string CountryName;  // country.names.en
  bool operator==(const TGeoLocation&) const = default;
};

class TGeoDatabase {
 public:
  // Opens AFile.Path; raises EGeoDatabaseError that names the setting and
  // where it came from (never its value), or the usual place where the
  // file was found, and why it cannot be used.
  explicit TGeoDatabase(const TGeoDatabaseFile& AFile);
  ~TGeoDatabase();
  TGeoDatabase(const TGeoDatabase&) = delete;
  TGeoDatabase& operator=(const TGeoDatabase&) = delete;

  // The metadata's database_type ("GeoLite2-City"), made harmless.
  const std::string& Name() const { return FName; }
  // The metadata's build_epoch (seconds since 1970) and its day in UTC,
  // "2026-12-01".
  std::uint64_t BuildEpoch() const;
  std::string BuildDate() const;

  // The entry for AAddress (an IPv4 or IPv6 address; brackets around an
  // IPv6 address are allowed); none when the database has no entry for it.
  // Raises EGeoDatabaseError for text that is no address and for a
  // damaged entry.
  std::optional<TGeoLocation> LookUp(const std::string& AAddress) const;

 private:
  [[noreturn]] void LookUpFailed(const std::string& AAddress, const std::string& AWhy) const;

  std::unique_ptr<MMDB_s> FDatabase;
  // How the database is named in messages.
  std::string FDescription;
  std::string FName;
};

namespace detail {
// AText with every control character (C0, DEL, C1) and every byte that is
// not part of well-formed UTF-8 replaced by U+FFFD, cut to at most AMaxBytes
// at a character's boundary.
std::string HarmlessText(std::string_view AText, std::size_t AMaxBytes = KGeoNameMaxBytes);
// The day of AEpoch in UTC as YYYY-MM-DD; the number itself when it lies
// beyond what the calendar functions take.
std::string EpochDate(std::uint64_t AEpoch);
}  // namespace detail
