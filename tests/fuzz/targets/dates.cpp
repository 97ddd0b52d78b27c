// HTTP and cookie dates.
//
// Input: seven bytes that make a date and time (for the write-and-read
// checks), then a text that every date parser reads.
//
// Properties:
// - no parser raises, whatever the text;
// - what a parser accepts is a date the writer can write (29 characters),
//   a zone offset is less than a day, a parse that fails leaves 0.0, the
//   weekday, month and zone lookups give values of their ranges;
// - a date that the header date parser accepts, written as a header date,
//   reads back as the same second; one that the cookie date parser accepts,
//   written as a cookie date, reads back the same;
// - any date of years 1601 to 9999 written as a header date or as a cookie
//   date (both forms) reads back as itself, and the raw parser leaves "GMT"
//   as the zone.
#include <cmath>
#include <string>

#include "DateTime.h"
#include "FuzzSupport.h"
#include "IdGlobalProtocols.h"

namespace {

// Whole seconds, as the writers give them.
TDateTime ToSecond(TDateTime A) {
  int h, n, s, ms;
  DecodeTime(A, h, n, s, ms);
  return IncMilliSecond(A, -ms);
}

// The same moment, to the millisecond. Before 1899-12-30 the time of day is
// the absolute fraction, so the numbers are compared by what they mean.
bool SameMoment(TDateTime A, TDateTime B) {
  int y1, m1, d1, h1, n1, s1, ms1, y2, m2, d2, h2, n2, s2, ms2;
  DecodeDate(A, y1, m1, d1);
  DecodeTime(A, h1, n1, s1, ms1);
  DecodeDate(B, y2, m2, d2);
  DecodeTime(B, h2, n2, s2, ms2);
  return y1 == y2 && m1 == m2 && d1 == d2 && h1 == h2 && n1 == n2 && s1 == s2 && ms1 == ms2;
}

int YearOf(TDateTime A) {
  int y, m, d;
  DecodeDate(A, y, m, d);
  return y;
}

void CheckUsable(TDateTime AValue, const char* AParser, const std::string& AText) {
  if (AValue == 0.0) return;
  const int y = YearOf(AValue);
  // A zone can move the first day of year 1 back into year 0, the last of
  // 9999 into 10000.
  FUZZ_CHECK(y >= 0 && y <= 10000,
             std::string(AParser) + " gave year " + std::to_string(y) + " for " + fuzz::Shown(AText));
  FUZZ_CHECK(DateTimeGMTToHttpStr(AValue).size() == 29u,
             std::string(AParser) + " result writes as " + fuzz::Shown(DateTimeGMTToHttpStr(AValue)));
}

void CheckWritten(TDateTime AValue) {
  const std::string LHttp = DateTimeGMTToHttpStr(AValue);
  FUZZ_CHECK(SameMoment(GMTToLocalDateTime(LHttp), AValue),
             "header date " + fuzz::Shown(LHttp) + " read back differently");
  std::string LRest = LHttp;
  TDateTime LRaw = 0.0;
  FUZZ_CHECK(RawStrInternetToDateTime(LRest, LRaw) && SameMoment(LRaw, AValue) && LRest == "GMT",
             "raw parse of " + fuzz::Shown(LHttp) + " left " + fuzz::Shown(LRest));
  for (bool LNetscape : {true, false}) {
    const std::string LCookie = DateTimeGMTToCookieStr(AValue, LNetscape);
    FUZZ_CHECK(SameMoment(CookieStrToLocalDateTime(LCookie), AValue),
               "cookie date " + fuzz::Shown(LCookie) + " read back differently");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibraries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  fuzz::TReader R(AData, ASize);
  const int LYear = 1601 + R.Word() % 8399;
  const int LMonth = 1 + R.Byte() % 12;
  const int LDay = 1 + R.Byte() % DaysInAMonth(LYear, LMonth);
  const int LHour = R.Byte() % 24, LMinute = R.Byte() % 60, LSecond = R.Byte() % 60;
  const std::string LText = R.Rest();

  try {
    CheckWritten(EncodeDate(LYear, LMonth, LDay) + EncodeTime(LHour, LMinute, LSecond, 0));

    const TDateTime LHeader = GMTToLocalDateTime(LText);
    CheckUsable(LHeader, "GMTToLocalDateTime", LText);
    if (LHeader != 0.0 && YearOf(LHeader) >= 1 && YearOf(LHeader) <= 9999) {
      const std::string LWritten = DateTimeGMTToHttpStr(LHeader);
      FUZZ_CHECK(SameMoment(GMTToLocalDateTime(LWritten), ToSecond(LHeader)),
                 fuzz::Shown(LText) + " written as " + fuzz::Shown(LWritten) + " reads back differently");
    }

    const TDateTime LCookie = CookieStrToLocalDateTime(LText);
    CheckUsable(LCookie, "CookieStrToLocalDateTime", LText);
    if (LCookie != 0.0) {
      FUZZ_CHECK(YearOf(LCookie) > 1600, "cookie year 1600 or less accepted: " + fuzz::Shown(LText));
      const std::string LWritten = DateTimeGMTToCookieStr(LCookie);
      FUZZ_CHECK(SameMoment(CookieStrToLocalDateTime(LWritten), LCookie),
                 fuzz::Shown(LText) + " written as " + fuzz::Shown(LWritten) + " reads back differently");
    }

    std::string LRest = LText;
    TDateTime LRaw = 1.0;
    if (!RawStrInternetToDateTime(LRest, LRaw)) FUZZ_CHECK(LRaw == 0.0, "a failed parse left a date");
    CheckUsable(LRaw, "RawStrInternetToDateTime", LText);

    const TDateTime LOffset = GmtOffsetStrToDateTime(LText);
    FUZZ_CHECK(LOffset > -1.0 && LOffset < 1.0, "zone offset of a day or more: " + fuzz::Shown(LText));
    const std::string LZone = TimeZoneToGmtOffsetStr(LText);
    FUZZ_CHECK(LZone.size() == 5 && (LZone[0] == '+' || LZone[0] == '-') &&
                   LZone.find_first_not_of("0123456789", 1) == std::string::npos,
               "zone text " + fuzz::Shown(LZone));
    const int LWeekday = StrToDay(LText), LMonthNo = StrToMonth(LText);
    FUZZ_CHECK(LWeekday >= 0 && LWeekday <= 7 && LMonthNo >= 0 && LMonthNo <= 12, fuzz::Shown(LText));
  } catch (const std::exception& E) {
    fuzz::Fail(__FILE__, __LINE__, "a date function raised for " + fuzz::Shown(LText) + ": " + E.what());
  }
  return 0;
}
