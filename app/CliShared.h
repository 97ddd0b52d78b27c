// What exitwatch-cli's commands share across their units (ExitwatchCli,
// CliWatch, CliCountry): printing, a check's renderings, the renewal and the
// comparison of two checks' exits.
#pragma once

#include <cstdio>
#include <exception>
#include <string>

#include "ExitCheck.h"
#include "ExitwatchCli.h"
#include "JsonWriter.h"
#include "TorNewnym.h"

namespace detail {

// What a command reports: its JSON object, and whether it failed.
struct TCliResult {
  TJsonObjectWriter Json;
  int ExitCode = KCliExitDone;
};

// Writes AText and flushes at once, so that each line reaches a pipe as it
// comes.
void Print(std::FILE* AStream, const std::string& AText);
std::string MessageOf(const std::exception& AError);

// The notes on the addresses that were found because their settings were
// not set (empty: set, or not looked for), and the same in the JSON object.
void ReportFound(const std::string& AControl, const std::string& ASocks, std::FILE* AErr);
void AddFound(TJsonObjectWriter& AJson, const std::string& AControl, const std::string& ASocks);
// "Tor switched to new circuits at once." or after its delay.
std::string SwitchText(const TTorRenewal& ARenewal);
// NEWNYM and Tor's report of the switch; an announced delay is told on AErr.
TTorRenewal Renew(TTorController& ATor, std::FILE* AErr);

// CheckExit with its failure raised.
TCheckOutcome CheckOnce(const TCheckTargets& ATargets);
// Standard error's part of a check.
void ReportNotes(const TCheckOutcome& AOutcome, std::FILE* AErr);
// The check's JSON object.
TJsonObjectWriter CheckJson(const TCheckOutcome& AOutcome);
// What tells two checks' exits apart ("tor_address", "ip", "location"), and
// whether they are the same by it.
const char* ComparedBy(const TCheckOutcome& A, const TCheckOutcome& B);
bool SameExit(const TCheckOutcome& A, const TCheckOutcome& B);
// "city, country via exit NICK at ADDRESS" and its shorter forms.
std::string LocationLine(const TCheckOutcome& AOutcome);

}  // namespace detail

#include <map>

namespace detail {

// watch's and renew's options with a value, by name, as given.
using TCliValues = std::map<std::string, std::string>;
// --every, --renew-every, --count, --country.
bool IsValueOption(const std::string& AName);
// Checks AValues and the flags of AOptions against the command and fills
// AOptions; raises ECliUsageError. Country codes are checked against ISO
// 3166-1 here, before anything is sent.
void ParseCommandValues(const TCliValues& AValues, TCliOptions& AOptions);
// "DE,nl" as {"DE", "NL"}, each an ISO 3166-1 code, each once; raises
// ECliUsageError.
std::vector<std::string> ParseCountryCodes(const std::string& AText);

// exitwatch-cli watch: its lines, its summary, its exit code.
int RunWatch(const TCliOptions& AOptions, const TCheckTargets& ATargets, std::FILE* AOut, std::FILE* AErr);
// renew --country, renew --any-country.
TCliResult RunRenewCountries(const TCliOptions& AOptions, const TCheckTargets& ATargets, std::FILE* AOut,
                             std::FILE* AErr);

}  // namespace detail
