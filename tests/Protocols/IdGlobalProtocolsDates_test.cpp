// HTTP and cookie dates: parsing, zones, formatting and local time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "IdGlobalProtocols.h"

namespace {

// Runs each test in a fixed zone and puts the machine's zone back after.
class HttpDateZones : public ::testing::Test {
 protected:
  // Remembers the current TZ value before replacing it. The text is copied into a std::string
  // because the pointer from getenv may become invalid once setenv changes the variable. UTC0
  // makes local time equal to UTC, so tests that keep this zone can write their expected local
  // results as UTC.
  void SetUp() override {
    if (const char* LOld = std::getenv("TZ")) FOldZone = LOld;
    UseZone("UTC0");
  }
  // Restores a variable that was unset by unsetting it again, since an empty TZ is not the same as
  // no TZ. The closing tzset makes the C library reread the restored value; without it, later code
  // in this process could still convert with the test's zone.
  void TearDown() override {
    if (FOldZone)
      setenv("TZ", FOldZone->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Changing the environment variable alone is not enough: the C library keeps its own parsed zone
  // state, which tzset refreshes. A test may call this again in its body, because TearDown
  // restores the value saved by SetUp, not the last one set.
  static void UseZone(const char* AZone) {
    setenv("TZ", AZone, 1);
    tzset();
  }

 private:
  // Has no value when TZ was not set at all, which TearDown must tell apart from a TZ set to an
  // empty string.
  std::optional<std::string> FOldZone;
};

// Central European time with its daylight saving rules, written out so the
// test needs no zone database.
constexpr char CentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// "YYYY-MM-DD hh:mm:ss.zzz", or "none" for 0.0.
std::string Show(TDateTime AValue) {
  // 0.0 is also the valid moment 1899-12-30 00:00:00, so that exact midnight prints as "none" and
  // cannot serve as an expected date in these tables.
  if (AValue == 0.0) return "none";
  int y, mo, d, h, mi, s, ms;
  DecodeDate(AValue, y, mo, d);
  DecodeTime(AValue, h, mi, s, ms);
  char LText[40];
  std::snprintf(LText, sizeof(LText), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d", y, mo, d, h, mi, s, ms);
  return LText;
}

// Builds the expected value from its parts; omitted time parts mean midnight. For days before
// 1899-12-30 the date is negative while the fraction still counts forward from midnight, so the
// time is subtracted: 1899-12-29 18:00 is -1 - 0.75 = -1.75. Adding would give -0.25, which reads
// as 06:00 on 1899-12-30.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  const TDateTime LDate = EncodeDate(y, mo, d);
  const TDateTime LTime = EncodeTime(h, mi, s, ms);
  return LDate < 0 ? LDate - LTime : LDate + LTime;
}

struct DateCase {
  const char* Text;
  const char* Expected;  // UTC, or "none"
};

using InternetDates = HttpDateZones;

// The parsed time has its zone offset subtracted to reach UTC, then is turned into local time,
// which the fixture makes identical. So 08:49:37 +0100 becomes 07:49:37, and AMT, four hours
// behind, becomes 12:49:37. Two-digit years up to 49 fall in the 2000s and from 50 in the 1900s;
// three-digit years are added to 1900, so 124 is 2024.
TEST_F(InternetDates, ParseTheThreeHttpFormsAndVariants) {
  // The rows around 1899-12-30 catch plain subtraction on the number. 01:00 that day is about
  // 0.0417; taking off two hours gives -0.0417, which still reads as 01:00 on the same day. The
  // correct result, 23:00 the day before, is about -1.9583. The month with \304 holds a single
  // Latin-1 byte, not UTF-8.
  const DateCase LCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37.000"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06 08:49:37.000"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06 08:49:37.000"},
      {"Sun,06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37.000"},
      {"  Sun, 06 Nov 1994 08:49:37 GMT  ", "1994-11-06 08:49:37.000"},
      {"06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37.000"},
      {"Nov 6 1994 08:49:37 GMT", "1994-11-06 08:49:37.000"},
      {"Sun, 06 Nov 1994 08:49 GMT", "1994-11-06 08:49:00.000"},
      {"Sun, 06 Nov 1994", "1994-11-06 00:00:00.000"},
      {"Sun Nov  6 08:49:37 1994 +0100", "1994-11-06 07:49:37.000"},
      {"Wed, 6 Nov 2024 08:49:37 +0000", "2024-11-06 08:49:37.000"},
      // Month names of other languages.
      {"06 Okt 1994 08:49:37 GMT", "1994-10-06 08:49:37.000"},
      {"06 M\304RZ 1994 08:49:37 GMT", "1994-03-06 08:49:37.000"},
      {"06-Sept-1994 08:49:37 GMT", "1994-09-06 08:49:37.000"},
      {"06 juin 1994 08:49:37 GMT", "1994-06-06 08:49:37.000"},
      // Two- and three-digit years.
      {"06-Nov-49 08:49:37 GMT", "2049-11-06 08:49:37.000"},
      {"06-Nov-50 08:49:37 GMT", "1950-11-06 08:49:37.000"},
      {"06-Nov-00 08:49:37 GMT", "2000-11-06 08:49:37.000"},
      {"06 Nov 094 08:49:37 GMT", "1994-11-06 08:49:37.000"},
      {"06 Nov 124 08:49:37 GMT", "2024-11-06 08:49:37.000"},
      // Twelve-hour times; the zone after the marker is not read.
      {"06 Nov 1994 8.49.37 PM +0100", "1994-11-06 20:49:37.000"},
      {"06 Nov 1994 12:00:00 AM", "1994-11-06 00:00:00.000"},
      {"06 Nov 1994 12:30:00 PM", "1994-11-06 12:30:00.000"},
      {"06 Nov 1994 08:49:37AM GMT", "1994-11-06 08:49:37.000"},
      // Zone names that hold the letters AM or PM are zones, not markers.
      {"Sun, 06 Nov 1994 08:49:37 AMT", "1994-11-06 12:49:37.000"},
      {"Sun, 06 Nov 1994 08:49:37 PMDT", "1994-11-06 10:49:37.000"},
      {"Sun, 06 Nov 1994 08:49:37 GAMT", "1994-11-06 17:49:37.000"},
      // Zones.
      {"Mon, 01 Jan 2024 12:00:00 EST", "2024-01-01 01:00:00.000"},
      {"Mon, 01 Jan 2024 12:00:00 PST", "2024-01-01 20:00:00.000"},
      {"Mon, 01 Jan 2024 12:00:00 cest", "2024-01-01 10:00:00.000"},
      {"Mon, 01 Jan 2024 12:00:00 XYZ", "2024-01-01 12:00:00.000"},
      {"Mon, 01 Jan 2024 12:00:00 -05", "2024-01-01 17:00:00.000"},
      {"Mon, 01 Jan 2024 00:30:00 +01:00", "2023-12-31 23:30:00.000"},
      // Before 1899-12-30 the time of day is the value's absolute fraction:
      // a zone must move the moment, not the number, and may cross that
      // day either way.
      {"Thu, 01 Jan 1880 10:00:00 +0200", "1880-01-01 08:00:00.000"},
      {"Sat, 30 Dec 1899 01:00:00 +0200", "1899-12-29 23:00:00.000"},
      {"Fri, 29 Dec 1899 23:30:00 -0100", "1899-12-30 00:30:00.000"},
      // Not dates.
      {"", "none"},
      {"   ", "none"},
      {"hello", "none"},
      {"Sun, 31 Feb 2024 10:00:00 GMT", "none"},
      {"Sun, 06 Foo 1994 08:49:37 GMT", "none"},
      {"Sun, 06 Nov 1994 25:49:37 GMT", "none"},
      {"Sun, 06 Nov", "none"},
      {"Sun, 06 Nov 99999999999 08:49:37 GMT", "none"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed text tells which row failed.
  for (const DateCase& c : LCases) EXPECT_EQ(Show(GMTToLocalDateTime(c.Text)), c.Expected) << c.Text;
}

// The same entry point also takes the year-first form. A date may stop at the year, month or day
// and starts at the first of whatever is left out, but once a time is present a zone has to
// follow. Fractions are kept to milliseconds, and offsets can carry minutes: 10:20:30.999-0130 is
// 11:50:30.999 UTC.
TEST_F(InternetDates, ParseIso8601WithOffsetsAndFractions) {
  // The row for year 1012 combines a negative day number with both a fraction of a second and an
  // offset, so the milliseconds must survive the sign change: 10:20:30.250 less two hours is
  // 08:20:30.250.
  const DateCase LCases[] = {
      {"2024-05-01T10:20:30Z", "2024-05-01 10:20:30.000"},
      {"2024-05-01T10:20:30+02:00", "2024-05-01 08:20:30.000"},
      {"2024-05-01T10:20:30.250+02:00", "2024-05-01 08:20:30.250"},
      {"2024-05-01T10:20:30.5Z", "2024-05-01 10:20:30.500"},
      {"2024-05-01T10:20:30.123456Z", "2024-05-01 10:20:30.123"},
      {"2024-05-01T10:20:30.999-0130", "2024-05-01 11:50:30.999"},
      {"1012-05-01T10:20:30.250+02:00", "1012-05-01 08:20:30.250"},
      {"2024-05-01T10:20Z", "2024-05-01 10:20:00.000"},
      {"2024-05-01T10:20 +0100", "2024-05-01 09:20:00.000"},
      {"2024-05-01", "2024-05-01 00:00:00.000"},
      {"2024-05", "2024-05-01 00:00:00.000"},
      {"2024", "2024-01-01 00:00:00.000"},
      // A time must be followed by its zone.
      {"2024-05-01T10:20:30", "none"},
      {"2024-05-01T10:20", "none"},
      {"2024-05-01T10:20:30.250", "none"},
      // Invalid values and a "." without digits end the parse.
      {"2024-13-01", "none"},
      {"2024-02-30T10:20:30Z", "none"},
      {"2024-05-01T24:00:00Z", "none"},
      {"2024-05-01T10:60:00Z", "none"},
      {"2024-05-01T10:20:30.Z", "none"},
      {"0000-01-01", "none"},
      // Not in the form, and no other form either.
      {"2024-05-01X", "none"},
      {"2024/05/01", "none"},
      {"2024-5-01", "none"},
      {"2024-05-01T1:20:30Z", "none"},
  };
  for (const DateCase& c : LCases) EXPECT_EQ(Show(GMTToLocalDateTime(c.Text)), c.Expected) << c.Text;
}

// The raw parser takes its text by reference, cuts off the date and time it has read, and leaves
// the zone for the caller. It applies no offset: 10:20:30+02:00 yields 10:20:30 with "+02:00"
// remaining, where GMTToLocalDateTime gives 08:20:30. Spaces before the zone are removed, and a
// text without a zone ends up empty.
TEST_F(InternetDates, RawParseLeavesTheZoneInTheText) {
  struct Case {
    const char* Text;
    const char* Time;
    const char* Rest;
  };
  const Case LCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37.000", "GMT"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06 08:49:37.000", ""},
      {"Sun Nov  6 08:49:37 1994 GMT", "1994-11-06 08:49:37.000", "GMT"},
      {"06 Nov 1994 08:49:37    +0100 (CET)", "1994-11-06 08:49:37.000", "+0100 (CET)"},
      {"2024-05-01T10:20:30+02:00", "2024-05-01 10:20:30.000", "+02:00"},
      {"2024-05-01T10:20:30.250Z", "2024-05-01 10:20:30.250", "Z"},
      {"2024-05-01", "2024-05-01 00:00:00.000", ""},
  };
  for (const Case& c : LCases) {
    // A fresh copy for the row, because the parser modifies the string it is given.
    std::string LText = c.Text;
    // Starts at a nonzero value that matches no row, so a parser that reports success without
    // storing a result is noticed.
    TDateTime LValue = 1.0;
    // ASSERT stops the test here, since the value and the remaining text mean nothing after a
    // failed parse.
    ASSERT_TRUE(RawStrInternetToDateTime(LText, LValue)) << c.Text;
    EXPECT_EQ(Show(LValue), c.Time) << c.Text;
    EXPECT_EQ(LText, c.Rest) << c.Text;
  }
  std::string LBad = "2024-05-01T25:00:00Z";
  TDateTime LValue = 1.0;
  EXPECT_FALSE(RawStrInternetToDateTime(LBad, LValue));
  // Failure must also reset the output to 0.0; starting from 1.0 shows that the parser wrote it.
  EXPECT_EQ(LValue, 0.0);
}

// ---- Zones

TEST(TimeZones, OffsetTextsAndFractions) {
  // Names match as a whole and without regard to case, so "ES" and "ESTX" do not find EST. An
  // unknown or empty name gives "-0000", which keeps it distinguishable from a known zone at zero
  // offset, "+0000".
  struct Case {
    const char* Zone;
    const char* Offset;
  };
  // Names listed more than once (the first wins), mixed case, single
  // letters, odd minutes and the extremes of the table.
  const Case LCases[] = {
      {"EST", "+1100"},   {"est", "+1100"},   {"PST", "-0800"},  {"CST", "+1030"},  {"IST", "+0100"},
      {"AMST", "-0300"},  {"AMT", "-0400"},   {"AST", "-0400"},  {"BST", "+0100"},  {"CDT", "+1030"},
      {"ECT", "-0400"},   {"EDT", "+1100"},   {"GST", "-0200"},  {"LHST", "+1030"}, {"MST", "-0700"},
      {"SST", "-1100"},   {"WST", "+0900"},   {"FKST", "-0300"}, {"ChST", "+1000"}, {"CHST", "+1000"},
      {"A", "+0100"},     {"M", "+1200"},     {"N", "-0100"},    {"Y", "-1200"},    {"Z", "+0000"},
      {"CHADT", "+1345"}, {"CHAST", "+1245"}, {"NPT", "+0545"},  {"CWST", "+0845"}, {"HNT", "-0330"},
      {"HAT", "-0230"},   {"MART", "-0930"},  {"VET", "-0430"},  {"LINT", "+1400"}, {"BIT", "-1200"},
      {"GMT", "+0000"},   {"UT", "+0000"},    {"UTC", "+0000"},  {"UCT", "+0000"},  {"EGST", "+0000"},
      {"J", "-0000"},     {"XYZ", "-0000"},   {"", "-0000"},     {"ES", "-0000"},   {"ESTX", "-0000"},
  };
  for (const Case& c : LCases) EXPECT_EQ(TimeZoneToGmtOffsetStr(c.Zone), c.Offset) << c.Zone;
}

// Offsets are fractions of a day, positive when the zone is ahead of GMT, so callers subtract them
// to reach UTC. The sign covers hours and minutes together: -0530 is -(5/24 + 30/1440), about
// -0.2292. Malformed or out-of-range offsets give 0, so this result alone cannot tell a bad offset
// from GMT.
TEST(TimeZones, OffsetsBecomeSignedDayFractions) {
  const double H = 1.0 / 24;
  const double M = 1.0 / 1440;
  struct Case {
    const char* Text;
    double Expected;
  };
  const Case LCases[] = {
      {"GMT", 0},
      {"UT", 0},
      {"UTC", 0},
      {"Z", 0},
      {"+0200", 2 * H},
      {"+02:00", 2 * H},
      {"-05", -5 * H},
      {"-0530", -(5 * H + 30 * M)},
      {"  +0100 (CET)", H},
      {"NPT", 5 * H + 45 * M},
      {"HNT", -(3 * H + 30 * M)},
      {"EST", 11 * H},
      {"cest", 2 * H},
      {"XYZ", 0},
      {"", 0},
      {"-0000", 0},
      {"+2", 0},
      {"+02x00", 0},
      {"+ab00", 0},
      {"+2400", 0},
      {"+0160", 0},
      {"+020", 0},
      {"+02000", 0},
      {"-", 0},
  };
  // These fractions have no exact binary form, so they are compared with a tolerance; 1e-12 of a
  // day is under a tenth of a microsecond.
  for (const Case& c : LCases) EXPECT_NEAR(GmtOffsetStrToDateTime(c.Text), c.Expected, 1e-12) << c.Text;
}

// Weekdays count from Sunday as 1 to Saturday as 7, months from 1 to 12, and 0 means not found.
// Abbreviated weekdays match but "Sunday" does not, although GMTToLocalDateTime accepts a date
// that begins with it.
TEST(DateNames, WeekdaysAndMonthsInEveryRowOfTheTable) {
  struct Case {
    const char* Name;
    int Expected;
  };
  const Case LDays[] = {{"sun", 1}, {"MON", 2}, {"Sat", 7}, {"Sunday", 0}, {"", 0}, {"So", 0}};
  for (const Case& c : LDays) EXPECT_EQ(StrToDay(c.Name), c.Expected) << c.Name;

  // Near neighbours need whole-name matching: JUIN is 6 but JUI is 7, and JA finds nothing
  // although JAN exists. Octal escapes end after three digits, so letters that follow stay
  // separate; a hexadecimal escape before CEMBRE would swallow the C and E.
  const Case LMonths[] = {
      {"jan", 1},   {"DECEMBER", 12}, {"Sept", 9},         {"J\304N", 1},   {"MRZ", 3},
      {"MAI", 5},   {"DEZEMBER", 12}, {"FBRO", 2},         {"AGTO", 8},     {"MAYO", 5},
      {"AB", 4},    {"SET", 9},       {"DIC", 12},         {"MRT", 3},      {"MAART", 3},
      {"MEI", 5},   {"F\311V", 2},    {"AO\333", 8},       {"JUIL", 7},     {"JUIN", 6},
      {"JUI", 7},   {"F\311VR", 2},   {"D\311CEMBRE", 12}, {"AVG", 8},      {"AVGUST", 8},
      {"MAREC", 3}, {"MAJ", 5},       {"JUNJI", 6},        {"JULIJ", 7},    {"", 0},
      {"FOO", 0},   {"JA", 0},        {"Novembre", 11},    {"OCTUBRE", 10},
  };
  for (const Case& c : LMonths) EXPECT_EQ(StrToMonth(c.Name), c.Expected) << c.Name;
}

// ---- Cookie dates

using CookieDates = HttpDateZones;

// This parser looks for a time, day, month and year among separated pieces instead of fixed
// positions, so the time may come first and the later 77 does not replace a year already found.
// Its two-digit years split at 69 and 70, unlike the 49 and 50 of GMTToLocalDateTime. Months may
// be numeric, with the day before them, and 1601 is the earliest accepted year.
TEST_F(CookieDates, FollowTheCookieDateRules) {
  const DateCase LCases[] = {
      {"Wed, 09 Jun 2021 10:18:14 GMT", "2021-06-09 10:18:14.000"},
      {"Wed, 09-Jun-2021 10:18:14 GMT", "2021-06-09 10:18:14.000"},
      {"Wed Jun  9 10:18:14 2021", "2021-06-09 10:18:14.000"},
      {"Wednesday, 09-June-21 10:18:14 GMT", "2021-06-09 10:18:14.000"},
      {"09\tJun;2021@10:18:14", "2021-06-09 10:18:14.000"},
      {"1:2:3 9 jun 2021", "2021-06-09 01:02:03.000"},
      {"09/06/2021 10:18:14", "2021-06-09 10:18:14.000"},
      {"Wed, 09 Jun 2021 10:18:14 GMT 77 extra", "2021-06-09 10:18:14.000"},
      {"09 Jun 2021 10:18:14xyz", "2021-06-09 10:18:14.000"},
      {"09 Jun 69 10:18:14", "2069-06-09 10:18:14.000"},
      {"09 Jun 70 10:18:14", "1970-06-09 10:18:14.000"},
      {"09 Jun 1601 10:18:14", "1601-06-09 10:18:14.000"},
      // Invalid parts make the whole date invalid.
      {"Wed, 09 Jun 1500 10:18:14 GMT", "none"},
      {"09 Jun 1600 10:18:14", "none"},
      {"09 Jun 2021 24:00:00", "none"},
      {"09 Jun 2021 10:60:00", "none"},
      {"09 Jun 2021 10:18:60", "none"},
      {"09 Jun 2021 10:18:145", "none"},
      {"32 Jun 2021 10:18:14", "none"},
      {"0 Jun 2021 10:18:14", "none"},
      {"123 Jun 2021 10:18:14", "none"},
      {"31 Jun 2021 10:18:14", "none"},
      {"09 13 2021 10:18:14", "none"},
      {"09 0 2021 10:18:14", "none"},
      // A missing part, too.
      {"09 Jun 2021", "none"},
      {"09 Jun 10:18:14", "none"},
      {"Jun 2021 10:18:14", "none"},
      {"09 2021 10:18:14 GMT", "none"},
      {"09 Jun 20210 10:18:14", "none"},
      {"", "none"},
  };
  for (const DateCase& c : LCases) EXPECT_EQ(Show(CookieStrToLocalDateTime(c.Text)), c.Expected) << c.Text;
}

// ---- Formatting

TEST(DateFormatting, HeaderAndCookieForms) {
  // The formatters take the value as UTC already and just append GMT, so no fixed zone is needed
  // here.
  const TDateTime LValue = At(1994, 11, 6, 8, 49, 37);
  EXPECT_EQ(DateTimeGMTToHttpStr(LValue), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(DateTimeGMTToCookieStr(LValue), "Sun, 06-Nov-1994 08:49:37 GMT");
  // Passing false replaces the hyphens in the date with spaces, giving the same text as the HTTP
  // form.
  EXPECT_EQ(DateTimeGMTToCookieStr(LValue, false), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Milliseconds are dropped, not rounded: rounding 23:59:59.999 up would move the result to 1
  // March.
  EXPECT_EQ(DateTimeGMTToHttpStr(At(2000, 2, 29, 23, 59, 59, 999)), "Tue, 29 Feb 2000 23:59:59 GMT");
  // The year is padded to four digits.
  EXPECT_EQ(DateTimeGMTToHttpStr(At(999, 1, 2, 3, 4, 5)), "Wed, 02 Jan 0999 03:04:05 GMT");
  // A date before 1899-12-30 has a negative value, and its weekday and time of day must still come
  // out right.
  EXPECT_EQ(DateTimeGMTToCookieStr(At(1700, 6, 9, 10, 18, 14)), "Wed, 09-Jun-1700 10:18:14 GMT");
}

// Parsing returns local time, which equals the UTC input only because the fixture sets UTC0.
// Comparing through Show avoids depending on the last bits of the doubles. The values include one
// second past the signed 32-bit time_t limit, the Unix epoch, and two negative day numbers, of
// which 1899-12-29 18:00 is -1.75.
TEST_F(HttpDateZones, FormattedDatesParseBack) {
  for (const TDateTime LValue : {At(1994, 11, 6, 8, 49, 37), At(2038, 1, 19, 3, 14, 8), At(1970, 1, 1),
                                 At(1899, 12, 29, 18, 0, 0), At(1700, 6, 9, 10, 18, 14)}) {
    EXPECT_EQ(Show(GMTToLocalDateTime(DateTimeGMTToHttpStr(LValue))), Show(LValue));
    EXPECT_EQ(Show(CookieStrToLocalDateTime(DateTimeGMTToCookieStr(LValue))), Show(LValue));
    EXPECT_EQ(Show(CookieStrToLocalDateTime(DateTimeGMTToCookieStr(LValue, false))), Show(LValue));
  }
}

// ---- Local time

TEST_F(HttpDateZones, ConversionsUseTheOffsetOfTheMomentConverted) {
  // Replaces the fixture's UTC0. In a POSIX zone string the sign is reversed, so CET-1 is one hour
  // ahead of UTC, and CEST is two hours ahead from the last Sunday of March to the last Sunday of
  // October.
  UseZone(CentralEurope);
  // January must gain one hour and July two, whatever the date on which the test runs; using
  // today's offset would break one of the two.
  EXPECT_EQ(Show(UTCTimeToLocalTime(At(2024, 1, 15, 12))), "2024-01-15 13:00:00.000");
  EXPECT_EQ(Show(UTCTimeToLocalTime(At(2024, 7, 15, 12))), "2024-07-15 14:00:00.000");
  EXPECT_EQ(Show(LocalTimeToUTCTime(At(2024, 1, 15, 13))), "2024-01-15 12:00:00.000");
  EXPECT_EQ(Show(LocalTimeToUTCTime(At(2024, 7, 15, 14))), "2024-07-15 12:00:00.000");

  EXPECT_EQ(Show(GMTToLocalDateTime("Mon, 15 Jul 2024 12:00:00 GMT")), "2024-07-15 14:00:00.000");
  // Two shifts cancel out: 12:00 +0100 is 11:00 UTC, and winter local time adds the hour back.
  EXPECT_EQ(Show(GMTToLocalDateTime("Mon, 15 Jan 2024 12:00:00 +0100")), "2024-01-15 12:00:00.000");
  EXPECT_EQ(Show(CookieStrToLocalDateTime("Mon, 15 Jan 2024 12:00:00 GMT")), "2024-01-15 13:00:00.000");
  // Before 1899-12-30 too (the zone rules above apply to every year).
  EXPECT_EQ(Show(UTCTimeToLocalTime(At(1880, 1, 15, 23, 30))), "1880-01-16 00:30:00.000");
  // Going back an hour crosses midnight among negative values, so the day number and the absolute
  // fraction both change.
  EXPECT_EQ(Show(LocalTimeToUTCTime(At(1880, 1, 16, 0, 30))), "1880-01-15 23:30:00.000");
  // Here the sign changes as well: 23:30 on 1899-12-29 is about -1.9792, and an hour later is
  // about 0.0208.
  EXPECT_EQ(Show(GMTToLocalDateTime("Fri, 29 Dec 1899 23:30:00 GMT")), "1899-12-30 00:30:00.000");

  // What the header models write back is the UTC time that was read.
  const TDateTime LLocal = GMTToLocalDateTime("Sun, 06 Nov 1994 08:49:37 GMT");
  // The parsed value is 09:49:37 local time, so it must pass through LocalTimeToUTCTime before
  // formatting; otherwise the text would say 09:49:37 GMT.
  EXPECT_EQ(DateTimeGMTToHttpStr(LocalTimeToUTCTime(LLocal)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
