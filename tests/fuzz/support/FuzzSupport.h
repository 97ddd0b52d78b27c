// What every fuzz target shares: the libraries started once, a name lookup
// that never leaves the machine, the check that turns a broken property
// into a crash libFuzzer records, the rule that only the library's own
// exceptions may escape, and a reader that cuts an input into the parts a
// target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "IdGlobal.h"
#include "SysUtils.h"

namespace fuzz {

// Starts the three libraries as the programs do, sets the time zone to UTC
// (so that local and UTC dates are the same value and a result does not
// depend on where the run happens), holds the socket stack for the whole
// run, and installs a host lookup that answers from memory: a fuzzed name
// must never reach a name server. Safe to call more than once.
void StartLibraries();

// Prints what broke and aborts, so that libFuzzer saves the input.
[[noreturn]] void Fail(const char* AFile, int ALine, const std::string& AWhat);

// The bytes of AText with everything outside printable ASCII escaped, for
// messages.
std::string Shown(std::string_view AText);

// Runs ACall; an exception derived from the platform's Exception (the root
// of every library error) is what a hostile input may cause and is
// swallowed; anything else (std::out_of_range, std::bad_alloc, an unknown
// type) is a fault. Returns true when ACall finished without an exception.
template <class F>
bool OnlyLibraryExceptions(const char* AFile, int ALine, F&& ACall) {
  try {
    ACall();
    return true;
  } catch (const Exception&) {
    return false;
  } catch (const std::exception& E) {
    Fail(AFile, ALine, std::string("foreign exception escaped: ") + E.what());
  } catch (...) {
    Fail(AFile, ALine, "exception of an unknown type escaped");
  }
}

// Host names that the lookup refuses: a name whose first character is 'x'
// or 'X' has no address; every other name is 127.0.0.1 (IPv4) or ::1.
bool LookupRefuses(const std::string& AName);

// Reads an input front to back. Past the end every read gives 0 or empty.
class TReader {
 public:
  TReader(const std::uint8_t* AData, std::size_t ASize) : FData(AData), FSize(ASize) {}

  bool AtEnd() const { return FPos >= FSize; }
  std::size_t Left() const { return FSize - FPos; }

  std::uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>((Byte() << 8) | Byte()); }
  // Up to the next LF (not included; a CR before it is dropped), or to the
  // end.
  std::string Line();
  // Up to the next occurrence of ASeparator (not included), or to the end.
  std::string Until(std::string_view ASeparator);
  std::string Take(std::size_t ACount);
  std::string Rest() { return Take(Left()); }

 private:
  const std::uint8_t* FData;
  std::size_t FSize;
  std::size_t FPos = 0;
};

// AText cut into lines at LF, each without a CR just before its LF.
std::vector<std::string> SplitLines(const std::string& AText);

bool HasLineBreakOrNul(std::string_view AText);
bool IsASCII(std::string_view AText);
using ::IsValidUTF8;  // the library's own (IdGlobal.h)
std::string Lower(std::string_view AText);
bool SameText(std::string_view A, std::string_view B);

}  // namespace fuzz

#define FUZZ_CHECK(ACondition, AWhat)                                                               \
  do {                                                                                              \
    if (!(ACondition)) ::fuzz::Fail(__FILE__, __LINE__, std::string(#ACondition) + ": " + (AWhat)); \
  } while (0)

#define FUZZ_ONLY_LIBRARY_EXCEPTIONS(...) ::fuzz::OnlyLibraryExceptions(__FILE__, __LINE__, __VA_ARGS__)
