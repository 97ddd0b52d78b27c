// The foundation every other unit stands on: byte arrays and their helpers,
// text encodings between UTF-16 and bytes, and the small text, number and
// clock helpers that all protocol code shares.
//
// Positions: byte arrays are indexed from 0; byte strings (std::string) from
// 1, where 0 means "not found"; UTF-16 strings (std::u16string) passed with
// a character index are indexed from 1 as well, TIdWideChars from 0. A
// negative length or count means "everything from the index to the end".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Classes.h"
#include "IdException.h"
#include "Streams.h"
#include "SysUtils.h"

// ---- Shared constants

// Time-outs are signed milliseconds: -1 defers to the object's own setting,
// -2 waits without limit, 0 does not wait.
inline constexpr int IdTimeoutDefault = -1;
inline constexpr int IdTimeoutInfinite = -2;

inline constexpr char CR = '\r';
inline constexpr char LF = '\n';
inline constexpr char TAB = '\t';
inline constexpr char EOL[] = "\r\n";

// ---- Byte arrays and byte strings

// Everything that crosses a socket. Empty and "missing" are the same value.
using TIdBytes = std::vector<std::uint8_t>;
// UTF-16 code units, indexed from 0.
using TIdWideChars = std::vector<char16_t>;

// A byte string together with the code page its bytes are in (0 = unknown).
// It is a std::string, so every caller that does not care about the tag
// simply uses it (or assigns it) as one; BytesToString and BytesToStringRaw
// set the tag without touching a byte. Common tags: 20127 ASCII, 28591
// ISO-8859-1 (raw bytes), 1200/1201 UTF-16LE/BE, 65000 UTF-7, 65001 UTF-8.
class TIdByteString : public std::string {
 public:
  TIdByteString() = default;
  explicit TIdByteString(std::string AValue, std::uint16_t ACodePage = 0)
      : std::string(std::move(AValue)), FCodePage(ACodePage) {}

  std::uint16_t GetCodePage() const { return FCodePage; }
  void SetCodePage(std::uint16_t ACodePage) { FCodePage = ACodePage; }

 private:
  std::uint16_t FCodePage = 0;
};

// ---- Text encodings

enum IdTextEncodingType : int {
  encIdDefault = 0,
  encOSDefault = 1,
  enc8Bit = 2,
  encASCII = 3,
  encUTF16BE = 4,
  encUTF16LE = 5,
  encUTF7 = 6,
  encUTF8 = 7
};

class IIdTextEncoding;

namespace detail {
// Which shortcuts a conversion may take past an encoding's virtual
// operations. Only the built-in classes themselves get one: a derived class
// may change any conversion, so every call must reach it.
enum class TIdConversionShortcut : std::uint8_t {
  csUnknown = 0,  // not yet worked out (cached per instance)
  csNone,         // count first, then convert, through the virtual operations
  csSevenBit,     // 7-bit text passes unchanged both ways (ASCII, 8-bit, UTF-8)
  csConverter     // iconv-backed: the allocating forms convert in one pass
};
TIdConversionShortcut ConversionShortcut(const IIdTextEncoding& AEncoding);
}  // namespace detail

// Converts between UTF-16 code units and bytes. Held by std::shared_ptr; two
// encodings are "the same" only when they are the same instance.
//
// Every overload reduces to the four pointer-based virtual operations, which
// never raise on bad text: no input, a count below 1 or no room give 0. The
// other forms check their arguments and raise Exception (not EIdException)
// with "Invalid source array", "Invalid destination array", "Invalid count
// (%d)", "Invalid destination index (%d)", "Character index out of bounds
// (%d)" or "Byte index out of bounds (%d)". The allocating forms return an
// empty result when there is nothing to give.
//
// Where an overload family counts from: the name is the same, the start is
// not. A character index into a std::u16string counts from 1 (like a byte
// string); a character index into TIdWideChars and a byte index into
// TIdBytes count from 0. So GetBytes(u"xAB", 2, 2) and
// GetBytes(TIdWideChars{'x', 'A', 'B'}, 1, 2) both encode "AB". An index
// that is out of range raises "Character index out of bounds (%d)" or
// "Byte index out of bounds (%d)" with the index as the caller wrote it.
class IIdTextEncoding {
 public:
  IIdTextEncoding() = default;
  IIdTextEncoding(const IIdTextEncoding&) = delete;
  IIdTextEncoding& operator=(const IIdTextEncoding&) = delete;
  virtual ~IIdTextEncoding() = default;

  // The four conversions.
  virtual int GetByteCount(const char16_t* AChars, int ACharCount) const = 0;
  virtual int GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes,
                       int AByteCount) const = 0;
  virtual int GetCharCount(const std::uint8_t* ABytes, int AByteCount) const = 0;
  virtual int GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars,
                       int ACharCount) const = 0;

  virtual bool GetIsSingleByte() const = 0;
  virtual int GetMaxByteCount(int ACharCount) const = 0;
  virtual int GetMaxCharCount(int AByteCount) const = 0;
  // The byte-order mark; empty for most encodings.
  virtual TIdBytes GetPreamble() const = 0;

  // TIdWideChars: ACharIndex counts from 0.
  int GetByteCount(const TIdWideChars& AChars) const;
  int GetByteCount(const TIdWideChars& AChars, int ACharIndex, int ACharCount) const;
  // std::u16string: ACharIndex counts from 1.
  int GetByteCount(const std::u16string& AChars) const;
  int GetByteCount(const std::u16string& AChars, int ACharIndex, int ACharCount) const;

  // TIdWideChars: ACharIndex counts from 0; AByteIndex into VBytes from 0.
  TIdBytes GetBytes(const TIdWideChars& AChars) const;
  TIdBytes GetBytes(const TIdWideChars& AChars, int ACharIndex, int ACharCount) const;
  int GetBytes(const TIdWideChars& AChars, int ACharIndex, int ACharCount, TIdBytes& VBytes,
               int AByteIndex) const;
  TIdBytes GetBytes(const char16_t* AChars, int ACharCount) const;
  int GetBytes(const char16_t* AChars, int ACharCount, TIdBytes& VBytes, int AByteIndex) const;
  // std::u16string: ACharIndex counts from 1; AByteIndex into VBytes from 0.
  TIdBytes GetBytes(const std::u16string& AChars) const;
  TIdBytes GetBytes(const std::u16string& AChars, int ACharIndex, int ACharCount) const;
  int GetBytes(const std::u16string& AChars, int ACharIndex, int ACharCount, TIdBytes& VBytes,
               int AByteIndex) const;

  // Byte indexes into TIdBytes and char indexes into TIdWideChars count
  // from 0.
  int GetCharCount(const TIdBytes& ABytes) const;
  int GetCharCount(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const;

  TIdWideChars GetChars(const TIdBytes& ABytes) const;
  TIdWideChars GetChars(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const;
  int GetChars(const TIdBytes& ABytes, int AByteIndex, int AByteCount, TIdWideChars& VChars,
               int ACharIndex) const;
  TIdWideChars GetChars(const std::uint8_t* ABytes, int AByteCount) const;
  int GetChars(const std::uint8_t* ABytes, int AByteCount, TIdWideChars& VChars, int ACharIndex) const;

  std::u16string GetString(const TIdBytes& ABytes) const;
  std::u16string GetString(const TIdBytes& ABytes, int AByteIndex, int AByteCount) const;
  std::u16string GetString(const std::uint8_t* ABytes, int AByteCount) const;

 private:
  friend detail::TIdConversionShortcut detail::ConversionShortcut(const IIdTextEncoding& AEncoding);
  // Worked out once per instance from its exact class; see ConversionShortcut.
  virtual detail::TIdConversionShortcut FindShortcut() const { return detail::TIdConversionShortcut::csNone; }
  mutable std::atomic<detail::TIdConversionShortcut> FShortcut{detail::TIdConversionShortcut::csUnknown};
};

using IIdTextEncodingPtr = std::shared_ptr<IIdTextEncoding>;

// Derived classes override the pointer forms; this brings the other
// overloads back into view for callers holding a derived type.
#define ID_TEXT_ENCODING_OVERLOADS     \
  using IIdTextEncoding::GetByteCount; \
  using IIdTextEncoding::GetBytes;     \
  using IIdTextEncoding::GetCharCount; \
  using IIdTextEncoding::GetChars

class TIdTextEncodingBase : public IIdTextEncoding {
 public:
  ID_TEXT_ENCODING_OVERLOADS;

  bool GetIsSingleByte() const override { return FIsSingleByte; }
  TIdBytes GetPreamble() const override { return {}; }
  int GetMaxCharSize() const { return FMaxCharSize; }

 protected:
  bool FIsSingleByte = false;
  // The most bytes one character can take.
  int FMaxCharSize = 0;

 private:
  detail::TIdConversionShortcut FindShortcut() const final;
};

// A named character set, converted by iconv.
//
// What cannot be converted is replaced, never lost: a character the target
// set cannot represent becomes one "?" per UTF-16 code unit, and so does a
// lone or reversed surrogate; a byte that does not decode becomes one
// U+FFFD, the replacement character, which in turn becomes "?" in any
// target that cannot hold it (ASCII, 8-bit). With GIdIconvIgnoreIllegalChars
// such characters and bytes are dropped instead, and with
// GIdIconvUseTransliteration the encoding converter's own substitute is
// taken where it has one. A conversion stops where the output room ends:
// encoding keeps what fitted, decoding then gives 0.
//
// The results are those of converting one character per converter call,
// each conversion resetting the shift state first and flushing it at the
// end; whole runs go through one call, and ASCII and UTF-8 convert without
// the converter, giving the same bytes. Converters are kept open per thread
// and character set.
//
// Construction with a name outside the UTF and single-byte families opens
// the converter once (to learn the largest character size), so an unknown
// name raises EIdException already here; for names beginning "ISO-8859",
// "Windows" or "KOI8" the first conversion raises instead.
class TIdMBCSEncoding : public TIdTextEncodingBase {
 public:
  ID_TEXT_ENCODING_OVERLOADS;

  // The OS default: "ASCII", or the locale's character set when
  // GIdIconvUseLocaleDependantAnsiEncoding is set.
  TIdMBCSEncoding();
  explicit TIdMBCSEncoding(const std::string& ACharSet);

  const std::string& GetCharSet() const { return FCharSet; }

  int GetByteCount(const char16_t* AChars, int ACharCount) const override;
  int GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes, int AByteCount) const override;
  int GetCharCount(const std::uint8_t* ABytes, int AByteCount) const override;
  int GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars, int ACharCount) const override;
  int GetMaxByteCount(int ACharCount) const override;
  int GetMaxCharCount(int AByteCount) const override;
  TIdBytes GetPreamble() const override;

  // The character sets converted without iconv.
  enum TCharSetFamily : std::uint8_t { cfOther, cfASCII, cfUTF8 };
  TCharSetFamily GetCharSetFamily() const { return FFamily; }

 protected:
  // The converter's name of the character set.
  std::string FCharSet;

 private:
  // The allocating forms of the interface convert in one pass through these.
  friend class IIdTextEncoding;
  TIdBytes EncodeAll(const char16_t* AChars, int ACharCount) const;
  TIdWideChars DecodeAll(const std::uint8_t* ABytes, int AByteCount) const;
  // Whether decoding may hand whole runs to one converter call.
  bool DecodesWholeRuns() const;
  // Whether encoding into a caller's buffer may.
  bool EncodesWholeRunsIntoBuffer() const;

  TCharSetFamily FFamily = cfOther;
  // What the set's converter is like (shift state, character lengths),
  // worked out at the first conversion that needs it.
  mutable std::atomic<std::int8_t> FTraits{0};
};

class TIdUTF7Encoding : public TIdMBCSEncoding {
 public:
  ID_TEXT_ENCODING_OVERLOADS;
  TIdUTF7Encoding();
  int GetMaxByteCount(int ACharCount) const override;
  int GetMaxCharCount(int AByteCount) const override;
};

class TIdUTF8Encoding : public TIdMBCSEncoding {
 public:
  ID_TEXT_ENCODING_OVERLOADS;
  TIdUTF8Encoding();
  int GetMaxByteCount(int ACharCount) const override;
  int GetMaxCharCount(int AByteCount) const override;
};

class TIdUTF16LittleEndianEncoding : public TIdTextEncodingBase {
 public:
  ID_TEXT_ENCODING_OVERLOADS;
  TIdUTF16LittleEndianEncoding();
  int GetByteCount(const char16_t* AChars, int ACharCount) const override;
  int GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes, int AByteCount) const override;
  int GetCharCount(const std::uint8_t* ABytes, int AByteCount) const override;
  int GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars, int ACharCount) const override;
  int GetMaxByteCount(int ACharCount) const override;
  int GetMaxCharCount(int AByteCount) const override;
  TIdBytes GetPreamble() const override;
};

class TIdUTF16BigEndianEncoding : public TIdUTF16LittleEndianEncoding {
 public:
  ID_TEXT_ENCODING_OVERLOADS;
  int GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes, int AByteCount) const override;
  int GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars, int ACharCount) const override;
  TIdBytes GetPreamble() const override;
};

// Code units above 0x7F become "?"; bytes above 0x7F become U+FFFD.
class TIdASCIIEncoding : public TIdTextEncodingBase {
 public:
  ID_TEXT_ENCODING_OVERLOADS;
  TIdASCIIEncoding();
  int GetByteCount(const char16_t* AChars, int ACharCount) const override;
  int GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes, int AByteCount) const override;
  int GetCharCount(const std::uint8_t* ABytes, int AByteCount) const override;
  int GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars, int ACharCount) const override;
  int GetMaxByteCount(int ACharCount) const override;
  int GetMaxCharCount(int AByteCount) const override;
};

// ISO-8859-1: code units above 0xFF become "?", every byte is its own code.
class TId8BitEncoding : public TIdTextEncodingBase {
 public:
  ID_TEXT_ENCODING_OVERLOADS;
  TId8BitEncoding();
  int GetByteCount(const char16_t* AChars, int ACharCount) const override;
  int GetBytes(const char16_t* AChars, int ACharCount, std::uint8_t* ABytes, int AByteCount) const override;
  int GetCharCount(const std::uint8_t* ABytes, int AByteCount) const override;
  int GetChars(const std::uint8_t* ABytes, int AByteCount, char16_t* AChars, int ACharCount) const override;
  int GetMaxByteCount(int ACharCount) const override;
  int GetMaxCharCount(int AByteCount) const override;
};

// Process-wide settings, read at each use; set them before networking starts.
extern IdTextEncodingType GIdDefaultTextEncoding;    // encASCII
extern bool GIdIconvUseLocaleDependantAnsiEncoding;  // false
extern bool GIdIconvIgnoreIllegalChars;              // false: "//IGNORE"
extern bool GIdIconvUseTransliteration;              // false: "//TRANSLIT"

namespace detail {
// One shared-instance slot: empty until the first request, then holding the
// installed instance until process end. Installation is lock-free: the
// slot points to a heap-held shared_ptr that is never changed once
// installed, so readers use it without a lock.
class TIdEncodingSlot {
 public:
  constexpr TIdEncodingSlot() = default;
  TIdEncodingSlot(const TIdEncodingSlot&) = delete;
  TIdEncodingSlot& operator=(const TIdEncodingSlot&) = delete;
  ~TIdEncodingSlot() { Release(); }

  // The installed instance; when the slot is empty, ACreate makes one and
  // the first thread to install wins, the others drop theirs.
  // The reference stays valid until Release.
  const IIdTextEncodingPtr& Get(IIdTextEncodingPtr (*ACreate)());
  // The installed instance or null, without creating one.
  IIdTextEncodingPtr Peek() const;
  // Whether AEncoding is the installed instance.
  bool Holds(const IIdTextEncoding* AEncoding) const;
  // Empties the slot. Not safe against concurrent Get: it runs at process
  // shutdown (and in tests that need a fresh slot).
  void Release();

 private:
  std::atomic<IIdTextEncodingPtr*> FInstance{nullptr};
};

// The process's text code page: UTF-8 from start-up on.
inline constexpr std::uint16_t DefaultSystemCodePage = 65001;

// While one of these lives on a thread, conversions on that thread take no
// shortcut at all: every allocating form counts before it converts, every
// pair of different encodings decodes and encodes, ASCII and UTF-8 go
// through the converter, and the converter is opened for each call and fed
// one character per call. That is the shape every shortcut must reproduce
// byte for byte; the randomized tests compare the two.
class TIdOneCharacterPerCall {
 public:
  TIdOneCharacterPerCall();
  TIdOneCharacterPerCall(const TIdOneCharacterPerCall&) = delete;
  TIdOneCharacterPerCall& operator=(const TIdOneCharacterPerCall&) = delete;
  ~TIdOneCharacterPerCall();
  // Whether one is alive on the calling thread.
  static bool Active();
};

// Whether no byte has its top bit set.
bool IsSevenBit(const std::uint8_t* ABytes, std::size_t ACount);
// Whether re-encoding the bytes from ASrc to ADest (two different
// instances) would give them back unchanged without converting anything:
// 7-bit bytes between encodings that carry 7-bit text as it is.
bool PassesUnchanged(const IIdTextEncoding& ASrc, const IIdTextEncoding& ADest, const std::uint8_t* ABytes,
                     std::size_t ACount);
// ADest.GetBytes(ASrc.GetChars(the bytes)), without allocating the text
// between the two.
TIdBytes Reencode(const std::uint8_t* ABytes, int ACount, const IIdTextEncoding& ASrc,
                  const IIdTextEncoding& ADest);
std::string ReencodeToString(const std::uint8_t* ABytes, int ACount, const IIdTextEncoding& ASrc,
                             const IIdTextEncoding& ADest);
// The shared instance for a built-in type, without copying its pointer
// (encIdDefault and encOSDefault resolve as IdTextEncoding does).
const IIdTextEncodingPtr& SharedEncoding(IdTextEncodingType AType);
}  // namespace detail

extern detail::TIdEncodingSlot GIdOSDefaultEncoding;
extern detail::TIdEncodingSlot GId8BitEncoding;
extern detail::TIdEncodingSlot GIdASCIIEncoding;
extern detail::TIdEncodingSlot GIdUTF16BigEndianEncoding;
extern detail::TIdEncodingSlot GIdUTF16LittleEndianEncoding;
extern detail::TIdEncodingSlot GIdUTF7Encoding;
extern detail::TIdEncodingSlot GIdUTF8Encoding;

// encIdDefault gives IdTextEncoding_Default; encOSDefault and unknown values
// the OS default; the others their shared instance.
IIdTextEncodingPtr IdTextEncoding(IdTextEncodingType AType);
// 1200, 1201, 20127, 65000, 65001; any other raises EIdException
// "Unsupported codepage (%d)".
IIdTextEncodingPtr IdTextEncoding(std::uint16_t ACodepage);
// The built-in names (without regard to case) give the shared instances;
// any other name gives a new, unshared TIdMBCSEncoding (which may raise).
IIdTextEncodingPtr IdTextEncoding(const std::string& ACharSet);
inline IIdTextEncodingPtr IdTextEncoding(const char* ACharSet) {
  return IdTextEncoding(std::string(ACharSet ? ACharSet : ""));
}

IIdTextEncodingPtr IdTextEncoding_Default();
IIdTextEncodingPtr IdTextEncoding_OSDefault();
IIdTextEncodingPtr IdTextEncoding_8Bit();
IIdTextEncodingPtr IdTextEncoding_ASCII();
IIdTextEncodingPtr IdTextEncoding_UTF16BE();
IIdTextEncodingPtr IdTextEncoding_UTF16LE();
IIdTextEncodingPtr IdTextEncoding_UTF7();
IIdTextEncodingPtr IdTextEncoding_UTF8();

// Fills an empty encoding with IdTextEncoding(ADefaultEncoding).
void EnsureEncoding(IIdTextEncodingPtr& VEncoding, IdTextEncodingType ADefaultEncoding = encIdDefault);
// Re-encodes the bytes from ASrcEncoding to ADestEncoding unless both are the
// same instance (or both pass 7-bit text unchanged and the bytes are 7-bit).
void CheckByteEncoding(TIdBytes& VBytes, const IIdTextEncodingPtr& ASrcEncoding,
                       const IIdTextEncodingPtr& ADestEncoding);
// The code page of a shared instance; 0 for any other encoding or none.
std::uint16_t GetEncodingCodePage(const IIdTextEncodingPtr& AEncoding);
namespace detail {
// The same, without taking a reference to the encoding.
std::uint16_t EncodingCodePage(const IIdTextEncoding* AEncoding);
}  // namespace detail

// ---- Byte-array helpers
// Empty encodings: the destination (byte) side becomes the default encoding,
// the source side of ToBytes the OS default.

// The raw bytes of AValue[AIndex, AIndex + ALength) re-encoded from
// ASrcEncoding to ADestEncoding. AIndex counts from 1 here (a byte string);
// the TIdBytes form below counts from 0. An empty selection gives an empty
// array without touching the encodings.
TIdBytes ToBytes(const std::string& AValue, const IIdTextEncodingPtr& ADestEncoding = nullptr,
                 const IIdTextEncodingPtr& ASrcEncoding = nullptr);
TIdBytes ToBytes(const std::string& AValue, int ALength, int AIndex = 1,
                 const IIdTextEncodingPtr& ADestEncoding = nullptr,
                 const IIdTextEncodingPtr& ASrcEncoding = nullptr);
TIdBytes ToBytes(char AValue, const IIdTextEncodingPtr& ADestEncoding = nullptr,
                 const IIdTextEncodingPtr& ASrcEncoding = nullptr);
// A copy of AValue[AIndex, AIndex + ASize); a negative size takes the rest.
// AIndex counts from 0 here (a byte array), unlike the string forms above.
TIdBytes ToBytes(const TIdBytes& AValue, int ASize = -1, int AIndex = 0);
// The value's bytes in host order (pass it through the stack's HostToNetwork
// first for the wire).
TIdBytes ToBytes(std::uint8_t AValue);
TIdBytes ToBytes(std::int16_t AValue);
TIdBytes ToBytes(std::uint16_t AValue);
TIdBytes ToBytes(std::int32_t AValue);
TIdBytes ToBytes(std::uint32_t AValue);
TIdBytes ToBytes(std::int64_t AValue);
TIdBytes ToBytes(std::uint64_t AValue);
TIdBytes RawToBytes(const void* AValue, int ASize);

// Host-order values read from / written into a byte array at AIndex; the
// caller makes sure the bytes are there.
std::uint16_t BytesToUInt16(const TIdBytes& AValue, int AIndex = 0);
std::uint32_t BytesToUInt32(const TIdBytes& AValue, int AIndex = 0);
std::uint64_t BytesToUInt64(const TIdBytes& AValue, int AIndex = 0);
void CopyTIdUInt16(std::uint16_t ASource, TIdBytes& VDest, int ADestIndex);
void CopyTIdUInt32(std::uint32_t ASource, TIdBytes& VDest, int ADestIndex);
void CopyTIdUInt64(std::uint64_t ASource, TIdBytes& VDest, int ADestIndex);

// AValue[AStartIndex, AStartIndex + ALength) re-encoded from AByteEncoding
// to ADestEncoding and tagged with ADestEncoding's code page. With both
// encodings the same instance (the default case), the bytes are unchanged.
TIdByteString BytesToString(const TIdBytes& AValue, const IIdTextEncodingPtr& AByteEncoding = nullptr,
                            const IIdTextEncodingPtr& ADestEncoding = nullptr);
TIdByteString BytesToString(const TIdBytes& AValue, int AStartIndex, int ALength = -1,
                            const IIdTextEncodingPtr& AByteEncoding = nullptr,
                            const IIdTextEncodingPtr& ADestEncoding = nullptr);
// The selected bytes unchanged, tagged 28591.
TIdByteString BytesToStringRaw(const TIdBytes& AValue, int AStartIndex = 0, int ALength = -1);

// Appends AToAdd[AIndex, AIndex + ALength) to VBytes.
void AppendBytes(TIdBytes& VBytes, const TIdBytes& AToAdd, int AIndex = 0, int ALength = -1);
void AppendByte(TIdBytes& VBytes, std::uint8_t AByte);
// Appends ToBytes(AStr, ALength, 1, ADestEncoding, ASrcEncoding).
void AppendString(TIdBytes& VBytes, const std::string& AStr, int ALength = -1,
                  const IIdTextEncodingPtr& ADestEncoding = nullptr,
                  const IIdTextEncodingPtr& ASrcEncoding = nullptr);
// Copies ALength bytes (nothing when ALength <= 0); the ranges may overlap,
// also within one array. The caller makes sure both ranges are inside.
void CopyTIdBytes(const TIdBytes& ASource, int ASourceIndex, TIdBytes& VDest, int ADestIndex, int ALength);

// Reads ASize bytes (negative: all to the end) and converts what was read
// with BytesToString. A null stream gives an empty string.
TIdByteString ReadStringFromStream(TStream* AStream, std::int64_t ASize = -1,
                                   const IIdTextEncodingPtr& AByteEncoding = nullptr,
                                   const IIdTextEncodingPtr& ADestEncoding = nullptr);

// Whether AText is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValidUTF8(std::string_view AText);
// (WellFormedUTF8, the one decoder of a sequence, is in SysUtils.h.)

// ---- Comparison and search
// "Without regard to case" folds the ASCII letters; bytes above 127 compare
// as they are (in the program's UTF-8 no single byte above 127 is a letter).

bool TextIsSame(std::string_view A1, std::string_view A2);
bool TextStartsWith(std::string_view S, std::string_view SubS);
bool TextEndsWith(std::string_view S, std::string_view SubS);
std::string IdLowerCase(const std::string& S);
std::string IdUpperCase(const std::string& S);
// Case-sensitive three-way comparison: < 0, 0 or > 0.
int IdCompareStr(const std::string& S1, const std::string& S2);

// 0-based index of the first equal element, -1 when none.
int PosInStrArray(const std::string& ASearchStr, const std::vector<std::string>& AContents,
                  bool ACaseSensitive = true);
int PosInSmallIntArray(std::int16_t ASearchInt, const std::vector<std::int16_t>& AContents);

// 1-based position of ASubStr in AStr at or after AStartPos (0 reads as 1),
// case-sensitive; 0 when not found.
int PosIdx(const std::string& ASubStr, const std::string& AStr, int AStartPos = 0);
// The last position at or before AStart (negative: the end) where ASub
// stands, without regard to case; 0 when not found.
int RPos(const std::string& ASub, const std::string& AIn, int AStart = -1);
// Position of the first character of AText in [AStartPos, AStartPos +
// ALength) that is (not) in AFind; 0 when none.
int FindFirstOf(const std::string& AFind, const std::string& AText, int ALength = -1, int AStartPos = 1);
int FindFirstNotOf(const std::string& AFind, const std::string& AText, int ALength = -1, int AStartPos = 1);

// The character at the 1-based ACharPos: false / 0 beyond the end; a
// position below 1 raises EIdException "Invalid ACharPos".
bool CharIsInSet(const std::string& AString, int ACharPos, const std::string& ASet);
int CharPosInSet(const std::string& AString, int ACharPos, const std::string& ASet);
bool CharEquals(const std::string& AString, int ACharPos, char AValue);
// Every character from AMin to AMax in code order.
std::string CharRange(char AMin, char AMax);

// The substring search used by all helpers here: the 1-based position of
// ASubStr in AStr, 0 when absent (also for an empty ASubStr).
using TIdPosProc = int (*)(const std::string& ASubStr, const std::string& AStr);
extern TIdPosProc IdPos;

// ---- Splitting

inline constexpr char IdFetchDelimDefault[] = " ";
inline constexpr bool IdFetchDeleteDefault = true;
inline constexpr bool IdFetchCaseSensitiveDefault = true;

// The text of AInput before the first ADelim (all of it when absent); with
// ADelete, AInput loses that text and the delimiter.
std::string Fetch(std::string& AInput, const std::string& ADelim = IdFetchDelimDefault,
                  bool ADelete = IdFetchDeleteDefault, bool ACaseSensitive = IdFetchCaseSensitiveDefault);
std::string FetchCaseInsensitive(std::string& AInput, const std::string& ADelim = IdFetchDelimDefault,
                                 bool ADelete = IdFetchDeleteDefault);

// Replaces AStrings' contents with the non-empty pieces of AData between
// ADelim. With AIncludePositions each entry's number is the 1-based
// position of its piece in AData.
void SplitDelimitedString(const std::string& AData, TStrings* AStrings, bool ATrim,
                          const std::string& ADelim = " ", bool AIncludePositions = false);
// The part of entry AIndex after its first "="; empty for a negative index.
std::string IdValueFromIndex(TStrings* AStrings, int AIndex);
// Index of the first entry whose name is AName; -1 when none.
int IdIndexOfName(TStrings* AStrings, const std::string& AName, bool ACaseSensitive = false);

// ---- Numbers and text
// Integer text: optional leading blanks, an optional sign, then decimal
// digits, or "$"/"0x" with hexadecimal, "&" with octal or "%" with binary
// digits; nothing may follow.

// S trimmed and converted; invalid text raises EConvertError
// "\"<text>\" is an invalid integer".
std::int32_t IdStrToInt(const std::string& S);
std::int32_t IdStrToInt(const std::string& S, std::int32_t ADefault);
std::int64_t IdStrToInt64(const std::string& S);
std::int64_t IdStrToInt64(const std::string& S, std::int64_t ADefault);
// S is a valid 64-bit integer text.
bool IsNumeric(const std::string& AString);
// The selected characters are all "0".."9" and there is at least one.
bool IsNumeric(const std::string& AString, int ALength, int AIndex = 1);
bool IsNumeric(char AChar);

// What is left from AIndex on, cut to ALength when that is not negative.
// AIndex counts from 1 into a string and from 0 into a byte array, as the
// defaults show: IdLength("abc", -1, 1) and IdLength(bytes of "abc", -1, 0)
// are both 3.
int IdLength(const std::string& AString, int ALength = -1, int AIndex = 1);
int IdLength(const TIdBytes& ABuffer, int ALength = -1, int AIndex = 0);

inline std::int32_t IdMin(std::int32_t A, std::int32_t B) {
  return A < B ? A : B;
}
inline std::int64_t IdMin(std::int64_t A, std::int64_t B) {
  return A < B ? A : B;
}
inline std::uint16_t IdMin(std::uint16_t A, std::uint16_t B) {
  return A < B ? A : B;
}
inline std::int32_t IdMax(std::int32_t A, std::int32_t B) {
  return A > B ? A : B;
}
inline std::int64_t IdMax(std::int64_t A, std::int64_t B) {
  return A > B ? A : B;
}
inline std::uint16_t IdMax(std::uint16_t A, std::uint16_t B) {
  return A > B ? A : B;
}

// Every AFromText replaced by AToText, left to right, case-sensitive.
std::string ReplaceAll(const std::string& AText, const std::string& AFromText, const std::string& AToText);

// Format with fixed English settings (our Format works in the C locale).
inline std::string IdFormat(const std::string& AFormat, const std::vector<TFormatArg>& AArgs) {
  return Format(AFormat, AArgs);
}
template <class... A>
requires(std::is_constructible_v<TFormatArg, A&&>&&...) std::string
    IdFormat(const std::string& AFormat, A&&... AArgs) {
  return Format(AFormat, std::vector<TFormatArg>{TFormatArg(std::forward<A>(AArgs))...});
}

// Blanks and control characters (every byte up to the space) removed.
std::string Trim(const std::string& S);
std::string TrimLeft(const std::string& S);
std::string TrimRight(const std::string& S);
std::string IntToStr(std::int64_t AValue);
// Upper-case hexadecimal, zero-padded to at least ADigits digits.
std::string IntToHex(std::uint64_t AValue, int ADigits);

// ---- Time and exceptions

// Milliseconds of the monotonic clock.
std::uint64_t Ticks64();
// ANewTickCount - AOldTickCount, modulo 2^64.
std::uint64_t GetTickDiff64(std::uint64_t AOldTickCount, std::uint64_t ANewTickCount);
std::uint64_t GetElapsedTicks64(std::uint64_t AOldTickCount);
// Milliseconds left until ADeadline (a Ticks64 value), at least 0 and at
// most what a wait's int takes.
int TimeLeft(std::uint64_t ADeadline);
void IdSleep(std::uint32_t ATime);

// Raises AException from inside a handler; the exception being handled is
// not attached to it. Pass the object itself: it is thrown as its type E.
template <class E>
[[noreturn]] void IdRaiseOuterException(E AException) {
  static_assert(std::is_base_of_v<Exception, E>, "IdRaiseOuterException takes an exception");
  throw AException;
}
