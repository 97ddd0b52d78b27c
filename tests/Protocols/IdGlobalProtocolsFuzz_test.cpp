// Long randomised runs over the date parsers and the other text scanners:
// random and mutated inputs must never crash, raise or give values outside
// what the parsers can produce. The seeds are fixed so a failure repeats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "IdGlobalProtocols.h"

namespace {

class TMutator {
 public:
  explicit TMutator(unsigned ASeed) : FRandom(ASeed) {}

  int Below(int AMax) { return std::uniform_int_distribution<int>(0, AMax - 1)(FRandom); }

  char AnyByte() { return static_cast<char>(Below(256)); }
  char FromAlphabet(const std::string& AAlphabet) {
    return AAlphabet[static_cast<std::size_t>(Below(static_cast<int>(AAlphabet.size())))];
  }

  std::string Random(const std::string& AAlphabet, int AMaxLength) {
    std::string LText;
    const int LLength = Below(AMaxLength + 1);
    for (int i = 0; i < LLength; ++i) LText += Below(8) == 0 ? AnyByte() : FromAlphabet(AAlphabet);
    return LText;
  }

  // A few edits of a valid input: replace, insert, delete, duplicate or cut.
  std::string Mutate(std::string AText, const std::string& AAlphabet) {
    const int LEdits = 1 + Below(4);
    for (int e = 0; e < LEdits; ++e) {
      const int n = static_cast<int>(AText.size());
      const std::size_t LPos = static_cast<std::size_t>(n > 0 ? Below(n) : 0);
      switch (Below(5)) {
        case 0:
          if (n > 0) AText[LPos] = Below(4) == 0 ? AnyByte() : FromAlphabet(AAlphabet);
          break;
        case 1:
          AText.insert(LPos, 1, FromAlphabet(AAlphabet));
          break;
        case 2:
          if (n > 0) AText.erase(LPos, static_cast<std::size_t>(1 + Below(3)));
          break;
        case 3:
          AText.insert(LPos, AText.substr(LPos, static_cast<std::size_t>(Below(8))));
          break;
        default:
          AText.resize(LPos);
          break;
      }
    }
    return AText;
  }

 private:
  std::mt19937 FRandom;
};

// The result of a date parser is "none" or a date the formatter can write.
void ExpectUsableDate(TDateTime AValue, const std::string& AInput) {
  if (AValue == 0.0) return;
  int y, m, d;
  DecodeDate(AValue, y, m, d);
  // A zone can move the first day of year 1 back into year 0.
  EXPECT_GE(y, 0) << AInput;
  EXPECT_LE(y, 9999 + 1) << AInput;
  EXPECT_EQ(DateTimeGMTToHttpStr(AValue).size(), 29u) << AInput;
}

class GlobalProtocolsFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* LOld = std::getenv("TZ")) {
      FOldZone = LOld;
      FHadZone = true;
    }
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void TearDown() override {
    if (FHadZone)
      setenv("TZ", FOldZone.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string FOldZone;
  bool FHadZone = false;
};

const std::string DateAlphabet = "0123456789 :-+.,/TZAMPGMTSunNovJanEST\t()";
const std::vector<std::string> DateSeeds = {
    "Sun, 06 Nov 1994 08:49:37 GMT",
    "Sunday, 06-Nov-94 08:49:37 GMT",
    "Sun Nov  6 08:49:37 1994",
    "2024-05-01T10:20:30.250+02:00",
    "2024-05-01",
    "06 Nov 1994 8.49.37 PM +0100",
    "Wed, 09-Jun-2021 10:18:14 GMT",
    "Mon, 01 Jan 2024 12:00:00 EST",
    "2024-05-01T10:20Z",
};

TEST_F(GlobalProtocolsFuzz, DateParsersNeverFail) {
  TMutator LRandom(20240501);
  int LDates = 0, LCookies = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string LInput =
        i % 2 == 0
            ? LRandom.Random(DateAlphabet, 48)
            : LRandom.Mutate(DateSeeds[static_cast<std::size_t>(i / 2) % DateSeeds.size()], DateAlphabet);
    TDateTime LLocal = 0.0, LCookie = 0.0, LOffset = 0.0;
    std::string LText = LInput;
    TDateTime LRaw = 0.0;
    bool LParsed = false;
    ASSERT_NO_THROW({
      LLocal = GMTToLocalDateTime(LInput);
      LCookie = CookieStrToLocalDateTime(LInput);
      LOffset = GmtOffsetStrToDateTime(LInput);
      LParsed = RawStrInternetToDateTime(LText, LRaw);
    }) << LInput;
    ExpectUsableDate(LLocal, LInput);
    ExpectUsableDate(LCookie, LInput);
    // No zone is a whole day away from UTC.
    EXPECT_LT(LOffset, 1.0) << LInput;
    EXPECT_GT(LOffset, -1.0) << LInput;
    if (!LParsed) {
      EXPECT_EQ(LRaw, 0.0) << LInput;
    }
    if (LLocal != 0.0) ++LDates;
    if (LCookie != 0.0) {
      ++LCookies;
      // Whatever the cookie rules accept is written and read back the same.
      EXPECT_EQ(CookieStrToLocalDateTime(DateTimeGMTToCookieStr(LCookie)), LCookie) << LInput;
    }
  }
  // The mutated seeds keep enough inputs valid to exercise the success paths.
  EXPECT_GT(LDates, 2000);
  EXPECT_GT(LCookies, 1000);
}

TEST_F(GlobalProtocolsFuzz, HeaderParametersSurviveRewriting) {
  TMutator LRandom(7);
  const std::string LAlphabet = "abcXYZ019 =;\"\\,/.:?{}[]()<>@\t\r";
  const std::string LValueAlphabet = "abc 01;\"\\=/.{}?\t";
  for (int i = 0; i < 20000; ++i) {
    const TIdHeaderQuotingType LQuote = static_cast<TIdHeaderQuotingType>(i % 4);
    const std::string LHeader = "text/plain; " + LRandom.Random(LAlphabet, 40);
    const std::string LValue = Trim(LRandom.Random(LValueAlphabet, 12));
    std::string LResult, LOld;
    ASSERT_NO_THROW({
      TStringList LList;
      SplitHeaderSubItems(LHeader, &LList, LQuote);
      LResult = ReplaceHeaderSubItem(LHeader, "param", LValue, LOld, LQuote);
    }) << LHeader;
    // Every type but the plain one quotes what would end an unquoted value.
    if (LQuote != QuotePlain && !LValue.empty()) {
      EXPECT_EQ(ExtractHeaderSubItem(LResult, "param", LQuote), LValue) << LHeader << " -> " << LResult;
    }
  }
}

TEST_F(GlobalProtocolsFuzz, MetaScanWrapAndPathsNeverFail) {
  TMutator LRandom(99);
  const std::string LHtmlAlphabet = "<>!-?/=\"' \tmetaMETAhttp-equivcontentcharsetheadhtmlbodytitlescript";
  const std::string LSeed =
      "<html><head><!-- c --><title>t</title><script>x</script><meta http-equiv=\"A\" content=\"1\">"
      "<meta charset='utf-8'></head><body></body></html>";
  for (int i = 0; i < 20000; ++i) {
    const std::string LHtml =
        i % 2 == 0 ? LRandom.Random(LHtmlAlphabet, 80) : LRandom.Mutate(LSeed, LHtmlAlphabet);
    TStringStream LStream(LHtml);
    TStringList LList;
    std::string LCharSet;
    ASSERT_NO_THROW(ParseMetaHTTPEquiv(&LStream, &LList, LCharSet)) << LHtml;
    EXPECT_LE(LCharSet.size(), LHtml.size());

    const std::string LLine = LRandom.Random(" ,\t\"abc\r\n", 60);
    std::string LWrapped;
    ASSERT_NO_THROW(LWrapped = IdWrapText(LLine, "\r\n ", " \t,", 1 + LRandom.Below(12))) << LLine;
    // Wrapping only inserts break strings and drops break characters.
    std::string LLetters, LWrappedLetters;
    for (char C : LLine)
      if (C != ' ' && C != '\t' && C != ',' && C != '\r' && C != '\n') LLetters += C;
    for (char C : LWrapped)
      if (C != ' ' && C != '\t' && C != ',' && C != '\r' && C != '\n') LWrappedLetters += C;
    EXPECT_EQ(LWrappedLetters, LLetters) << LLine;

    const std::string LPath = LRandom.Random("/.ab", 16);
    std::string LResolved;
    ASSERT_NO_THROW(LResolved = ProcessPath(LRandom.Random("/.ab", 16), LPath)) << LPath;
    if (LPath.empty() || LPath[0] != '/') {
      EXPECT_EQ(LResolved.find("//"), std::string::npos) << LPath << " -> " << LResolved;
    }
  }
}

}  // namespace
