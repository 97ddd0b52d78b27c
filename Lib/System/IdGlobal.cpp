// Byte-array helpers, the byte-string conversions through a pair of
// encodings, and the shared text, number and clock helpers.
#include "IdGlobal.h"

#include <sys/select.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "DateTime.h"
#include "IdResourceStrings.h"

namespace {

// Converts between byte strings and byte arrays and supplies the text, number and time routines
// built around them. Selections of a string or array are first cut to what exists by IdLength.
// Conversions then resolve missing encodings to shared instances and go through Transcode, which
// copies the bytes when nothing changes and re-encodes them otherwise. Integer conversions share
// one parser that reports failure, leaving each caller to raise, return a default or answer false.
// Case-insensitive comparisons fold ASCII letters only, so the locale plays no part. The one piece
// of replaceable shared state here is the search pointer that Fetch calls.
int Size(const std::string& A) {
  return static_cast<int>(A.size());
}
int Size(const TIdBytes& A) {
  return static_cast<int>(A.size());
}

char UpCase(char C) {
  return (C >= 'a' && C <= 'z') ? char(C - ('a' - 'A')) : C;
}
char LowCase(char C) {
  return (C >= 'A' && C <= 'Z') ? char(C + ('a' - 'A')) : C;
}

// Compares exactly ALength bytes and knows nothing of the real lengths, so a caller must first
// make sure both sides hold that many. A length of 0 gives true, which is why an empty prefix or
// suffix matches any text.
bool SameFolded(const char* A, const char* B, std::size_t ALength) {
  for (std::size_t i = 0; i < ALength; ++i)
    if (UpCase(A[i]) != UpCase(B[i])) return false;
  return true;
}

// Membership table for a set of bytes.
std::array<bool, 256> CharTable(const std::string& ASet) {
  // The braces set every entry to false; without them the table would start with indeterminate
  // values.
  std::array<bool, 256> LTable{};
  // The cast matters because char may be signed: byte 0xE9 would otherwise index at -23 instead of
  // 233. Duplicates in the set just store true again.
  for (char C : ASet) LTable[static_cast<unsigned char>(C)] = true;
  return LTable;
}

bool IsBlankOrControl(char C) {
  return static_cast<unsigned char>(C) <= ' ';
}

// The byte-wise search. Linux reports no multi-byte lead bytes, so this is
// the search chosen for IdPos; for UTF-8 it is exact.
int PlainPos(const std::string& ASubStr, const std::string& AStr) {
  if (ASubStr.empty()) return 0;
  const std::size_t LPos = AStr.find(ASubStr);
  return LPos == std::string::npos ? 0 : static_cast<int>(LPos) + 1;
}

// 1-based position of ASub in AStr, ASCII letters folded; 0 when absent.
int FoldedPos(const std::string& ASub, const std::string& AStr) {
  // The length check must come before the subtraction below, which is unsigned and would wrap to a
  // huge limit if ASub were the longer one.
  if (ASub.empty() || ASub.size() > AStr.size()) return 0;
  const std::size_t LLast = AStr.size() - ASub.size();
  for (std::size_t i = 0; i <= LLast; ++i)
    if (SameFolded(AStr.data() + i, ASub.data(), ASub.size())) return static_cast<int>(i) + 1;
  return 0;
}

// Parses the integer text syntax. Decimal text must fit the signed range;
// "$", "0x", "&" and "%" forms may fill the unsigned range of the width and
// are read as two's complement, as the platform conversions do.
bool TryParseInteger(std::string_view S, int ABits, std::int64_t& VValue) {
  std::size_t i = 0;
  while (i < S.size() && (S[i] == ' ' || S[i] == '\t')) ++i;
  bool LNegative = false;
  if (i < S.size() && (S[i] == '+' || S[i] == '-')) {
    LNegative = S[i] == '-';
    ++i;
  }
  unsigned LBase = 10;
  if (i < S.size() && S[i] == '$') {
    LBase = 16;
    ++i;
  } else if (i + 1 < S.size() && S[i] == '0' && (S[i + 1] == 'x' || S[i + 1] == 'X')) {
    LBase = 16;
    i += 2;
  } else if (i < S.size() && S[i] == '&') {
    LBase = 8;
    ++i;
  } else if (i < S.size() && S[i] == '%') {
    LBase = 2;
    ++i;
  }
  if (i >= S.size()) return false;

  const std::uint64_t LUnsignedMax =
      ABits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t(1) << ABits) - 1;
  const std::uint64_t LSignedMax = LUnsignedMax >> 1;
  const std::uint64_t LLimit = LBase != 10 ? LUnsignedMax : (LNegative ? LSignedMax + 1 : LSignedMax);
  std::uint64_t LMagnitude = 0;
  for (; i < S.size(); ++i) {
    const int LValue = HexDigitValue(static_cast<unsigned char>(S[i]));
    if (LValue < 0) return false;
    const unsigned LDigit = unsigned(LValue);
    if (LDigit >= LBase) return false;
    if (LMagnitude > (LLimit - LDigit) / LBase) return false;
    LMagnitude = LMagnitude * LBase + LDigit;
  }

  std::int64_t LValue;
  if (LBase == 10) {
    LValue = LNegative ? static_cast<std::int64_t>(0 - LMagnitude) : static_cast<std::int64_t>(LMagnitude);
  } else {
    // Reinterpret within the width, then apply the sign.
    std::int64_t LWidthValue;
    if (ABits == 64)
      LWidthValue = static_cast<std::int64_t>(LMagnitude);
    else
      LWidthValue = static_cast<std::int32_t>(static_cast<std::uint32_t>(LMagnitude));
    LValue = LNegative ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(LWidthValue)) : LWidthValue;
    if (ABits == 32) LValue = static_cast<std::int32_t>(static_cast<std::uint32_t>(LValue));
  }
  VValue = LValue;
  return true;
}

}  // namespace

// A variable, not a function, so the search can be replaced at run time. A replacement must keep
// the 1-based result and give 0 for an empty or absent substring, since Fetch subtracts 1 from any
// other result.
TIdPosProc IdPos = &PlainPos;

// ---- Byte arrays and byte strings

TIdBytes ToBytes(const std::string& AValue, const IIdTextEncodingPtr& ADestEncoding,
                 const IIdTextEncodingPtr& ASrcEncoding) {
  return ToBytes(AValue, -1, 1, ADestEncoding, ASrcEncoding);
}

namespace {
// An encoding argument, or the shared instance that stands in for none.
const IIdTextEncoding& Resolve(const IIdTextEncodingPtr& AEncoding, IdTextEncodingType ADefault) {
  // Returns a reference without taking a share in ownership. It is good for the duration of the
  // call because the caller's pointer, or the shared slot, keeps the instance alive.
  return AEncoding ? *AEncoding : *detail::SharedEncoding(ADefault);
}

// ABytes[0, ACount) re-encoded from ASrc to ADest, as CheckByteEncoding
// does, into a new container: a copy when nothing needs converting.
template <class C>
C Transcode(const std::uint8_t* ABytes, int ACount, const IIdTextEncoding& ASrc,
            const IIdTextEncoding& ADest) {
  const std::size_t LCount = static_cast<std::size_t>(ACount);
  if constexpr (std::is_same_v<C, TIdBytes>) {
    // Sameness is judged by address, so two separate instances for one character set do not count
    // as equal. They can still avoid conversion when PassesUnchanged finds 7-bit bytes that both
    // encodings carry as they are.
    if (&ASrc == &ADest || detail::PassesUnchanged(ASrc, ADest, ABytes, LCount))
      return TIdBytes(ABytes, ABytes + LCount);
    return detail::Reencode(ABytes, ACount, ASrc, ADest);
  } else {
    if (&ASrc == &ADest || detail::PassesUnchanged(ASrc, ADest, ABytes, LCount))
      return std::string(reinterpret_cast<const char*>(ABytes), LCount);
    return detail::ReencodeToString(ABytes, ACount, ASrc, ADest);
  }
}
}  // namespace

// Cuts the selection with IdLength, then re-encodes it. For "hello" with ALength 3 and AIndex 4
// only 2 characters remain, so "lo" is converted.
TIdBytes ToBytes(const std::string& AValue, int ALength, int AIndex, const IIdTextEncodingPtr& ADestEncoding,
                 const IIdTextEncodingPtr& ASrcEncoding) {
  // Nothing before the first character can be copied.
  if (AIndex < 1) AIndex = 1;
  const int LCount = IdLength(AValue, ALength, AIndex);
  if (LCount <= 0) return {};
  const auto* LStart = reinterpret_cast<const std::uint8_t*>(AValue.data()) + (AIndex - 1);
  return Transcode<TIdBytes>(LStart, LCount, Resolve(ASrcEncoding, encOSDefault),
                             Resolve(ADestEncoding, encIdDefault));
}

// Treats the character as a one-byte text and re-encodes it, so the result need not be the same
// byte, or even one byte. The std::uint8_t overload stores its byte as it is; the argument's type
// picks between them.
TIdBytes ToBytes(char AValue, const IIdTextEncodingPtr& ADestEncoding,
                 const IIdTextEncodingPtr& ASrcEncoding) {
  const auto LByte = static_cast<std::uint8_t>(AValue);
  return Transcode<TIdBytes>(&LByte, 1, Resolve(ASrcEncoding, encOSDefault),
                             Resolve(ADestEncoding, encIdDefault));
}

// No encoding is involved. An index at or past the end yields an empty array, because IdLength
// never goes below 0.
TIdBytes ToBytes(const TIdBytes& AValue, int ASize, int AIndex) {
  if (AIndex < 0) AIndex = 0;
  const int LCount = IdLength(AValue, ASize, AIndex);
  if (LCount <= 0) return {};
  return TIdBytes(AValue.begin() + AIndex, AValue.begin() + AIndex + LCount);
}

namespace {
// Copies the object representation, so the order follows the machine: 0x0102 as a 16-bit value
// gives 02 01 on a little-endian host.
template <class T>
TIdBytes ValueBytes(T AValue) {
  TIdBytes LResult(sizeof(T));
  std::memcpy(LResult.data(), &AValue, sizeof(T));
  return LResult;
}
}  // namespace

TIdBytes ToBytes(std::uint8_t AValue) {
  return ValueBytes(AValue);
}
TIdBytes ToBytes(std::int16_t AValue) {
  return ValueBytes(AValue);
}
TIdBytes ToBytes(std::uint16_t AValue) {
  return ValueBytes(AValue);
}
TIdBytes ToBytes(std::int32_t AValue) {
  return ValueBytes(AValue);
}
TIdBytes ToBytes(std::uint32_t AValue) {
  return ValueBytes(AValue);
}
TIdBytes ToBytes(std::int64_t AValue) {
  return ValueBytes(AValue);
}
TIdBytes ToBytes(std::uint64_t AValue) {
  return ValueBytes(AValue);
}

TIdBytes RawToBytes(const void* AValue, int ASize) {
  if (AValue == nullptr || ASize <= 0) return {};
  const auto* LStart = static_cast<const std::uint8_t*>(AValue);
  return TIdBytes(LStart, LStart + ASize);
}

namespace {
// memcpy lets the value start at any index; reading through a cast pointer would need suitable
// alignment. No bounds are checked, so AIndex + sizeof(T) must not exceed the array's size.
template <class T>
T ReadValue(const TIdBytes& AValue, int AIndex) {
  T LResult;
  std::memcpy(&LResult, AValue.data() + AIndex, sizeof(T));
  return LResult;
}
template <class T>
void WriteValue(T ASource, TIdBytes& VDest, int ADestIndex) {
  std::memcpy(VDest.data() + ADestIndex, &ASource, sizeof(T));
}
}  // namespace

std::uint16_t BytesToUInt16(const TIdBytes& AValue, int AIndex) {
  return ReadValue<std::uint16_t>(AValue, AIndex);
}
std::uint32_t BytesToUInt32(const TIdBytes& AValue, int AIndex) {
  return ReadValue<std::uint32_t>(AValue, AIndex);
}
std::uint64_t BytesToUInt64(const TIdBytes& AValue, int AIndex) {
  return ReadValue<std::uint64_t>(AValue, AIndex);
}
void CopyTIdUInt16(std::uint16_t ASource, TIdBytes& VDest, int ADestIndex) {
  WriteValue(ASource, VDest, ADestIndex);
}
void CopyTIdUInt32(std::uint32_t ASource, TIdBytes& VDest, int ADestIndex) {
  WriteValue(ASource, VDest, ADestIndex);
}
void CopyTIdUInt64(std::uint64_t ASource, TIdBytes& VDest, int ADestIndex) {
  WriteValue(ASource, VDest, ADestIndex);
}

TIdByteString BytesToString(const TIdBytes& AValue, const IIdTextEncodingPtr& AByteEncoding,
                            const IIdTextEncodingPtr& ADestEncoding) {
  return BytesToString(AValue, 0, -1, AByteEncoding, ADestEncoding);
}

TIdByteString BytesToString(const TIdBytes& AValue, int AStartIndex, int ALength,
                            const IIdTextEncodingPtr& AByteEncoding,
                            const IIdTextEncodingPtr& ADestEncoding) {
  if (AStartIndex < 0) AStartIndex = 0;
  const int LCount = IdLength(AValue, ALength, AStartIndex);
  if (LCount <= 0) return {};
  // Resolved once and used twice, so the code page tag is taken from the very instance that
  // produced the bytes.
  const IIdTextEncoding& LDest = Resolve(ADestEncoding, encIdDefault);
  return TIdByteString(Transcode<std::string>(AValue.data() + AStartIndex, LCount,
                                              Resolve(AByteEncoding, encIdDefault), LDest),
                       detail::EncodingCodePage(&LDest));
}

// Bypasses the encodings altogether, so every byte value from 0 to 255 survives. An empty
// selection returns a default string whose tag is 0, not 28591.
TIdByteString BytesToStringRaw(const TIdBytes& AValue, int AStartIndex, int ALength) {
  if (AStartIndex < 0) AStartIndex = 0;
  const int LCount = IdLength(AValue, ALength, AStartIndex);
  if (LCount <= 0) return {};
  const auto LFirst = AValue.begin() + AStartIndex;
  return TIdByteString(std::string(LFirst, LFirst + LCount), 28591);
}

void AppendBytes(TIdBytes& VBytes, const TIdBytes& AToAdd, int AIndex, int ALength) {
  if (AIndex < 0) AIndex = 0;
  // Counted before VBytes grows. When both arguments are the same array, counting after the resize
  // would take in the new bytes as well.
  const int LCount = IdLength(AToAdd, ALength, AIndex);
  if (LCount <= 0) return;
  // Index-based, so appending an array to itself is safe across the resize.
  const std::size_t LOld = VBytes.size();
  VBytes.resize(LOld + static_cast<std::size_t>(LCount));
  // Both data pointers are fetched after the resize, which may have moved the storage. In a
  // self-append the source ends where the destination begins, so the ranges do not overlap.
  std::memcpy(VBytes.data() + LOld, AToAdd.data() + AIndex, static_cast<std::size_t>(LCount));
}

void AppendByte(TIdBytes& VBytes, std::uint8_t AByte) {
  VBytes.push_back(AByte);
}

void AppendString(TIdBytes& VBytes, const std::string& AStr, int ALength,
                  const IIdTextEncodingPtr& ADestEncoding, const IIdTextEncodingPtr& ASrcEncoding) {
  // Converting into a separate array first means VBytes is unchanged if the conversion throws.
  const TIdBytes LBytes = ToBytes(AStr, ALength, 1, ADestEncoding, ASrcEncoding);
  VBytes.insert(VBytes.end(), LBytes.begin(), LBytes.end());
}

void CopyTIdBytes(const TIdBytes& ASource, int ASourceIndex, TIdBytes& VDest, int ADestIndex, int ALength) {
  if (ALength <= 0) return;
  std::memmove(VDest.data() + ADestIndex, ASource.data() + ASourceIndex, static_cast<std::size_t>(ALength));
}

TIdByteString ReadStringFromStream(TStream* AStream, std::int64_t ASize,
                                   const IIdTextEncodingPtr& AByteEncoding,
                                   const IIdTextEncodingPtr& ADestEncoding) {
  if (AStream == nullptr) return {};
  // A position beyond the end counts as nothing available instead of a negative size.
  const std::int64_t LAvailable = std::max<std::int64_t>(0, AStream->GetSize() - AStream->GetPosition());
  if (ASize < 0 || ASize > LAvailable) ASize = LAvailable;
  // The conversion routines count in int, so a longer read is cut to the largest int.
  ASize = std::min<std::int64_t>(ASize, std::numeric_limits<int>::max());
  TIdBytes LBytes(static_cast<std::size_t>(ASize));
  std::int64_t LRead = 0;
  // A stream may deliver less than asked, so reading goes on until the request is met or Read
  // returns 0 or less. The array is then cut to what arrived, and no zero filler reaches the
  // conversion.
  while (LRead < ASize) {
    const std::int64_t LGot = AStream->Read(LBytes.data() + LRead, ASize - LRead);
    if (LGot <= 0) break;
    LRead += LGot;
  }
  LBytes.resize(static_cast<std::size_t>(LRead));
  return BytesToString(LBytes, AByteEncoding, ADestEncoding);
}

// ---- Comparison and search

bool TextIsSame(std::string_view A1, std::string_view A2) {
  return A1.size() == A2.size() && SameFolded(A1.data(), A2.data(), A1.size());
}

bool TextStartsWith(std::string_view S, std::string_view SubS) {
  // The size test comes first and guards the comparison, which reads SubS.size() bytes from both
  // sides.
  return S.size() >= SubS.size() && SameFolded(S.data(), SubS.data(), SubS.size());
}

bool TextEndsWith(std::string_view S, std::string_view SubS) {
  return S.size() >= SubS.size() && SameFolded(S.data() + (S.size() - SubS.size()), SubS.data(), SubS.size());
}

std::string IdLowerCase(const std::string& S) {
  std::string LResult(S);
  for (char& C : LResult) C = LowCase(C);
  return LResult;
}

std::string IdUpperCase(const std::string& S) {
  std::string LResult(S);
  for (char& C : LResult) C = UpCase(C);
  return LResult;
}

// Reduces the library's result, whose size is unspecified, to -1, 0 or 1. Bytes compare as
// unsigned values, so UTF-8 text beyond ASCII sorts after ASCII letters.
int IdCompareStr(const std::string& S1, const std::string& S2) {
  const int LResult = S1.compare(S2);
  return LResult < 0 ? -1 : (LResult > 0 ? 1 : 0);
}

int PosInStrArray(const std::string& ASearchStr, const std::vector<std::string>& AContents,
                  bool ACaseSensitive) {
  for (std::size_t i = 0; i < AContents.size(); ++i) {
    if (ACaseSensitive ? AContents[i] == ASearchStr : TextIsSame(AContents[i], ASearchStr))
      return static_cast<int>(i);
  }
  return -1;
}

int PosInSmallIntArray(std::int16_t ASearchInt, const std::vector<std::int16_t>& AContents) {
  const auto LIt = std::find(AContents.begin(), AContents.end(), ASearchInt);
  return LIt == AContents.end() ? -1 : static_cast<int>(LIt - AContents.begin());
}

int PosIdx(const std::string& ASubStr, const std::string& AStr, int AStartPos) {
  if (AStartPos < 1) AStartPos = 1;
  if (ASubStr.empty() || AStr.empty()) return 0;
  // Stops when the rest is too short to hold a match. With 5 characters, a start of 4 and a
  // 3-character ASubStr, 5 - 4 + 1 = 2 is less than 3. It also keeps the start passed to find
  // within the string.
  if (Size(AStr) - AStartPos + 1 < Size(ASubStr)) return 0;
  const std::size_t LPos = AStr.find(ASubStr, static_cast<std::size_t>(AStartPos - 1));
  return LPos == std::string::npos ? 0 : static_cast<int>(LPos) + 1;
}

int RPos(const std::string& ASub, const std::string& AIn, int AStart) {
  if (ASub.empty()) return 0;
  if (AStart < 0) AStart = Size(AIn);
  // The last place where ASub still fits: for "bc" in "abcabc" it is 6 - 2 + 1 = 5, which is also
  // the match. If ASub is longer than AIn this is 0 or less and the loop does not run.
  const int LStart = std::min(AStart, Size(AIn) - Size(ASub) + 1);
  for (int i = LStart; i >= 1; --i)
    if (SameFolded(AIn.data() + (i - 1), ASub.data(), ASub.size())) return i;
  return 0;
}

int FindFirstOf(const std::string& AFind, const std::string& AText, int ALength, int AStartPos) {
  if (AFind.empty()) return 0;
  if (AStartPos < 1) AStartPos = 1;
  const int LCount = IdLength(AText, ALength, AStartPos);
  const auto LTable = CharTable(AFind);
  // The result counts from the start of AText, not from AStartPos: searching "a,b,c" for "," from
  // position 3 gives 4.
  for (int i = 0; i < LCount; ++i)
    if (LTable[static_cast<unsigned char>(AText[AStartPos - 1 + i])]) return AStartPos + i;
  return 0;
}

int FindFirstNotOf(const std::string& AFind, const std::string& AText, int ALength, int AStartPos) {
  if (AStartPos < 1) AStartPos = 1;
  const int LCount = IdLength(AText, ALength, AStartPos);
  if (LCount <= 0) return 0;
  // With nothing to exclude, the first selected character qualifies. The empty selection had to be
  // ruled out first, or a position outside the text could be returned.
  if (AFind.empty()) return AStartPos;
  const auto LTable = CharTable(AFind);
  for (int i = 0; i < LCount; ++i)
    if (!LTable[static_cast<unsigned char>(AText[AStartPos - 1 + i])]) return AStartPos + i;
  return 0;
}

namespace {
// The character at ACharPos, or false when it lies beyond the end.
bool CharAt(const std::string& AString, int ACharPos, char& VChar) {
  // A position below 1 is treated as a caller's mistake and raises, while one past the end is an
  // ordinary "no". VChar is left unset in the second case, so callers must test the result before
  // using it.
  if (ACharPos < 1) throw EIdException(RSInvalidCharPos);
  if (ACharPos > Size(AString)) return false;
  VChar = AString[static_cast<std::size_t>(ACharPos - 1)];
  return true;
}
}  // namespace

bool CharIsInSet(const std::string& AString, int ACharPos, const std::string& ASet) {
  return CharPosInSet(AString, ACharPos, ASet) > 0;
}

// The result is a position within ASet, not within AString: a "c" looked up in "abc" gives 3.
// CharIsInSet relies on 0 meaning absent.
int CharPosInSet(const std::string& AString, int ACharPos, const std::string& ASet) {
  char LChar;
  if (!CharAt(AString, ACharPos, LChar)) return 0;
  const std::size_t LPos = ASet.find(LChar);
  return LPos == std::string::npos ? 0 : static_cast<int>(LPos) + 1;
}

bool CharEquals(const std::string& AString, int ACharPos, char AValue) {
  char LChar;
  return CharAt(AString, ACharPos, LChar) && LChar == AValue;
}

std::string CharRange(char AMin, char AMax) {
  const unsigned LMin = static_cast<unsigned char>(AMin);
  const unsigned LMax = static_cast<unsigned char>(AMax);
  std::string LResult;
  if (LMin > LMax) return LResult;
  LResult.reserve(LMax - LMin + 1);
  // The counter is wider than a byte, so a range ending at 255 terminates; an unsigned char would
  // wrap to 0 and loop forever.
  for (unsigned C = LMin; C <= LMax; ++C) LResult.push_back(static_cast<char>(C));
  return LResult;
}

// ---- Splitting

std::string Fetch(std::string& AInput, const std::string& ADelim, bool ADelete, bool ACaseSensitive) {
  if (!ACaseSensitive) return FetchCaseInsensitive(AInput, ADelim, ADelete);
  const int LPos = IdPos(ADelim, AInput);
  // A missing delimiter, or an empty one, makes the whole input the result. Repeated calls
  // therefore yield the last piece and then leave AInput empty.
  if (LPos == 0) {
    if (!ADelete) return AInput;
    std::string LResult = std::move(AInput);
    // A moved-from string has an unspecified value, so it is cleared explicitly; callers may loop
    // until AInput is empty.
    AInput.clear();
    return LResult;
  }
  std::string LResult = AInput.substr(0, static_cast<std::size_t>(LPos - 1));
  // For "GET /x" and a blank, LPos is 4: "GET" is returned and 3 + 1 characters are erased,
  // leaving "/x".
  if (ADelete) AInput.erase(0, static_cast<std::size_t>(LPos - 1) + ADelim.size());
  return LResult;
}

std::string FetchCaseInsensitive(std::string& AInput, const std::string& ADelim, bool ADelete) {
  // Searching with ASCII letters folded finds what a search of the
  // upper-cased copies would, without making them.
  const int LPos = FoldedPos(ADelim, AInput);
  if (LPos == 0) {
    if (!ADelete) return AInput;
    std::string LResult = std::move(AInput);
    AInput.clear();
    return LResult;
  }
  std::string LResult = AInput.substr(0, static_cast<std::size_t>(LPos - 1));
  if (ADelete) AInput.erase(0, static_cast<std::size_t>(LPos - 1) + ADelim.size());
  return LResult;
}

void SplitDelimitedString(const std::string& AData, TStrings* AStrings, bool ATrim, const std::string& ADelim,
                          bool AIncludePositions) {
  if (AStrings == nullptr) return;
  AStrings->BeginUpdate();
  // Pairs EndUpdate with BeginUpdate on every way out, including the early return for blank data
  // and an exception from Add.
  TScopeGuard LEndUpdate([AStrings] { AStrings->EndUpdate(); });
  AStrings->Clear();

  std::string LData;
  // Counts the leading bytes that Trim removed, so positions in LData can be mapped back to AData.
  // For "  a b" split at blanks the offset is 2: "a" starts at 1 and is numbered 3, "b" starts at
  // 3 and is numbered 5.
  int LOffset = 0;
  if (ATrim) {
    LData = Trim(AData);
    if (LData.empty()) return;
    while (LOffset < Size(AData) && static_cast<unsigned char>(AData[LOffset]) < 33) ++LOffset;
  } else {
    LData = AData;
  }

  auto LAdd = [&](int AStart, int ALength) {
    std::string LPiece =
        LData.substr(static_cast<std::size_t>(AStart - 1), static_cast<std::size_t>(ALength));
    const int LIndex = AStrings->Add(ATrim ? Trim(LPiece) : LPiece);
    if (AIncludePositions) AStrings->PutNumber(LIndex, AStart + LOffset);
  };

  int LLeft = 1;
  for (;;) {
    const int LPos = PosIdx(ADelim, LData, LLeft);
    if (LPos == 0) break;
    // Adjacent delimiters, or one at the very start, leave LPos equal to LLeft, and no entry is
    // added. In "a  b" the second blank is found at 3 when LLeft is 3, so only "a" and "b" are
    // stored.
    if (LPos > LLeft) LAdd(LLeft, LPos - LLeft);
    LLeft = LPos + Size(ADelim);
  }
  // Adds what follows the last delimiter. If the data ends with a delimiter, LLeft is already past
  // the end. An empty ADelim is never found, so the data stays one piece.
  if (LLeft <= Size(LData)) LAdd(LLeft, Size(LData) - LLeft + 1);
}

std::string IdValueFromIndex(TStrings* AStrings, int AIndex) {
  if (AStrings == nullptr || AIndex < 0) return {};
  const std::string LEntry = AStrings->Strings(AIndex);
  // Only the first "=" separates, so "a=b=c" gives "b=c". An entry without one gives an empty
  // string, the same result as an entry with nothing after its "=".
  const std::size_t LPos = LEntry.find('=');
  return LPos == std::string::npos ? std::string() : LEntry.substr(LPos + 1);
}

int IdIndexOfName(TStrings* AStrings, const std::string& AName, bool ACaseSensitive) {
  if (AStrings == nullptr) return -1;
  for (int i = 0; i < AStrings->Count(); ++i) {
    const std::string LName = AStrings->GetName(i);
    if (ACaseSensitive ? LName == AName : TextIsSame(LName, AName)) return i;
  }
  return -1;
}

// ---- Numbers and text

std::int32_t IdStrToInt(const std::string& S) {
  const std::string LText = Trim(S);
  std::int64_t LValue;
  if (!TryParseInteger(LText, 32, LValue)) throw EConvertError(FormatArgs(RSInvalidInteger, LText));
  return static_cast<std::int32_t>(LValue);
}

std::int32_t IdStrToInt(const std::string& S, std::int32_t ADefault) {
  std::int64_t LValue;
  return TryParseInteger(Trim(S), 32, LValue) ? static_cast<std::int32_t>(LValue) : ADefault;
}

std::int64_t IdStrToInt64(const std::string& S) {
  const std::string LText = Trim(S);
  std::int64_t LValue;
  if (!TryParseInteger(LText, 64, LValue)) throw EConvertError(FormatArgs(RSInvalidInteger, LText));
  return LValue;
}

std::int64_t IdStrToInt64(const std::string& S, std::int64_t ADefault) {
  std::int64_t LValue;
  return TryParseInteger(Trim(S), 64, LValue) ? LValue : ADefault;
}

// Does not trim, so "12 " is false although IdStrToInt64 accepts it. Signs and base prefixes count
// as numeric here.
bool IsNumeric(const std::string& AString) {
  std::int64_t LValue;
  return TryParseInteger(AString, 64, LValue);
}

// Checks characters, not a value: there is no size limit, so twenty nines pass, but a sign or
// blank fails. An index below 1 gives false instead of being raised to 1.
bool IsNumeric(const std::string& AString, int ALength, int AIndex) {
  if (AIndex < 1) return false;
  const int LCount = IdLength(AString, ALength, AIndex);
  if (LCount <= 0) return false;
  for (int i = 0; i < LCount; ++i)
    if (!IsNumeric(AString[static_cast<std::size_t>(AIndex - 1 + i)])) return false;
  return true;
}

bool IsNumeric(char AChar) {
  return AChar >= '0' && AChar <= '9';
}

int IdLength(const std::string& AString, int ALength, int AIndex) {
  // Expects AIndex to be at least 1; a lower one would count more characters than exist. The
  // callers in this group therefore raise or reject such an index first.
  int LResult = std::max(0, Size(AString) - AIndex + 1);
  if (ALength >= 0 && ALength < LResult) LResult = ALength;
  return LResult;
}

int IdLength(const TIdBytes& ABuffer, int ALength, int AIndex) {
  int LResult = std::max(0, Size(ABuffer) - AIndex);
  if (ALength >= 0 && ALength < LResult) LResult = ALength;
  return LResult;
}

std::string ReplaceAll(const std::string& AText, const std::string& AFromText, const std::string& AToText) {
  // find would match an empty text at every position without LFrom advancing, so the loop would
  // never end.
  if (AFromText.empty()) return AText;
  std::string LResult;
  LResult.reserve(AText.size());
  std::size_t LFrom = 0;
  for (;;) {
    const std::size_t LPos = AText.find(AFromText, LFrom);
    if (LPos == std::string::npos) break;
    LResult.append(AText, LFrom, LPos - LFrom);
    LResult += AToText;
    // Continues after the matched text in the source, so inserted text is not searched again:
    // replacing "a" by "aa" in "aba" gives "aabaa" and stops.
    LFrom = LPos + AFromText.size();
  }
  LResult.append(AText, LFrom, std::string::npos);
  return LResult;
}

std::string Trim(const std::string& S) {
  std::size_t LFirst = 0;
  std::size_t LLast = S.size();
  while (LFirst < LLast && IsBlankOrControl(S[LFirst])) ++LFirst;
  while (LLast > LFirst && IsBlankOrControl(S[LLast - 1])) --LLast;
  return S.substr(LFirst, LLast - LFirst);
}

std::string TrimLeft(const std::string& S) {
  std::size_t LFirst = 0;
  while (LFirst < S.size() && IsBlankOrControl(S[LFirst])) ++LFirst;
  return S.substr(LFirst);
}

std::string TrimRight(const std::string& S) {
  std::size_t LLast = S.size();
  while (LLast > 0 && IsBlankOrControl(S[LLast - 1])) --LLast;
  return S.substr(0, LLast);
}

std::string IntToStr(std::int64_t AValue) {
  return std::to_string(AValue);
}

std::string IntToHex(std::uint64_t AValue, int ADigits) {
  char LBuffer[40];
  // The clamp keeps the result inside the buffer: at most 32 padded characters and the terminator,
  // while a 64-bit value needs no more than 16 digits. Padding never cuts digits off: 255 with 4
  // digits gives "00FF", with 1 digit "FF".
  std::snprintf(LBuffer, sizeof LBuffer, "%0*llX", std::clamp(ADigits, 0, 32),
                static_cast<unsigned long long>(AValue));
  return LBuffer;
}

// ---- Time

std::uint64_t Ticks64() {
  return MonotonicMilliseconds();
}

std::uint64_t GetTickDiff64(std::uint64_t AOldTickCount, std::uint64_t ANewTickCount) {
  // Unsigned subtraction is already modulo 2^64, which is the wrap-around.
  return ANewTickCount - AOldTickCount;
}

std::uint64_t GetElapsedTicks64(std::uint64_t AOldTickCount) {
  return GetTickDiff64(AOldTickCount, Ticks64());
}

int TimeLeft(std::uint64_t ADeadline) {
  const std::uint64_t LNow = Ticks64();
  return LNow >= ADeadline ? 0 : static_cast<int>(std::min<std::uint64_t>(ADeadline - LNow, 0x7FFFFFFF));
}

// Uses select without descriptors purely as a timer. For 2500 ms the time-out is 2 s and 500000
// µs, which keeps the microsecond part below one million.
void IdSleep(std::uint32_t ATime) {
  const std::uint64_t LStart = Ticks64();
  std::uint64_t LRemaining = ATime;
  for (;;) {
    timeval LTimeout{};
    LTimeout.tv_sec = static_cast<time_t>(LRemaining / 1000);
    LTimeout.tv_usec = static_cast<suseconds_t>((LRemaining % 1000) * 1000);
    if (select(0, nullptr, nullptr, nullptr, &LTimeout) >= 0 || errno != EINTR) return;
    // A signal cut the wait short: sleep for what is left.
    const std::uint64_t LElapsed = GetElapsedTicks64(LStart);
    // The remainder is measured from the original start, so repeated signals do not add up to a
    // longer sleep. This test also keeps the unsigned subtraction below from wrapping once the
    // time is over.
    if (LElapsed >= ATime) return;
    LRemaining = ATime - LElapsed;
  }
}
