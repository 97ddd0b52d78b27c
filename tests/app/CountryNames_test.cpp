/*
 * Checks the table that turns two-letter country codes into names, first against the installed
 * iso-codes file and then against small files written for the test. Lookups go through
 * CountryName. The reader beneath it, ReadCountryNames, is called directly with a path, so that
 * each broken file can be paired with the exact message it must raise.
 */
#include "CountryNames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "MessageOf.h"

namespace {

// Gives the empty string when nothing is thrown, so a bad table that is accepted fails the
// comparison with its expected message.
std::string FailureOf(const std::function<void()>& ACall) {
  return MessageOf<ECountryNamesError>(ACall, "");
}

}  // namespace

// Debian's iso-codes, as installed.
TEST(CountryNames, NamesComeFromIsoCodes) {
  ASSERT_TRUE(std::filesystem::exists(KIsoCodesCountryFile)) << "iso-codes is not installed";
  struct TCase {
    std::string Code;
    std::string Name;
  };
  const TCase LCases[] = {
      {"SE", "Sweden"},
      {"se", "Sweden"},
      {"Ch", "Switzerland"},
      {"BR", "Brazil"},
      {"DE", "Germany"},
      // The name people use where iso-codes has one.
      {"KR", "South Korea"},
      {"TW", "Taiwan"},
      {"GB", "United Kingdom"},
      {"AX", "\xC3\x85land Islands"},
      // Tor's "no country", and what is no code.
      {"??", ""},
      {"XX", ""},
      {"", ""},
      {"SWE", ""},
  };
  for (const TCase& LCase : LCases) EXPECT_EQ(LCase.Name, CountryName(LCase.Code)) << LCase.Code;
}

TEST(CountryNames, ATableThatIsNotIsoCodesIsRefused) {
  char LTemplate[] = "/tmp/exitwatch-countries-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(LTemplate));
  const std::string LDir = LTemplate;
  const std::string LFile = LDir + "/iso_3166-1.json";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read. Truncating drops the previous case's text.
  auto Write = [&](const std::string& AText) { std::ofstream(LFile, std::ios::trunc) << AText; };

  // A missing file gives an empty table and no exception, unlike a file that is there but
  // malformed.
  EXPECT_TRUE(detail::ReadCountryNames(LDir + "/missing.json").empty());
  // Covers two rules at once: the code "se" is stored as "SE", and common_name wins over name.
  Write(R"({"3166-1": [{"alpha_2": "se", "name": "Sweden"}, {"alpha_2": "KR", "name": "Korea, Republic of",
            "common_name": "South Korea"}]})");
  const std::map<std::string, std::string> LExpected = {{"KR", "South Korea"}, {"SE", "Sweden"}};
  EXPECT_EQ(LExpected, detail::ReadCountryNames(LFile));

  const std::string LNotTable =
      "it is not iso-codes' table (an object whose \"3166-1\" is an array of objects with \"alpha_2\" and "
      "\"name\")";
  struct TCase {
    std::string Text;
    std::string Why;
  };
  const TCase LCases[] = {
      {"", LNotTable},
      // The JSON reader's own message.
      {"<html>", "Invalid character at line 1, pos 1: '<'"},
      {"[1]", LNotTable},
      {R"({"3166-2": []})", LNotTable},
      {R"({"3166-1": {}})", LNotTable},
      {R"({"3166-1": [1]})", LNotTable},
      {R"({"3166-1": [{"alpha_2": "SE"}]})", LNotTable},
      {R"({"3166-1": [{"name": "Sweden"}]})", LNotTable},
      {std::string(KCountryFileMaxSize + 1, ' '), "it is larger than 4 MiB"},
  };
  for (const TCase& LCase : LCases) {
    // Cut to 40 characters because the last case is more than 4 MiB of spaces.
    SCOPED_TRACE(LCase.Text.substr(0, 40));
    Write(LCase.Text);
    EXPECT_EQ("The table of country names " + LFile + " cannot be used: " + LCase.Why + ".",
              FailureOf([&] { detail::ReadCountryNames(LFile); }));
  }
  std::filesystem::remove_all(LDir);
}
