// The date-time value: days since 1899-12-30 as a double, the fraction being
// the time of day. 0.0 means "none".
#pragma once

#include <cstdint>

using TDateTime = double;

// Days between 1899-12-30 and 1970-01-01.
constexpr double UnixDateDelta = 25569.0;
constexpr double MSecsPerDay = 86400000.0;

bool IsLeapYear(int AYear);
int DaysInAMonth(int AYear, int AMonth);

// The Try forms return false for an impossible date or time; the others
// raise EConvertError.
bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& ADate);
bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TDateTime& ATime);
TDateTime EncodeDate(int AYear, int AMonth, int ADay);
TDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec);
void DecodeDate(TDateTime ADate, int& AYear, int& AMonth, int& ADay);
void DecodeTime(TDateTime ATime, int& AHour, int& AMin, int& ASec, int& AMSec);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime ADate);

// ADateTime moved by AMilliSeconds (negative: back). A value before
// 1899-12-30 holds its time of day as the absolute fraction, so plain
// addition would move its time the wrong way; this moves the moment itself.
TDateTime IncMilliSecond(TDateTime ADateTime, std::int64_t AMilliSeconds);

TDateTime UnixToDateTime(std::int64_t AUnixSeconds);
std::int64_t DateTimeToUnix(TDateTime ADateTime);

// The current local time and the current UTC time.
TDateTime Now();
TDateTime NowUTC();

// Minutes to add to local time to get UTC at the given local (or, for the
// second form, UTC) moment, so daylight saving is taken at that moment.
int LocalTimeOffsetMinutes(TDateTime ALocal);
TDateTime LocalTimeToUniversal(TDateTime ALocal);
TDateTime UniversalTimeToLocal(TDateTime AUniversal);

// A monotonic millisecond clock that never goes back.
std::uint64_t MonotonicMilliseconds();
