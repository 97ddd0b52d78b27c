// Text encodings: the overloads that reduce to the four conversions, the
// built-in encodings, the iconv-backed named character sets and the shared
// instances.
#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "IdGlobal.h"
#include "IdResourceStrings.h"

// The converter's wide side is "UTF-16LE" and we hand it our char16_t
// buffers directly.
static_assert(std::endian::native == std::endian::little,
              "the iconv wide side is UTF-16LE, read in place from char16_t buffers");

IdTextEncodingType GIdDefaultTextEncoding = encASCII;
bool GIdIconvUseLocaleDependantAnsiEncoding = false;
bool GIdIconvIgnoreIllegalChars = false;
bool GIdIconvUseTransliteration = false;

// Constant-initialised, so they exist before any start-up code asks for an
// encoding and are released after every dynamically initialised object.
detail::TIdEncodingSlot GIdOSDefaultEncoding;
detail::TIdEncodingSlot GId8BitEncoding;
detail::TIdEncodingSlot GIdASCIIEncoding;
detail::TIdEncodingSlot GIdUTF16BigEndianEncoding;
detail::TIdEncodingSlot GIdUTF16LittleEndianEncoding;
detail::TIdEncodingSlot GIdUTF7Encoding;
detail::TIdEncodingSlot GIdUTF8Encoding;

namespace {

[[noreturn]] void RaiseArgument(const char* AMessage) {
  throw Exception(AMessage);
}
[[noreturn]] void RaiseArgument(const char* AFormat, int AValue) {
  throw Exception(FormatArgs(AFormat, AValue));
}

// Checks the 0-based range [AIndex, AIndex + ACount) of an array of ALength
// elements. AShownIndex is the index as the caller wrote it.
void CheckSourceRange(int ALength, int AIndex, int ACount, const char* AIndexMessage, int AShownIndex) {
  if (ACount < 0) RaiseArgument(RSInvalidCharCount, ACount);
  if (AIndex < 0 || AIndex > ALength || (AIndex == ALength && ACount > 0))
    RaiseArgument(AIndexMessage, AShownIndex);
  if (ACount > ALength - AIndex) RaiseArgument(RSInvalidCharCount, ACount);
}

void CheckSourcePointer(const void* ASource, int ACount) {
  if (ACount < 0) RaiseArgument(RSInvalidCharCount, ACount);
  if (ASource == nullptr && ACount != 0) RaiseArgument(RSInvalidSourceArray);
}

// The destination must exist, AIndex must lie inside it and ANeeded
// elements must fit from there.
void CheckDestination(int ALength, int AIndex, int ANeeded) {
  if (ALength == 0) RaiseArgument(RSInvalidDestinationArray);
  if (AIndex < 0 || AIndex >= ALength) RaiseArgument(RSInvalidDestinationIndex, AIndex);
  if (ALength - AIndex < ANeeded) RaiseArgument(RSInvalidDestinationArray);
}

int Size(const TIdBytes& A) {
  return static_cast<int>(A.size());
}
int Size(const TIdWideChars& A) {
  return static_cast<int>(A.size());
}
int Size(const std::u16string& A) {
  return static_cast<int>(A.size());
}

}  // namespace

// ---- Overloads of the interface

int IIdTextEncoding::GetByteCount(const TIdWideChars& AChars) const {
  return GetByteCount(AChars.data(), Size(AChars));
}

int IIdTextEncoding::GetByteCount(const TIdWideChars& AChars, int ACharIndex, int ACharCount) const {
  CheckSourceRange(Size(AChars), ACharIndex, ACharCount, RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount == 0) return 0;
  return GetByteCount(AChars.data() + ACharIndex, ACharCount);
}

int IIdTextEncoding::GetByteCount(const std::u16string& AChars) const {
  return GetByteCount(AChars.data(), Size(AChars));
}

int IIdTextEncoding::GetByteCount(const std::u16string& AChars, int ACharIndex, int ACharCount) const {
  CheckSourceRange(Size(AChars), ACharIndex - 1, ACharCount, RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount == 0) return 0;
  return GetByteCount(AChars.data() + ACharIndex - 1, ACharCount);
}

TIdBytes IIdTextEncoding::GetBytes(const char16_t* AChars, int ACharCount) const {
  CheckSourcePointer(AChars, ACharCount);
  const int LCount = GetByteCount(AChars, ACharCount);
  if (LCount < 1) return {};
  TIdBytes LResult(static_cast<std::size_t>(LCount));
  const int LWritten = GetBytes(AChars, ACharCount, LResult.data(), LCount);
  if (LWritten < LCount) LResult.resize(static_cast<std::size_t>(std::max(LWritten, 0)));
  return LResult;
}

int IIdTextEncoding::GetBytes(const char16_t* AChars, int ACharCount, TIdBytes& VBytes,
                              int AByteIndex) const {
  CheckSourcePointer(AChars, ACharCount);
  if (ACharCount == 0) return 0;
  CheckDestination(Size(VBytes), AByteIndex, GetByteCount(AChars, ACharCount));
  return GetBytes(AChars, ACharCount, VBytes.data() + AByteIndex, Size(VBytes) - AByteIndex);
}

TIdBytes IIdTextEncoding::GetBytes(const TIdWideChars& AChars) const {
  return GetBytes(AChars.data(), Size(AChars));
}

TIdBytes IIdTextEncoding::GetBytes(const TIdWideChars& AChars, int ACharIndex, int ACharCount) const {
  CheckSourceRange(Size(AChars), ACharIndex, ACharCount, RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount == 0) return {};
  return GetBytes(AChars.data() + ACharIndex, ACharCount);
}

int IIdTextEncoding::GetBytes(const TIdWideChars& AChars, int ACharIndex, int ACharCount, TIdBytes& VBytes,
                              int AByteIndex) const {
  CheckSourceRange(Size(AChars), ACharIndex, ACharCount, RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount == 0) return 0;
  return GetBytes(AChars.data() + ACharIndex, ACharCount, VBytes, AByteIndex);
}

TIdBytes IIdTextEncoding::GetBytes(const std::u16string& AChars) const {
  return GetBytes(AChars.data(), Size(AChars));
}

TIdBytes IIdTextEncoding::GetBytes(const std::u16string& AChars, int ACharIndex, int ACharCount) const {
  CheckSourceRange(Size(AChars), ACharIndex - 1, ACharCount, RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount == 0) return {};
  return GetBytes(AChars.data() + ACharIndex - 1, ACharCount);
}

int IIdTextEncoding::GetBytes(const std::u16string& AChars, int ACharIndex, int ACharCount, TIdBytes& VBytes,
                              int AByteIndex) const {
  CheckSourceRange(Size(AChars), ACharIndex - 1, ACharCount, RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount == 0) return 0;
  return GetBytes(AChars.data() + ACharIndex - 1, ACharCount, VBytes, AByteIndex);
}

int IIdTextEncoding::GetCharCount(const TIdBytes& ABytes) const {
  return GetCharCount(ABytes.data(), Size(ABytes));
}

int IIdTextEncoding::GetCharCount(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const {
  CheckSourceRange(Size(ABytes), AByteIndex, AByteCount, RSByteIndexOutOfBounds, AByteIndex);
  if (AByteCount == 0) return 0;
  return GetCharCount(ABytes.data() + AByteIndex, AByteCount);
}

TIdWideChars IIdTextEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount) const {
  CheckSourcePointer(ABytes, AByteCount);
  const int LCount = GetCharCount(ABytes, AByteCount);
  if (LCount < 1) return {};
  TIdWideChars LResult(static_cast<std::size_t>(LCount));
  const int LWritten = GetChars(ABytes, AByteCount, LResult.data(), LCount);
  if (LWritten < LCount) LResult.resize(static_cast<std::size_t>(std::max(LWritten, 0)));
  return LResult;
}

int IIdTextEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, TIdWideChars& VChars,
                              int ACharIndex) const {
  CheckSourcePointer(ABytes, AByteCount);
  if (AByteCount == 0) return 0;
  CheckDestination(Size(VChars), ACharIndex, GetCharCount(ABytes, AByteCount));
  return GetChars(ABytes, AByteCount, VChars.data() + ACharIndex, Size(VChars) - ACharIndex);
}

TIdWideChars IIdTextEncoding::GetChars(const TIdBytes& ABytes) const {
  return GetChars(ABytes.data(), Size(ABytes));
}

TIdWideChars IIdTextEncoding::GetChars(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const {
  CheckSourceRange(Size(ABytes), AByteIndex, AByteCount, RSByteIndexOutOfBounds, AByteIndex);
  if (AByteCount == 0) return {};
  return GetChars(ABytes.data() + AByteIndex, AByteCount);
}

int IIdTextEncoding::GetChars(const TIdBytes& ABytes, int AByteIndex, int AByteCount, TIdWideChars& VChars,
                              int ACharIndex) const {
  CheckSourceRange(Size(ABytes), AByteIndex, AByteCount, RSByteIndexOutOfBounds, AByteIndex);
  if (AByteCount == 0) return 0;
  return GetChars(ABytes.data() + AByteIndex, AByteCount, VChars, ACharIndex);
}

std::u16string IIdTextEncoding::GetString(const std::uint8_t* ABytes, int AByteCount) const {
  const TIdWideChars LChars = GetChars(ABytes, AByteCount);
  return std::u16string(LChars.begin(), LChars.end());
}

std::u16string IIdTextEncoding::GetString(const TIdBytes& ABytes) const {
  return GetString(ABytes.data(), Size(ABytes));
}

std::u16string IIdTextEncoding::GetString(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const {
  CheckSourceRange(Size(ABytes), AByteIndex, AByteCount, RSByteIndexOutOfBounds, AByteIndex);
  if (AByteCount == 0) return {};
  return GetString(ABytes.data() + AByteIndex, AByteCount);
}

// ---- ASCII and 8-bit

namespace {
// Both single-byte encodings write or read min(count, room) units.
int SingleByteRoom(const void* ASource, int ACount, const void* ADest, int ARoom) {
  if (ASource == nullptr || ADest == nullptr || ACount <= 0 || ARoom <= 0) return 0;
  return std::min(ACount, ARoom);
}
int PlainCount(const void* ASource, int ACount) {
  return (ASource == nullptr || ACount <= 0) ? 0 : ACount;
}
}  // namespace

TIdASCIIEncoding::TIdASCIIEncoding() {
  FIsSingleByte = true;
  FMaxCharSize = 1;
}

int TIdASCIIEncoding::GetByteCount(const char16_t* AChars, int ACharCount) const {
  return PlainCount(AChars, ACharCount);
}

int TIdASCIIEncoding::GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes,
                               int AByteCount) const {
  const int LCount = SingleByteRoom(AChars, ACharCount, ABytes, AByteCount);
  for (int i = 0; i < LCount; ++i)
    ABytes[i] = AChars[i] > 0x7F ? std::uint8_t('?') : static_cast<std::uint8_t>(AChars[i]);
  return LCount;
}

int TIdASCIIEncoding::GetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  return PlainCount(ABytes, AByteCount);
}

int TIdASCIIEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars,
                               int ACharCount) const {
  const int LCount = SingleByteRoom(ABytes, AByteCount, AChars, ACharCount);
  for (int i = 0; i < LCount; ++i) AChars[i] = ABytes[i] > 0x7F ? char16_t(0xFFFD) : ABytes[i];
  return LCount;
}

int TIdASCIIEncoding::GetMaxByteCount(int ACharCount) const {
  return ACharCount;
}
int TIdASCIIEncoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount;
}

TId8BitEncoding::TId8BitEncoding() {
  FIsSingleByte = true;
  FMaxCharSize = 1;
}

int TId8BitEncoding::GetByteCount(const char16_t* AChars, int ACharCount) const {
  return PlainCount(AChars, ACharCount);
}

int TId8BitEncoding::GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes,
                              int AByteCount) const {
  const int LCount = SingleByteRoom(AChars, ACharCount, ABytes, AByteCount);
  for (int i = 0; i < LCount; ++i)
    ABytes[i] = AChars[i] > 0xFF ? std::uint8_t('?') : static_cast<std::uint8_t>(AChars[i]);
  return LCount;
}

int TId8BitEncoding::GetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  return PlainCount(ABytes, AByteCount);
}

int TId8BitEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars,
                              int ACharCount) const {
  const int LCount = SingleByteRoom(ABytes, AByteCount, AChars, ACharCount);
  for (int i = 0; i < LCount; ++i) AChars[i] = ABytes[i];
  return LCount;
}

int TId8BitEncoding::GetMaxByteCount(int ACharCount) const {
  return ACharCount;
}
int TId8BitEncoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount;
}

// ---- UTF-16

TIdUTF16LittleEndianEncoding::TIdUTF16LittleEndianEncoding() {
  FIsSingleByte = false;
  FMaxCharSize = 4;
}

int TIdUTF16LittleEndianEncoding::GetByteCount(const char16_t* AChars, int ACharCount) const {
  return PlainCount(AChars, ACharCount) * 2;
}

namespace {
// Writes whole code units only: min(char count, room div 2) of them.
int PutUTF16(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes, int AByteCount, bool ABigEndian) {
  const int LCount = SingleByteRoom(AChars, ACharCount, ABytes, AByteCount / 2);
  for (int i = 0; i < LCount; ++i) {
    const std::uint8_t LLow = static_cast<std::uint8_t>(AChars[i] & 0xFF);
    const std::uint8_t LHigh = static_cast<std::uint8_t>(AChars[i] >> 8);
    ABytes[2 * i] = ABigEndian ? LHigh : LLow;
    ABytes[2 * i + 1] = ABigEndian ? LLow : LHigh;
  }
  return LCount * 2;
}

// An odd last byte is ignored.
int TakeUTF16(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars, int ACharCount, bool ABigEndian) {
  const int LCount = SingleByteRoom(ABytes, AByteCount / 2, AChars, ACharCount);
  for (int i = 0; i < LCount; ++i) {
    const std::uint8_t LFirst = ABytes[2 * i];
    const std::uint8_t LSecond = ABytes[2 * i + 1];
    AChars[i] = ABigEndian ? char16_t((LFirst << 8) | LSecond) : char16_t((LSecond << 8) | LFirst);
  }
  return LCount;
}
}  // namespace

int TIdUTF16LittleEndianEncoding::GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes,
                                           int AByteCount) const {
  return PutUTF16(AChars, ACharCount, ABytes, AByteCount, false);
}

int TIdUTF16LittleEndianEncoding::GetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  return PlainCount(ABytes, AByteCount) / 2;
}

int TIdUTF16LittleEndianEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars,
                                           int ACharCount) const {
  return TakeUTF16(ABytes, AByteCount, AChars, ACharCount, false);
}

int TIdUTF16LittleEndianEncoding::GetMaxByteCount(int ACharCount) const {
  return (ACharCount + 1) * 2;
}

int TIdUTF16LittleEndianEncoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount / 2 + (AByteCount & 1) + 1;
}

TIdBytes TIdUTF16LittleEndianEncoding::GetPreamble() const {
  return {0xFF, 0xFE};
}

int TIdUTF16BigEndianEncoding::GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes,
                                        int AByteCount) const {
  return PutUTF16(AChars, ACharCount, ABytes, AByteCount, true);
}

int TIdUTF16BigEndianEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars,
                                        int ACharCount) const {
  return TakeUTF16(ABytes, AByteCount, AChars, ACharCount, true);
}

TIdBytes TIdUTF16BigEndianEncoding::GetPreamble() const {
  return {0xFE, 0xFF};
}

// ---- Named character sets through iconv

namespace {

constexpr char kWideCharSet[] = "UTF-16LE";
constexpr auto kIconvFailed = static_cast<std::size_t>(-1);

bool NameIn(const std::string& AName, std::initializer_list<const char*> ANames) {
  for (const char* LName : ANames)
    if (TextIsSame(AName, LName)) return true;
  return false;
}

// The eleven names of US-ASCII.
bool IsASCIIName(const std::string& AName) {
  return NameIn(AName, {"US-ASCII", "ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991",
                        "ASCII", "ISO646-US", "us", "IBM367", "cp367", "csASCII"});
}

// One converter handle per conversion call, closed on every way out.
class TIconvHandle {
 public:
  TIconvHandle(const std::string& ACharSet, bool AEncoding) {
    std::string LFlags;
    if (GIdIconvIgnoreIllegalChars) LFlags += "//IGNORE";
    if (GIdIconvUseTransliteration) LFlags += "//TRANSLIT";
    if (AEncoding)
      FHandle = iconv_open((ACharSet + LFlags).c_str(), kWideCharSet);
    else
      FHandle = iconv_open((kWideCharSet + LFlags).c_str(), ACharSet.c_str());
    if (FHandle == reinterpret_cast<iconv_t>(-1)) {
      if (LFlags.empty()) throw EIdException(FormatArgs(RSInvalidCharSetConv, ACharSet, kWideCharSet));
      throw EIdException(FormatArgs(RSInvalidCharSetConvWithFlags, ACharSet, kWideCharSet, LFlags));
    }
  }
  TIconvHandle(const TIconvHandle&) = delete;
  TIconvHandle& operator=(const TIconvHandle&) = delete;
  ~TIconvHandle() { iconv_close(FHandle); }

  // Back to the initial shift state.
  bool Reset() { return iconv(FHandle, nullptr, nullptr, nullptr, nullptr) != kIconvFailed; }

  // Converts one character; returns the bytes it wrote, -1 on failure.
  long Convert(const void* AIn, std::size_t AInSize, void* AOut, std::size_t AOutSize,
               std::size_t* VConsumed = nullptr) {
    char* LIn = static_cast<char*>(const_cast<void*>(AIn));
    std::size_t LInLeft = AInSize;
    char* LOut = static_cast<char*>(AOut);
    std::size_t LOutLeft = AOutSize;
    const std::size_t LResult = iconv(FHandle, &LIn, &LInLeft, &LOut, &LOutLeft);
    if (VConsumed) *VConsumed = AInSize - LInLeft;
    if (LResult == kIconvFailed) return -1;
    return static_cast<long>(AOutSize - LOutLeft);
  }

  // Writes any pending shift sequence; returns its size, -1 on failure.
  long Flush(void* AOut, std::size_t AOutSize) {
    char* LOut = static_cast<char*>(AOut);
    std::size_t LOutLeft = AOutSize;
    if (iconv(FHandle, nullptr, nullptr, &LOut, &LOutLeft) == kIconvFailed) return -1;
    return static_cast<long>(AOutSize - LOutLeft);
  }

 private:
  iconv_t FHandle;
};

// Encodes into ABytes, or only counts when ABytes is null. One character per
// converter call, so that a character the target cannot represent ends the
// output exactly there.
int IconvEncode(const std::string& ACharSet, const char16_t* AChars, int ACharCount, std::uint8_t* ABytes,
                int AByteCount) {
  const bool LCounting = ABytes == nullptr;
  if (AChars == nullptr || ACharCount <= 0 || (!LCounting && AByteCount < 1)) return 0;
  TIconvHandle LConv(ACharSet, true);
  if (!LConv.Reset()) return 0;

  std::uint8_t LScratch[8];
  int LTotal = 0;
  int i = 0;
  while (i < ACharCount) {
    const char16_t LChar = AChars[i];
    int LUnits;
    if (LChar < 0xD800 || LChar > 0xDFFF)
      LUnits = 1;
    else if (LChar <= 0xDBFF && i + 1 < ACharCount && AChars[i + 1] >= 0xDC00 && AChars[i + 1] <= 0xDFFF)
      LUnits = 2;
    else
      return 0;  // a lone or reversed surrogate spoils the whole text

    void* LOut = LCounting ? static_cast<void*>(LScratch) : static_cast<void*>(ABytes + LTotal);
    const std::size_t LRoom = LCounting ? sizeof LScratch : std::size_t(AByteCount - LTotal);
    std::size_t LConsumed = 0;
    const long LWritten = LConv.Convert(AChars + i, std::size_t(LUnits) * 2, LOut, LRoom, &LConsumed);
    if (LWritten < 0) return LTotal;  // unrepresentable or no room: drop the rest
    LTotal += static_cast<int>(LWritten);
    i += static_cast<int>(LConsumed / 2);
  }
  void* LOut = LCounting ? static_cast<void*>(LScratch) : static_cast<void*>(ABytes + LTotal);
  const std::size_t LRoom = LCounting ? sizeof LScratch : std::size_t(AByteCount - LTotal);
  const long LFlushed = LConv.Flush(LOut, LRoom);
  if (LFlushed > 0) LTotal += static_cast<int>(LFlushed);
  return LTotal;
}

// Decodes into AChars, or only counts when AChars is null. At each position
// the shortest byte run the converter accepts is one character; when no run
// up to AMaxCharSize bytes is accepted the whole text decodes to nothing.
int IconvDecode(const std::string& ACharSet, int AMaxCharSize, const std::uint8_t* ABytes, int AByteCount,
                char16_t* AChars, int ACharCount) {
  const bool LCounting = AChars == nullptr;
  if (ABytes == nullptr || AByteCount <= 0 || (!LCounting && ACharCount < 1)) return 0;
  TIconvHandle LConv(ACharSet, false);
  if (!LConv.Reset()) return 0;

  char16_t LScratch[4];
  const int LMaxRun = std::max(AMaxCharSize, 1);
  int LTotal = 0;
  int LPos = 0;
  while (LPos < AByteCount) {
    void* LOut = LCounting ? static_cast<void*>(LScratch) : static_cast<void*>(AChars + LTotal);
    const std::size_t LRoom =
        LCounting ? sizeof LScratch : std::size_t(ACharCount - LTotal) * sizeof(char16_t);
    const int LLongest = std::min(AByteCount - LPos, LMaxRun);
    long LWritten = -1;
    int LRun = 1;
    for (; LRun <= LLongest; ++LRun) {
      LWritten = LConv.Convert(ABytes + LPos, std::size_t(LRun), LOut, LRoom);
      if (LWritten >= 0) break;
    }
    if (LWritten < 0) return 0;
    LTotal += static_cast<int>(LWritten / 2);
    LPos += LRun;
  }
  void* LOut = LCounting ? static_cast<void*>(LScratch) : static_cast<void*>(AChars + LTotal);
  const std::size_t LRoom = LCounting ? sizeof LScratch : std::size_t(ACharCount - LTotal) * sizeof(char16_t);
  const long LFlushed = LConv.Flush(LOut, LRoom);
  if (LFlushed < 0) return 0;
  return LTotal + static_cast<int>(LFlushed / 2);
}

// glibc's iconv has no "char" alias for the locale's character set, so the
// locale-dependent OS default names that set itself.
std::string LocaleCharSet() {
  const char* LCodeset = nl_langinfo(CODESET);
  return (LCodeset && *LCodeset) ? std::string(LCodeset) : std::string("ASCII");
}

}  // namespace

TIdMBCSEncoding::TIdMBCSEncoding()
    : TIdMBCSEncoding(GIdIconvUseLocaleDependantAnsiEncoding ? LocaleCharSet() : std::string("ASCII")) {}

TIdMBCSEncoding::TIdMBCSEncoding(const std::string& ACharSet) {
  // The UTF families under their converter names; the first name of a row
  // is the canonical one.
  struct TUTFName {
    const char* FNames[4];
    int FMaxCharSize;
  };
  static const TUTFName kUTFNames[] = {
      {{"UTF-7", "UTF7"}, 5},
      {{"UTF-8", "UTF8"}, 4},
      {{"UTF-16LE", "UTF-16", "UTF16", "UTF16LE"}, 4},
      {{"UTF-16BE", "UTF16BE"}, 4},
      {{"UTF-32LE", "UTF-32", "UTF32", "UTF32LE"}, 4},
      {{"UTF-32BE", "UTF32BE"}, 4},
  };
  for (const TUTFName& LUTF : kUTFNames) {
    for (const char* LName : LUTF.FNames) {
      if (LName != nullptr && TextIsSame(ACharSet, LName)) {
        FCharSet = LUTF.FNames[0];
        FMaxCharSize = LUTF.FMaxCharSize;
        FIsSingleByte = false;
        return;
      }
    }
  }
  FCharSet = ACharSet;
  if (TextStartsWith(ACharSet, "ISO-8859") || TextStartsWith(ACharSet, "Windows") ||
      TextStartsWith(ACharSet, "KOI8") || IsASCIIName(ACharSet)) {
    FMaxCharSize = 1;
  } else {
    // The largest character, U+10FFFF, tells how wide a character can get.
    static const char16_t kLargest[] = {0xDBFF, 0xDFFF};
    FMaxCharSize = IconvEncode(FCharSet, kLargest, 2, nullptr, 0);
    if (FMaxCharSize == 0) FMaxCharSize = 1;
  }
  FIsSingleByte = FMaxCharSize == 1;
}

int TIdMBCSEncoding::GetByteCount(const char16_t* AChars, int ACharCount) const {
  return IconvEncode(FCharSet, AChars, ACharCount, nullptr, 0);
}

int TIdMBCSEncoding::GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes,
                              int AByteCount) const {
  if (ABytes == nullptr) return 0;
  return IconvEncode(FCharSet, AChars, ACharCount, ABytes, AByteCount);
}

int TIdMBCSEncoding::GetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  return IconvDecode(FCharSet, FMaxCharSize, ABytes, AByteCount, nullptr, 0);
}

int TIdMBCSEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars,
                              int ACharCount) const {
  if (AChars == nullptr) return 0;
  return IconvDecode(FCharSet, FMaxCharSize, ABytes, AByteCount, AChars, ACharCount);
}

int TIdMBCSEncoding::GetMaxByteCount(int ACharCount) const {
  return (ACharCount + 1) * FMaxCharSize;
}

int TIdMBCSEncoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount;
}

TIdBytes TIdMBCSEncoding::GetPreamble() const {
  if (NameIn(FCharSet, {"UTF-8", "UTF8"})) return {0xEF, 0xBB, 0xBF};
  if (NameIn(FCharSet, {"UTF-16", "UTF16", "UTF-16LE", "UTF16LE"})) return {0xFF, 0xFE};
  if (NameIn(FCharSet, {"UTF-16BE", "UTF16BE"})) return {0xFE, 0xFF};
  if (NameIn(FCharSet, {"UTF-32", "UTF32", "UTF-32LE", "UTF32LE"})) return {0xFF, 0xFE, 0x00, 0x00};
  if (NameIn(FCharSet, {"UTF-32BE", "UTF32BE"})) return {0x00, 0x00, 0xFE, 0xFF};
  return {};
}

TIdUTF7Encoding::TIdUTF7Encoding() : TIdMBCSEncoding("UTF-7") {}
int TIdUTF7Encoding::GetMaxByteCount(int ACharCount) const {
  return ACharCount * 3 + 2;
}
int TIdUTF7Encoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount;
}

TIdUTF8Encoding::TIdUTF8Encoding() : TIdMBCSEncoding("UTF-8") {}
int TIdUTF8Encoding::GetMaxByteCount(int ACharCount) const {
  return ACharCount * 3 + 3;
}
int TIdUTF8Encoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount + 1;
}

// ---- Shared instances

IIdTextEncodingPtr detail::TIdEncodingSlot::Get(IIdTextEncodingPtr (*ACreate)()) {
  if (IIdTextEncodingPtr* LInstalled = FInstance.load(std::memory_order_acquire)) return *LInstalled;
  auto* LNew = new IIdTextEncodingPtr(ACreate());
  IIdTextEncodingPtr* LExpected = nullptr;
  if (FInstance.compare_exchange_strong(LExpected, LNew, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
    return *LNew;
  // Another thread installed first: ours goes, theirs is the shared one.
  delete LNew;
  return *LExpected;
}

IIdTextEncodingPtr detail::TIdEncodingSlot::Peek() const {
  IIdTextEncodingPtr* LInstalled = FInstance.load(std::memory_order_acquire);
  return LInstalled ? *LInstalled : nullptr;
}

void detail::TIdEncodingSlot::Release() {
  delete FInstance.exchange(nullptr);
}

namespace {
template <class T>
IIdTextEncodingPtr Make() {
  return std::make_shared<T>();
}
}  // namespace

IIdTextEncodingPtr IdTextEncoding_OSDefault() {
  return GIdOSDefaultEncoding.Get(&Make<TIdMBCSEncoding>);
}
IIdTextEncodingPtr IdTextEncoding_8Bit() {
  return GId8BitEncoding.Get(&Make<TId8BitEncoding>);
}
IIdTextEncodingPtr IdTextEncoding_ASCII() {
  return GIdASCIIEncoding.Get(&Make<TIdASCIIEncoding>);
}
IIdTextEncodingPtr IdTextEncoding_UTF16BE() {
  return GIdUTF16BigEndianEncoding.Get(&Make<TIdUTF16BigEndianEncoding>);
}
IIdTextEncodingPtr IdTextEncoding_UTF16LE() {
  return GIdUTF16LittleEndianEncoding.Get(&Make<TIdUTF16LittleEndianEncoding>);
}
IIdTextEncodingPtr IdTextEncoding_UTF7() {
  return GIdUTF7Encoding.Get(&Make<TIdUTF7Encoding>);
}
IIdTextEncodingPtr IdTextEncoding_UTF8() {
  return GIdUTF8Encoding.Get(&Make<TIdUTF8Encoding>);
}

IIdTextEncodingPtr IdTextEncoding_Default() {
  const IdTextEncodingType LType = GIdDefaultTextEncoding == encIdDefault ? encASCII : GIdDefaultTextEncoding;
  return IdTextEncoding(LType);
}

IIdTextEncodingPtr IdTextEncoding(IdTextEncodingType AType) {
  switch (AType) {
    case encIdDefault:
      return IdTextEncoding_Default();
    case enc8Bit:
      return IdTextEncoding_8Bit();
    case encASCII:
      return IdTextEncoding_ASCII();
    case encUTF16BE:
      return IdTextEncoding_UTF16BE();
    case encUTF16LE:
      return IdTextEncoding_UTF16LE();
    case encUTF7:
      return IdTextEncoding_UTF7();
    case encUTF8:
      return IdTextEncoding_UTF8();
    default:
      return IdTextEncoding_OSDefault();
  }
}

IIdTextEncodingPtr IdTextEncoding(std::uint16_t ACodepage) {
  switch (ACodepage) {
    case 1200:
      return IdTextEncoding_UTF16LE();
    case 1201:
      return IdTextEncoding_UTF16BE();
    case 20127:
      return IdTextEncoding_ASCII();
    case 65000:
      return IdTextEncoding_UTF7();
    case 65001:
      return IdTextEncoding_UTF8();
    default:
      throw EIdException(FormatArgs(RSUnsupportedCodePage, ACodepage));
  }
}

IIdTextEncodingPtr IdTextEncoding(const std::string& ACharSet) {
  if (IsASCIIName(ACharSet)) return IdTextEncoding_ASCII();
  if (NameIn(ACharSet, {"UTF-7", "UTF7"})) return IdTextEncoding_UTF7();
  if (NameIn(ACharSet, {"UTF-8", "UTF8"})) return IdTextEncoding_UTF8();
  if (NameIn(ACharSet, {"UTF-16", "UTF16", "UTF-16LE", "UTF16LE"})) return IdTextEncoding_UTF16LE();
  if (NameIn(ACharSet, {"UTF-16BE", "UTF16BE"})) return IdTextEncoding_UTF16BE();
  return std::make_shared<TIdMBCSEncoding>(ACharSet);
}

void EnsureEncoding(IIdTextEncodingPtr& VEncoding, IdTextEncodingType ADefaultEncoding) {
  if (!VEncoding) VEncoding = IdTextEncoding(ADefaultEncoding);
}

void CheckByteEncoding(TIdBytes& VBytes, const IIdTextEncodingPtr& ASrcEncoding,
                       const IIdTextEncodingPtr& ADestEncoding) {
  if (ASrcEncoding == ADestEncoding) return;
  IIdTextEncodingPtr LSrc = ASrcEncoding;
  IIdTextEncodingPtr LDest = ADestEncoding;
  EnsureEncoding(LSrc);
  EnsureEncoding(LDest);
  if (LSrc == LDest) return;
  VBytes = LDest->GetBytes(LSrc->GetChars(VBytes));
}

std::uint16_t GetEncodingCodePage(const IIdTextEncodingPtr& AEncoding) {
  if (!AEncoding) return 0;
  struct TKnown {
    const detail::TIdEncodingSlot* FSlot;
    std::uint16_t FCodePage;
  };
  const TKnown kKnown[] = {
      {&GIdOSDefaultEncoding, detail::DefaultSystemCodePage},
      {&GId8BitEncoding, 28591},
      {&GIdASCIIEncoding, 20127},
      {&GIdUTF16BigEndianEncoding, 1201},
      {&GIdUTF16LittleEndianEncoding, 1200},
      {&GIdUTF7Encoding, 65000},
      {&GIdUTF8Encoding, 65001},
  };
  for (const TKnown& LKnown : kKnown)
    if (LKnown.FSlot->Peek() == AEncoding) return LKnown.FCodePage;
  return 0;
}
