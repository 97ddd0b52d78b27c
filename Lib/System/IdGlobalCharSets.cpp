// The converter side of the named character sets, and ASCII and UTF-8
// converted without it: converters kept open per thread, whole runs per
// converter call with one character at a time only where a run stops,
// and the substitution of what cannot be converted.
#include "IdGlobalCharSets.h"

#include <iconv.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "IdResourceStrings.h"

// The converter's wide side is "UTF-16LE" and we hand it our char16_t
// buffers directly.
static_assert(std::endian::native == std::endian::little,
              "the iconv wide side is UTF-16LE, read in place from char16_t buffers");

// ---- 7-bit runs

namespace {
constexpr std::uint64_t kHighBits8 = 0x8080808080808080ull;
constexpr std::uint64_t kHighBits16 = 0xFF80FF80FF80FF80ull;
}  // namespace

std::size_t detail::SevenBitRun(const std::uint8_t* ABytes, std::size_t ACount) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= ACount; i += 16) {
    const __m128i LBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ABytes + i));
    if (_mm_movemask_epi8(LBytes) != 0) break;
  }
#endif
  for (; i + 8 <= ACount; i += 8) {
    std::uint64_t LWord;
    std::memcpy(&LWord, ABytes + i, 8);
    if (LWord & kHighBits8) break;
  }
  while (i < ACount && ABytes[i] < 0x80) ++i;
  return i;
}

std::size_t detail::SevenBitRun(const char16_t* AChars, std::size_t ACount) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i LHigh = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i LZero = _mm_setzero_si128();
  for (; i + 8 <= ACount; i += 8) {
    const __m128i LUnits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AChars + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(LUnits, LHigh), LZero)) != 0xFFFF) break;
  }
#endif
  for (; i + 4 <= ACount; i += 4) {
    std::uint64_t LWord;
    std::memcpy(&LWord, AChars + i, 8);
    if (LWord & kHighBits16) break;
  }
  while (i < ACount && AChars[i] < 0x80) ++i;
  return i;
}

// The copies between bytes and code units, 16 at a time with SSE2 (every
// x86-64 has it; the compiler does not vectorize these loops at -O2).

void detail::Widen(const std::uint8_t* ABytes, std::size_t ACount, char16_t* AChars) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i LZero = _mm_setzero_si128();
  for (; i + 16 <= ACount; i += 16) {
    const __m128i LBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ABytes + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(AChars + i), _mm_unpacklo_epi8(LBytes, LZero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(AChars + i + 8), _mm_unpackhi_epi8(LBytes, LZero));
  }
#endif
  for (; i < ACount; ++i) AChars[i] = ABytes[i];
}

void detail::WidenASCII(const std::uint8_t* ABytes, std::size_t ACount, char16_t* AChars) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i LZero = _mm_setzero_si128();
  const __m128i LHigh = _mm_set1_epi16(0x80);
  const __m128i LReplacement = _mm_set1_epi16(static_cast<short>(0xFFFD));
  for (; i + 16 <= ACount; i += 16) {
    const __m128i LBytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ABytes + i));
    for (int LHalf = 0; LHalf < 2; ++LHalf) {
      const __m128i LUnits = LHalf == 0 ? _mm_unpacklo_epi8(LBytes, LZero) : _mm_unpackhi_epi8(LBytes, LZero);
      const __m128i LSevenBit = _mm_cmpeq_epi16(_mm_and_si128(LUnits, LHigh), LZero);
      const __m128i LResult =
          _mm_or_si128(_mm_and_si128(LSevenBit, LUnits), _mm_andnot_si128(LSevenBit, LReplacement));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(AChars + i + 8 * LHalf), LResult);
    }
  }
#endif
  for (; i < ACount; ++i) AChars[i] = ABytes[i] < 0x80 ? char16_t(ABytes[i]) : char16_t(0xFFFD);
}

void detail::NarrowOrQuestionMark(const char16_t* AChars, std::size_t ACount, std::uint8_t* ABytes,
                                  char16_t AHighBits) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i LZero = _mm_setzero_si128();
  const __m128i LHigh = _mm_set1_epi16(static_cast<short>(AHighBits));
  const __m128i LQuestionMark = _mm_set1_epi16('?');
  auto LNarrowable = [&](const __m128i AUnits) {
    const __m128i LFits = _mm_cmpeq_epi16(_mm_and_si128(AUnits, LHigh), LZero);
    return _mm_or_si128(_mm_and_si128(LFits, AUnits), _mm_andnot_si128(LFits, LQuestionMark));
  };
  for (; i + 16 <= ACount; i += 16) {
    const __m128i LLow = LNarrowable(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AChars + i)));
    const __m128i LHighHalf = LNarrowable(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AChars + i + 8)));
    // Every unit is below 0x100 by now, so the saturating pack is exact.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ABytes + i), _mm_packus_epi16(LLow, LHighHalf));
  }
#endif
  for (; i < ACount; ++i)
    ABytes[i] = (AChars[i] & AHighBits) == 0 ? static_cast<std::uint8_t>(AChars[i]) : std::uint8_t('?');
}

void detail::Narrow(const char16_t* AChars, std::size_t ACount, std::uint8_t* ABytes) {
  NarrowOrQuestionMark(AChars, ACount, ABytes, 0xFF00);
}

bool detail::HasCodeUnit(const char16_t* AChars, std::size_t ACount, char16_t AUnit) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i LUnit = _mm_set1_epi16(static_cast<short>(AUnit));
  for (; i + 8 <= ACount; i += 8) {
    const __m128i LUnits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AChars + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(LUnits, LUnit)) != 0) return true;
  }
#endif
  for (; i < ACount; ++i)
    if (AChars[i] == AUnit) return true;
  return false;
}

bool detail::IsSevenBit(const std::uint8_t* ABytes, std::size_t ACount) {
  // Four vectors ORed at a time and one test per 64 bytes: no branch per
  // byte on the text that matters, which is 7-bit through and through.
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= ACount; i += 64) {
    const auto* LIn = reinterpret_cast<const __m128i*>(ABytes + i);
    const __m128i LAll = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(LIn), _mm_loadu_si128(LIn + 1)),
                                      _mm_or_si128(_mm_loadu_si128(LIn + 2), _mm_loadu_si128(LIn + 3)));
    if (_mm_movemask_epi8(LAll) != 0) return false;
  }
#endif
  return SevenBitRun(ABytes + i, ACount - i) == ACount - i;
}

namespace {

using detail::Narrow;
using detail::SevenBitRun;
using detail::Widen;

constexpr char kWideCharSet[] = "UTF-16LE";
constexpr auto kIconvFailed = static_cast<std::size_t>(-1);
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);
// Output room a single character's conversion is given when the output may
// grow: more than any character or substitute takes.
constexpr std::size_t kStepRoom = 64;
// What a byte that does not decode becomes.
constexpr char16_t kReplacementCharacter = 0xFFFD;

bool IsHighSurrogate(char16_t C) {
  return C >= 0xD800 && C <= 0xDBFF;
}
bool IsLowSurrogate(char16_t C) {
  return C >= 0xDC00 && C <= 0xDFFF;
}
bool IsSurrogate(char16_t C) {
  return C >= 0xD800 && C <= 0xDFFF;
}

using TFlags = detail::TIdConversionFlags;

// Open converters, kept per thread (an iconv_t must not be used by two
// threads at once) and per character set, direction and flags, so that a
// conversion costs no iconv_open. Each conversion takes its converter out
// and puts it back, so a nested conversion never shares one.
struct TConverterEntry {
  std::string FCharSet;
  bool FEncoding = false;
  bool FTranslit = false;
  iconv_t FHandle = kNoConverter;
};

// Opening and closing converters touches glibc's shared table of loaded
// conversions under a lock of glibc's own, which ThreadSanitizer cannot
// see; this lock makes that order visible. Both are rare: converters are
// kept open.
std::mutex GOpenCloseLock;

iconv_t OpenConverter(const char* ATo, const char* AFrom) {
  const std::lock_guard<std::mutex> LGuard(GOpenCloseLock);
  return iconv_open(ATo, AFrom);
}

void CloseConverter(iconv_t AHandle) {
  const std::lock_guard<std::mutex> LGuard(GOpenCloseLock);
  iconv_close(AHandle);
}

class TConverterCache {
 public:
  // Room for every entry from the start: putting a converter back happens
  // in a destructor and must not allocate.
  TConverterCache() { FEntries.reserve(kMaxEntries); }
  TConverterCache(const TConverterCache&) = delete;
  TConverterCache& operator=(const TConverterCache&) = delete;
  ~TConverterCache() {
    for (TConverterEntry& LEntry : FEntries) CloseConverter(LEntry.FHandle);
  }

  bool Take(const std::string& ACharSet, bool AEncoding, bool ATranslit, TConverterEntry& VEntry) {
    for (std::size_t i = FEntries.size(); i-- > 0;) {
      TConverterEntry& LEntry = FEntries[i];
      if (LEntry.FEncoding == AEncoding && LEntry.FTranslit == ATranslit && LEntry.FCharSet == ACharSet) {
        VEntry = std::move(LEntry);
        FEntries.erase(FEntries.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    return false;
  }

  void Give(TConverterEntry&& AEntry) {
    if (FEntries.size() >= kMaxEntries) {
      CloseConverter(FEntries.front().FHandle);
      FEntries.erase(FEntries.begin());
    }
    FEntries.push_back(std::move(AEntry));
  }

 private:
  static constexpr std::size_t kMaxEntries = 8;
  std::vector<TConverterEntry> FEntries;
};

// Trivially destructible, so it can still be read while the thread's other
// objects are being destroyed: conversions after that open and close their
// own converter.
thread_local bool GConverterCacheGone = false;

struct TThreadConverterCache : TConverterCache {
  ~TThreadConverterCache() { GConverterCacheGone = true; }
};
thread_local TThreadConverterCache GConverterCache;

// The thread's cache; null once it is gone.
TConverterCache* ConverterCache() {
  return GConverterCacheGone ? nullptr : &GConverterCache;
}

// The converter of one conversion call: from the thread's cache, or opened
// now (raising when the character set is unknown).
class TConverter {
 public:
  TConverter(const std::string& ACharSet, bool AEncoding, const TFlags& AFlags)
      : FCache(detail::TIdOneCharacterPerCall::Active() ? nullptr : ConverterCache()) {
    const bool LTranslit = AFlags.ConverterTranslit(AEncoding);
    if (FCache != nullptr && FCache->Take(ACharSet, AEncoding, LTranslit, FEntry)) return;
    const char* LSuffix = LTranslit ? "//TRANSLIT" : "";
    const iconv_t LHandle = AEncoding ? OpenConverter((ACharSet + LSuffix).c_str(), kWideCharSet)
                                      : OpenConverter(kWideCharSet, ACharSet.c_str());
    if (LHandle == kNoConverter) {
      const std::string LFlags = AFlags.Suffix();
      if (LFlags.empty()) throw EIdException(FormatArgs(RSInvalidCharSetConv, ACharSet, kWideCharSet));
      throw EIdException(FormatArgs(RSInvalidCharSetConvWithFlags, ACharSet, kWideCharSet, LFlags));
    }
    FEntry.FCharSet = ACharSet;
    FEntry.FEncoding = AEncoding;
    FEntry.FTranslit = LTranslit;
    FEntry.FHandle = LHandle;
  }
  TConverter(const TConverter&) = delete;
  TConverter& operator=(const TConverter&) = delete;
  ~TConverter() {
    if (FCache != nullptr)
      FCache->Give(std::move(FEntry));
    else
      CloseConverter(FEntry.FHandle);
  }

  iconv_t Handle() const { return FEntry.FHandle; }
  // Back to the initial shift state.
  bool Reset() { return iconv(FEntry.FHandle, nullptr, nullptr, nullptr, nullptr) != kIconvFailed; }

 private:
  TConverterCache* FCache;
  TConverterEntry FEntry;
};

// ---- Where converter output goes
// Each sink hands iconv a window (Out, Left). Grow makes more room when the
// window is full and reports whether it could; Reserve makes sure at least
// ARoom bytes are open where that is possible; Advance commits output that
// was written through a copy of the window.

// A caller's buffer: its end is the end.
class TFixedSink {
 public:
  TFixedSink(void* AOut, std::size_t ARoom) : FStart(static_cast<char*>(AOut)), FOut(FStart), FLeft(ARoom) {}
  char** Out() { return &FOut; }
  std::size_t* Left() { return &FLeft; }
  bool Grow(std::size_t) { return false; }
  void Reserve(std::size_t) {}
  void Advance(char* AOut, std::size_t ALeft) {
    FOut = AOut;
    FLeft = ALeft;
  }
  std::size_t Total() const { return static_cast<std::size_t>(FOut - FStart); }

 private:
  char* FStart;
  char* FOut;
  std::size_t FLeft;
};

// Counting only: a scratch area that is emptied whenever it fills.
class TCountSink {
 public:
  char** Out() { return &FOut; }
  std::size_t* Left() { return &FLeft; }
  bool Grow(std::size_t) {
    // Nothing written since the last emptying: more scratch would not help.
    if (FOut == FScratch) return false;
    FDone += static_cast<std::size_t>(FOut - FScratch);
    FOut = FScratch;
    FLeft = sizeof FScratch;
    return true;
  }
  void Reserve(std::size_t ARoom) {
    if (FLeft < ARoom) Grow(ARoom);
  }
  void Advance(char* AOut, std::size_t ALeft) {
    FOut = AOut;
    FLeft = ALeft;
  }
  std::size_t Total() const { return FDone + static_cast<std::size_t>(FOut - FScratch); }

 private:
  char FScratch[1024];
  char* FOut = FScratch;
  std::size_t FLeft = sizeof FScratch;
  std::size_t FDone = 0;
};

// An array that grows with the output: one pass for the allocating forms.
template <class C>
class TGrowSink {
 public:
  using E = typename C::value_type;
  explicit TGrowSink(std::size_t ABytes) {
    FBuffer.resize(std::max<std::size_t>(ABytes, kStepRoom) / sizeof(E) + 1);
    FOut = Data();
    FLeft = Capacity();
  }
  char** Out() { return &FOut; }
  std::size_t* Left() { return &FLeft; }
  bool Grow(std::size_t ARoom) {
    const std::size_t LUsed = Total();
    FBuffer.resize(std::max(Capacity() * 2, LUsed + ARoom) / sizeof(E) + 1);
    FOut = Data() + LUsed;
    FLeft = Capacity() - LUsed;
    return true;
  }
  void Reserve(std::size_t ARoom) {
    if (FLeft < ARoom) Grow(ARoom);
  }
  void Advance(char* AOut, std::size_t ALeft) {
    FOut = AOut;
    FLeft = ALeft;
  }
  std::size_t Total() const {
    return static_cast<std::size_t>(FOut - reinterpret_cast<const char*>(FBuffer.data()));
  }
  C Take() {
    FBuffer.resize(Total() / sizeof(E));
    return std::move(FBuffer);
  }

 private:
  char* Data() { return reinterpret_cast<char*>(FBuffer.data()); }
  std::size_t Capacity() const { return FBuffer.size() * sizeof(E); }
  C FBuffer;
  char* FOut = nullptr;
  std::size_t FLeft = 0;
};

enum class TStep { stGo, stStop };

// Converts AIn[0, AInSize) into the sink's window as one step. A step
// that the window has no room for is tried again on scratch: a character
// the converter takes without writing anything (glibc drops Unicode tag
// characters it cannot represent) needs no room, but glibc refuses it when
// the window is already full.
template <class S>
bool ConvertStep(iconv_t AHandle, const void* AIn, std::size_t AInSize, S& VSink, int& VError) {
  VSink.Reserve(kStepRoom);
  char* LIn = static_cast<char*>(const_cast<void*>(AIn));
  std::size_t LInLeft = AInSize;
  char* LOut = *VSink.Out();
  std::size_t LLeft = *VSink.Left();
  if (iconv(AHandle, &LIn, &LInLeft, &LOut, &LLeft) != kIconvFailed) {
    VSink.Advance(LOut, LLeft);
    return true;
  }
  VError = errno;
  if (VError != E2BIG) return false;
  char LScratch[kStepRoom];
  LIn = static_cast<char*>(const_cast<void*>(AIn));
  LInLeft = AInSize;
  LOut = LScratch;
  LLeft = sizeof LScratch;
  if (iconv(AHandle, &LIn, &LInLeft, &LOut, &LLeft) == kIconvFailed) {
    VError = errno;
    return false;
  }
  if (LOut == LScratch) return true;
  VError = E2BIG;  // it does need room
  return false;
}

// One character through the converter: a code unit, or a high and a low
// surrogate together. What the target cannot represent becomes one "?" per
// code unit (nothing with //IGNORE); a lone or reversed surrogate is never
// handed over. Stops when the output room is used up.
template <class S>
TStep EncodeOne(iconv_t AHandle, const char16_t* AChars, int ACount, int& VIndex, S& VSink,
                const TFlags& AFlags) {
  const char16_t LChar = AChars[VIndex];
  int LUnits = 1;
  bool LLone = false;
  if (IsSurrogate(LChar)) {
    if (IsHighSurrogate(LChar) && VIndex + 1 < ACount && IsLowSurrogate(AChars[VIndex + 1]))
      LUnits = 2;
    else
      LLone = true;
  }
  int LError = 0;
  if (!LLone) {
    if (ConvertStep(AHandle, AChars + VIndex, static_cast<std::size_t>(LUnits) * 2, VSink, LError)) {
      VIndex += LUnits;
      return TStep::stGo;
    }
    if (LError == E2BIG) return TStep::stStop;
  }
  VIndex += LUnits;
  if (AFlags.FIgnore) return TStep::stGo;
  static const char16_t kQuestionMark = u'?';
  for (int i = 0; i < LUnits; ++i) {
    // A set without "?" has nothing to put there.
    if (!ConvertStep(AHandle, &kQuestionMark, sizeof kQuestionMark, VSink, LError) && LError == E2BIG)
      return TStep::stStop;
  }
  return TStep::stGo;
}

// Encodes the text into the sink; returns the bytes produced. With
// AOneByOne every character is its own converter call; otherwise the text
// goes in whole runs, and only where a run stops is one character taken on
// its own, which gives the same output.
template <class S>
int EncodeRuns(iconv_t AHandle, const char16_t* AChars, int ACount, S& VSink, const TFlags& AFlags,
               bool AOneByOne) {
  int LIndex = 0;
  while (LIndex < ACount) {
    if (!AOneByOne) {
      char* LIn = reinterpret_cast<char*>(const_cast<char16_t*>(AChars + LIndex));
      std::size_t LInLeft = static_cast<std::size_t>(ACount - LIndex) * 2;
      const std::size_t LResult = iconv(AHandle, &LIn, &LInLeft, VSink.Out(), VSink.Left());
      const int LError = errno;
      LIndex = ACount - static_cast<int>(LInLeft / 2);
      if (LResult != kIconvFailed || LIndex >= ACount) break;
      if (LError == E2BIG && VSink.Grow(kStepRoom)) continue;
    }
    if (EncodeOne(AHandle, AChars, ACount, LIndex, VSink, AFlags) == TStep::stStop)
      return static_cast<int>(VSink.Total());
  }
  // The closing shift sequence, if the set has one and it fits.
  VSink.Reserve(kStepRoom);
  char* LOut = *VSink.Out();
  std::size_t LLeft = *VSink.Left();
  if (iconv(AHandle, nullptr, nullptr, &LOut, &LLeft) != kIconvFailed) VSink.Advance(LOut, LLeft);
  return static_cast<int>(VSink.Total());
}

// One character from the bytes: the shortest run of up to AMaxRun bytes
// that the converter accepts. When none is, the byte at VPos becomes
// U+FFFD, the replacement character (nothing with //IGNORE). Stops when
// there is no room for the output.
template <class S>
TStep DecodeOne(iconv_t AHandle, const std::uint8_t* ABytes, int ACount, int& VPos, S& VSink, int AMaxRun,
                const TFlags& AFlags) {
  const int LLongest = std::min(ACount - VPos, AMaxRun);
  for (int LRun = 1; LRun <= LLongest; ++LRun) {
    int LError = 0;
    if (ConvertStep(AHandle, ABytes + VPos, static_cast<std::size_t>(LRun), VSink, LError)) {
      VPos += LRun;
      return TStep::stGo;
    }
    if (LError == E2BIG) return TStep::stStop;
  }
  ++VPos;
  if (AFlags.FIgnore) return TStep::stGo;
  VSink.Reserve(kStepRoom);
  if (*VSink.Left() < sizeof(char16_t)) return TStep::stStop;
  char* LOut = *VSink.Out();
  std::memcpy(LOut, &kReplacementCharacter, sizeof kReplacementCharacter);
  VSink.Advance(LOut + sizeof kReplacementCharacter, *VSink.Left() - sizeof kReplacementCharacter);
  return TStep::stGo;
}

// Decodes the bytes into the sink; returns the code units produced, or 0
// when the output did not fit (or the final flush failed): then the text
// decodes to nothing.
template <class S>
int DecodeRuns(iconv_t AHandle, const std::uint8_t* ABytes, int ACount, S& VSink, int AMaxRun,
               const TFlags& AFlags, bool AOneByOne) {
  int LPos = 0;
  while (LPos < ACount) {
    if (!AOneByOne) {
      char* LIn = reinterpret_cast<char*>(const_cast<std::uint8_t*>(ABytes + LPos));
      std::size_t LInLeft = static_cast<std::size_t>(ACount - LPos);
      const std::size_t LResult = iconv(AHandle, &LIn, &LInLeft, VSink.Out(), VSink.Left());
      const int LError = errno;
      LPos = ACount - static_cast<int>(LInLeft);
      if (LResult != kIconvFailed || LPos >= ACount) break;
      if (LError == E2BIG && VSink.Grow(kStepRoom)) continue;
    }
    if (DecodeOne(AHandle, ABytes, ACount, LPos, VSink, AMaxRun, AFlags) == TStep::stStop) return 0;
  }
  VSink.Reserve(kStepRoom);
  char* LOut = *VSink.Out();
  std::size_t LLeft = *VSink.Left();
  if (iconv(AHandle, nullptr, nullptr, &LOut, &LLeft) == kIconvFailed) return 0;
  VSink.Advance(LOut, LLeft);
  return static_cast<int>(VSink.Total() / sizeof(char16_t));
}

// The bytes of the largest character, U+10FFFF, in the set: how wide a
// character can get. 0 when the set cannot represent it.
int LargestCharacterSize(const std::string& ACharSet) {
  TConverter LConv(ACharSet, true, TFlags());
  if (!LConv.Reset()) return 0;
  static const char16_t kLargest[] = {0xDBFF, 0xDFFF};
  char LOutput[32];
  char* LIn = reinterpret_cast<char*>(const_cast<char16_t*>(kLargest));
  std::size_t LInLeft = sizeof kLargest;
  char* LOut = LOutput;
  std::size_t LLeft = sizeof LOutput;
  if (iconv(LConv.Handle(), &LIn, &LInLeft, &LOut, &LLeft) == kIconvFailed) return 0;
  iconv(LConv.Handle(), nullptr, nullptr, &LOut, &LLeft);
  return static_cast<int>(sizeof LOutput - LLeft);
}

// Whether no character of a set is longer than one byte: no byte, read
// alone from the initial state, is the incomplete start of something
// longer.
bool HasOnlyOneByteCharacters(const std::string& ACharSet) {
  TConverter LConv(ACharSet, false, TFlags());
  for (int LByte = 0; LByte < 256; ++LByte) {
    if (!LConv.Reset()) return false;
    const char LInput = static_cast<char>(LByte);
    char* LIn = const_cast<char*>(&LInput);
    std::size_t LInLeft = 1;
    char LOutput[kStepRoom];
    char* LOut = LOutput;
    std::size_t LLeft = sizeof LOutput;
    if (iconv(LConv.Handle(), &LIn, &LInLeft, &LOut, &LLeft) == kIconvFailed && errno == EINVAL) return false;
  }
  return true;
}

// Whether a set keeps a shift state: after some character, the closing
// flush still has something to write (UTF-7's "-", ISO-2022's escapes).
bool KeepsShiftState(const std::string& ACharSet) {
  TConverter LConv(ACharSet, true, TFlags());
  static const char16_t kProbes[][2] = {{0x00E9, 0}, {0x4E2D, 0}, {0xDBFF, 0xDFFF}};
  for (const auto& LProbe : kProbes) {
    if (!LConv.Reset()) return true;
    char* LIn = reinterpret_cast<char*>(const_cast<char16_t*>(LProbe));
    std::size_t LInLeft = LProbe[1] == 0 ? 2 : 4;
    char LOutput[kStepRoom];
    char* LOut = LOutput;
    std::size_t LLeft = sizeof LOutput;
    if (iconv(LConv.Handle(), &LIn, &LInLeft, &LOut, &LLeft) == kIconvFailed) continue;
    char* LFlushed = LOut;
    if (iconv(LConv.Handle(), nullptr, nullptr, &LOut, &LLeft) == kIconvFailed || LOut != LFlushed)
      return true;
  }
  LConv.Reset();
  return false;
}

detail::TIdCharSetTraits CharSetTraitsOf(const std::string& ACharSet, int AMaxCharSize) {
  static std::mutex LLock;
  // Never destroyed: a conversion may still run while the process ends.
  static auto* const LKnown = new std::map<std::pair<std::string, int>, detail::TIdCharSetTraits>;
  const std::pair<std::string, int> LKey(ACharSet, AMaxCharSize);
  {
    const std::lock_guard<std::mutex> LGuard(LLock);
    const auto LFound = LKnown->find(LKey);
    if (LFound != LKnown->end()) return LFound->second;
  }
  detail::TIdCharSetTraits LTraits;
  LTraits.FStateful = KeepsShiftState(ACharSet);
  // A run limit above one byte comes from the set's name or from its widest
  // character, so it holds; a limit of one is checked against the set.
  LTraits.FDecodesInRuns = !LTraits.FStateful && (AMaxCharSize > 1 || HasOnlyOneByteCharacters(ACharSet));
  const std::lock_guard<std::mutex> LGuard(LLock);
  LKnown->emplace(LKey, LTraits);
  return LTraits;
}

}  // namespace

// ---- UTF-8 well-formedness (RFC 3629)

bool IsValidUTF8(std::string_view AText) {
  const auto* LBytes = reinterpret_cast<const std::uint8_t*>(AText.data());
  const std::size_t LCount = AText.size();
  std::size_t i = 0;
  while (true) {
    i += detail::SevenBitRun(LBytes + i, LCount - i);
    if (i >= LCount) return true;
    char32_t LCode;
    const int LLength = WellFormedUTF8(LBytes + i, LCount - i, LCode);
    if (LLength == 0) return false;
    i += static_cast<std::size_t>(LLength);
  }
}

// ---- Conversions through the converter

int detail::IconvEncode(const std::string& ACharSet, const TIdConversionFlags& AFlags, const char16_t* AChars,
                        int ACount, std::uint8_t* ABytes, int ARoom, bool AOneByOne) {
  TConverter LConv(ACharSet, true, AFlags);
  if (!LConv.Reset()) return 0;
  if (ABytes == nullptr) {
    TCountSink LSink;
    return EncodeRuns(LConv.Handle(), AChars, ACount, LSink, AFlags, AOneByOne);
  }
  TFixedSink LSink(ABytes, static_cast<std::size_t>(ARoom));
  return EncodeRuns(LConv.Handle(), AChars, ACount, LSink, AFlags, AOneByOne);
}

TIdBytes detail::IconvEncodeAll(const std::string& ACharSet, const TIdConversionFlags& AFlags,
                                const char16_t* AChars, int ACount, std::size_t AExpected) {
  TConverter LConv(ACharSet, true, AFlags);
  if (!LConv.Reset()) return {};
  TGrowSink<TIdBytes> LSink(AExpected);
  EncodeRuns(LConv.Handle(), AChars, ACount, LSink, AFlags, false);
  return LSink.Take();
}

int detail::IconvDecode(const std::string& ACharSet, const TIdConversionFlags& AFlags, int AMaxRun,
                        const std::uint8_t* ABytes, int ACount, char16_t* AChars, int ARoom, bool AOneByOne) {
  TConverter LConv(ACharSet, false, AFlags);
  if (!LConv.Reset()) return 0;
  if (AChars == nullptr) {
    TCountSink LSink;
    return DecodeRuns(LConv.Handle(), ABytes, ACount, LSink, AMaxRun, AFlags, AOneByOne);
  }
  TFixedSink LSink(AChars, static_cast<std::size_t>(ARoom) * sizeof(char16_t));
  return DecodeRuns(LConv.Handle(), ABytes, ACount, LSink, AMaxRun, AFlags, AOneByOne);
}

TIdWideChars detail::IconvDecodeAll(const std::string& ACharSet, const TIdConversionFlags& AFlags,
                                    int AMaxRun, const std::uint8_t* ABytes, int ACount, bool AOneByOne) {
  TConverter LConv(ACharSet, false, AFlags);
  if (!LConv.Reset()) return {};
  TGrowSink<TIdWideChars> LSink(static_cast<std::size_t>(ACount) * sizeof(char16_t));
  if (DecodeRuns(LConv.Handle(), ABytes, ACount, LSink, AMaxRun, AFlags, AOneByOne) == 0) return {};
  return LSink.Take();
}

int detail::IconvLargestCharacterSize(const std::string& ACharSet) {
  return LargestCharacterSize(ACharSet);
}

detail::TIdCharSetTraits detail::IconvCharSetTraits(const std::string& ACharSet, int AMaxCharSize) {
  return CharSetTraitsOf(ACharSet, AMaxCharSize);
}

// ---- ASCII and UTF-8 without the converter

// The "ASCII" converter: code units up to 0x7F are their byte, every other
// unit becomes "?" or, with //IGNORE, nothing. Unicode tag characters
// (U+E0000 to U+E007F) vanish, as glibc drops them where it cannot
// represent them. Stops where the room ends.
int detail::EncodeASCIISet(const char16_t* AChars, int ACount, std::uint8_t* ABytes, int ARoom,
                           bool AIgnore) {
  const bool LCounting = ABytes == nullptr;
  // One byte per code unit unless something is dropped.
  if (!AIgnore && !detail::HasCodeUnit(AChars, static_cast<std::size_t>(ACount), 0xDB40)) {
    if (LCounting) return ACount;
    const int LCount = std::min(ACount, ARoom);
    detail::NarrowOrQuestionMark(AChars, static_cast<std::size_t>(LCount), ABytes, 0xFF80);
    return LCount;
  }
  int LTotal = 0;
  for (int i = 0; i < ACount; ++i) {
    const char16_t LChar = AChars[i];
    std::uint8_t LByte;
    if (LChar < 0x80) {
      LByte = static_cast<std::uint8_t>(LChar);
    } else if (LChar == 0xDB40 && i + 1 < ACount && AChars[i + 1] >= 0xDC00 && AChars[i + 1] <= 0xDC7F) {
      ++i;  // a tag character
      continue;
    } else if (AIgnore) {
      continue;
    } else {
      LByte = '?';
    }
    if (!LCounting) {
      if (LTotal >= ARoom) return LTotal;
      ABytes[LTotal] = LByte;
    }
    ++LTotal;
  }
  return LTotal;
}

// Bytes up to 0x7F are their code unit, every other byte becomes U+FFFD or,
// with //IGNORE, nothing. Gives 0 when the room runs out.
int detail::DecodeASCIISet(const std::uint8_t* ABytes, int ACount, char16_t* AChars, int ARoom,
                           bool AIgnore) {
  const bool LCounting = AChars == nullptr;
  if (!AIgnore) {
    if (LCounting) return ACount;
    if (ACount > ARoom) return 0;
    detail::WidenASCII(ABytes, static_cast<std::size_t>(ACount), AChars);
    return ACount;
  }
  int LTotal = 0;
  for (int i = 0; i < ACount; ++i) {
    const std::uint8_t LByte = ABytes[i];
    if (LByte >= 0x80 && AIgnore) continue;
    if (!LCounting) {
      if (LTotal >= ARoom) return 0;
      AChars[LTotal] = LByte < 0x80 ? char16_t(LByte) : kReplacementCharacter;
    }
    ++LTotal;
  }
  return LTotal;
}

// UTF-16 to UTF-8. A lone or reversed surrogate becomes "?" (nothing with
// //IGNORE). Stops before the first character that does not fit.
int detail::EncodeUTF8Set(const char16_t* AChars, int ACount, std::uint8_t* ABytes, int ARoom, bool AIgnore) {
  const bool LCounting = ABytes == nullptr;
  int LTotal = 0;
  std::size_t i = 0;
  const std::size_t LCount = static_cast<std::size_t>(ACount);
  while (i < LCount) {
    std::size_t LRun = SevenBitRun(AChars + i, LCount - i);
    if (!LCounting) {
      LRun = std::min(LRun, static_cast<std::size_t>(ARoom - LTotal));
      // Short runs between other characters are copied in place.
      if (LRun >= 16) {
        Narrow(AChars + i, LRun, ABytes + LTotal);
      } else {
        for (std::size_t k = 0; k < LRun; ++k)
          ABytes[LTotal + static_cast<int>(k)] = static_cast<std::uint8_t>(AChars[i + k]);
      }
    }
    LTotal += static_cast<int>(LRun);
    i += LRun;
    if (i >= LCount) break;
    char32_t LCode = AChars[i];
    if (LCode < 0x80) return LTotal;  // the room ended inside a 7-bit run
    std::size_t LUnits = 1;
    int LLength;
    if (LCode < 0x800) {
      LLength = 2;
    } else if (!IsSurrogate(static_cast<char16_t>(LCode))) {
      LLength = 3;
    } else if (IsHighSurrogate(static_cast<char16_t>(LCode)) && i + 1 < LCount &&
               IsLowSurrogate(AChars[i + 1])) {
      LCode = 0x10000 + ((LCode - 0xD800) << 10) + (AChars[i + 1] - 0xDC00);
      LUnits = 2;
      LLength = 4;
    } else {
      ++i;
      if (AIgnore) continue;
      LCode = U'?';
      LLength = 1;
    }
    if (!LCounting) {
      if (ARoom - LTotal < LLength) return LTotal;
      std::uint8_t* LOut = ABytes + LTotal;
      switch (LLength) {
        case 1:
          LOut[0] = static_cast<std::uint8_t>(LCode);
          break;
        case 2:
          LOut[0] = static_cast<std::uint8_t>(0xC0 | (LCode >> 6));
          LOut[1] = static_cast<std::uint8_t>(0x80 | (LCode & 0x3F));
          break;
        case 3:
          LOut[0] = static_cast<std::uint8_t>(0xE0 | (LCode >> 12));
          LOut[1] = static_cast<std::uint8_t>(0x80 | ((LCode >> 6) & 0x3F));
          LOut[2] = static_cast<std::uint8_t>(0x80 | (LCode & 0x3F));
          break;
        default:
          LOut[0] = static_cast<std::uint8_t>(0xF0 | (LCode >> 18));
          LOut[1] = static_cast<std::uint8_t>(0x80 | ((LCode >> 12) & 0x3F));
          LOut[2] = static_cast<std::uint8_t>(0x80 | ((LCode >> 6) & 0x3F));
          LOut[3] = static_cast<std::uint8_t>(0x80 | (LCode & 0x3F));
          break;
      }
    }
    LTotal += LLength;
    if (LLength == 1) continue;  // the substitute: i has moved on already
    i += LUnits;
  }
  return LTotal;
}

// UTF-8 to UTF-16. Each byte that does not start a well-formed sequence
// becomes U+FFFD (nothing with //IGNORE). Gives 0 when the room runs out.
int detail::DecodeUTF8Set(const std::uint8_t* ABytes, int ACount, char16_t* AChars, int ARoom, bool AIgnore) {
  const bool LCounting = AChars == nullptr;
  int LTotal = 0;
  std::size_t i = 0;
  const std::size_t LCount = static_cast<std::size_t>(ACount);
  while (i < LCount) {
    const std::size_t LRun = SevenBitRun(ABytes + i, LCount - i);
    if (!LCounting) {
      if (LRun > static_cast<std::size_t>(ARoom - LTotal)) return 0;
      if (LRun >= 16) {
        Widen(ABytes + i, LRun, AChars + LTotal);
      } else {
        for (std::size_t k = 0; k < LRun; ++k) AChars[LTotal + static_cast<int>(k)] = ABytes[i + k];
      }
    }
    LTotal += static_cast<int>(LRun);
    i += LRun;
    if (i >= LCount) break;
    char32_t LCode;
    const int LLength = WellFormedUTF8(ABytes + i, LCount - i, LCode);
    if (LLength == 0) {
      ++i;
      if (AIgnore) continue;
      LCode = kReplacementCharacter;
    } else {
      i += static_cast<std::size_t>(LLength);
    }
    const int LUnits = LCode >= 0x10000 ? 2 : 1;
    if (!LCounting) {
      if (ARoom - LTotal < LUnits) return 0;
      if (LUnits == 2) {
        AChars[LTotal] = static_cast<char16_t>(0xD800 + ((LCode - 0x10000) >> 10));
        AChars[LTotal + 1] = static_cast<char16_t>(0xDC00 + ((LCode - 0x10000) & 0x3FF));
      } else {
        AChars[LTotal] = static_cast<char16_t>(LCode);
      }
    }
    LTotal += LUnits;
  }
  return LTotal;
}
