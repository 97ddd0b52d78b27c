// The city database's lookups: 10,000 addresses through TGeoDatabase::LookUp
// beside the same libmaxminddb calls in a plain loop (inet_pton,
// MMDB_lookup_sockaddr, MMDB_aget_value for the four names), on the same
// database, so that the ratio is the wrapper's own cost: its checks, the
// copies of the names and making them harmless. A second reference is the
// calls mmdblookup makes (MMDB_lookup_string, which parses with
// getaddrinfo). Both references copy the names out, as a C caller that
// keeps them must.
//
//   bench/ratios.py build/bench/geo_lookup_bench --benchmark_repetitions=15
//
// The database (4,096 networks of the city layout with non-ASCII names) is
// written at start-up by the tests' writer, tests/app/write_geo_database.pl.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "GeoDatabase.h"

namespace {

constexpr int KLookups = 10000;
constexpr int KNetworks = 4096;

const char* const KCities[] = {"Z\\u00fcrich", "S\\u00e3o Paulo", "K\\u00f8benhavn", "Stockholm", "Den Haag"};
const char* const KCountries[][2] = {
    {"CH", "Switzerland"}, {"BR", "Brazil"}, {"DK", "Denmark"}, {"SE", "Sweden"}, {"NL", "Netherlands"}};

// The database's path and the addresses looked up: most in its networks,
// every tenth in none.
struct TFixture {
  std::string Dir;
  std::string Path;
  std::vector<std::string> Addresses;

  TFixture() {
    char LTemplate[] = "/tmp/exitwatch-geobench-XXXXXX";
    if (!mkdtemp(LTemplate)) throw std::runtime_error("mkdtemp");
    Dir = LTemplate;
    Path = Dir + "/bench.mmdb";
    std::string LJson = R"({"type":"GeoLite2-City","epoch":1796083200,"types":{},"networks":[)";
    for (int i = 0; i < KNetworks; ++i) {
      const int k = i % 5;
      LJson += std::string(i ? "," : "") + R"([")" + "10." + std::to_string(i >> 8) + "." +
               std::to_string(i & 255) + R"(.0/24",{"city":{"names":{"en":")" + KCities[k] +
               R"(","de":"x"}},"subdivisions":[{"names":{"en":"Region )" + std::to_string(i) +
               R"("}}],"country":{"iso_code":")" + KCountries[k][0] + R"(","names":{"en":")" +
               KCountries[k][1] + R"("}}}])";
    }
    LJson += "]}";
    const std::string LDescription = Dir + "/bench.json";
    std::ofstream(LDescription) << LJson;
    const std::string LCommand = "perl '" EXITWATCH_SOURCE_DIR "/tests/app/write_geo_database.pl' '" + Path +
                                 "' < '" + LDescription + "'";
    if (std::system(LCommand.c_str()) != 0) throw std::runtime_error("cannot write the database");
    chmod(Path.c_str(), 0644);
    for (int i = 0; i < KLookups; ++i) {
      const int LNetwork = (i * 7919) % KNetworks;
      Addresses.push_back(i % 10 == 9 ? "192.0.2." + std::to_string(i % 256)
                                      : "10." + std::to_string(LNetwork >> 8) + "." +
                                            std::to_string(LNetwork & 255) + "." + std::to_string(i % 256));
    }
  }
  ~TFixture() {
    std::error_code LIgnored;
    std::filesystem::remove_all(Dir, LIgnored);
  }
};

TFixture& Fixture() {
  static TFixture LFixture;
  return LFixture;
}

const char* const KPaths[][5] = {{"city", "names", "en", nullptr},
                                 {"subdivisions", "0", "names", "en", nullptr},
                                 {"country", "iso_code", nullptr},
                                 {"country", "names", "en", nullptr}};

// What the plain loops do with the four names: copy each out of the
// mapping (bounded as the wrapper's are), as a C caller must who keeps a
// name beyond MMDB_close (libmaxminddb(3)).
std::size_t Touch(MMDB_entry_s* AEntry) {
  char LNames[4][KGeoNameMaxBytes + 1];
  std::size_t LBytes = 0;
  for (int i = 0; i < 4; ++i) {
    MMDB_entry_data_s LData;
    LNames[i][0] = 0;
    if (MMDB_aget_value(AEntry, &LData, KPaths[i]) == MMDB_SUCCESS && LData.has_data &&
        LData.type == MMDB_DATA_TYPE_UTF8_STRING) {
      const std::size_t LSize = LData.data_size < KGeoNameMaxBytes ? LData.data_size : KGeoNameMaxBytes;
      std::memcpy(LNames[i], LData.utf8_string, LSize);
      LNames[i][LSize] = 0;
      LBytes += LSize;
    }
  }
  benchmark::DoNotOptimize(LNames);
  return LBytes;
}

void Wrapper(benchmark::State& AState) {
  TFixture& LFixture = Fixture();
  const TGeoDatabase LDatabase(TGeoDatabaseFile{LFixture.Path, ""});
  for (auto _ : AState) {
    std::size_t LBytes = 0;
    for (const std::string& LAddress : LFixture.Addresses) {
      const std::optional<TGeoLocation> LLocation = LDatabase.LookUp(LAddress);
      if (LLocation)
        LBytes += LLocation->City.size() + LLocation->Region.size() + LLocation->CountryCode.size() +
                  LLocation->CountryName.size();
    }
    benchmark::DoNotOptimize(LBytes);
  }
  AState.SetItemsProcessed(AState.iterations() * KLookups);
}

void ReferenceSameCalls(benchmark::State& AState) {
  TFixture& LFixture = Fixture();
  MMDB_s LDatabase;
  if (MMDB_open(LFixture.Path.c_str(), MMDB_MODE_MMAP, &LDatabase) != MMDB_SUCCESS) {
    AState.SkipWithError("MMDB_open failed");
    return;
  }
  for (auto _ : AState) {
    std::size_t LBytes = 0;
    for (const std::string& LAddress : LFixture.Addresses) {
      sockaddr_in LIPv4{};
      if (inet_pton(AF_INET, LAddress.c_str(), &LIPv4.sin_addr) != 1) continue;
      LIPv4.sin_family = AF_INET;
      int LError = 0;
      MMDB_lookup_result_s LResult =
          MMDB_lookup_sockaddr(&LDatabase, reinterpret_cast<const sockaddr*>(&LIPv4), &LError);
      if (LError == MMDB_SUCCESS && LResult.found_entry) LBytes += Touch(&LResult.entry);
    }
    benchmark::DoNotOptimize(LBytes);
  }
  AState.SetItemsProcessed(AState.iterations() * KLookups);
  MMDB_close(&LDatabase);
}

void ReferenceMmdblookupCalls(benchmark::State& AState) {
  TFixture& LFixture = Fixture();
  MMDB_s LDatabase;
  if (MMDB_open(LFixture.Path.c_str(), MMDB_MODE_MMAP, &LDatabase) != MMDB_SUCCESS) {
    AState.SkipWithError("MMDB_open failed");
    return;
  }
  for (auto _ : AState) {
    std::size_t LBytes = 0;
    for (const std::string& LAddress : LFixture.Addresses) {
      int LGai = 0, LError = 0;
      MMDB_lookup_result_s LResult = MMDB_lookup_string(&LDatabase, LAddress.c_str(), &LGai, &LError);
      if (LGai == 0 && LError == MMDB_SUCCESS && LResult.found_entry) LBytes += Touch(&LResult.entry);
    }
    benchmark::DoNotOptimize(LBytes);
  }
  AState.SetItemsProcessed(AState.iterations() * KLookups);
  MMDB_close(&LDatabase);
}

}  // namespace

BENCHMARK(Wrapper)->Name("GeoLookup/Wrapper")->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceSameCalls)->Name("GeoLookup/ReferenceSameCalls")->Unit(benchmark::kMillisecond);
BENCHMARK(ReferenceMmdblookupCalls)
    ->Name("GeoLookupMmdblookup/ReferenceLookupString")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Wrapper)->Name("GeoLookupMmdblookup/Wrapper")->Unit(benchmark::kMillisecond);
