// English names of countries for their ISO 3166-1 codes, from Debian's
// iso-codes data, for where only a code is known (Tor's GeoIP data gives
// nothing else).
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "SysUtils.h"

class ECountryNamesError : public Exception {
 public:
  using Exception::Exception;
};

// Where Debian's iso-codes package puts the table.
inline constexpr char KIsoCodesCountryFile[] = "/usr/share/iso-codes/json/iso_3166-1.json";
// The table is about 43 KB; a file many times that size is not it.
inline constexpr std::size_t KCountryFileMaxSize = std::size_t(4) << 20;

// The English name of the country with the two-letter code ACode (any
// case), read from KIsoCodesCountryFile once per process; empty when the
// code is unknown or iso-codes is not installed. Raises ECountryNamesError
// for a table that is there but cannot be read.
std::string CountryName(const std::string& ACode);

namespace detail {
// The table in AFile: alpha_2 code in upper case -> name. A missing file
// gives an empty table; one that cannot be read, is larger than
// KCountryFileMaxSize or is not of iso-codes' form raises
// ECountryNamesError.
std::map<std::string, std::string> ReadCountryNames(const std::string& AFile);
}  // namespace detail
