// The city database: a MaxMind-format file opened and looked up, as the
// check without a geolocation service does with a database it did not
// write.
//
// Input: 16 bytes of an address (looked up as that IPv6 address, and its
// last four bytes as an IPv4 address), then the database's bytes, which go
// into a file of our own (mode 0600) read through its /proc/self/fd name.
//
// Properties:
// - opening fails only with EGeoDatabaseError naming the setting, and a
//   lookup only with EGeoDatabaseError naming the address; nothing else
//   comes out;
// - every text read (the database's name, city, region, country code and
//   name) is well-formed UTF-8 without a control character (C0, DEL, C1)
//   and at most KGeoNameMaxBytes long;
// - the build date is YYYY-MM-DD or, beyond the year 9999, the epoch's
//   digits;
// - looking the same address up twice gives the same answer.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "GeoDatabase.h"

namespace {

const char KSource[] = "the fuzz input";

void CheckText(const char* AWhat, const std::string& AText) {
  FUZZ_CHECK(AText.size() <= KGeoNameMaxBytes, std::string(AWhat) + " too long: " + fuzz::Shown(AText));
  FUZZ_CHECK(fuzz::IsValidUTF8(AText), std::string(AWhat) + " is not UTF-8: " + fuzz::Shown(AText));
  for (std::size_t i = 0; i < AText.size(); ++i) {
    const auto u = static_cast<unsigned char>(AText[i]);
    FUZZ_CHECK(u >= 0x20 && u != 0x7F,
               std::string(AWhat) + " holds a control character: " + fuzz::Shown(AText));
    // U+0080..U+009F are C2 80..C2 9F.
    FUZZ_CHECK(!(u == 0xC2 && i + 1 < AText.size() && static_cast<unsigned char>(AText[i + 1]) <= 0x9F),
               std::string(AWhat) + " holds a C1 control: " + fuzz::Shown(AText));
  }
}

bool IsDate(const std::string& AText) {
  if (AText.size() == 10) {
    for (std::size_t i = 0; i < 10; ++i) {
      const bool LDash = i == 4 || i == 7;
      if (LDash ? AText[i] != '-' : (AText[i] < '0' || AText[i] > '9')) return false;
    }
    return true;
  }
  return !AText.empty() && AText.find_first_not_of("0123456789") == std::string::npos;
}

void LookUpTwice(const TGeoDatabase& ADatabase, const std::string& AAddress) {
  std::optional<TGeoLocation> LFirst;
  std::string LFirstFailure;
  try {
    LFirst = ADatabase.LookUp(AAddress);
  } catch (const EGeoDatabaseError& E) {
    LFirstFailure = E.Message();
    FUZZ_CHECK(LFirstFailure.rfind("Looking up " + AAddress + " in ", 0) == 0, LFirstFailure);
  }
  if (LFirst) {
    CheckText("city", LFirst->City);
    CheckText("region", LFirst->Region);
    CheckText("country code", LFirst->CountryCode);
    CheckText("country name", LFirst->CountryName);
  }
  std::optional<TGeoLocation> LSecond;
  std::string LSecondFailure;
  try {
    LSecond = ADatabase.LookUp(AAddress);
  } catch (const EGeoDatabaseError& E) {
    LSecondFailure = E.Message();
  }
  FUZZ_CHECK(LFirst == LSecond && LFirstFailure == LSecondFailure,
             "a second lookup of " + AAddress + " differs");
}

}  // namespace

// libmaxminddb 1.7.1 loses two blocks (about 4.5 KB) when MMDB_open refuses
// a database whose metadata holds bad data (corpus: leak_on_failed_open);
// the library's, not the wrapper's, and bounded by one per open.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libmaxminddb.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const std::string LRaw = R.Take(16);
  unsigned char LBytes[16] = {};
  for (std::size_t i = 0; i < LRaw.size(); ++i) LBytes[i] = static_cast<unsigned char>(LRaw[i]);
  char LIPv6[INET6_ADDRSTRLEN], LIPv4[INET_ADDRSTRLEN];
  inet_ntop(AF_INET6, LBytes, LIPv6, sizeof(LIPv6));
  inet_ntop(AF_INET, LBytes + 12, LIPv4, sizeof(LIPv4));
  const std::string LData = R.Rest();

  // In memory: no file system between inputs, and a descriptor of a
  // regular file of our own like any database.
  const int LFile = memfd_create("geo_database", MFD_CLOEXEC);
  if (LFile < 0) fuzz::Fail(__FILE__, __LINE__, "memfd_create");
  TScopeGuard LClose([LFile] { close(LFile); });
  std::size_t LDone = 0;
  while (LDone < LData.size()) {
    const ssize_t LWritten = write(LFile, LData.data() + LDone, LData.size() - LDone);
    if (LWritten <= 0) fuzz::Fail(__FILE__, __LINE__, "write");
    LDone += static_cast<std::size_t>(LWritten);
  }
  if (fchmod(LFile, 0600) != 0) fuzz::Fail(__FILE__, __LINE__, "fchmod");

  std::optional<TGeoDatabase> LDatabase;
  try {
    LDatabase.emplace(TGeoDatabaseFile{"/proc/self/fd/" + std::to_string(LFile), KSource});
  } catch (const EGeoDatabaseError& E) {
    FUZZ_CHECK(
        E.Message().rfind(std::string("GeoDatabaseFile from ") + KSource + " cannot be used: ", 0) == 0,
        E.Message());
    return 0;
  } catch (const std::exception& E) {
    fuzz::Fail(__FILE__, __LINE__, std::string("foreign exception escaped: ") + E.what());
  }
  CheckText("database name", LDatabase->Name());
  FUZZ_CHECK(IsDate(LDatabase->BuildDate()), LDatabase->BuildDate());
  FUZZ_ONLY_LIBRARY_EXCEPTIONS([&] {
    LookUpTwice(*LDatabase, LIPv6);
    LookUpTwice(*LDatabase, LIPv4);
    LookUpTwice(*LDatabase, "127.0.0.11");
  });
  return 0;
}
