// The options of watch and of renew's countries (see CliShared.h).
#include <algorithm>

#include "AppResourceStrings.h"
#include "CliShared.h"
#include "CountryNames.h"
#include "IdGlobal.h"

namespace {

// True for 1 to AMaxLength ASCII digits and nothing else. A sign, a space or a decimal point
// fails, which std::stoi alone would let through in part: it reads "10x" as 10.
bool IsDigits(const std::string& AText, size_t AMaxLength) {
  return !AText.empty() && AText.size() <= AMaxLength &&
         AText.find_first_not_of("0123456789") == std::string::npos;
}

// --every or --renew-every: whole seconds from KCliMinInterval to
// KCliMaxInterval.
int ParseSeconds(const std::string& AName, const std::string& AText) {
  // At most six digits, so the value is no more than 999999 and std::stoi cannot overflow. Leading
  // zeros count towards the length.
  if (!IsDigits(AText, 6))
    throw ECliUsageError(FormatArgs(RSCliBadSeconds, AName, KCliMinInterval, KCliMaxInterval, AText));
  const int LSeconds = std::stoi(AText);
  // Below Tor's rate limit a renewal would only be delayed: say why.
  if (LSeconds < KCliMinInterval && AName == "--renew-every")
    throw ECliUsageError(FormatArgs(RSCliRenewTooOften, AText));
  // For --renew-every only the upper bound is still open here, as a value that is too small was
  // refused above with its own message.
  if (LSeconds < KCliMinInterval || LSeconds > KCliMaxInterval)
    throw ECliUsageError(FormatArgs(RSCliBadSeconds, AName, KCliMinInterval, KCliMaxInterval, AText));
  return LSeconds;
}

int ParseCount(const std::string& AText) {
  if (!IsDigits(AText, 7)) throw ECliUsageError(FormatArgs(RSCliBadCount, KCliMaxCount, AText));
  const int LCount = std::stoi(AText);
  // "0" passes the digit test but is refused here, because TWatch::Run takes a Count of 0 as no
  // limit.
  if (LCount < 1 || LCount > KCliMaxCount)
    throw ECliUsageError(FormatArgs(RSCliBadCount, KCliMaxCount, AText));
  return LCount;
}

const char* CommandText(TCliCommand ACommand) {
  return ACommand == TCliCommand::ccCheck ? "check" : ACommand == TCliCommand::ccRenew ? "renew" : "watch";
}

// Raises unless the command given is ACommand. The message names the command given, not the one
// that the option belongs to.
void RequireCommand(const TCliOptions& AOptions, const std::string& AOption, TCliCommand ACommand) {
  if (AOptions.Command != ACommand)
    throw ECliUsageError(FormatArgs(RSCliOptionNotForCommand, AOption, CommandText(AOptions.Command)));
}

}  // namespace

bool detail::IsValueOption(const std::string& AName) {
  return AName == "--every" || AName == "--renew-every" || AName == "--count" || AName == "--country";
}

// Splits, checks the form, drops repeats in the order given, and only then looks the codes up:
// "DE,nl,de" gives DE, NL.
std::vector<std::string> detail::ParseCountryCodes(const std::string& AText) {
  std::vector<std::string> LCodes;
  size_t LStart = 0;
  for (;;) {
    const size_t LComma = AText.find(',', LStart);
    const std::string LPart =
        AText.substr(LStart, LComma == std::string::npos ? std::string::npos : LComma - LStart);
    // An empty part fails here too, so "", "DE," and "DE,,NL" are refused, and so is "DE, NL" for
    // its space.
    if (LPart.size() != 2 || !std::all_of(LPart.begin(), LPart.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        }))
      throw ECliUsageError(FormatArgs(RSCliBadCountryList, AText));
    const std::string LCode = IdUpperCase(LPart);
    if (std::find(LCodes.begin(), LCodes.end(), LCode) == LCodes.end()) LCodes.push_back(LCode);
    // Counted after repeats are dropped, so naming a country twice uses up no place.
    if (static_cast<int>(LCodes.size()) > KCliMaxCountries)
      throw ECliUsageError(FormatArgs(RSCliTooManyCountries, KCliMaxCountries));
    if (LComma == std::string::npos) break;
    // After a trailing comma LStart equals the text's length, which substr accepts: the next part
    // is empty and is refused above.
    LStart = LComma + 1;
  }
  // The codes' table, read before anything is sent: Tor would take an
  // unknown code silently and then match no exit at all.
  std::map<std::string, std::string> LTable;
  try {
    LTable = detail::ReadCountryNames(KIsoCodesCountryFile);
  } catch (const ECountryNamesError& E) {
    throw ECliUsageError(FormatArgs(RSCliCountryTableUnreadable, E.Message()));
  }
  // A missing file comes back as an empty table, not as an exception, so it needs its own test.
  if (LTable.empty()) throw ECliUsageError(RSCliCountryTableMissing);
  for (const std::string& LCode : LCodes)
    if (LTable.find(LCode) == LTable.end()) throw ECliUsageError(FormatArgs(RSCliUnknownCountry, LCode));
  return LCodes;
}

// Tests every option against the command before parsing a value, so a misplaced option is reported
// ahead of a malformed one. An option not given leaves its field in AOptions as it was.
void detail::ParseCommandValues(const TCliValues& AValues, TCliOptions& AOptions) {
  for (const auto& [LName, LValue] : AValues) {
    if (LName == "--country") {
      RequireCommand(AOptions, LName, TCliCommand::ccRenew);
    } else {
      RequireCommand(AOptions, LName, TCliCommand::ccWatch);
    }
  }
  if (AOptions.AnyCountry) {
    RequireCommand(AOptions, "--any-country", TCliCommand::ccRenew);
    // The same message serves for two options that exclude each other, with --any-country in the
    // command's place.
    if (AValues.count("--country"))
      throw ECliUsageError(FormatArgs(RSCliOptionNotForCommand, "--country", "--any-country"));
    if (AOptions.Confirm)
      throw ECliUsageError(FormatArgs(RSCliOptionNotForCommand, "--confirm", "--any-country"));
  }
  if (const auto LIt = AValues.find("--every"); LIt != AValues.end())
    AOptions.Every = ParseSeconds(LIt->first, LIt->second);
  if (const auto LIt = AValues.find("--renew-every"); LIt != AValues.end())
    AOptions.RenewEvery = ParseSeconds(LIt->first, LIt->second);
  if (const auto LIt = AValues.find("--count"); LIt != AValues.end())
    AOptions.Count = ParseCount(LIt->second);
  // Parsed last: this is the one value that needs a file read.
  if (const auto LIt = AValues.find("--country"); LIt != AValues.end())
    AOptions.Countries = ParseCountryCodes(LIt->second);
}
