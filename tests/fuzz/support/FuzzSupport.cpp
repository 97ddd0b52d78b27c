/*
 * Gives fuzz targets a common base: a single library start with host lookups answered from memory,
 * a way to report a broken property, a reader that cuts the input into pieces, and text helpers.
 * Each read moves the reader's position, so the order of calls decides which bytes a value gets.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "IdCoreInit.h"
#include "IdProtocolsInit.h"
#include "IdStack.h"
#include "IdStackUnix.h"
#include "IdSystemInit.h"

namespace fuzz {

namespace {

// Uses no network, so an input behaves alike on each run. A refusal returns 0 and leaves VAddress
// untouched.
int MemoryLookup(const std::string& AHostName, TIdIPVersion AIPVersion, std::string& VAddress) {
  if (LookupRefuses(AHostName)) return 0;
  VAddress = AIPVersion == Id_IPv6 ? "::1" : "127.0.0.1";
  return 1;
}

}  // namespace

bool LookupRefuses(const std::string& AName) {
  return AName.empty() || AName[0] == 'x' || AName[0] == 'X';
}

void StartLibraries() {
  static std::once_flag LOnce;
  std::call_once(LOnce, [] {
    // Fixes local time to UTC whatever the machine's zone; tzset makes it take effect.
    setenv("TZ", "UTC0", 1);
    tzset();
    IdSystemInitialize();
    IdCoreInitialize();
    IdProtocolsInitialize();
    TIdStackUnix::SetHostLookupProc(&MemoryLookup);
    // The stack lives for the whole run instead of being made and destroyed
    // with every input's first and last component.
    TIdStack::IncUsage();
  });
}

void Fail(const char* AFile, int ALine, const std::string& AWhat) {
  std::fprintf(stderr, "\n==== fuzz property broken at %s:%d\n%s\n", AFile, ALine, AWhat.c_str());
  std::fflush(stderr);
  // Fuzzers treat the abort as a crash and keep the input.
  std::abort();
}

std::string Shown(std::string_view AText) {
  static const char LDigits[] = "0123456789ABCDEF";
  std::string LResult = "\"";
  // Unsigned, so that bytes from 0x80 up give a digit index of 8 to 15, not a negative one.
  for (unsigned char C : AText) {
    if (C >= 0x20 && C < 0x7F && C != '\\' && C != '"') {
      LResult += static_cast<char>(C);
    } else {
      LResult += "\\x";
      LResult += LDigits[C >> 4];
      LResult += LDigits[C & 15];
    }
  }
  return LResult + "\"";
}

std::string TReader::Line() {
  std::string LLine = Until("\n");
  if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
  return LLine;
}

// The separator is consumed but not returned; without one the whole rest is. An empty separator
// returns nothing and moves nothing.
std::string TReader::Until(std::string_view ASeparator) {
  const std::string_view LAll(reinterpret_cast<const char*>(FData) + FPos, FSize - FPos);
  const std::size_t LAt = LAll.find(ASeparator);
  if (LAt == std::string_view::npos) {
    FPos = FSize;
    return std::string(LAll);
  }
  FPos += LAt + ASeparator.size();
  return std::string(LAll.substr(0, LAt));
}

std::string TReader::Take(std::size_t ACount) {
  // Near the end the result is shorter than asked.
  const std::size_t LCount = ACount < Left() ? ACount : Left();
  std::string LResult(reinterpret_cast<const char*>(FData) + FPos, LCount);
  FPos += LCount;
  return LResult;
}

std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> LLines;
  std::size_t LStart = 0;
  // With <=, "a\n" gives "a" and "", and empty text gives one empty line.
  while (LStart <= AText.size()) {
    std::size_t LEnd = AText.find('\n', LStart);
    if (LEnd == std::string::npos) LEnd = AText.size();
    std::string LLine = AText.substr(LStart, LEnd - LStart);
    if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
    LLines.push_back(std::move(LLine));
    LStart = LEnd + 1;
  }
  return LLines;
}

bool HasLineBreakOrNul(std::string_view AText) {
  // The length 3 keeps the NUL in the set.
  return AText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool IsASCII(std::string_view AText) {
  for (unsigned char C : AText)
    if (C > 0x7F) return false;
  return true;
}

std::string Lower(std::string_view AText) {
  std::string LResult(AText);
  // Independent of the locale; bytes above 0x7F stay as they are.
  for (char& C : LResult)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return LResult;
}

bool SameText(std::string_view A, std::string_view B) {
  return A.size() == B.size() && Lower(A) == Lower(B);
}

}  // namespace fuzz
