#include "GeoDatabase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "GeoDatabaseSupport.h"
#include "MessageOf.h"
#include "PipedProcess.h"

namespace {

using testsupport::CityRecord;
using testsupport::WriteGeoDatabase;

const char KFromEnvironment[] = "the environment variable EXITWATCH_GEO_DATABASE_FILE";
// U+FFFD, which stands in for what may not be shown.
const std::string R = "\xEF\xBF\xBD";

// Every test database sits in one private directory, made once.
class GeoDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char LTemplate[] = "/tmp/exitwatch-geodb-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(LTemplate));
    GDir = LTemplate;
    GCities = GDir + "/cities.mmdb";
    // JSON escapes, decoded by the writer's JSON reader.
    const std::string LNetworks =
        R"(["127.0.0.11/32",)" + CityRecord("Z\\u00fcrich", "Z\\u00fcrich", "CH", "Switzerland") + "]," +
        R"(["127.0.0.12/32",)" + CityRecord("S\\u00e3o Paulo", "S\\u00e3o Paulo", "BR", "Brazil") + "]," +
        // A country database's kind of entry: no city, no region.
        R"(["127.0.0.13/32",{"country":{"iso_code":"SE","names":{"en":"Sweden"}}}],)" +
        // A wider network, and one of IPv6.
        R"(["127.0.1.0/24",)" + CityRecord("Den Haag", "Zuid-Holland", "NL", "Netherlands") + "]," +
        R"(["::1/128",)" + CityRecord("\\u00c5re", "J\\u00e4mtland", "SE", "Sweden") + "]," +
        // What a hostile database could hold: control characters, C1
        // included, and a name longer than any real one.
        R"(["127.0.0.14/32",)" +
        CityRecord("Evil\\u001b[2JCity\\u0085", "R\\u0007", "X\\u0000", std::string(300, 'y')) + "]";
    ASSERT_EQ("", WriteGeoDatabase(GCities, LNetworks));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(GDir); }

  static std::string GDir;
  static std::string GCities;
};

std::string GeoDatabaseTest::GDir;
std::string GeoDatabaseTest::GCities;

TGeoDatabaseFile FromEnvironment(const std::string& APath) {
  return {APath, KFromEnvironment};
}

// The message of the EGeoDatabaseError that AAction raises; empty if none.
std::string FailureOf(const std::function<void()>& ACall) {
  return MessageOf<EGeoDatabaseError>(ACall, "");
}

std::string ReadBytes(const std::string& APath) {
  std::ifstream LIn(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(LIn), {});
}

void WriteBytes(const std::string& APath, const std::string& ABytes, mode_t AMode = 0644) {
  std::ofstream(APath, std::ios::binary | std::ios::trunc) << ABytes;
  chmod(APath.c_str(), AMode);
}

// What the reference reader, mmdblookup, says a value is; empty when it
// finds none.
std::string ReferenceLookUp(const std::string& AFile, const std::string& AAddress,
                            const std::vector<std::string>& APath) {
  std::vector<std::string> LArgs = {"mmdblookup", "--file", AFile, "--ip", AAddress};
  LArgs.insert(LArgs.end(), APath.begin(), APath.end());
  const TPipedRun LRun = RunPiped(LArgs, "", std::chrono::seconds(20));
  const size_t LStart = LRun.Out.find('"');
  const size_t LEnd = LRun.Out.rfind("\" <utf8_string>");
  if (!LRun.Succeeded() || LStart == std::string::npos || LEnd == std::string::npos || LEnd <= LStart)
    return std::string();
  return LRun.Out.substr(LStart + 1, LEnd - LStart - 1);
}

}  // namespace

TEST_F(GeoDatabaseTest, LooksUpTheCityLayout) {
  const TGeoDatabase LDatabase(FromEnvironment(GCities));
  EXPECT_EQ("Test-City", LDatabase.Name());
  EXPECT_EQ(std::uint64_t(testsupport::KGeoTestEpoch), LDatabase.BuildEpoch());
  EXPECT_EQ("2026-12-01", LDatabase.BuildDate());
  struct TCase {
    std::string Address;
    std::optional<TGeoLocation> Expected;
  };
  const TGeoLocation LZurich{"Z\xC3\xBCrich", "Z\xC3\xBCrich", "CH", "Switzerland"};
  const TGeoLocation LAre{"\xC3\x85re", "J\xC3\xA4mtland", "SE", "Sweden"};
  const TCase LCases[] = {
      {"127.0.0.11", LZurich},
      {"127.0.0.12", TGeoLocation{"S\xC3\xA3o Paulo", "S\xC3\xA3o Paulo", "BR", "Brazil"}},
      {"127.0.0.13", TGeoLocation{"", "", "SE", "Sweden"}},
      {"127.0.1.0", TGeoLocation{"Den Haag", "Zuid-Holland", "NL", "Netherlands"}},
      {"127.0.1.255", TGeoLocation{"Den Haag", "Zuid-Holland", "NL", "Netherlands"}},
      {"::1", LAre},
      {"[::1]", LAre},
      {"0:0:0:0:0:0:0:1", LAre},
      // IPv4 addresses sit at ::a.b.c.d of an IPv6 database.
      {"::127.0.0.11", LZurich},
      // Control characters, C1's NEL and NUL included, never come through;
      // an overlong name is cut.
      {"127.0.0.14", TGeoLocation{"Evil" + R + "[2JCity" + R, "R" + R, "X" + R, std::string(256, 'y')}},
      {"127.0.0.15", std::nullopt},
      {"127.0.2.1", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"::2", std::nullopt},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Address);
    EXPECT_EQ(LCase.Expected, LDatabase.LookUp(LCase.Address));
  }
  // The reference reader finds the same names in the same file.
  for (const char* LAddress : {"127.0.0.11", "127.0.0.12", "127.0.1.9", "::1"}) {
    SCOPED_TRACE(LAddress);
    const std::optional<TGeoLocation> LLocation = LDatabase.LookUp(LAddress);
    ASSERT_TRUE(LLocation);
    EXPECT_EQ(ReferenceLookUp(GCities, LAddress, {"city", "names", "en"}), LLocation->City);
    EXPECT_EQ(ReferenceLookUp(GCities, LAddress, {"subdivisions", "0", "names", "en"}), LLocation->Region);
    EXPECT_EQ(ReferenceLookUp(GCities, LAddress, {"country", "iso_code"}), LLocation->CountryCode);
    EXPECT_EQ(ReferenceLookUp(GCities, LAddress, {"country", "names", "en"}), LLocation->CountryName);
  }
}

// Only addresses are looked up: a name is never resolved, and what Tor
// sent is shown harmless.
TEST_F(GeoDatabaseTest, TextThatIsNoAddressIsRefused) {
  const TGeoDatabase LDatabase(FromEnvironment(GCities));
  const std::string LIn =
      " in the city database of GeoDatabaseFile from the environment variable EXITWATCH_GEO_DATABASE_FILE "
      "failed: it is not an IP address.";
  struct TCase {
    std::string Address;
    std::string Shown;
  };
  const TCase LCases[] = {
      {"", ""},
      {"localhost", "localhost"},
      {"exit.example", "exit.example"},
      {"127.0.0.1:80", "127.0.0.1:80"},
      {"127.0.0.256", "127.0.0.256"},
      {"[127.0.0.1]", "[127.0.0.1]"},
      {"::1%lo", "::1%lo"},
      {"127.0.0.11\r\n", "127.0.0.11" + R + R},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Address);
    EXPECT_EQ("Looking up " + LCase.Shown + LIn, FailureOf([&] { LDatabase.LookUp(LCase.Address); }));
  }
  // A database found in a usual place is named by its path.
  const TGeoDatabase LFound(TGeoDatabaseFile{GCities, ""});
  EXPECT_EQ("Looking up x in the city database " + GCities + " failed: it is not an IP address.",
            FailureOf([&] { LFound.LookUp("x"); }));
}

TEST_F(GeoDatabaseTest, OnlyAUsableFileOfTheUsersOwnIsOpened) {
  const std::string LDir = GDir + "/rules";
  std::filesystem::create_directory(LDir);
  const std::string LBytes = ReadBytes(GCities);
  ASSERT_GT(LBytes.size(), 100u);
  auto Write = [&](const std::string& AName, const std::string& ABytes, mode_t AMode) {
    const std::string LPath = LDir + "/" + AName;
    WriteBytes(LPath, ABytes, AMode);
    return LPath;
  };
  const std::string LGood = Write("good.mmdb", LBytes, 0644);
  const std::string LLink = LDir + "/link.mmdb";
  symlink(LGood.c_str(), LLink.c_str());
  const std::string LFifo = LDir + "/fifo.mmdb";
  mkfifo(LFifo.c_str(), 0600);
  // Sparse: beyond the bound without writing it.
  const std::string LHuge = Write("huge.mmdb", LBytes, 0644);
  ASSERT_EQ(0, truncate(LHuge.c_str(), KGeoDatabaseMaxSize + 1));
  const std::string LAtBound = Write("bound.mmdb", LBytes, 0644);
  ASSERT_EQ(0, truncate(LAtBound.c_str(), KGeoDatabaseMaxSize));

  const std::string LWritable =
      "group or others may change it, and so make exitwatch place the exit anywhere";
  const std::string LNoMetadata =
      "it is not a MaxMind-format database that can be read (The MaxMind DB file contains invalid metadata)";
  struct TCase {
    std::string Path;
    std::string Fault;  // "": opened
  };
  std::vector<TCase> LCases = {
      {LGood, ""},
      {Write("own.mmdb", LBytes, 0600), ""},
      {LLink, ""},
      {LDir + "/missing.mmdb", "it cannot be opened (No such file or directory)"},
      {LGood + "/x", "it cannot be opened (Not a directory)"},
      {LDir, "it is not a regular file"},
      // Refused at once, without waiting for a writer.
      {LFifo, "it is not a regular file"},
      {Write("group.mmdb", LBytes, 0664), LWritable},
      {Write("world.mmdb", LBytes, 0646), LWritable},
      {LHuge, "it is larger than 512 MiB, more than any city database"},
      // At the bound it is read, and its zeros are no database.
      {LAtBound, LNoMetadata},
      {Write("empty.mmdb", "", 0644), "it is empty"},
      {Write("text.mmdb", "GeoLite2-City\n", 0644), LNoMetadata},
      // Cut short: the metadata at the end is gone.
      {Write("half.mmdb", LBytes.substr(0, LBytes.size() / 2), 0644), LNoMetadata},
      // Cut inside the metadata, after its marker.
      {Write("cut.mmdb", LBytes.substr(0, LBytes.size() - 20), 0644),
       "it is not a MaxMind-format database that can be read (The MaxMind DB file's data section contains "
       "bad "
       "data (unknown data type or corrupt data))"},
  };
  // A find of the fuzz target (after its 16 bytes of an address): metadata
  // with bad data, on which libmaxminddb 1.7.1 loses memory but must not
  // crash.
  LCases.push_back(
      {Write("metadata.mmdb",
             ReadBytes(EXITWATCH_SOURCE_DIR "/tests/fuzz/corpus/geo_database/leak_on_failed_open").substr(16),
             0644),
       "it is not a MaxMind-format database that can be read (The MaxMind DB file's data section contains "
       "bad "
       "data (unknown data type or corrupt data))"});
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.Path);
    const std::string LFailure = FailureOf([&] { TGeoDatabase LDatabase(FromEnvironment(LCase.Path)); });
    if (LCase.Fault.empty()) {
      EXPECT_EQ("", LFailure);
      continue;
    }
    EXPECT_EQ(std::string("GeoDatabaseFile from ") + KFromEnvironment + " cannot be used: " + LCase.Fault +
                  ". Set it to a city database in the MaxMind format (.mmdb), or leave it empty to use the "
                  "first of the usual places that holds one.",
              LFailure);
    // The setting's value, a path, is not repeated.
    EXPECT_EQ(std::string::npos, LFailure.find(LDir));
  }
  // One found in a usual place is named by its path, which is no setting.
  EXPECT_EQ("The city database " + LFifo +
                " cannot be used: it is not a regular file. Correct or remove it, or set GeoDatabaseFile to "
                "another city database in the MaxMind format (.mmdb).",
            FailureOf([&] {
              TGeoDatabase LDatabase(TGeoDatabaseFile{LFifo, ""});
            }));
}

// Whoever owns the database chooses where exitwatch says the exit is.
TEST_F(GeoDatabaseTest, FileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string LPath = GDir + "/theirs.mmdb";
  WriteBytes(LPath, ReadBytes(GCities));
  // Root's own files, such as a database of the system's, are fine.
  EXPECT_EQ("", FailureOf([&] { TGeoDatabase LDatabase(FromEnvironment(LPath)); }));
  ASSERT_EQ(0, chown(LPath.c_str(), 65534, 65534));
  EXPECT_EQ(std::string("GeoDatabaseFile from ") + KFromEnvironment +
                " cannot be used: it belongs to another user, who could make exitwatch place the exit "
                "anywhere. Set it to a city database in the MaxMind format (.mmdb), or leave it empty to use "
                "the first of the usual places that holds one.",
            FailureOf([&] { TGeoDatabase LDatabase(FromEnvironment(LPath)); }));
}

TEST_F(GeoDatabaseTest, AValueOfAnotherTypeIsADamagedEntry) {
  const std::string LPath = GDir + "/types.mmdb";
  ASSERT_EQ("",
            WriteGeoDatabase(
                LPath,
                R"(["127.0.0.11/32",{"city":{"names":{"en":5}}}],)"
                R"(["127.0.0.12/32",{"country":{"iso_code":["SE"]}}],)"
                // A map where an array was expected: the path does not
                // match, and the region is unknown.
                R"(["127.0.0.13/32",{"subdivisions":{"0":1},"city":{"names":{"de":"K\u00f6ln"}}}])",
                "Test-City",
                R"({"en":"uint32","iso_code":["array","utf8_string"],"subdivisions":"map","0":"uint32"})"));
  const TGeoDatabase LDatabase(TGeoDatabaseFile{LPath, ""});
  const std::string LIn = " in the city database " + LPath + " failed: ";
  EXPECT_EQ("Looking up 127.0.0.11" + LIn + "its city.names.en is not text.",
            FailureOf([&] { LDatabase.LookUp("127.0.0.11"); }));
  EXPECT_EQ("Looking up 127.0.0.12" + LIn + "its country.iso_code is not text.",
            FailureOf([&] { LDatabase.LookUp("127.0.0.12"); }));
  // Only English names are read.
  EXPECT_EQ(TGeoLocation{}, LDatabase.LookUp("127.0.0.13"));
}

// A damaged or cut-off database is refused or looked up, never a crash:
// every length of the file, and every byte of it changed.
TEST_F(GeoDatabaseTest, DamagedDatabasesFailCleanly) {
  const std::string LBytes = ReadBytes(GCities);
  const std::string LPath = GDir + "/damaged.mmdb";
  const char* const LAddresses[] = {"127.0.0.11", "127.0.0.12", "127.0.0.13",
                                    "127.0.1.1",  "::1",        "127.0.0.14"};
  int LOpened = 0, LRefused = 0, LLookUpsFailed = 0;
  auto Try = [&](const std::string& ABytes) {
    WriteBytes(LPath, ABytes);
    std::optional<TGeoDatabase> LDatabase;
    const std::string LFailure = FailureOf([&] { LDatabase.emplace(FromEnvironment(LPath)); });
    if (!LDatabase) {
      EXPECT_EQ(0u, LFailure.find("GeoDatabaseFile from "));
      ++LRefused;
      return;
    }
    ++LOpened;
    for (const char* LAddress : LAddresses) {
      const std::string LLookUp = FailureOf([&] { LDatabase->LookUp(LAddress); });
      if (!LLookUp.empty()) {
        EXPECT_EQ(0u, LLookUp.find(std::string("Looking up ") + LAddress + " in the city database of"));
        ++LLookUpsFailed;
      }
    }
  };
  for (size_t LLength = 0; LLength < LBytes.size(); ++LLength) Try(LBytes.substr(0, LLength));
  for (size_t i = 0; i < LBytes.size(); ++i) {
    std::string LChanged = LBytes;
    LChanged[i] = static_cast<char>(LChanged[i] ^ 0xFF);
    Try(LChanged);
  }
  // Both roads were taken: some damage is found at the start, some only by
  // a lookup.
  EXPECT_GT(LRefused, 0);
  EXPECT_GT(LOpened, 0);
  EXPECT_GT(LLookUpsFailed, 0);
}

TEST(GeoDatabaseText, ControlCharactersAndBrokenUTF8AreMadeHarmless) {
  struct TCase {
    std::string In;
    size_t Max;
    std::string Out;
  };
  const TCase LCases[] = {
      {"Stockholm", 256, "Stockholm"},
      {"Z\xC3\xBCrich", 256, "Z\xC3\xBCrich"},
      {"\xF0\x9F\x87\xB8\xF0\x9F\x87\xAA", 256, "\xF0\x9F\x87\xB8\xF0\x9F\x87\xAA"},
      {"a\tb\nc\x7F", 256, "a" + R + "b" + R + "c" + R},
      {std::string("a\0b", 3), 256, "a" + R + "b"},
      // C1 controls (U+0085, U+009B) are controls too.
      {"\xC2\x85x\xC2\x9B", 256, R + "x" + R},
      {"\xC2\xA0", 256, "\xC2\xA0"},
      // Ill-formed UTF-8: a lone continuation byte, a cut-off sequence, an
      // overlong form, a surrogate.
      {"\x80x", 256, R + "x"},
      {"x\xC3", 256, "x" + R},
      {"\xC0\xAF", 256, R + R},
      {"\xED\xA0\x80", 256, R + R + R},
      // Cut at a character's boundary, never inside one.
      {"abc", 2, "ab"},
      {"a\xC3\xBC", 2, "a"},
      {"a\xC3\xBC", 3, "a\xC3\xBC"},
      {"a\x01", 3, "a"},
      {"", 0, ""},
  };
  for (const TCase& LCase : LCases) {
    SCOPED_TRACE(LCase.In);
    EXPECT_EQ(LCase.Out, detail::HarmlessText(LCase.In, LCase.Max));
  }
}

TEST(GeoDatabaseText, BuildDatesAreDaysInUTC) {
  struct TCase {
    std::uint64_t Epoch;
    std::string Date;
  };
  const TCase LCases[] = {
      {0, "1970-01-01"},
      {1796083200, "2026-12-01"},
      {1796083199, "2026-11-30"},
      {951782400, "2000-02-29"},
      {253402300799, "9999-12-31"},
      {253402300800, "253402300800"},
      {UINT64_MAX, "18446744073709551615"},
  };
  for (const TCase& LCase : LCases) EXPECT_EQ(LCase.Date, detail::EpochDate(LCase.Epoch)) << LCase.Epoch;
}
