/*
 * Converts between calendar fields, Unix time and TDateTime, a double that counts days from
 * 1899-12-30 with the time of day as its fraction. Encoding goes through DaysFromCivil; decoding
 * first passes ToMSecs, which turns the double into whole milliseconds so that later steps use
 * integers. Before day zero the fraction still runs forward within its day, so code that shifts a
 * time works on the millisecond total, as IncMilliSecond does, instead of adding to the double.
 */
#include "DateTime.h"

#include <cmath>
#include <ctime>

#include "RTLConsts.h"
#include "SysUtils.h"

namespace {

// Days from 0001-01-01 to 1899-12-30 in the proleptic Gregorian calendar.
constexpr std::int64_t DateDelta = 693594;

// The year is taken to start in March, which puts the leap day last and keeps month lengths
// regular. For 2000-03-01 era is 5 and yoe, doy and doe are 0, so the result is 5 * 146097 -
// 719468 = 11017.
std::int64_t DaysFromCivil(int y, int m, int d) {
  // Howard Hinnant's algorithm: days since 1970-01-01.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy =
      (153 * (static_cast<unsigned>(m) + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections keep the last day of a leap cycle in its own year: doe 1460 gives (1460 - 1) /
  // 365 = 3 rather than 4, which then resolves to 29 February.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Whole milliseconds since 1899-12-30, rounding the double's noise away. The
// time of a negative value is its absolute fraction, as in the Pascal world.
std::int64_t ToMSecs(TDateTime ADateTime, std::int64_t& ADays, std::int64_t& ATimeMs) {
  // Truncation goes toward zero, so -1.25 is day -1 at 06:00 and the total is -86400000 + 21600000
  // = -64800000.
  double LDays = std::trunc(ADateTime);
  double LFrac = std::fabs(ADateTime - LDays);
  std::int64_t LMs = static_cast<std::int64_t>(std::llround(LFrac * MSecsPerDay));
  ADays = static_cast<std::int64_t>(LDays);
  // Rounding can fill the whole day: 1.9999999999 comes to 86400000 ms, which becomes day 2 at
  // 00:00 instead of an hour of 24.
  if (LMs >= 86400000) {
    LMs -= 86400000;
    ADays += ADateTime < 0 ? -1 : 1;
  }
  ATimeMs = LMs;
  return ADays * 86400000 + LMs;
}

}  // namespace

bool IsLeapYear(int AYear) {
  return (AYear % 4 == 0) && ((AYear % 100 != 0) || (AYear % 400 == 0));
}

int DaysInAMonth(int AYear, int AMonth) {
  static const int LDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (AMonth < 1 || AMonth > 12) return 0;
  return LDays[AMonth - 1] + ((AMonth == 2 && IsLeapYear(AYear)) ? 1 : 0);
}

bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& ADate) {
  // The month is tested before DaysInAMonth is called, and ADate is left unchanged on failure.
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1 ||
      ADay > DaysInAMonth(AYear, AMonth))
    return false;
  ADate = static_cast<double>(DaysFromCivil(AYear, AMonth, ADay) + static_cast<std::int64_t>(UnixDateDelta));
  return true;
}

bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TDateTime& ATime) {
  if (AHour < 0 || AHour > 23 || AMin < 0 || AMin > 59 || ASec < 0 || ASec > 59 || AMSec < 0 || AMSec > 999)
    return false;
  ATime = (((AHour * 60.0 + AMin) * 60.0 + ASec) * 1000.0 + AMSec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int AYear, int AMonth, int ADay) {
  TDateTime LResult;
  if (!TryEncodeDate(AYear, AMonth, ADay, LResult))
    throw EConvertError(FormatArgs(SInvalidDate, AYear, AMonth, ADay));
  return LResult;
}

TDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec) {
  TDateTime LResult;
  if (!TryEncodeTime(AHour, AMin, ASec, AMSec, LResult))
    throw EConvertError(FormatArgs(SInvalidTime, AHour, AMin, ASec, AMSec));
  return LResult;
}

void DecodeDate(TDateTime ADate, int& AYear, int& AMonth, int& ADay) {
  std::int64_t LDays, LMs;
  ToMSecs(ADate, LDays, LMs);
  CivilFromDays(LDays - static_cast<std::int64_t>(UnixDateDelta), AYear, AMonth, ADay);
}

void DecodeTime(TDateTime ATime, int& AHour, int& AMin, int& ASec, int& AMSec) {
  std::int64_t LDays, LMs;
  ToMSecs(ATime, LDays, LMs);
  // For 14:30:15.250 LMs is 52215250: 14 whole hours, 870 minutes % 60 = 30, 52215 seconds % 60 =
  // 15, and 250 left.
  AHour = static_cast<int>(LMs / 3600000);
  AMin = static_cast<int>(LMs / 60000 % 60);
  ASec = static_cast<int>(LMs / 1000 % 60);
  AMSec = static_cast<int>(LMs % 1000);
}

int DayOfWeek(TDateTime ADate) {
  std::int64_t LDays, LMs;
  ToMSecs(ADate, LDays, LMs);
  // 1899-12-30 was a Saturday (7).
  std::int64_t r = (LDays - 1) % 7;
  // The remainder of a negative number is negative in C++. Day 0 gives -1, raised to 6, hence 7;
  // day 1 gives 0, hence 1 for Sunday.
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

TDateTime IncMilliSecond(TDateTime ADateTime, std::int64_t AMilliSeconds) {
  std::int64_t LDays, LMs;
  const std::int64_t LTotal = ToMSecs(ADateTime, LDays, LMs) + AMilliSeconds;
  LDays = LTotal / 86400000;
  LMs = LTotal % 86400000;
  // Moves the remainder into 0..86399999 by borrowing a day. Six hours before day 0 is -21600000,
  // which becomes day -1 with 64800000 ms.
  if (LMs < 0) {
    LMs += 86400000;
    --LDays;
  }
  const double LTime = static_cast<double>(LMs) / MSecsPerDay;
  // Before day zero the time is subtracted, since the fraction's sign follows the day: day -1 at
  // 18:00 is -1.75.
  return LDays < 0 ? static_cast<double>(LDays) - LTime : static_cast<double>(LDays) + LTime;
}

TDateTime UnixToDateTime(std::int64_t AUnixSeconds) {
  return UnixDateDelta + static_cast<double>(AUnixSeconds) / 86400.0;
}

std::int64_t DateTimeToUnix(TDateTime ADateTime) {
  std::int64_t LDays, LMs;
  std::int64_t LTotal = ToMSecs(ADateTime, LDays, LMs);
  return (LTotal - static_cast<std::int64_t>(UnixDateDelta) * 86400000) / 1000;
}

namespace {
TDateTime FromTimespec(const timespec& ts, bool ALocal) {
  std::time_t t = ts.tv_sec;
  std::tm tm{};
  if (ALocal)
    localtime_r(&t, &tm);
  else
    gmtime_r(&t, &tm);
  TDateTime d = EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // The C library may report a leap second as 60, which EncodeTime would reject with an exception,
  // so it is held at 59.
  TDateTime tt = EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec,
                            static_cast<int>(ts.tv_nsec / 1000000));
  return d + tt;
}
}  // namespace

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts, true);
}

TDateTime NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts, false);
}

// The result is what must be added to local time to reach UTC, so a zone two hours ahead gives
// -120.
int LocalTimeOffsetMinutes(TDateTime ALocal) {
  int y, mo, d, h, mi, s, ms;
  DecodeDate(ALocal, y, mo, d);
  DecodeTime(ALocal, h, mi, s, ms);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return 0;
  return static_cast<int>(-tm.tm_gmtoff / 60);
}

TDateTime LocalTimeToUniversal(TDateTime ALocal) {
  return IncMilliSecond(ALocal, static_cast<std::int64_t>(LocalTimeOffsetMinutes(ALocal)) * 60000);
}

TDateTime UniversalTimeToLocal(TDateTime AUniversal) {
  std::time_t t = static_cast<std::time_t>(DateTimeToUnix(AUniversal));
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff counts seconds east of UTC, so it is added here, the opposite sign to
  // LocalTimeOffsetMinutes.
  return IncMilliSecond(AUniversal, static_cast<std::int64_t>(tm.tm_gmtoff) * 1000);
}

// Meant for measuring intervals: setting the system clock does not make this value jump, and its
// starting point is no calendar date.
std::uint64_t MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}
