// What the check without a geolocation service shows: the location with
// what is unknown in words, the line naming its source, and the names the
// JSON output gives the sources.
#include <gtest/gtest.h>

#include <string>

#include "ExitCheck.h"

namespace {

TCheckOutcome Located(TLocationSource ASource, const std::string& ACity, const std::string& ACountry) {
  TCheckOutcome LOutcome;
  LOutcome.Source = ASource;
  LOutcome.Answer.City = ACity;
  LOutcome.Answer.Country = ACountry;
  LOutcome.DatabaseName = "GeoLite2-City";
  LOutcome.DatabaseDate = "2026-12-01";
  return LOutcome;
}

}  // namespace

TEST(LocalCheck, TheBoxNamesTheLocationAndItsSource) {
  struct TCase {
    TCheckOutcome Outcome;
    std::string Location;
    std::string Source;
  };
  const TCase LCases[] = {
      {Located(TLocationSource::lsDatabase, "Stockholm", "SE"), "Location: Stockholm, SE",
       "from Tor's directory and the local database GeoLite2-City, 2026-12-01"},
      {Located(TLocationSource::lsDatabase, "Z\xC3\xBCrich", "CH"), "Location: Z\xC3\xBCrich, CH",
       "from Tor's directory and the local database GeoLite2-City, 2026-12-01"},
      // A country database's entry, or one without a city.
      {Located(TLocationSource::lsDatabase, "", "SE"), "Location: city unknown, SE",
       "from Tor's directory and the local database GeoLite2-City, 2026-12-01"},
      {Located(TLocationSource::lsTorGeoIP, "", "SE"), "Location: city unknown, SE", "from Tor's GeoIP data"},
      // Tor has no country for the address ("??") or no GeoIP data.
      {Located(TLocationSource::lsTorGeoIP, "", ""), "Location: city unknown, country unknown",
       "from Tor's GeoIP data"},
      // The service's answer is shown as it came, empty members and all.
      {Located(TLocationSource::lsService, "", ""), "Location: , ", ""},
      {Located(TLocationSource::lsService, "Berlin", "DE"), "Location: Berlin, DE", ""},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Location);
    EXPECT_EQ(LCase.Location, LCase.Outcome.LocationText());
    EXPECT_EQ(LCase.Source, LCase.Outcome.SourceText());
    EXPECT_EQ(LCase.Source.empty() ? LCase.Location : LCase.Location + "\n" + LCase.Source,
              LCase.Outcome.Message());
  }
  // A failure is its message alone, whatever the source.
  TCheckOutcome LFailed = Located(TLocationSource::lsDatabase, "Stockholm", "SE");
  LFailed.Failure = "Failed to retrieve location: x";
  EXPECT_EQ("Failed to retrieve location: x", LFailed.Message());
  EXPECT_EQ("", LFailed.SourceText());
}

TEST(LocalCheck, SourcesHaveTheirJSONNames) {
  EXPECT_STREQ("service", LocationSourceName(TLocationSource::lsService));
  EXPECT_STREQ("database", LocationSourceName(TLocationSource::lsDatabase));
  EXPECT_STREQ("tor-geoip", LocationSourceName(TLocationSource::lsTorGeoIP));
}

// The database's country beside the service's: a warning only when both
// are codes and they differ.
TEST(LocalCheck, TheDatabasesCountryIsComparedWithTheServices) {
  TCheckOutcome LOutcome = Located(TLocationSource::lsService, "Berlin", "DE");
  LOutcome.Tor = TTorExitView{{std::string(40, 'A'), "exit1"}, "127.0.0.11", "de"};
  EXPECT_EQ(std::nullopt, DatabaseCountryDiffersWarning(LOutcome));
  LOutcome.Database = TGeoLocation{"Z\xC3\xBCrich", "Z\xC3\xBCrich", "ch", "Switzerland"};
  LOutcome.DatabaseMatch = CompareCountries("DE", "ch");
  EXPECT_EQ(TCountryMatch::cmDiffer, LOutcome.DatabaseMatch);
  EXPECT_EQ(
      "The local city database places the exit 127.0.0.11 in CH, but the geolocation service says DE. "
      "Databases often disagree; over plain http the exit could also have forged the service's answer.",
      DatabaseCountryDiffersWarning(LOutcome).value_or(""));
  LOutcome.DatabaseMatch = CompareCountries("Germany", "ch");
  EXPECT_EQ(std::nullopt, DatabaseCountryDiffersWarning(LOutcome));
}
