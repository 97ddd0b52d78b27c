// The settings of the check without a geolocation service: the probe's
// destination and the city database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "EnvironmentScope.h"
#include "Settings.h"

namespace {

// A private configuration and data home, and none of the variables read.
class LocalModeSettingsTest : public ::testing::Test {
 protected:
  // Runs once the members exist, since FData is built from FConfig's path. The exitwatch directory
  // is made here because the tests write databases into it with std::ofstream, which creates files
  // but no directories.
  void SetUp() override {
    FData = FConfig.Path() + "/data";
    std::filesystem::create_directories(FData + "/exitwatch");
    setenv("XDG_DATA_HOME", FData.c_str(), 1);
  }

  // Replaces the whole settings file, so a second call leaves nothing of the first. The stream is
  // a temporary that is closed at the end of its statement, so the text is on file before chmod
  // narrows the mode to the owner's read and write.
  void WriteSettings(const std::string& AText) {
    std::filesystem::create_directories(FConfig.Path() + "/exitwatch");
    std::ofstream(SettingsFileName(), std::ios::trunc) << AText;
    chmod(SettingsFileName().c_str(), 0600);
  }

  // Declared before FConfig, so it is constructed first and destroyed last; the setenv calls in
  // SetUp and the tests all fall within its lifetime.
  testsupport::TEnvironmentScope FVariables{
      {"EXITWATCH_EXIT_PROBE_ADDRESS", "EXITWATCH_GEO_DATABASE_FILE", "XDG_DATA_HOME", "HOME"}, true};
  testsupport::TConfigHomeScope FConfig{"exitwatch-localmode"};
  std::string FData;
};

// Turns a refusal into a string to compare: the message of the ESettingsError, or the empty string
// if ARead returned normally. An exception of another type passes through and fails the test.
std::string RefusalOf(const std::function<void()>& ARead) {
  try {
    ARead();
  } catch (const ESettingsError& E) {
    return E.Message();
  }
  return std::string();
}

}  // namespace

// Each step leaves the earlier ones in place, which shows the precedence: the built-in default
// gives way to the settings file, and the file to the environment variable.
TEST_F(LocalModeSettingsTest, ExitProbeAddressDefaultsToTheTorProjectsHost) {
  const TTorAddress LProbe = ExitProbeAddress();
  EXPECT_EQ("check.torproject.org", LProbe.Host);
  EXPECT_EQ(443, LProbe.Port);
  EXPECT_EQ("check.torproject.org:443", LProbe.Text());
  WriteSettings("ExitProbeAddress = probe.example:80\n");
  EXPECT_EQ("probe.example:80", ExitProbeAddress().Text());
  // The brackets keep the colons of the IPv6 address apart from the one before the port, and
  // Text() gives them back.
  setenv("EXITWATCH_EXIT_PROBE_ADDRESS", "[::1]:8443", 1);
  EXPECT_EQ("[::1]:8443", ExitProbeAddress().Text());
  setenv("EXITWATCH_EXIT_PROBE_ADDRESS", "127.0.0.1:9", 1);
  EXPECT_EQ("127.0.0.1:9", ExitProbeAddress().Text());
}

TEST_F(LocalModeSettingsTest, BadExitProbeAddressesAreRefusedSayingWhatIsWrong) {
  const std::string LForm =
      ". Write it as host:port, the destination that Tor's exit is asked to reach (for example "
      "check.torproject.org:443).";
  struct TCase {
    std::string Value;
    std::string Why;
  };
  // Each Why is the middle of the full message: "check.torproject.org:0" must give the variable's
  // name, then "has a port that is not a number from 1 to 65535", then LForm. An empty value
  // counts as set here and is refused, unlike an empty EXITWATCH_GEO_DATABASE_FILE.
  const TCase LCases[] = {
      {"", "is empty"},
      {"check.torproject.org", "has no port"},
      {"check.torproject.org:0", "has a port that is not a number from 1 to 65535"},
      {"https://check.torproject.org:443",
       "has no usable host (an IPv4 address, an IPv6 address in brackets, or a host name)"},
      {"unix:/run/probe", "names a socket, but the probe's destination is reached by Tor's exit over TCP"},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Value);
    setenv("EXITWATCH_EXIT_PROBE_ADDRESS", LCase.Value.c_str(), 1);
    EXPECT_EQ(
        "ExitProbeAddress from the environment variable EXITWATCH_EXIT_PROBE_ADDRESS " + LCase.Why + LForm,
        RefusalOf([] { ExitProbeAddress(); }));
  }
}

TEST_F(LocalModeSettingsTest, TheUsualPlacesComeInOrder) {
  const std::vector<std::string> LSystem = {"/var/lib/GeoIP/GeoLite2-City.mmdb",
                                            "/usr/share/GeoIP/GeoLite2-City.mmdb",
                                            "/usr/share/GeoIP/dbip-city-lite.mmdb"};
  std::vector<std::string> LExpected = LSystem;
  // The user's own places follow the system's, GeoLite2 before dbip in both groups.
  LExpected.push_back(FData + "/exitwatch/GeoLite2-City.mmdb");
  LExpected.push_back(FData + "/exitwatch/dbip-city-lite.mmdb");
  EXPECT_EQ(LExpected, detail::GeoDatabasePlaces());
  // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  // With the relative value ignored, the data home becomes .local/share under HOME.
  setenv("HOME", "/home/someone", 1);
  LExpected = LSystem;
  LExpected.push_back("/home/someone/.local/share/exitwatch/GeoLite2-City.mmdb");
  LExpected.push_back("/home/someone/.local/share/exitwatch/dbip-city-lite.mmdb");
  EXPECT_EQ(LExpected, detail::GeoDatabasePlaces());
}

TEST_F(LocalModeSettingsTest, GeoDatabaseFileIsTheSettingElseTheFirstUsualPlaceThatExists) {
  // The machine's own places come first; this test can only use the
  // user's, behind them.
  for (const std::string& LPlace : detail::GeoDatabasePlaces())
    if (LPlace.compare(0, FData.size(), FData) != 0 && std::filesystem::exists(LPlace))
      GTEST_SKIP() << LPlace << " exists on this machine";
  EXPECT_EQ(TGeoDatabaseFile{}.Path, GeoDatabaseFile().Path);
  EXPECT_FALSE(GeoDatabaseFile().FromSetting());

  const std::string LDbip = FData + "/exitwatch/dbip-city-lite.mmdb";
  const std::string LGeoLite = FData + "/exitwatch/GeoLite2-City.mmdb";
  std::ofstream(LDbip) << "x";
  // The only file is in the last place, so the search has to pass over every missing one before
  // it.
  EXPECT_EQ(LDbip, GeoDatabaseFile().Path);
  EXPECT_FALSE(GeoDatabaseFile().FromSetting());
  // A link to nothing does not exist.
  std::filesystem::create_symlink(FData + "/nothing", LGeoLite);
  EXPECT_EQ(LDbip, GeoDatabaseFile().Path);
  // The link has to go first: the stream would otherwise follow it and create its target, leaving
  // a link in this place and not a plain file.
  std::filesystem::remove(LGeoLite);
  std::ofstream(LGeoLite) << "x";
  // Both files exist now, and the earlier place wins.
  EXPECT_EQ(LGeoLite, GeoDatabaseFile().Path);

  // A setting wins, whether its file exists or not; the one who opens it
  // says what is wrong with it.
  WriteSettings("GeoDatabaseFile = /srv/geo/city.mmdb\n");
  TGeoDatabaseFile LFile = GeoDatabaseFile();
  EXPECT_EQ("/srv/geo/city.mmdb", LFile.Path);
  EXPECT_EQ("settings file " + SettingsFileName(), LFile.Source);
  // The settings file still names /srv/geo/city.mmdb, so this shows the variable overriding it.
  setenv("EXITWATCH_GEO_DATABASE_FILE", "/opt/city.mmdb", 1);
  LFile = GeoDatabaseFile();
  EXPECT_EQ("/opt/city.mmdb", LFile.Path);
  EXPECT_EQ("the environment variable EXITWATCH_GEO_DATABASE_FILE", LFile.Source);
  // Set to the empty string: the usual places again.
  setenv("EXITWATCH_GEO_DATABASE_FILE", "", 1);
  // The empty variable hides the settings file's entry as well, which is still there; the search
  // finds LGeoLite again.
  EXPECT_EQ(LGeoLite, GeoDatabaseFile().Path);
  EXPECT_FALSE(GeoDatabaseFile().FromSetting());
}
