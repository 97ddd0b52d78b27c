// Small MaxMind-format city databases written at test time by
// write_geo_database.pl (Debian's libmaxmind-db-writer-perl), from a JSON
// description (see the script).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "PipedProcess.h"

namespace testsupport {

// The build day of the test databases: 2026-12-01 00:00:00 UTC.
inline constexpr long long KGeoTestEpoch = 1796083200;

// A record of the city layout.
inline std::string CityRecord(const std::string& ACity, const std::string& ARegion, const std::string& ACode,
                              const std::string& ACountry) {
  return R"({"city":{"names":{"en":")" + ACity + R"("}},"subdivisions":[{"names":{"en":")" + ARegion +
         R"("}}],"country":{"iso_code":")" + ACode + R"(","names":{"en":")" + ACountry + R"("}}})";
}

// Writes the database of ANetworks (the inside of the description's
// "networks" array) to APath, mode 0644; returns what went wrong, or the
// empty string.
inline std::string WriteGeoDatabase(const std::string& APath, const std::string& ANetworks,
                                    const std::string& AType = "Test-City",
                                    const std::string& ATypes = "{}") {
  const std::string LDescription = R"({"type":")" + AType + R"(","epoch":)" + std::to_string(KGeoTestEpoch) +
                                   R"(,"types":)" + ATypes + R"(,"networks":[)" + ANetworks + "]}";
  const TPipedRun LRun = RunPiped({"perl", EXITWATCH_SOURCE_DIR "/tests/app/write_geo_database.pl", APath},
                                  LDescription, std::chrono::seconds(60));
  if (!LRun.Succeeded()) return LRun.Describe();
  if (chmod(APath.c_str(), 0644) != 0) return "cannot chmod " + APath;
  return std::string();
}

}  // namespace testsupport
