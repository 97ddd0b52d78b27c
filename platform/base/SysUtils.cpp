#include "SysUtils.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <typeinfo>

#include "RTLConsts.h"

namespace {

[[noreturn]] void FormatError(const std::string& AFormat) {
  throw EConvertError("Format '" + AFormat + SInvalidFormatTail);
}

// ANumber with one more decimal digit. A number that no longer fits names no
// width, precision or argument: wrapping round would pick another one.
int AddDigit(int ANumber, char ADigit, const std::string& AFormat) {
  const int LDigit = ADigit - '0';
  // Tests before multiplying, since signed overflow is undefined. With a 32-bit int, 214748364 may
  // still take a 7, giving 2147483647, but an 8 is refused.
  if (ANumber > (std::numeric_limits<int>::max() - LDigit) / 10) FormatError(AFormat);
  return ANumber * 10 + LDigit;
}

// snprintf into a std::string; the C library is used in its default "C"
// locale, so decimal points and digits never depend on the user's locale.
template <class... A>
std::string Printf(const char* AFmt, A... AArgs) {
  // The first call only measures. The second may write one byte more than the length because the
  // string has room for the terminating NUL.
  int LLen = std::snprintf(nullptr, 0, AFmt, AArgs...);
  if (LLen <= 0) return std::string();
  std::string LResult(static_cast<size_t>(LLen), '\0');
  std::snprintf(LResult.data(), LResult.size() + 1, AFmt, AArgs...);
  return LResult;
}

// Inserts thousands separators into the integer part of a fixed number.
std::string Group(const std::string& AFixed) {
  // The sign is left out of the digit count. For -1234567.50 the digits 1234567 are walked from
  // the right, giving -1,234,567.50.
  size_t LStart = (!AFixed.empty() && AFixed[0] == '-') ? 1 : 0;
  size_t LDot = AFixed.find('.');
  if (LDot == std::string::npos) LDot = AFixed.size();
  std::string LInt = AFixed.substr(LStart, LDot - LStart);
  std::string LOut;
  int LCount = 0;
  for (size_t i = LInt.size(); i-- > 0;) {
    LOut.insert(LOut.begin(), LInt[i]);
    // The test on i keeps a separator from being put before the first digit, so 123 stays as it
    // is.
    if (++LCount % 3 == 0 && i > 0) LOut.insert(LOut.begin(), ',');
  }
  return AFixed.substr(0, LStart) + LOut + AFixed.substr(LDot);
}

}  // namespace

std::string Format(const std::string& AFormat, const std::vector<TFormatArg>& AArgs) {
  std::string LResult;
  LResult.reserve(AFormat.size() + 16 * AArgs.size());
  // The next argument to use. An explicit index moves it, and later directives go on from there:
  // "%1:s %s" takes arguments 1 and 2.
  size_t LArgIndex = 0;
  size_t i = 0;
  const size_t n = AFormat.size();
  while (i < n) {
    char c = AFormat[i];
    if (c != '%') {
      LResult += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= n) FormatError(AFormat);
    if (AFormat[i] == '%') {
      LResult += '%';
      ++i;
      continue;
    }
    // Optional explicit argument index "n:".
    size_t LSave = i;
    int LNum = 0;
    bool LHasNum = false;
    while (i < n && AFormat[i] >= '0' && AFormat[i] <= '9') {
      LNum = AddDigit(LNum, AFormat[i], AFormat);
      LHasNum = true;
      ++i;
    }
    if (LHasNum && i < n && AFormat[i] == ':') {
      LArgIndex = static_cast<size_t>(LNum);
      ++i;
    } else {
      // The digits were not followed by a colon, so they are a width and are read again below.
      i = LSave;
    }
    bool LLeft = false;
    if (i < n && AFormat[i] == '-') {
      LLeft = true;
      ++i;
    }
    // Reads a width or precision, either as digits or as a star that takes the next argument.
    // Stars therefore use up their arguments before the value itself, width first. Returns false
    // when neither is present.
    auto ReadNumber = [&](int& AOut) -> bool {
      if (i < n && AFormat[i] == '*') {
        if (LArgIndex >= AArgs.size()) FormatError(AFormat);
        const auto& v = AArgs[LArgIndex++].Value();
        if (const auto* p = std::get_if<std::int64_t>(&v))
          AOut = static_cast<int>(*p);
        else if (const auto* q = std::get_if<std::uint64_t>(&v))
          AOut = static_cast<int>(*q);
        else
          FormatError(AFormat);
        ++i;
        return true;
      }
      bool LAny = false;
      AOut = 0;
      while (i < n && AFormat[i] >= '0' && AFormat[i] <= '9') {
        AOut = AddDigit(AOut, AFormat[i], AFormat);
        LAny = true;
        ++i;
      }
      return LAny;
    };
    int LWidth = -1;
    int LPrec = -1;
    {
      int w;
      if (ReadNumber(w)) LWidth = w;
    }
    if (i < n && AFormat[i] == '.') {
      ++i;
      int p;
      // A point with no number after it means precision 0, not the default.
      LPrec = ReadNumber(p) ? p : 0;
    }
    if (i >= n) FormatError(AFormat);
    char LType = AFormat[i++];
    if (LArgIndex >= AArgs.size()) FormatError(AFormat);
    const auto& LValue = AArgs[LArgIndex++].Value();
    std::string LText;
    switch (LType) {
      case 'd':
      case 'D':
      case 'u':
      case 'U': {
        std::string LDigits;
        if (const auto* p = std::get_if<std::int64_t>(&LValue)) {
          // A signed argument is shown as its low 32 bits, so -1 prints as 4294967295.
          if (LType == 'u' || LType == 'U')
            LDigits = Printf("%llu", static_cast<unsigned long long>(static_cast<std::uint32_t>(*p)));
          else
            LDigits = Printf("%lld", static_cast<long long>(*p));
        } else if (const auto* q = std::get_if<std::uint64_t>(&LValue)) {
          LDigits = Printf("%llu", static_cast<unsigned long long>(*q));
        } else {
          FormatError(AFormat);
        }
        // The precision is the minimum number of digits.
        if (LPrec >= 0) {
          // The sign is set aside so that the zeros go after it: -5 with precision 3 becomes -005.
          bool LNeg = !LDigits.empty() && LDigits[0] == '-';
          std::string LBody = LNeg ? LDigits.substr(1) : LDigits;
          if (static_cast<int>(LBody.size()) < LPrec)
            LBody.insert(0, static_cast<size_t>(LPrec) - LBody.size(), '0');
          LDigits = (LNeg ? "-" : "") + LBody;
        }
        LText = LDigits;
        break;
      }
      case 'x':
      case 'X':
      case 'p':
      case 'P': {
        std::uint64_t LBits;
        if (const auto* p = std::get_if<std::int64_t>(&LValue))
          LBits = static_cast<std::uint64_t>(*p);
        else if (const auto* q = std::get_if<std::uint64_t>(&LValue))
          LBits = *q;
        else
          FormatError(AFormat);
        // Pascal's %x prints upper-case digits whatever the letter case.
        LText = Printf("%llX", static_cast<unsigned long long>(LBits));
        // Pointers are always filled to 16 digits. For x the precision is the minimum, and a
        // negative number shows all 64 bits, so -1 gives sixteen F digits.
        int LMin = (LType == 'p' || LType == 'P') ? 16 : LPrec;
        if (LMin > 0 && static_cast<int>(LText.size()) < LMin)
          LText.insert(0, static_cast<size_t>(LMin) - LText.size(), '0');
        break;
      }
      case 's':
      case 'S': {
        const auto* p = std::get_if<std::string>(&LValue);
        if (!p) FormatError(AFormat);
        LText = *p;
        // For strings the precision is a maximum, counted in bytes.
        if (LPrec >= 0 && static_cast<size_t>(LPrec) < LText.size()) LText.resize(static_cast<size_t>(LPrec));
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'n':
      case 'N':
      case 'm':
      case 'M': {
        double LD;
        if (const auto* p = std::get_if<double>(&LValue))
          LD = *p;
        else if (const auto* q = std::get_if<std::int64_t>(&LValue))
          LD = static_cast<double>(*q);
        else if (const auto* r = std::get_if<std::uint64_t>(&LValue))
          LD = static_cast<double>(*r);
        else
          FormatError(AFormat);
        // Setting this bit makes an ASCII letter lower case, so one test serves both cases.
        char LLower = static_cast<char>(LType | 0x20);
        int LP = LPrec < 0 ? (LLower == 'g' ? 15 : 2) : LPrec;
        if (LLower == 'e')
          LText = Printf("%.*E", LP, LD);
        else if (LLower == 'g')
          LText = Printf("%.*G", LP, LD);
        else
          LText = Printf("%.*f", LP, LD);
        if (LLower == 'n' || LLower == 'm') LText = Group(LText);
        break;
      }
      default:
        FormatError(AFormat);
    }
    // The width only pads and never cuts. A zero or negative width, which a star can supply, has
    // no effect.
    if (LWidth > 0 && static_cast<int>(LText.size()) < LWidth) {
      std::string LPad(static_cast<size_t>(LWidth) - LText.size(), ' ');
      LText = LLeft ? LText + LPad : LPad + LText;
    }
    LResult += LText;
  }
  return LResult;
}

std::string TObject::ClassName() const {
  // The object is polymorphic, so this yields the most-derived type. If demangling fails, the raw
  // name is used instead.
  const char* LMangled = typeid(*this).name();
  int LStatus = 0;
  char* LDemangled = abi::__cxa_demangle(LMangled, nullptr, nullptr, &LStatus);
  std::string LName = (LStatus == 0 && LDemangled) ? LDemangled : LMangled;
  std::free(LDemangled);
  size_t LColons = LName.rfind("::");
  if (LColons != std::string::npos) LName.erase(0, LColons + 2);
  return LName;
}

void FreeObject(TObject* AObject) {
  if (!AObject) return;
  // This must come before delete: once the destructors run, virtual calls no longer reach the
  // derived classes.
  AObject->BeforeDestruction();
  delete AObject;
}

namespace {
bool IsContinuation(std::uint8_t B) {
  return (B & 0xC0) == 0x80;
}
}  // namespace

int WellFormedUTF8(const std::uint8_t* ABytes, std::size_t ALeft, char32_t& VCode) {
  const std::uint8_t LLead = ABytes[0];
  int LLength;
  std::uint8_t LLow = 0x80;  // the range the second byte must lie in
  std::uint8_t LHigh = 0xBF;
  if (LLead >= 0xC2 && LLead <= 0xDF) {
    LLength = 2;
  } else if (LLead >= 0xE0 && LLead <= 0xEF) {
    LLength = 3;
    if (LLead == 0xE0) LLow = 0xA0;   // no over-long forms
    if (LLead == 0xED) LHigh = 0x9F;  // no surrogates
  } else if (LLead >= 0xF0 && LLead <= 0xF4) {
    LLength = 4;
    if (LLead == 0xF0) LLow = 0x90;
    if (LLead == 0xF4) LHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (ALeft < static_cast<std::size_t>(LLength)) return 0;
  if (ABytes[1] < LLow || ABytes[1] > LHigh) return 0;
  for (int i = 2; i < LLength; ++i)
    if (!IsContinuation(ABytes[i])) return 0;
  char32_t LCode = LLead & (0x7F >> LLength);
  for (int i = 1; i < LLength; ++i) LCode = (LCode << 6) | (ABytes[i] & 0x3F);
  VCode = LCode;
  return LLength;
}
