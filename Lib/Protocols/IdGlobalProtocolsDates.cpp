// The date texts of HTTP headers and cookies: the tolerant Internet date
// parser, the cookie date rules of RFC 6265, the two formatters and the
// local/UTC conversions.
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "IdGlobalProtocols.h"

namespace {

// Sunday first, because FormatGMT indexes it with DayOfWeek minus 1. HTTP and cookie dates need
// the English names, so these must not come from a locale.
const char* const wdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by month number minus 1. This is output only; parsing uses the larger MonthNames table.
const char* const monthnames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month names in the languages servers have been seen to use; a row is
// tried January to December before the next row. The accented letters are
// ISO-8859-1 bytes (octal escapes).
const char* const MonthNames[15][12] = {
    {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"},
    {"JANUARY", "FEBRUARY", "MARCH", "APRIL", nullptr, "JUNE", "JULY", "AUGUST", "SEPTEMBER", "OCTOBER",
     "NOVEMBER", "DECEMBER"},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "SEPT", nullptr, nullptr,
     nullptr},
    {"J\304N", nullptr, "MRZ", nullptr, "MAI", "JUNI", "JULI", nullptr, nullptr, "OKT", nullptr, "DEZ"},
    {"JANUAR", "FEBRUAR", "M\304RZ", nullptr, "MAI", nullptr, nullptr, nullptr, nullptr, "OKTOBER", nullptr,
     "DEZEMBER"},
    {"ENO", "FBRO", "MZO", "ABR", nullptr, nullptr, nullptr, "AGTO", "SBRE", "OBRE", "NBRE", "DBRE"},
    {"ENERO", "FBRERO", "MARZO", "ABRIL", "MAYO", "JUNIO", "JULIO", "AGOSTO", "SEPTIEMBRE", "OCTUBRE",
     "NOVIEMBRE", "DICIEMBRE"},
    {nullptr, nullptr, nullptr, "AB", nullptr, nullptr, nullptr, nullptr, "SET", nullptr, nullptr, "DIC"},
    {nullptr, nullptr, "MRT", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {"JANUARI", "FEBRUARI", "MAART", nullptr, "MEI", nullptr, nullptr, "AUGUSTUS", nullptr, nullptr, nullptr,
     nullptr},
    {"JANV", "F\311V", nullptr, "AVR", nullptr, nullptr, "JUIL", "AO\333", nullptr, nullptr, nullptr,
     "D\311C"},
    {"JANVIER", "F\311VRIER", "MARS", "AVRIL", nullptr, "JUIN", "JUILLET", "AO\333T", "SEPTEMBRE", "OCTOBRE",
     "NOVEMBRE", "D\311CEMBRE"},
    {nullptr, "F\311VR", nullptr, nullptr, nullptr, nullptr, "JUI", nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "AVG", nullptr, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, "MAREC", nullptr, "MAJ", "JUNJI", "JULIJ", "AVGUST", nullptr, nullptr, nullptr,
     nullptr},
};

// Offset must be a sign and exactly four digits. GmtOffsetStrToDateTime reads those characters by
// position and does not check the shape of text taken from this table.
struct TIdTimeZone {
  const char* Name;
  const char* Offset;
};

// Searched in order, so for a name listed twice only the first offset counts.
const TIdTimeZone TimeZones[] = {
    {"A", "+0100"},     {"ACDT", "+1030"}, {"ACST", "+0930"}, {"ACT", "+0800"},   {"ADT", "-0300"},
    {"AEDT", "+1100"},  {"AEST", "+1000"}, {"AFT", "+0430"},  {"AKDT", "-0800"},  {"AKST", "-0900"},
    {"AMST", "-0300"},  {"AMST", "+0500"}, {"AMT", "-0400"},  {"AMT", "+0400"},   {"ART", "-0300"},
    {"AST", "-0400"},   {"AST", "+0300"},  {"AWDT", "+0900"}, {"AWST", "+0800"},  {"AZOST", "-0100"},
    {"AZT", "+0400"},   {"B", "+0200"},    {"BDT", "+0800"},  {"BIOT", "+0600"},  {"BIT", "-1200"},
    {"BOT", "-0400"},   {"BRT", "-0300"},  {"BST", "+0100"},  {"BST", "+0600"},   {"BTT", "+0600"},
    {"C", "+0300"},     {"CAT", "+0200"},  {"CCT", "+0630"},  {"CDT", "+1030"},   {"CDT", "-0500"},
    {"CEDT", "+0200"},  {"CEST", "+0200"}, {"CET", "+0100"},  {"CHADT", "+1345"}, {"CHAST", "+1245"},
    {"CHOT", "+0800"},  {"ChST", "+1000"}, {"CHUT", "+1000"}, {"CIST", "-0800"},  {"CIT", "+0800"},
    {"CKT", "-1000"},   {"CLST", "-0300"}, {"CLT", "-0400"},  {"COST", "-0400"},  {"COT", "-0500"},
    {"CST", "+1030"},   {"CST", "+0930"},  {"CST", "-0600"},  {"CST", "+0800"},   {"CST", "-0500"},
    {"CT", "+0800"},    {"CVT", "-0100"},  {"CWST", "+0845"}, {"CXT", "+0700"},   {"D", "+0400"},
    {"DAVT", "+0700"},  {"DDUT", "+1000"}, {"DFT", "+0100"},  {"E", "+0500"},     {"EASST", "-0500"},
    {"EAST", "-0600"},  {"EAT", "+0300"},  {"ECT", "-0400"},  {"ECT", "-0500"},   {"EDT", "+1100"},
    {"EDT", "-0400"},   {"EEDT", "+0300"}, {"EEST", "+0300"}, {"EET", "+0200"},   {"EGST", "+0000"},
    {"EGT", "-0100"},   {"EIT", "+0900"},  {"EST", "+1100"},  {"EST", "+1000"},   {"EST", "-0500"},
    {"F", "+0600"},     {"FET", "+0300"},  {"FJT", "+1200"},  {"FKST", "-0300"},  {"FKST", "-0300"},
    {"FKT", "-0400"},   {"FNT", "-0200"},  {"G", "+0700"},    {"GALT", "-0600"},  {"GAMT", "-0900"},
    {"GET", "+0400"},   {"GFT", "-0300"},  {"GILT", "+1200"}, {"GIT", "-0900"},   {"GMT", "+0000"},
    {"GST", "-0200"},   {"GST", "+0400"},  {"GYT", "-0400"},  {"H", "+0800"},     {"HAA", "-0300"},
    {"HAC", "-0500"},   {"HADT", "-0900"}, {"HAE", "-0400"},  {"HAEC", "+0200"},  {"HAP", "-0700"},
    {"HAR", "-0600"},   {"HAST", "-1000"}, {"HAT", "-0230"},  {"HAY", "-0800"},   {"HKT", "+0800"},
    {"HMT", "+0500"},   {"HNA", "-0400"},  {"HNC", "-0600"},  {"HNE", "-0500"},   {"HNP", "-0800"},
    {"HNR", "-0700"},   {"HNT", "-0330"},  {"HNY", "-0900"},  {"HOVT", "+0700"},  {"HST", "-1000"},
    {"I", "+0900"},     {"ICT", "+0700"},  {"IDT", "+0300"},  {"IOT", "+0300"},   {"IRDT", "+0430"},
    {"IRKT", "+0900"},  {"IRST", "+0330"}, {"IST", "+0100"},  {"IST", "+0530"},   {"IST", "+0200"},
    {"JST", "+0900"},   {"K", "+1000"},    {"KGT", "+0600"},  {"KOST", "+1100"},  {"KRAT", "+0700"},
    {"KST", "+0900"},   {"L", "+1100"},    {"LHST", "+1030"}, {"LHST", "+1100"},  {"LINT", "+1400"},
    {"M", "+1200"},     {"MAGT", "+1200"}, {"MART", "-0930"}, {"MAWT", "+0500"},  {"MDT", "-0600"},
    {"MEHSZ", "+0300"}, {"MEST", "+0200"}, {"MESZ", "+0200"}, {"MET", "+0100"},   {"MEZ", "+0100"},
    {"MHT", "+1200"},   {"MIST", "+1100"}, {"MIT", "-0930"},  {"MMT", "+0630"},   {"MSD", "+0400"},
    {"MSK", "+0300"},   {"MST", "-0700"},  {"MST", "+0800"},  {"MST", "+0630"},   {"MUT", "+0400"},
    {"MVT", "+0500"},   {"MYT", "+0800"},  {"N", "-0100"},    {"NCT", "+1100"},   {"NDT", "-0230"},
    {"NFT", "+1130"},   {"NPT", "+0545"},  {"NST", "-0330"},  {"NT", "-0330"},    {"NUT", "-1100"},
    {"NZDT", "+1300"},  {"NZST", "+1200"}, {"O", "-0200"},    {"OMST", "+0700"},  {"ORAT", "+0500"},
    {"P", "-0300"},     {"PDT", "-0700"},  {"PET", "-0500"},  {"PETT", "+1200"},  {"PGT", "+1000"},
    {"PHOT", "+1300"},  {"PKT", "+0500"},  {"PMDT", "-0200"}, {"PMST", "-0300"},  {"PONT", "+1100"},
    {"PST", "-0800"},   {"PST", "+0800"},  {"PYST", "-0300"}, {"PYT", "-0400"},   {"Q", "-0400"},
    {"R", "-0500"},     {"RET", "+0400"},  {"ROTT", "-0300"}, {"S", "-0600"},     {"SAKT", "+1100"},
    {"SAMT", "+0400"},  {"SAST", "+0200"}, {"SBT", "+1100"},  {"SCT", "+0400"},   {"SGT", "+0800"},
    {"SLST", "+0530"},  {"SRT", "-0300"},  {"SST", "-1100"},  {"SST", "+0800"},   {"SYOT", "+0300"},
    {"T", "-0700"},     {"TAHT", "-1000"}, {"THA", "+0700"},  {"TFT", "+0500"},   {"TJT", "+0500"},
    {"TKT", "+1300"},   {"TLT", "+0900"},  {"TMT", "+0500"},  {"TOT", "+1300"},   {"TVT", "+1200"},
    {"U", "-0800"},     {"UCT", "+0000"},  {"ULAT", "+0800"}, {"UT", "+0000"},    {"UTC", "+0000"},
    {"UYST", "-0200"},  {"UYT", "-0300"},  {"UZT", "+0500"},  {"V", "-0900"},     {"VET", "-0430"},
    {"VLAT", "+1000"},  {"VOLT", "+0400"}, {"VOST", "+0600"}, {"VUT", "+1100"},   {"W", "-1000"},
    {"WAKT", "+1200"},  {"WAST", "+0200"}, {"WAT", "+0100"},  {"WDT", "+0900"},   {"WEDT", "+0100"},
    {"WEST", "+0100"},  {"WET", "+0000"},  {"WIT", "+0700"},  {"WST", "+0900"},   {"WST", "+0800"},
    {"X", "-1100"},     {"Y", "-1200"},    {"YAKT", "+1000"}, {"YEKT", "+0600"},  {"Z", "+0000"},
};

// Compares plain ASCII ranges, so accented bytes with a negative char value are simply no digits,
// and no locale has a say.
bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}
bool IsAsciiLetter(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

bool IsDecimal(const std::string& S) {
  return IsNumeric(S, -1, 1);
}

// Strips the space character only, not tabs. A text of nothing but spaces becomes empty.
void DropLeadingSpaces(std::string& S) {
  const std::string::size_type LPos = S.find_first_not_of(' ');
  S.erase(0, LPos == std::string::npos ? S.size() : LPos);
}

void DropTrailingSpaces(std::string& S) {
  const std::string::size_type LPos = S.find_last_not_of(' ');
  S.erase(LPos == std::string::npos ? 0 : LPos + 1);
}

// Date plus time of day. Before 1899-12-30 the day count is negative and the
// time is its absolute fraction, so there the time must be subtracted.
TDateTime ComposeDateTime(TDateTime ADate, TDateTime ATime) {
  // With day -1 (1899-12-29) and 06:00 (0.25) the result is -1.25. Adding would give -0.75, which
  // is 18:00 on the following day.
  return ADate < 0 ? ADate - ATime : ADate + ATime;
}

// The first AM or PM marker that stands on its own or right after the time
// ("8:49 PM", "8:49PM"), 0-based; zone names such as AMT or PMDT are no
// markers.
std::string::size_type FindDayHalfMarker(const std::string& S, const char* AMarker) {
  // The search is case-sensitive and the test below relies on a two-character marker. In "08:49
  // AMT" the T after the match rejects it, and the search resumes one character further on.
  std::string::size_type LPos = S.find(AMarker);
  while (LPos != std::string::npos) {
    // A digit in front counts as a word start, which is what lets "8:49PM" match.
    const bool LStartsWord = LPos == 0 || !IsAsciiLetter(S[LPos - 1]);
    const bool LEndsWord = LPos + 2 >= S.size() || !IsAsciiLetter(S[LPos + 2]);
    if (LStartsWord && LEndsWord) return LPos;
    LPos = S.find(AMarker, LPos + 1);
  }
  return std::string::npos;
}

enum TIsoResult { isoNotIso, isoInvalid, isoOk };

// The ISO 8601 date, optionally with a time that is followed by a zone
// designator. isoNotIso leaves the text to the other forms; isoInvalid ends
// the whole parse.
TIsoResult TryISO8601(std::string& Value, TDateTime& VDateTime) {
  // Only an alias for reading. Value stays untouched until the final erase, so after isoNotIso the
  // caller can try the other date forms on the complete text.
  const std::string& S = Value;
  const std::size_t n = S.size();
  // Reads exactly ACount digits starting at AAt. The bounds are tested first, so callers may pass
  // positions past the end, and VValue is written only on success.
  auto Digits = [&](std::size_t AAt, std::size_t ACount, int& VValue) {
    if (AAt + ACount > n) return false;
    int LValue = 0;
    for (std::size_t k = AAt; k < AAt + ACount; ++k) {
      if (!IsDigit(S[k])) return false;
      LValue = LValue * 10 + (S[k] - '0');
    }
    VValue = LValue;
    return true;
  };

  // The defaults stand in for parts left out: "1994" is read as 1994-01-01 and "1994-11" as
  // 1994-11-01, both at midnight.
  int LYear = 0, LMonth = 1, LDay = 1, LHour = 0, LMin = 0, LSec = 0, LMSec = 0;
  std::size_t i = 0;
  if (!Digits(0, 4, LYear)) return isoNotIso;
  i = 4;
  if (i < n) {
    if (S[i] != '-' || !Digits(i + 1, 2, LMonth)) return isoNotIso;
    i += 3;
  }
  if (i < n) {
    if (S[i] != '-' || !Digits(i + 1, 2, LDay)) return isoNotIso;
    i += 3;
  }
  if (i < n) {
    // For "1994-11-06T08:49Z" i is 10 here: the hour is at 11, the colon at 13 and the minutes at
    // 14, so i moves to 16, the zone. The length test must stay before S[i + 3] is read.
    if (S[i] != 'T' || !Digits(i + 1, 2, LHour) || i + 3 >= n || S[i + 3] != ':' || !Digits(i + 4, 2, LMin))
      return isoNotIso;
    i += 6;
    // A time is always followed by its zone designator.
    if (i >= n) return isoNotIso;
    // Seconds are optional; without a colon the text at i is already the zone designator.
    if (S[i] == ':') {
      if (!Digits(i + 1, 2, LSec)) return isoNotIso;
      i += 3;
      if (i >= n) return isoNotIso;
      if (S[i] == '.') {
        // j stops one past the last fraction digit. For ".5" the loop below builds 5, 50, 500; for
        // ".1239" it stops at 123. Its k < j test also keeps it from reading past the digits of a
        // short fraction.
        std::size_t j = i + 1;
        while (j < n && IsDigit(S[j])) ++j;
        if (j == i + 1) return isoInvalid;
        if (j >= n) return isoNotIso;
        // Read as a decimal fraction of the second, to milliseconds: ".5" is
        // half a second, digits beyond the third are dropped.
        for (std::size_t k = i + 1; k < i + 4; ++k) LMSec = LMSec * 10 + (k < j ? S[k] - '0' : 0);
        i = j;
      }
    }
  }
  TDateTime LDate, LTime;
  // Digits checks only the shape, so ranges are settled here. "1994-02-30" looks like ISO 8601 but
  // is no date, and isoInvalid keeps the other forms from trying it.
  if (!TryEncodeDate(LYear, LMonth, LDay, LDate) || !TryEncodeTime(LHour, LMin, LSec, LMSec, LTime))
    return isoInvalid;
  VDateTime = ComposeDateTime(LDate, LTime);
  // Removes just the part that was read, leaving the zone designator for the caller, or nothing
  // after a plain date.
  Value.erase(0, i);
  return isoOk;
}

// ---- Cookie dates

enum TCookieToken { ctNo, ctYes, ctInvalid };

// The colon (0x3A) is deliberately absent, so "08:49:37" stays one token, while the dash (0x2D) is
// included, so "06-Nov-1994" splits into three. Taking an unsigned char keeps bytes above 0x7F
// from turning negative.
bool IsCookieDelimiter(unsigned char C) {
  return C == 0x09 || (C >= 0x20 && C <= 0x2F) || (C >= 0x3B && C <= 0x40) || (C >= 0x5B && C <= 0x60) ||
         (C >= 0x7B && C <= 0x7E);
}

// Reads 1 or 2 digits at VPos.
bool ReadOneOrTwoDigits(const std::string& S, std::size_t& VPos, int& VValue) {
  // Moves VPos past what it read and stops after two digits even if a third follows; callers
  // detect that with DigitAt. On failure VPos and VValue are unchanged.
  if (VPos >= S.size() || !IsDigit(S[VPos])) return false;
  VValue = S[VPos++] - '0';
  if (VPos < S.size() && IsDigit(S[VPos])) VValue = VValue * 10 + (S[VPos++] - '0');
  return true;
}

bool DigitAt(const std::string& S, std::size_t APos) {
  return APos < S.size() && IsDigit(S[APos]);
}

// ctNo means the token does not have the shape of a time and may be another part; ctInvalid means
// it has the shape but not the range, which rejects the whole date. "08:49" gives ctNo, "25:00:00"
// gives ctInvalid. The outputs may be partly written on ctNo, so they count only after ctYes.
TCookieToken CookieTime(const std::string& S, int& VHour, int& VMin, int& VSec) {
  std::size_t i = 0;
  if (!ReadOneOrTwoDigits(S, i, VHour) || i >= S.size() || S[i] != ':') return ctNo;
  ++i;
  if (!ReadOneOrTwoDigits(S, i, VMin) || i >= S.size() || S[i] != ':') return ctNo;
  ++i;
  if (!ReadOneOrTwoDigits(S, i, VSec)) return ctNo;
  // A third digit, as in "08:49:370", makes the token invalid, while other characters after the
  // seconds are ignored.
  if (DigitAt(S, i) || VHour > 23 || VMin > 59 || VSec > 59) return ctInvalid;
  return ctYes;
}

TCookieToken CookieDay(const std::string& S, int& VDay) {
  std::size_t i = 0;
  if (!ReadOneOrTwoDigits(S, i, VDay)) return ctNo;
  if (DigitAt(S, i) || VDay < 1 || VDay > 31) return ctInvalid;
  return ctYes;
}

TCookieToken CookieMonth(const std::string& S, int& VMonth) {
  static const char* const LNames[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
  if (S.size() >= 3) {
    // Only the first three letters are compared, without regard to case, so "Nov" and "November"
    // both give 11. The length test above keeps shorter tokens from being compared at all.
    const std::string_view LHead = std::string_view(S).substr(0, 3);
    for (int m = 0; m < 12; ++m)
      if (TextIsSame(LHead, LNames[m])) {
        VMonth = m + 1;
        return ctYes;
      }
  }
  std::size_t i = 0;
  if (!ReadOneOrTwoDigits(S, i, VMonth)) return ctNo;
  if (DigitAt(S, i) || VMonth < 1 || VMonth > 12) return ctInvalid;
  return ctYes;
}

TCookieToken CookieYear(const std::string& S, int& VYear) {
  if (S.size() < 2 || S.size() > 4 || !IsDecimal(S)) return ctNo;
  VYear = 0;
  for (char C : S) VYear = VYear * 10 + (C - '0');
  // Works on the value, not the number of digits: 94 becomes 1994 and 69 becomes 2069, while 1994
  // passes through unchanged. The split differs from the one in RawStrInternetToDateTime, where 50
  // to 69 fall in the 1900s.
  if (VYear >= 70 && VYear <= 99)
    VYear += 1900;
  else if (VYear <= 69)
    VYear += 2000;
  // The smallest year accepted is 1601. A three-digit token such as "100" is not expanded and
  // therefore ends up invalid.
  return VYear <= 1600 ? ctInvalid : ctYes;
}

}  // namespace

// ---- Names and zones

int StrToDay(const std::string& ADay) {
  // Knows only the three-letter forms. For full names the caller passes the first three letters,
  // as RawStrInternetToDateTime does.
  static const char* const LDays[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  for (int i = 0; i < 7; ++i)
    if (TextIsSame(ADay, LDays[i])) return i + 1;
  return 0;
}

int StrToMonth(const std::string& AMonth) {
  // The null test must come before the comparison, because many cells hold no name. "Okt" is found
  // in the fourth row at index 9 and gives 10.
  for (const auto& LRow : MonthNames)
    for (int m = 0; m < 12; ++m)
      if (LRow[m] && TextIsSame(AMonth, LRow[m])) return m + 1;
  return 0;
}

// The first match wins, so "BST" gives "+0100" although "+0600" is listed as well. Reordering the
// table would change such results.
std::string TimeZoneToGmtOffsetStr(const std::string& ATimeZone) {
  for (const TIdTimeZone& LZone : TimeZones)
    if (TextIsSame(ATimeZone, LZone.Name)) return LZone.Offset;
  return "-0000";
}

// Only the first word counts: "+0200 (CEST)" is read as "+0200". The result is positive east of
// Greenwich, so "+0600" gives 0.25 and "-0600" gives -0.25, and callers subtract it to reach UTC.
TDateTime GmtOffsetStrToDateTime(const std::string& S) {
  try {
    std::string LText = Trim(S);
    std::string LZone = Fetch(LText, " ");
    if (!LZone.empty() && (LZone[0] == '+' || LZone[0] == '-')) {
      // Brings the short forms to a sign and four digits: "+02:00" loses its colon and "-05"
      // becomes "-0500".
      if (LZone.size() == 6 && LZone[3] == ':')
        LZone.erase(3, 1);
      else if (LZone.size() == 3)
        LZone += "00";
      // The digits are read below by subtracting '0', so anything but a sign and four digits has
      // to be turned away here.
      if (LZone.size() != 5 || !IsNumeric(LZone, 4, 2)) return 0.0;
    } else {
      LZone = TimeZoneToGmtOffsetStr(LZone);
    }
    const int LHours = (LZone[1] - '0') * 10 + (LZone[2] - '0');
    const int LMinutes = (LZone[3] - '0') * 10 + (LZone[4] - '0');
    // Hours or minutes out of range, such as "+0275", make EncodeTime throw, and the handler below
    // turns that into 0.0.
    const TDateTime LOffset = EncodeTime(LHours, LMinutes, 0, 0);
    return LZone[0] == '-' ? -LOffset : LOffset;
  } catch (const std::exception&) {
    return 0.0;
  }
}

// ---- Internet dates

bool RawStrInternetToDateTime(std::string& Value, TDateTime& VDateTime) {
  VDateTime = 0.0;
  Value = Trim(Value);
  if (Value.empty()) return false;
  try {
    // ISO 8601 goes first because it either consumes its text or leaves it unchanged for the forms
    // below.
    switch (TryISO8601(Value, VDateTime)) {
      case isoOk:
        return true;
      case isoInvalid:
        VDateTime = 0.0;
        return false;
      case isoNotIso:
        break;
    }

    // The weekday says nothing the date does not; "Sun,06 Nov" is read as
    // "Sun, 06 Nov".
    if (Value.size() >= 3 && StrToDay(Value.substr(0, 3)) > 0) {
      if (Value.size() >= 4 && Value[3] == ',' && (Value.size() < 5 || Value[4] != ' '))
        Value.insert(Value.begin() + 4, ' ');
      // Drops everything up to the first space, which covers "Sun," as well as "Sunday,". Without
      // the space inserted above, "Sun,06 Nov 1994" would lose its day here too.
      Fetch(Value, " ");
      DropLeadingSpaces(Value);
    }

    // RFC 850 writes 06-Nov-94, the others separate by spaces.
    const std::string::size_type LFirstSpace = Value.find(' ');
    // The dash must come before the first space, so the one in "06 Nov 1994 08:49:37 -0500" does
    // not count. The search starts at 1 so that a leading dash is not taken for a separator.
    const std::string::size_type LDash = Value.find('-', 1);
    const std::string LDateSep = LDash != std::string::npos && LDash < LFirstSpace ? "-" : " ";

    int LDay = 1;
    int LMonth = 0;
    // Takes the next field off Value. A field that is not a number counts as day 1 instead of
    // failing the parse.
    auto ReadDay = [&] {
      const std::string LToken = Trim(Fetch(Value, LDateSep));
      LDay = IsDecimal(LToken) ? IdStrToInt(LToken) : 1;
      DropLeadingSpaces(Value);
    };
    auto ReadMonth = [&] {
      LMonth = StrToMonth(Trim(Fetch(Value, LDateSep)));
      DropLeadingSpaces(Value);
    };
    // Looks at the first field on a copy, so Value is still whole when the order is chosen: "Nov
    // 6" has the month first, "06 Nov" the day. The space-dropping in ReadMonth then absorbs the
    // double space asctime puts before a one-digit day.
    std::string LFirst = Value;
    if (StrToMonth(Fetch(LFirst, LDateSep, false)) > 0) {
      ReadMonth();
      ReadDay();
    } else {
      ReadDay();
      ReadMonth();
    }

    std::string LYearText = Fetch(Value, " ");
    if (!IsDecimal(LYearText)) {
      // asctime: "Nov  6 08:49:37 1994", the year after the time.
      const std::string LTime = LYearText;
      // For "08:49:37 1994" the time is set aside, 1994 becomes the year and Value ends as
      // "08:49:37". The steps below then find the time first, as in the other forms.
      DropLeadingSpaces(Value);
      LYearText = Fetch(Value, " ");
      Value = LTime + " " + Value;
      DropTrailingSpaces(Value);
    }
    DropLeadingSpaces(Value);
    int LYear = IdStrToInt(LYearText);
    // Decided by the number of digits: "49" is 2049, "50" is 1950, and three digits count from
    // 1900, so "104" is 2004.
    if (LYearText.size() == 2)
      LYear += LYear <= 49 ? 2000 : 1900;
    else if (LYearText.size() == 3)
      LYear += 1900;
    // An unknown month is still 0 here, which EncodeDate refuses by throwing, so the parse fails.
    VDateTime = EncodeDate(LYear, LMonth, LDay);

    // A 12-hour time ends at its marker; what follows it, a zone included,
    // is not read.
    enum { dhNone, dhAM, dhPM } LDayHalf = dhNone;
    std::string::size_type LMarker = FindDayHalfMarker(Value, "AM");
    if (LMarker != std::string::npos) {
      LDayHalf = dhAM;
    } else {
      LMarker = FindDayHalfMarker(Value, "PM");
      if (LMarker != std::string::npos) LDayHalf = dhPM;
    }
    if (LDayHalf != dhNone) Value.erase(LMarker);

    // A dot counts as the time separator only within the first word, so "08.49.37 GMT" is split at
    // dots and a dot later in the text changes nothing.
    const std::string::size_type LSpace = Value.find(' ');
    const std::string::size_type LDot = Value.find('.');
    const std::string LTimeSep = LDot != std::string::npos && LDot < LSpace ? "." : ":";
    // Without a separator there is no time: the date stays at midnight and the remaining text is
    // left in Value as the zone.
    if (Value.find(LTimeSep) != std::string::npos) {
      std::string LTime = Fetch(Value, " ");
      // Each call takes one field off LTime. A missing or non-numeric field is 0, so "08:49" has 0
      // seconds.
      auto NextPart = [&] {
        const std::string LPart = Trim(Fetch(LTime, LTimeSep));
        return IsDecimal(LPart) ? IdStrToInt(LPart) : 0;
      };
      // The three calls stay separate statements because each consumes text; as arguments of one
      // call their order would be unspecified.
      int LHour = NextPart();
      const int LMin = NextPart();
      const int LSec = NextPart();
      // 12 AM is hour 0 and 12 PM stays 12; 8 PM becomes 20.
      if (LDayHalf == dhAM && LHour == 12)
        LHour = 0;
      else if (LDayHalf == dhPM && LHour < 12)
        LHour += 12;
      VDateTime = ComposeDateTime(VDateTime, EncodeTime(LHour, LMin, LSec, 0));
    }
    DropLeadingSpaces(Value);
    return true;
  } catch (const std::exception&) {
    // The date may already have been stored when the time turned out to be bad, so it is cleared
    // to keep the promise of 0.0 on failure.
    VDateTime = 0.0;
    return false;
  }
}

TDateTime GMTToLocalDateTime(const std::string& S) {
  // A copy, because the parser consumes its text and leaves only the zone, which is read from the
  // same variable afterwards.
  std::string LText = S;
  TDateTime LDateTime;
  if (!RawStrInternetToDateTime(LText, LDateTime)) return 0.0;
  // The offset is taken off the moment, not off the number: before
  // 1899-12-30 the time of day is the number's absolute fraction.
  const std::int64_t LOffsetMs = std::llround(GmtOffsetStrToDateTime(LText) * MSecsPerDay);
  // "08:49:37 +0200" has an offset of 7200000 ms, giving 06:49:37 UTC before the conversion to
  // local time. Rounding matters because a fraction of a day is rarely exact. A missing or unknown
  // zone has offset 0 and so counts as UTC.
  return UTCTimeToLocalTime(IncMilliSecond(LDateTime, -LOffsetMs));
}

TDateTime CookieStrToLocalDateTime(const std::string& S) {
  bool LHaveTime = false, LHaveDay = false, LHaveMonth = false, LHaveYear = false;
  int LHour = 0, LMin = 0, LSec = 0, LDay = 0, LMonth = 0, LYear = 0;
  const std::size_t n = S.size();
  std::size_t i = 0;
  // For "Sun, 06 Nov 1994 08:49:37 GMT" the parts are found in the order day, month, year, time.
  // "Sun" fits none of them and is skipped, as is "GMT": the zone is never read and the time is
  // taken as UTC.
  while (i < n) {
    while (i < n && IsCookieDelimiter(static_cast<unsigned char>(S[i]))) ++i;
    if (i >= n) break;
    const std::size_t LStart = i;
    while (i < n && !IsCookieDelimiter(static_cast<unsigned char>(S[i]))) ++i;
    const std::string LToken = S.substr(LStart, i - LStart);
    // Each token goes to the first part still missing that accepts it.
    TCookieToken LResult = ctNo;
    // The time has to be tried before the day, because CookieDay would accept "08:49:37" as day 8.
    if (!LHaveTime && (LResult = CookieTime(LToken, LHour, LMin, LSec)) != ctNo) {
      LHaveTime = true;
    } else if (!LHaveDay && (LResult = CookieDay(LToken, LDay)) != ctNo) {
      LHaveDay = true;
    } else if (!LHaveMonth && (LResult = CookieMonth(LToken, LMonth)) != ctNo) {
      LHaveMonth = true;
    } else if (!LHaveYear && (LResult = CookieYear(LToken, LYear)) != ctNo) {
      LHaveYear = true;
    }
    if (LResult == ctInvalid) return 0.0;
  }
  if (!LHaveTime || !LHaveDay || !LHaveMonth || !LHaveYear) return 0.0;
  TDateTime LDate, LTime;
  // CookieDay allows up to 31 in any month, so a date such as 31 February is caught only here.
  if (!TryEncodeDate(LYear, LMonth, LDay, LDate) || !TryEncodeTime(LHour, LMin, LSec, 0, LTime)) return 0.0;
  return UTCTimeToLocalTime(ComposeDateTime(LDate, LTime));
}

// ---- Formatting and conversion

namespace {

// Converts nothing: the value must already be in GMT, and the zone text is fixed. A null ADateSep
// selects the HTTP form with spaces.
std::string FormatGMT(TDateTime GMTValue, const char* ADateSep) {
  int LYear, LMonth, LDay, LHour, LMin, LSec, LMSec;
  DecodeDate(GMTValue, LYear, LMonth, LDay);
  DecodeTime(GMTValue, LHour, LMin, LSec, LMSec);
  // Integers and plain strings only, so the C library's formatting is the
  // same in every locale; the colons are literal, never a locale's time
  // separator.
  char LTime[16];
  // The precision pads each field to two digits as the formats require. Milliseconds are left out,
  // not rounded, so 37.999 seconds prints as 37.
  std::snprintf(LTime, sizeof(LTime), "%.2d:%.2d:%.2d", LHour, LMin, LSec);
  // DayOfWeek counts from 1 for Sunday, while the name tables start at 0.
  const char* LWeekday = wdays[DayOfWeek(GMTValue) - 1];
  const char* LMonthName = monthnames[LMonth - 1];
  char LResult[64];
  if (!ADateSep)
    std::snprintf(LResult, sizeof(LResult), "%s, %.2d %s %.4d %s %s", LWeekday, LDay, LMonthName, LYear,
                  LTime, "GMT");
  else
    std::snprintf(LResult, sizeof(LResult), "%s, %.2d%s%s%s%.4d %s %s", LWeekday, LDay, ADateSep, LMonthName,
                  ADateSep, LYear, LTime, "GMT");
  return LResult;
}

}  // namespace

std::string DateTimeGMTToHttpStr(TDateTime GMTValue) {
  return FormatGMT(GMTValue, nullptr);
}

std::string DateTimeGMTToCookieStr(TDateTime GMTValue, bool AUseNetscapeFmt) {
  // With the space separator the result is the same text DateTimeGMTToHttpStr gives.
  return FormatGMT(GMTValue, AUseNetscapeFmt ? "-" : " ");
}

// Both take the zone offset in effect at the moment converted, so a winter
// date read in summer is not an hour off.
TDateTime LocalTimeToUTCTime(TDateTime Value) {
  return LocalTimeToUniversal(Value);
}

TDateTime UTCTimeToLocalTime(TDateTime Value) {
  return UniversalTimeToLocal(Value);
}
