// Text encodings: the overloads that reduce to the four conversions, the
// built-in encodings, the iconv-backed named character sets and the shared
// instances.
#include <langinfo.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <typeinfo>

#include "IdGlobal.h"
#include "IdGlobalCharSets.h"
#include "IdResourceStrings.h"

// Turns UTF-16 text into bytes and back. The interface's convenience overloads check their ranges,
// then hand a raw pointer and a count to the counting and converting virtuals that a concrete
// encoding supplies. ASCII, 8-bit and UTF-16 do the work directly, while a named set picks between
// a built-in ASCII or UTF-8 routine and iconv on each call. A classification cached in each
// instance tells the allocating and re-encoding paths which steps they may leave out, and a
// per-thread scope switches those shortcuts off. Built-in encodings are created on first request
// in slots that all threads share, and several later tests compare encodings by that identity.
IdTextEncodingType GIdDefaultTextEncoding = encASCII;
// Read by the default constructor of TIdMBCSEncoding. The shared OS default is built once, so a
// change made after its first use has no effect on it until its slot is released and filled again.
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
  // The count is tested before the index, so a call with both wrong reports the count.
  if (ACount < 0) RaiseArgument(RSInvalidCharCount, ACount);
  // An index equal to the length is accepted only for an empty range. With 5 elements, index 5 and
  // count 0 pass, while index 5 and count 1 raise the index message.
  if (AIndex < 0 || AIndex > ALength || (AIndex == ALength && ACount > 0))
    RaiseArgument(AIndexMessage, AShownIndex);
  // Subtracting keeps the test free of overflow, because AIndex is already known to lie in
  // 0..ALength; AIndex + ACount could exceed int. With length 10 and index 4, a count of 6 passes
  // and 7 raises.
  if (ACount > ALength - AIndex) RaiseArgument(RSInvalidCharCount, ACount);
}

// A null pointer is accepted together with a count of 0, since data() of an empty container may be
// null.
void CheckSourcePointer(const void* ASource, int ACount) {
  if (ACount < 0) RaiseArgument(RSInvalidCharCount, ACount);
  if (ASource == nullptr && ACount != 0) RaiseArgument(RSInvalidSourceArray);
}

// The destination must exist, AIndex must lie inside it and ANeeded
// elements must fit from there.
void CheckDestination(int ALength, int AIndex, int ANeeded) {
  // An empty destination raises whatever the index is. The callers return before this check when
  // there is nothing to convert, so empty input never raises here.
  if (ALength == 0) RaiseArgument(RSInvalidDestinationArray);
  // Stricter than the source check: an index equal to the length is refused even if no room is
  // needed.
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

// ACharIndex is 0-based here, unlike in the u16string overloads.
int IIdTextEncoding::GetByteCount(const TIdWideChars& AChars, int ACharIndex, int ACharCount) const {
  CheckSourceRange(Size(AChars), ACharIndex, ACharCount, RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount == 0) return 0;
  return GetByteCount(AChars.data() + ACharIndex, ACharCount);
}

int IIdTextEncoding::GetByteCount(const std::u16string& AChars) const {
  return GetByteCount(AChars.data(), Size(AChars));
}

// ACharIndex is 1-based for strings. It is reduced by one for the range check and the pointer, but
// an error shows it as the caller passed it. For a string of 3 units, index 2 and count 2 cover
// the 0-based range [1, 3).
int IIdTextEncoding::GetByteCount(const std::u16string& AChars, int ACharIndex, int ACharCount) const {
  CheckSourceRange(Size(AChars), ACharIndex - 1, ACharCount, RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount == 0) return 0;
  return GetByteCount(AChars.data() + ACharIndex - 1, ACharCount);
}

namespace {
// Whether the allocating forms may leave out the counting pass: for the
// converter-backed sets, where counting is a whole conversion of its own.
bool ConvertsInOnePass(const IIdTextEncoding& AEncoding) {
  // The answer csConverter also promises the callers that the object is a TIdMBCSEncoding, which
  // their static_cast relies on. While a one-character scope is active on this thread the counting
  // path is taken instead.
  return detail::ConversionShortcut(AEncoding) == detail::TIdConversionShortcut::csConverter &&
         !detail::TIdOneCharacterPerCall::Active();
}
}  // namespace

// Null with a positive count raises here, whereas the pointer forms of the built-in encodings
// return 0 for it.
TIdBytes IIdTextEncoding::GetBytes(const char16_t* AChars, int ACharCount) const {
  CheckSourcePointer(AChars, ACharCount);
  if (ACharCount > 0 && ConvertsInOnePass(*this))
    return static_cast<const TIdMBCSEncoding*>(this)->EncodeAll(AChars, ACharCount);
  // The first pass sizes the array exactly as the second will fill it, so both virtuals of an
  // encoding have to agree on what they drop or replace.
  const int LCount = GetByteCount(AChars, ACharCount);
  if (LCount < 1) return {};
  TIdBytes LResult(static_cast<std::size_t>(LCount));
  const int LWritten = GetBytes(AChars, ACharCount, LResult.data(), LCount);
  // An encoding may write less than it counted. The tail is cut off so that no zero bytes follow
  // the text, and a negative result is treated as nothing written.
  if (LWritten < LCount) LResult.resize(static_cast<std::size_t>(std::max(LWritten, 0)));
  return LResult;
}

// Writes into an array that the caller has already sized and never grows it. The result is the
// number of bytes written from AByteIndex on.
int IIdTextEncoding::GetBytes(const char16_t* AChars, int ACharCount, TIdBytes& VBytes,
                              int AByteIndex) const {
  CheckSourcePointer(AChars, ACharCount);
  if (ACharCount == 0) return 0;
  // The whole conversion is counted before the first byte is written, so a destination that is too
  // small raises and keeps its contents.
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

// ACharIndex is 1-based, as in the counting overload for strings.
TIdBytes IIdTextEncoding::GetBytes(const std::u16string& AChars, int ACharIndex, int ACharCount) const {
  CheckSourceRange(Size(AChars), ACharIndex - 1, ACharCount, RSCharIndexOutOfBounds, ACharIndex);
  if (ACharCount == 0) return {};
  return GetBytes(AChars.data() + ACharIndex - 1, ACharCount);
}

// The two indexes have different bases: ACharIndex is a 1-based string position and AByteIndex a
// 0-based array index.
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

// Mirrors the allocating GetBytes: one pass for converter-backed sets, otherwise count, convert
// and trim.
TIdWideChars IIdTextEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount) const {
  CheckSourcePointer(ABytes, AByteCount);
  if (AByteCount > 0 && ConvertsInOnePass(*this))
    return static_cast<const TIdMBCSEncoding*>(this)->DecodeAll(ABytes, AByteCount);
  // Malformed input that an encoding skips has to be skipped in this count too, or the array would
  // be longer than the text; the trim below covers an encoding that writes less than it counted.
  const int LCount = GetCharCount(ABytes, AByteCount);
  if (LCount < 1) return {};
  TIdWideChars LResult(static_cast<std::size_t>(LCount));
  const int LWritten = GetChars(ABytes, AByteCount, LResult.data(), LCount);
  if (LWritten < LCount) LResult.resize(static_cast<std::size_t>(std::max(LWritten, 0)));
  return LResult;
}

// As with the byte form, the array must already be large enough. The count comes first, so a
// failed check leaves VChars as it was.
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

// Decodes into an array first and then copies it, so the string has the length that GetChars
// settled on, including any embedded zero units.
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
  // Bad or empty arguments give 0 instead of raising. Text that does not fit is cut without an
  // error: 10 units into room for 4 convert the first 4. The UTF-16 routines use this too, after
  // turning their byte counts into code units.
  if (ASource == nullptr || ADest == nullptr || ACount <= 0 || ARoom <= 0) return 0;
  return std::min(ACount, ARoom);
}
// One unit in gives one unit out, so counting needs no look at the data.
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
  // The mask has every bit above the low seven set: 0x7F shares no bit with it, 0x80 does.
  // TId8BitEncoding passes 0xFF00 in its place, which moves that border from 0x7F to 0xFF.
  if (LCount > 0) detail::NarrowOrQuestionMark(AChars, static_cast<std::size_t>(LCount), ABytes, 0xFF80);
  return LCount;
}

int TIdASCIIEncoding::GetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  return PlainCount(ABytes, AByteCount);
}

int TIdASCIIEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars,
                               int ACharCount) const {
  const int LCount = SingleByteRoom(ABytes, AByteCount, AChars, ACharCount);
  if (LCount > 0) detail::WidenASCII(ABytes, static_cast<std::size_t>(LCount), AChars);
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
  if (LCount > 0) detail::NarrowOrQuestionMark(AChars, static_cast<std::size_t>(LCount), ABytes, 0xFF00);
  return LCount;
}

int TId8BitEncoding::GetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  return PlainCount(ABytes, AByteCount);
}

int TId8BitEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars,
                              int ACharCount) const {
  const int LCount = SingleByteRoom(ABytes, AByteCount, AChars, ACharCount);
  // Uses the plain widening, where the ASCII encoding calls a routine of its own, because here all
  // 256 byte values are characters.
  if (LCount > 0) detail::Widen(ABytes, static_cast<std::size_t>(LCount), AChars);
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
  // A character outside the basic plane is a surrogate pair, two code units of two bytes each.
  FMaxCharSize = 4;
}

int TIdUTF16LittleEndianEncoding::GetByteCount(const char16_t* AChars, int ACharCount) const {
  // Counts code units, not characters, so a surrogate pair contributes 4 bytes.
  return PlainCount(AChars, ACharCount) * 2;
}

namespace {
// Writes whole code units only: min(char count, room div 2) of them.
int PutUTF16(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes, int AByteCount, bool ABigEndian) {
  // Halving rounds down, so a unit is never split: room for 5 bytes takes 2 units, fills 4 bytes
  // and leaves the fifth untouched.
  const int LCount = SingleByteRoom(AChars, ACharCount, ABytes, AByteCount / 2);
  for (int i = 0; i < LCount; ++i) {
    // Splitting by value rather than copying memory makes the output independent of the machine's
    // byte order. U+20AC becomes AC 20 in little-endian and 20 AC in big-endian form.
    const std::uint8_t LLow = static_cast<std::uint8_t>(AChars[i] & 0xFF);
    const std::uint8_t LHigh = static_cast<std::uint8_t>(AChars[i] >> 8);
    ABytes[2 * i] = ABigEndian ? LHigh : LLow;
    ABytes[2 * i + 1] = ABigEndian ? LLow : LHigh;
  }
  // The result is in bytes, while LCount is in code units.
  return LCount * 2;
}

// An odd last byte is ignored.
int TakeUTF16(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars, int ACharCount, bool ABigEndian) {
  // Five bytes with enough room give two units. Surrogates are not checked for pairing, so a lone
  // one passes through as it stands.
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
  // Rounds down just as TakeUTF16 does, so the count matches what GetChars writes when given that
  // much room.
  return PlainCount(ABytes, AByteCount) / 2;
}

int TIdUTF16LittleEndianEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars,
                                           int ACharCount) const {
  return TakeUTF16(ABytes, AByteCount, AChars, ACharCount, false);
}

int TIdUTF16LittleEndianEncoding::GetMaxByteCount(int ACharCount) const {
  // Leaves room for one unit more than asked: 3 units give 8 bytes.
  return (ACharCount + 1) * 2;
}

int TIdUTF16LittleEndianEncoding::GetMaxCharCount(int AByteCount) const {
  // An upper bound, not the real count: 5 bytes give 2 + 1 + 1 = 4, although only 2 units can be
  // decoded from them.
  return AByteCount / 2 + (AByteCount & 1) + 1;
}

TIdBytes TIdUTF16LittleEndianEncoding::GetPreamble() const {
  // The byte order mark U+FEFF in this byte order. GetBytes does not write it, so a caller who
  // wants it has to put it in front.
  return {0xFF, 0xFE};
}

// Shares PutUTF16 with the little-endian encoding; only the flag that swaps the two bytes of a
// unit differs.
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

// ---- Which shortcuts an instance allows

detail::TIdConversionShortcut TIdTextEncodingBase::FindShortcut() const {
  using detail::TIdConversionShortcut;
  // The exact class is compared, so a class derived from one of these gets no shortcut: its
  // overrides might convert differently, and a shortcut would go past them. The question must wait
  // until the object is complete, since during construction typeid names the class whose
  // constructor is running.
  const std::type_info& LType = typeid(*this);
  if (LType == typeid(TIdASCIIEncoding) || LType == typeid(TId8BitEncoding))
    return TIdConversionShortcut::csSevenBit;
  if (LType == typeid(TIdMBCSEncoding) || LType == typeid(TIdUTF8Encoding) ||
      LType == typeid(TIdUTF7Encoding)) {
    // A named set counts as 7-bit only if its constructor recognised ASCII or UTF-8. UTF-7 is
    // given neither family, and rightly cannot pass text unchanged: it writes a plus sign as two
    // bytes, "+-".
    return static_cast<const TIdMBCSEncoding*>(this)->GetCharSetFamily() == TIdMBCSEncoding::cfOther
               ? TIdConversionShortcut::csConverter
               : TIdConversionShortcut::csSevenBit;
  }
  // UTF-16 and classes defined elsewhere end up here and go through the ordinary virtual calls.
  return TIdConversionShortcut::csNone;
}

// Asks FindShortcut once per instance and keeps the answer in FShortcut. An instance without a
// shortcut stores csNone, which differs from csUnknown, so that answer is remembered too.
detail::TIdConversionShortcut detail::ConversionShortcut(const IIdTextEncoding& AEncoding) {
  // Every thread works out the same answer, so a race only repeats the work.
  TIdConversionShortcut LShortcut = AEncoding.FShortcut.load(std::memory_order_relaxed);
  if (LShortcut == TIdConversionShortcut::csUnknown) {
    LShortcut = AEncoding.FindShortcut();
    // Relaxed order is enough because the value stands alone; no other data is published through
    // it.
    AEncoding.FShortcut.store(LShortcut, std::memory_order_relaxed);
  }
  return LShortcut;
}

namespace {
// A depth rather than a flag, so that scopes can nest: after two constructors and one destructor
// it is 1 and the mode is still on. Each thread has its own, so a scope on one thread leaves
// conversions on others alone.
thread_local int GOneCharacterPerCallDepth = 0;
}  // namespace

// While such an object lives, this thread makes no one-pass conversions, does not use the built-in
// ASCII and UTF-8 routines of named sets, and does not let bytes pass a re-encoding unchanged. The
// object must be destroyed on the thread that created it, or the two counters no longer balance.
detail::TIdOneCharacterPerCall::TIdOneCharacterPerCall() {
  ++GOneCharacterPerCallDepth;
}
detail::TIdOneCharacterPerCall::~TIdOneCharacterPerCall() {
  --GOneCharacterPerCallDepth;
}
bool detail::TIdOneCharacterPerCall::Active() {
  return GOneCharacterPerCallDepth > 0;
}

// ---- Named character sets

namespace {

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

// glibc's iconv has no "char" alias for the locale's character set, so the
// locale-dependent OS default names that set itself.
std::string LocaleCharSet() {
  // Reports the set of the locale in force at the time of the call. A program that has not called
  // setlocale runs in the "C" locale, for which glibc answers "ANSI_X3.4-1968", one of the ASCII
  // names above.
  const char* LCodeset = nl_langinfo(CODESET);
  return (LCodeset && *LCodeset) ? std::string(LCodeset) : std::string("ASCII");
}

using TFlags = detail::TIdConversionFlags;

// Whether an encode through the set may skip the converter: ASCII and
// UTF-8 always, except that transliteration is the converter's own for
// anything beyond 7 bits.
bool EncodesWithoutConverter(TIdMBCSEncoding::TCharSetFamily AFamily, const TFlags& AFlags,
                             const char16_t* AChars, int ACount) {
  if (AFamily == TIdMBCSEncoding::cfOther || detail::TIdOneCharacterPerCall::Active()) return false;
  // UTF-8 can express every character, so transliteration has nothing to replace and its flag is
  // not asked.
  if (AFamily == TIdMBCSEncoding::cfUTF8 || !AFlags.FTranslit) return true;
  // The run must cover the whole text, as a text is never divided between the two routes. With
  // transliteration on, a single accented letter sends all of it to the converter.
  return detail::SevenBitRun(AChars, static_cast<std::size_t>(ACount)) == static_cast<std::size_t>(ACount);
}

// Takes no flags, unlike the encoding side, because transliteration concerns only characters that
// a target set lacks.
bool DecodesWithoutConverter(TIdMBCSEncoding::TCharSetFamily AFamily) {
  return AFamily != TIdMBCSEncoding::cfOther && !detail::TIdOneCharacterPerCall::Active();
}

// A null destination with room 0 makes this a counting call; GetByteCount uses it that way.
// Counting and writing thus go through the same routine with the same ignore flag.
int EncodeWithoutConverter(TIdMBCSEncoding::TCharSetFamily AFamily, const TFlags& AFlags,
                           const char16_t* AChars, int ACount, std::uint8_t* ABytes, int ARoom) {
  return AFamily == TIdMBCSEncoding::cfUTF8
             ? detail::EncodeUTF8Set(AChars, ACount, ABytes, ARoom, AFlags.FIgnore)
             : detail::EncodeASCIISet(AChars, ACount, ABytes, ARoom, AFlags.FIgnore);
}

// The decoding counterpart, with the same convention that a null destination and room 0 only
// count.
int DecodeWithoutConverter(TIdMBCSEncoding::TCharSetFamily AFamily, const TFlags& AFlags,
                           const std::uint8_t* ABytes, int ACount, char16_t* AChars, int ARoom) {
  return AFamily == TIdMBCSEncoding::cfUTF8
             ? detail::DecodeUTF8Set(ABytes, ACount, AChars, ARoom, AFlags.FIgnore)
             : detail::DecodeASCIISet(ABytes, ACount, AChars, ARoom, AFlags.FIgnore);
}

}  // namespace

// The global is looked at once, during construction. The resulting name goes through the
// constructor below like any other.
TIdMBCSEncoding::TIdMBCSEncoding()
    : TIdMBCSEncoding(GIdIconvUseLocaleDependantAnsiEncoding ? LocaleCharSet() : std::string("ASCII")) {}

TIdMBCSEncoding::TIdMBCSEncoding(const std::string& ACharSet) {
  // The UTF families under their converter names; the first name of a row
  // is the canonical one.
  struct TUTFName {
    // Rows with fewer than four names are padded with null pointers, which is why the loop tests
    // LName before comparing.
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
      // The UTF families are matched before the general rules, which would otherwise have to ask
      // the converter for their size.
      if (LName != nullptr && TextIsSame(ACharSet, LName)) {
        // Stores the canonical name, not the alias. "UTF-16" becomes "UTF-16LE", which fixes the
        // byte order; under the bare name glibc's iconv puts a byte order mark in front of what it
        // encodes.
        FCharSet = LUTF.FNames[0];
        FMaxCharSize = LUTF.FMaxCharSize;
        FIsSingleByte = false;
        // Only UTF-8 has a built-in routine here, so the other rows keep going through the
        // converter.
        if (FCharSet == "UTF-8") FFamily = cfUTF8;
        return;
      }
    }
  }
  // Any other name is kept exactly as given, since iconv is later addressed with it.
  FCharSet = ACharSet;
  if (IsASCIIName(ACharSet)) {
    FMaxCharSize = 1;
    // Lets encoding and decoding use the built-in ASCII routines instead of iconv.
    FFamily = cfASCII;
  } else if (TextStartsWith(ACharSet, "ISO-8859") || TextStartsWith(ACharSet, "Windows") ||
             TextStartsWith(ACharSet, "KOI8")) {
    // Taken as one byte per character from the prefix alone, without asking the converter.
    FMaxCharSize = 1;
  } else {
    // For the remaining names the largest character size has to come from the converter itself.
    FMaxCharSize = detail::IconvLargestCharacterSize(FCharSet);
    // A size of 0 is raised to 1 because GetMaxByteCount and EncodeAll multiply by it and would
    // otherwise reserve nothing.
    if (FMaxCharSize == 0) FMaxCharSize = 1;
  }
  FIsSingleByte = FMaxCharSize == 1;
}

namespace {
// The per-instance copy of the set's traits: bit 0 known, bit 1 stateful,
// bit 2 decodes in runs.
detail::TIdCharSetTraits InstanceTraits(std::atomic<std::int8_t>& VCache, const std::string& ACharSet,
                                        int AMaxCharSize) {
  // All bits travel in one atomic byte, so a reader sees either nothing known or a complete
  // answer, never a mixture. Threads that race here ask the same question about the same set and
  // store over each other.
  std::int8_t LBits = VCache.load(std::memory_order_relaxed);
  if ((LBits & 1) == 0) {
    const detail::TIdCharSetTraits LTraits = detail::IconvCharSetTraits(ACharSet, AMaxCharSize);
    // Bit 0 marks the byte as filled, so a set with neither trait is stored as 1 and not looked up
    // again. A stateful set that does not decode in runs gives 1 | 2 = 3.
    LBits = static_cast<std::int8_t>(1 | (LTraits.FStateful ? 2 : 0) | (LTraits.FDecodesInRuns ? 4 : 0));
    VCache.store(LBits, std::memory_order_relaxed);
  }
  detail::TIdCharSetTraits LResult;
  LResult.FStateful = (LBits & 2) != 0;
  LResult.FDecodesInRuns = (LBits & 4) != 0;
  return LResult;
}
}  // namespace

bool TIdMBCSEncoding::DecodesWholeRuns() const {
  return InstanceTraits(FTraits, FCharSet, FMaxCharSize).FDecodesInRuns;
}

bool TIdMBCSEncoding::EncodesWholeRunsIntoBuffer() const {
  // Only a stateful set is held to single characters when it writes into a caller's buffer.
  // Counting and EncodeAll do not ask this.
  return !InstanceTraits(FTraits, FCharSet, FMaxCharSize).FStateful;
}

// Counts by running the conversion with no destination, so for a converter-backed set it costs
// about as much as converting. The allocating GetBytes avoids it for that reason.
int TIdMBCSEncoding::GetByteCount(const char16_t* AChars, int ACharCount) const {
  if (AChars == nullptr || ACharCount <= 0) return 0;
  const TFlags LFlags;
  if (EncodesWithoutConverter(FFamily, LFlags, AChars, ACharCount))
    return EncodeWithoutConverter(FFamily, LFlags, AChars, ACharCount, nullptr, 0);
  return detail::IconvEncode(FCharSet, LFlags, AChars, ACharCount, nullptr, 0,
                             detail::TIdOneCharacterPerCall::Active());
}

int TIdMBCSEncoding::GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes,
                              int AByteCount) const {
  // Null pointers, empty text and missing room all give 0 before any converter is involved.
  if (AChars == nullptr || ACharCount <= 0 || ABytes == nullptr || AByteCount < 1) return 0;
  const TFlags LFlags;
  if (EncodesWithoutConverter(FFamily, LFlags, AChars, ACharCount))
    return EncodeWithoutConverter(FFamily, LFlags, AChars, ACharCount, ABytes, AByteCount);
  // Characters go singly either because the scope demands it or because the set is stateful.
  const bool LOneByOne = detail::TIdOneCharacterPerCall::Active() || !EncodesWholeRunsIntoBuffer();
  return detail::IconvEncode(FCharSet, LFlags, AChars, ACharCount, ABytes, AByteCount, LOneByOne);
}

int TIdMBCSEncoding::GetCharCount(const std::uint8_t* ABytes, int AByteCount) const {
  if (ABytes == nullptr || AByteCount <= 0) return 0;
  const TFlags LFlags;
  if (DecodesWithoutConverter(FFamily))
    return DecodeWithoutConverter(FFamily, LFlags, ABytes, AByteCount, nullptr, 0);
  // The same choice as in GetChars, so that counting and decoding divide the input alike.
  // GetByteCount, by contrast, looks only at the scope.
  const bool LOneByOne = detail::TIdOneCharacterPerCall::Active() || !DecodesWholeRuns();
  return detail::IconvDecode(FCharSet, LFlags, FMaxCharSize, ABytes, AByteCount, nullptr, 0, LOneByOne);
}

int TIdMBCSEncoding::GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars,
                              int ACharCount) const {
  if (ABytes == nullptr || AByteCount <= 0 || AChars == nullptr || ACharCount < 1) return 0;
  const TFlags LFlags;
  if (DecodesWithoutConverter(FFamily))
    return DecodeWithoutConverter(FFamily, LFlags, ABytes, AByteCount, AChars, ACharCount);
  const bool LOneByOne = detail::TIdOneCharacterPerCall::Active() || !DecodesWholeRuns();
  return detail::IconvDecode(FCharSet, LFlags, FMaxCharSize, ABytes, AByteCount, AChars, ACharCount,
                             LOneByOne);
}

// Reached from the allocating GetBytes, which has already checked the pointer, a positive count
// and that no one-character scope is active.
TIdBytes TIdMBCSEncoding::EncodeAll(const char16_t* AChars, int ACharCount) const {
  return detail::IconvEncodeAll(
      FCharSet, TFlags(), AChars, ACharCount,
      static_cast<std::size_t>(ACharCount) * static_cast<std::size_t>(FMaxCharSize));
}

TIdWideChars TIdMBCSEncoding::DecodeAll(const std::uint8_t* ABytes, int AByteCount) const {
  // The last argument asks for single characters, hence the negation. The scope need not be
  // tested, because GetChars does not come here while it is active.
  return detail::IconvDecodeAll(FCharSet, TFlags(), FMaxCharSize, ABytes, AByteCount, !DecodesWholeRuns());
}

int TIdMBCSEncoding::GetMaxByteCount(int ACharCount) const {
  // Allows for one character more than asked: 10 units at 4 bytes give 44.
  return (ACharCount + 1) * FMaxCharSize;
}

int TIdMBCSEncoding::GetMaxCharCount(int AByteCount) const {
  // Rests on no byte yielding more than one code unit. In UTF-8, for instance, even a 4-byte
  // character gives only two.
  return AByteCount;
}

TIdBytes TIdMBCSEncoding::GetPreamble() const {
  // Chosen by name, which the constructor has already made canonical for the UTF families. Each
  // result is U+FEFF written in that encoding.
  if (NameIn(FCharSet, {"UTF-8", "UTF8"})) return {0xEF, 0xBB, 0xBF};
  if (NameIn(FCharSet, {"UTF-16", "UTF16", "UTF-16LE", "UTF16LE"})) return {0xFF, 0xFE};
  if (NameIn(FCharSet, {"UTF-16BE", "UTF16BE"})) return {0xFE, 0xFF};
  // Starts with the same two bytes as the UTF-16LE mark, so code that recognises marks has to try
  // this longer one first.
  if (NameIn(FCharSet, {"UTF-32", "UTF32", "UTF-32LE", "UTF32LE"})) return {0xFF, 0xFE, 0x00, 0x00};
  if (NameIn(FCharSet, {"UTF-32BE", "UTF32BE"})) return {0x00, 0x00, 0xFE, 0xFF};
  // UTF-7 and the national sets have no preamble.
  return {};
}

TIdUTF7Encoding::TIdUTF7Encoding() : TIdMBCSEncoding("UTF-7") {}
int TIdUTF7Encoding::GetMaxByteCount(int ACharCount) const {
  // A lone non-ASCII unit is the costly case: its 16 bits need three base64 digits, with a plus
  // before and a minus after. U+00E9 becomes "+AOk-", 5 bytes, which is 1 * 3 + 2.
  return ACharCount * 3 + 2;
}
int TIdUTF7Encoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount;
}

TIdUTF8Encoding::TIdUTF8Encoding() : TIdMBCSEncoding("UTF-8") {}
int TIdUTF8Encoding::GetMaxByteCount(int ACharCount) const {
  // One unit takes at most 3 bytes, and a surrogate pair takes 4 for its two units. The extra 3
  // allow for one unit more, so 2 units give 9.
  return ACharCount * 3 + 3;
}
int TIdUTF8Encoding::GetMaxCharCount(int AByteCount) const {
  return AByteCount + 1;
}

// ---- Shared instances

const IIdTextEncodingPtr& detail::TIdEncodingSlot::Get(IIdTextEncodingPtr (*ACreate)()) {
  // The slot holds a raw pointer to a heap-allocated smart pointer, because a raw pointer can be
  // swapped atomically without a lock. Acquire pairs with the release in the exchange below, so a
  // thread that sees the pointer also sees the finished encoding behind it.
  if (IIdTextEncodingPtr* LInstalled = FInstance.load(std::memory_order_acquire)) return *LInstalled;
  // Several threads may get this far and each build an encoding. If ACreate throws, the slot is
  // still empty and the next call tries again.
  auto* LNew = new IIdTextEncodingPtr(ACreate());
  IIdTextEncodingPtr* LExpected = nullptr;
  // Installs ours only if the slot is still null. On failure LExpected receives the pointer that
  // won, which is why it can be returned below.
  if (FInstance.compare_exchange_strong(LExpected, LNew, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
    return *LNew;
  // Another thread installed first: ours goes, theirs is the shared one.
  delete LNew;
  return *LExpected;
}

// Never creates anything: an unused slot gives a null pointer. The result is a copy and keeps the
// encoding alive after a Release.
IIdTextEncodingPtr detail::TIdEncodingSlot::Peek() const {
  IIdTextEncodingPtr* LInstalled = FInstance.load(std::memory_order_acquire);
  return LInstalled ? *LInstalled : nullptr;
}

// Compares identity, not kind. A second encoding of the same class made elsewhere does not match,
// and an empty slot holds nothing, not even null.
bool detail::TIdEncodingSlot::Holds(const IIdTextEncoding* AEncoding) const {
  IIdTextEncodingPtr* LInstalled = FInstance.load(std::memory_order_acquire);
  return LInstalled != nullptr && LInstalled->get() == AEncoding;
}

void detail::TIdEncodingSlot::Release() {
  // Destroys the slot's own smart pointer, so references returned by Get must no longer be in use,
  // while copies keep their encoding alive. The exchange empties the slot first, so a second
  // Release deletes null, which does nothing, and a later Get builds a new instance.
  delete FInstance.exchange(nullptr);
}

namespace {
// Its address serves as the creation function for a slot, so the encoding is only built if the
// slot turns out to be empty.
template <class T>
IIdTextEncodingPtr Make() {
  return std::make_shared<T>();
}
}  // namespace

const IIdTextEncodingPtr& detail::SharedEncoding(IdTextEncodingType AType) {
  switch (AType) {
    case encIdDefault:
      // A default that names itself means ASCII.
      return SharedEncoding(GIdDefaultTextEncoding == encIdDefault ? encASCII : GIdDefaultTextEncoding);
    case enc8Bit:
      return GId8BitEncoding.Get(&Make<TId8BitEncoding>);
    case encASCII:
      return GIdASCIIEncoding.Get(&Make<TIdASCIIEncoding>);
    case encUTF16BE:
      return GIdUTF16BigEndianEncoding.Get(&Make<TIdUTF16BigEndianEncoding>);
    case encUTF16LE:
      return GIdUTF16LittleEndianEncoding.Get(&Make<TIdUTF16LittleEndianEncoding>);
    case encUTF7:
      return GIdUTF7Encoding.Get(&Make<TIdUTF7Encoding>);
    case encUTF8:
      return GIdUTF8Encoding.Get(&Make<TIdUTF8Encoding>);
    default:
      // Takes the OS default and every value not listed above. The default constructor of
      // TIdMBCSEncoding picks the character set at this first use.
      return GIdOSDefaultEncoding.Get(&Make<TIdMBCSEncoding>);
  }
}

// This and the functions after it return a copy of the shared pointer, so callers share one
// instance and may keep it beyond the slot's release.
IIdTextEncodingPtr IdTextEncoding_OSDefault() {
  return detail::SharedEncoding(encOSDefault);
}
IIdTextEncodingPtr IdTextEncoding_8Bit() {
  return detail::SharedEncoding(enc8Bit);
}
IIdTextEncodingPtr IdTextEncoding_ASCII() {
  return detail::SharedEncoding(encASCII);
}
IIdTextEncodingPtr IdTextEncoding_UTF16BE() {
  return detail::SharedEncoding(encUTF16BE);
}
IIdTextEncodingPtr IdTextEncoding_UTF16LE() {
  return detail::SharedEncoding(encUTF16LE);
}
IIdTextEncodingPtr IdTextEncoding_UTF7() {
  return detail::SharedEncoding(encUTF7);
}
IIdTextEncodingPtr IdTextEncoding_UTF8() {
  return detail::SharedEncoding(encUTF8);
}

// Follows GIdDefaultTextEncoding at each call, so changing that global affects the next request
// but no pointer already handed out.
IIdTextEncodingPtr IdTextEncoding_Default() {
  return detail::SharedEncoding(encIdDefault);
}

IIdTextEncodingPtr IdTextEncoding(IdTextEncodingType AType) {
  return detail::SharedEncoding(AType);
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
      // Only the five code pages above are accepted; any other number raises, including 28591,
      // which EncodingCodePage reports for the 8-bit encoding.
      throw EIdException(FormatArgs(RSUnsupportedCodePage, ACodepage));
  }
}

// Names with a built-in encoding lead to the shared instance, so asking twice for "UTF-8" gives
// equal pointers. CheckByteEncoding and EncodingCodePage depend on that identity.
IIdTextEncodingPtr IdTextEncoding(const std::string& ACharSet) {
  if (IsASCIIName(ACharSet)) return IdTextEncoding_ASCII();
  if (NameIn(ACharSet, {"UTF-7", "UTF7"})) return IdTextEncoding_UTF7();
  if (NameIn(ACharSet, {"UTF-8", "UTF8"})) return IdTextEncoding_UTF8();
  if (NameIn(ACharSet, {"UTF-16", "UTF16", "UTF-16LE", "UTF16LE"})) return IdTextEncoding_UTF16LE();
  if (NameIn(ACharSet, {"UTF-16BE", "UTF16BE"})) return IdTextEncoding_UTF16BE();
  // Every other name gets a new instance on each call, with its own cached traits; callers who
  // convert often should keep the pointer.
  return std::make_shared<TIdMBCSEncoding>(ACharSet);
}

void EnsureEncoding(IIdTextEncodingPtr& VEncoding, IdTextEncodingType ADefaultEncoding) {
  // Fills in only a missing encoding; one that the caller has set is left alone.
  if (!VEncoding) VEncoding = IdTextEncoding(ADefaultEncoding);
}

void CheckByteEncoding(TIdBytes& VBytes, const IIdTextEncodingPtr& ASrcEncoding,
                       const IIdTextEncodingPtr& ADestEncoding) {
  // Also covers two null pointers, which both stand for the default.
  if (ASrcEncoding == ADestEncoding) return;
  const IIdTextEncoding& LSrc = ASrcEncoding ? *ASrcEncoding : *detail::SharedEncoding(encIdDefault);
  const IIdTextEncoding& LDest = ADestEncoding ? *ADestEncoding : *detail::SharedEncoding(encIdDefault);
  // The addresses are compared again because one side may be null and the other the default
  // itself. Equal encodings leave the bytes as they are, so malformed input is not repaired on
  // this route.
  if (&LSrc == &LDest || detail::PassesUnchanged(LSrc, LDest, VBytes.data(), VBytes.size())) return;
  VBytes = detail::Reencode(VBytes.data(), static_cast<int>(VBytes.size()), LSrc, LDest);
}

namespace {
// The UTF-16 text between the decode and the encode of a re-encoding, kept
// per thread so that re-encoding allocates only its result. A conversion
// that re-encodes while one is under way (an encoding of a caller's own
// may) gets an array of its own.
thread_local TIdWideChars GReencodeChars;
// Set while a re-encoding on this thread is using GReencodeChars, and therefore tells a nested one
// to keep its hands off.
thread_local bool GReencodeCharsBusy = false;
// What a thread keeps between calls at most, in code units.
constexpr std::size_t kKeptReencodeChars = 64 * 1024;

// The encoding half of a re-encoding, into a new TIdBytes or std::string.
template <class C>
C EncodeInto(const char16_t* AChars, int ACount, const IIdTextEncoding& ADest) {
  // A byte array can take the result of GetBytes as it is. A string goes this way only for
  // converter-backed sets, where copying the bytes once costs less than a separate counting
  // conversion.
  if (ConvertsInOnePass(ADest) || std::is_same_v<C, TIdBytes>) {
    TIdBytes LBytes = ADest.GetBytes(AChars, ACount);
    // Decided at compile time, since the string constructor in the other branch does not fit a
    // byte array.
    if constexpr (std::is_same_v<C, TIdBytes>) {
      return LBytes;
    } else {
      return C(reinterpret_cast<const char*>(LBytes.data()), LBytes.size());
    }
  }
  // What the allocating GetBytes does, straight into the string.
  const int LCount = ADest.GetByteCount(AChars, ACount);
  // Stops before a conversion into an empty string; a negative count ends here too.
  if (LCount < 1) return {};
  C LResult(static_cast<std::size_t>(LCount), '\0');
  const int LWritten =
      ADest.GetBytes(AChars, ACount, reinterpret_cast<std::uint8_t*>(LResult.data()), LCount);
  // Cuts off the filler characters if less was written than counted.
  LResult.resize(static_cast<std::size_t>(std::max(LWritten, 0)));
  return LResult;
}

template <class C>
C ReencodeInto(const std::uint8_t* ABytes, int ACount, const IIdTextEncoding& ASrc,
               const IIdTextEncoding& ADest) {
  // The converter-backed sets decode in one pass into an array of their own.
  if (ACount > 0 && ConvertsInOnePass(ASrc)) {
    // The decoded text lives in a local array here, so the per-thread buffer is neither used nor
    // marked busy.
    const TIdWideChars LDecoded = ASrc.GetChars(ABytes, ACount);
    return EncodeInto<C>(LDecoded.data(), static_cast<int>(LDecoded.size()), ADest);
  }
  TIdWideChars LOwn;
  // The first re-encoding on a thread finds the flag clear and takes the shared array. One that
  // starts inside it finds the flag set, takes LOwn and leaves the flag set for the outer one.
  const bool LShared = !GReencodeCharsBusy;
  TIdWideChars& LChars = LShared ? GReencodeChars : LOwn;
  GReencodeCharsBusy = GReencodeCharsBusy || LShared;
  // Runs on every way out, including the early returns and exceptions thrown by an encoding, so
  // the buffer cannot stay marked busy.
  const TScopeGuard LDone([&] {
    // A nested call must not clear the flag, because the outer call is still reading the shared
    // array.
    if (!LShared) return;
    GReencodeCharsBusy = false;
    // Swapping with an empty array gives the memory back, which clear() would not do. Up to 65536
    // units, or 128 KiB, stay reserved for the next call.
    if (LChars.capacity() > kKeptReencodeChars) TIdWideChars().swap(LChars);
  });
  // What the allocating GetChars does: count, then convert into that room.
  CheckSourcePointer(ABytes, ACount);
  const int LCount = ASrc.GetCharCount(ABytes, ACount);
  if (LCount < 1) return {};
  // The array only grows, so it may be longer than this text and hold units left from an earlier
  // one. That is why LWritten, not the array's size, goes to the encoder.
  if (LChars.size() < static_cast<std::size_t>(LCount)) LChars.resize(static_cast<std::size_t>(LCount));
  const int LWritten = ASrc.GetChars(ABytes, ACount, LChars.data(), LCount);
  if (LWritten < 1) return {};
  // The shared array stays marked busy during the encoding as well, since ADest reads from it.
  return EncodeInto<C>(LChars.data(), LWritten, ADest);
}
}  // namespace

TIdBytes detail::Reencode(const std::uint8_t* ABytes, int ACount, const IIdTextEncoding& ASrc,
                          const IIdTextEncoding& ADest) {
  return ReencodeInto<TIdBytes>(ABytes, ACount, ASrc, ADest);
}

std::string detail::ReencodeToString(const std::uint8_t* ABytes, int ACount, const IIdTextEncoding& ASrc,
                                     const IIdTextEncoding& ADest) {
  return ReencodeInto<std::string>(ABytes, ACount, ASrc, ADest);
}

// The cached classifications are asked first, so the bytes are looked at only when both encodings
// qualify. An active one-character scope answers false, which makes the conversion really take
// place.
bool detail::PassesUnchanged(const IIdTextEncoding& ASrc, const IIdTextEncoding& ADest,
                             const std::uint8_t* ABytes, std::size_t ACount) {
  // Both sides carry 7-bit text as it is, so 7-bit bytes would decode to
  // the same code units and encode back to the same bytes.
  return ConversionShortcut(ASrc) == TIdConversionShortcut::csSevenBit &&
         ConversionShortcut(ADest) == TIdConversionShortcut::csSevenBit &&
         !TIdOneCharacterPerCall::Active() && IsSevenBit(ABytes, ACount);
}

// Recognises only the shared instances. A separately created encoding gives 0, even if it converts
// exactly like one of them, and so does a null pointer.
std::uint16_t detail::EncodingCodePage(const IIdTextEncoding* AEncoding) {
  if (AEncoding == nullptr) return 0;
  struct TKnown {
    const detail::TIdEncodingSlot* FSlot;
    std::uint16_t FCodePage;
  };
  // The table keeps the addresses of the slots, not of the encodings, so it remains right after a
  // slot is released and filled anew.
  static const TKnown kKnown[] = {
      {&GIdOSDefaultEncoding, detail::DefaultSystemCodePage},
      {&GId8BitEncoding, 28591},
      {&GIdASCIIEncoding, 20127},
      {&GIdUTF16BigEndianEncoding, 1201},
      {&GIdUTF16LittleEndianEncoding, 1200},
      {&GIdUTF7Encoding, 65000},
      {&GIdUTF8Encoding, 65001},
  };
  for (const TKnown& LKnown : kKnown)
    if (LKnown.FSlot->Holds(AEncoding)) return LKnown.FCodePage;
  return 0;
}

std::uint16_t GetEncodingCodePage(const IIdTextEncodingPtr& AEncoding) {
  return detail::EncodingCodePage(AEncoding.get());
}
