// The machinery behind TIdMBCSEncoding, shared by IdGlobalEncodings.cpp and
// IdGlobalCharSets.cpp only: conversions through iconv, and ASCII and UTF-8
// converted without it.
//
// What every conversion here does with what it cannot convert: a character
// the target set cannot represent becomes one "?" per UTF-16 code unit, and
// so does a lone or reversed surrogate; a byte that starts no character
// becomes U+FFFD; with //IGNORE both are dropped instead. Encoding stops
// before the first character that does not fit (keeping what did); decoding
// gives 0 when its output does not fit. A null output only counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "IdGlobal.h"

namespace detail {

// The two settings that change what a conversion does, read at each call.
// //IGNORE is carried out here, not by the converter: what cannot be
// converted is dropped where it would otherwise be replaced. (glibc's own
// //IGNORE skips a length of bad input that depends on what follows it, so
// the same text would convert differently in runs and one by one.)
// //TRANSLIT goes to the encoding converter, which alone knows the
// substitutes; decoding into UTF-16 has nothing to transliterate.
struct TIdConversionFlags {
  bool FIgnore = GIdIconvIgnoreIllegalChars;
  bool FTranslit = GIdIconvUseTransliteration;

  // The settings as the messages show them.
  std::string Suffix() const {
    std::string LResult;
    if (FIgnore) LResult += "//IGNORE";
    if (FTranslit) LResult += "//TRANSLIT";
    return LResult;
  }
  // What the converter itself is opened with in that direction.
  bool ConverterTranslit(bool AEncoding) const { return AEncoding && FTranslit; }
};

// What a set's converter is like, worked out once per set for the whole
// process.
struct TIdCharSetTraits {
  // Keeps a shift state: glibc then may write an escape into a full buffer
  // and stop before the character it belongs to, so encoding into a
  // caller's buffer goes one character per call.
  bool FStateful = false;
  // Decoding in whole runs gives what one character per call gives: the
  // set keeps no shift state (a byte the converter takes within a run could
  // be one it cannot take alone) and no character is longer than the
  // longest run the one-character shape tries.
  bool FDecodesInRuns = false;
};

// The length of the 7-bit run at the start of the bytes, or of the run of
// code units below 0x80 at the start of the text.
std::size_t SevenBitRun(const std::uint8_t* ABytes, std::size_t ACount);
std::size_t SevenBitRun(const char16_t* AChars, std::size_t ACount);
// Byte to code unit of equal value.
void Widen(const std::uint8_t* ABytes, std::size_t ACount, char16_t* AChars);
// The same, but bytes above 0x7F become U+FFFD.
void WidenASCII(const std::uint8_t* ABytes, std::size_t ACount, char16_t* AChars);
// Code unit to byte of equal value; a unit with any of AHighBits set (0xFF80
// for ASCII, 0xFF00 for 8-bit) becomes "?".
void NarrowOrQuestionMark(const char16_t* AChars, std::size_t ACount, std::uint8_t* ABytes,
                          char16_t AHighBits);
// Code units below 0x100 to their bytes.
void Narrow(const char16_t* AChars, std::size_t ACount, std::uint8_t* ABytes);
bool HasCodeUnit(const char16_t* AChars, std::size_t ACount, char16_t AUnit);

// Through the set's converter, opened with the flags (raising EIdException
// when it cannot be). With AOneByOne every character is its own converter
// call; otherwise the text goes in whole runs, and only where a run stops
// is one character taken on its own, which gives the same output where the
// set's traits allow it.
int IconvEncode(const std::string& ACharSet, const TIdConversionFlags& AFlags, const char16_t* AChars,
                int ACount, std::uint8_t* ABytes, int ARoom, bool AOneByOne);
// AMaxRun: the longest byte run tried as one character.
int IconvDecode(const std::string& ACharSet, const TIdConversionFlags& AFlags, int AMaxRun,
                const std::uint8_t* ABytes, int ACount, char16_t* AChars, int ARoom, bool AOneByOne);
// The same into an array that grows with the output: one pass instead of a
// count and a conversion. AExpected is a first guess of the size in bytes.
TIdBytes IconvEncodeAll(const std::string& ACharSet, const TIdConversionFlags& AFlags, const char16_t* AChars,
                        int ACount, std::size_t AExpected);
TIdWideChars IconvDecodeAll(const std::string& ACharSet, const TIdConversionFlags& AFlags, int AMaxRun,
                            const std::uint8_t* ABytes, int ACount, bool AOneByOne);
// The bytes of U+10FFFF in the set; 0 when it cannot represent it.
int IconvLargestCharacterSize(const std::string& ACharSet);
TIdCharSetTraits IconvCharSetTraits(const std::string& ACharSet, int AMaxCharSize);

// What the "ASCII" converter gives, without it (glibc's dropping of the
// Unicode tag characters U+E0000 to U+E007F included).
int EncodeASCIISet(const char16_t* AChars, int ACount, std::uint8_t* ABytes, int ARoom, bool AIgnore);
int DecodeASCIISet(const std::uint8_t* ABytes, int ACount, char16_t* AChars, int ARoom, bool AIgnore);
// What the "UTF-8" converter gives, without it.
int EncodeUTF8Set(const char16_t* AChars, int ACount, std::uint8_t* ABytes, int ARoom, bool AIgnore);
int DecodeUTF8Set(const std::uint8_t* ABytes, int ACount, char16_t* AChars, int ARoom, bool AIgnore);

}  // namespace detail
