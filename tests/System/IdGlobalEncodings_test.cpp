// Text encodings: substitution rules, counts, the iconv-backed character
// sets with their failure paths, argument checks, the shared instances and
// the lookups by type, code page and name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "IdGlobal.h"
#include "TestBytes.h"

namespace {

// E has to be named by the caller while F is deduced. ADD_FAILURE records the failure without
// throwing, so a quiet AAction is reported once and not caught below. An exception that is not an
// E leaves the helper and fails the whole test. The message has to match in full, not in part.
template <class E, class F>
void ExpectRaises(F&& AAction, const std::string& AMessage) {
  try {
    AAction();
    ADD_FAILURE() << "nothing raised, expected: " << AMessage;
  } catch (const E& LError) {
    EXPECT_EQ(LError.Message(), AMessage);
  }
}

// Restores the process-wide encoding settings a test changes.
class EncodingSettings : public ::testing::Test {
 protected:
  // Runs also after a failed ASSERT has left the test body early, so a changed setting cannot leak
  // into the next test.
  void TearDown() override {
    GIdDefaultTextEncoding = FDefault;
    GIdIconvIgnoreIllegalChars = FIgnore;
    GIdIconvUseTransliteration = FTranslit;
    GIdIconvUseLocaleDependantAnsiEncoding = FLocale;
  }
  // GoogleTest builds a new fixture object for each test, so these initialisers take their copies
  // before the body changes a global. Add a field here and a line in TearDown for another setting
  // a test touches.
  IdTextEncodingType FDefault = GIdDefaultTextEncoding;
  bool FIgnore = GIdIconvIgnoreIllegalChars;
  bool FTranslit = GIdIconvUseTransliteration;
  bool FLocale = GIdIconvUseLocaleDependantAnsiEncoding;
};

TIdBytes B(std::initializer_list<int> AValues) {
  return testbytes::Bytes<TIdBytes>(AValues);
}
TIdBytes B(const std::string& AText) {
  return testbytes::BytesOf<TIdBytes>(AText);
}

// The encoding is given as a function pointer, not as an instance: the tables are namespace-scope
// objects built before main, and C++ leaves the order of such initialisation across translation
// units open. The getter is called only once a test runs.
struct TCodecCase {
  const char* FName;
  IIdTextEncodingPtr (*FEncoding)();
  std::u16string FText;
  TIdBytes FBytes;
};

// Pairs that convert both ways.
const TCodecCase kRoundTrips[] = {
    {"ascii", IdTextEncoding_ASCII, u"Az~", B("Az~")},
    {"8bit", IdTextEncoding_8Bit, u"A\u00E9\u00FF", B({0x41, 0xE9, 0xFF})},
    {"utf16le", IdTextEncoding_UTF16LE, u"A\u20AC", B({0x41, 0x00, 0xAC, 0x20})},
    {"utf16be", IdTextEncoding_UTF16BE, u"A\u20AC", B({0x00, 0x41, 0x20, 0xAC})},
    {"utf8", IdTextEncoding_UTF8, u"A\u00E9\U0001F600", B({0x41, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80})},
    {"utf7", IdTextEncoding_UTF7, u"A\u00E9", B("A+AOk-")},
    {"utf7 plus sign", IdTextEncoding_UTF7, u"a+b", B("a+-b")},
};

// Character counts are UTF-16 code units: in the "utf8" row A, U+00E9 and the pair for U+1F600
// make 4 units and 1 + 2 + 4 = 7 bytes. In UTF-7, U+00E9 is the bits 000000 001110 1001, padded to
// 100100 at the end, hence AOk between "+" and "-".
TEST(TextEncodingCodecs, EncodeAndDecodeBothWays) {
  for (const TCodecCase& LCase : kRoundTrips) {
    // The rows share the same assertions, so the row's name is what tells a failing one from the
    // others.
    SCOPED_TRACE(LCase.FName);
    const IIdTextEncodingPtr LEncoding = LCase.FEncoding();
    EXPECT_EQ(LEncoding->GetBytes(LCase.FText), LCase.FBytes);
    EXPECT_EQ(LEncoding->GetByteCount(LCase.FText), static_cast<int>(LCase.FBytes.size()));
    EXPECT_EQ(LEncoding->GetString(LCase.FBytes), LCase.FText);
    EXPECT_EQ(LEncoding->GetCharCount(LCase.FBytes), static_cast<int>(LCase.FText.size()));
  }
}

// The two directions are independent: FText and FBytes need not correspond. A row for one
// direction leaves the other side empty, which then checks that empty input gives empty output.
// Literals such as u"a\xD800" u"b" are split because a hex escape would otherwise take the "b" as
// a further digit.
struct TSubstitutionCase {
  const char* FName;
  IIdTextEncodingPtr (*FEncoding)();
  std::u16string FText;  // encoded gives FEncoded
  TIdBytes FEncoded;
  TIdBytes FBytes;  // decoded gives FDecoded
  std::u16string FDecoded;
};

// What each encoding does with what it cannot carry: nothing vanishes. A
// character the target cannot represent becomes one "?" per code unit; a
// byte that does not decode becomes one U+FFFD.
const TSubstitutionCase kSubstitutions[] = {
    {"ascii", IdTextEncoding_ASCII, u"A\u00E9", B({0x41, 0x3F}), B({0x41, 0xE9}), u"A\uFFFD"},
    {"8bit", IdTextEncoding_8Bit, u"\u00E9\u20AC", B({0xE9, 0x3F}), B({0xE9}), u"\u00E9"},
    // An odd last byte is no code unit.
    {"utf16le odd", IdTextEncoding_UTF16LE, u"", {}, B({0x41, 0x00, 0x42}), u"A"},
    {"utf16be odd", IdTextEncoding_UTF16BE, u"", {}, B({0x00, 0x41, 0x00}), u"A"},
    // The "ASCII" converter of the OS default, both ways.
    {"os default", IdTextEncoding_OSDefault, u"Z\u00FCrich", B("Z?rich"), B("Z\xC3\xBCrich"),
     u"Z\uFFFD\uFFFDrich"},
    // A pair is two code units, so two "?".
    {"os default pair", IdTextEncoding_OSDefault, u"a\U0001F600b", B("a??b"), B("a\xF0\x9F\x98\x80"),
     u"a\uFFFD\uFFFD\uFFFD\uFFFD"},
    // Ill-formed and cut-off UTF-8: each byte that starts no character.
    {"utf8 ill-formed", IdTextEncoding_UTF8, u"", {}, B({0x41, 0xC3, 0x28}), u"A\uFFFD("},
    {"utf8 truncated", IdTextEncoding_UTF8, u"", {}, B({0x41, 0xE2, 0x82}), u"A\uFFFD\uFFFD"},
    {"utf8 over-long", IdTextEncoding_UTF8, u"", {}, B({0xC0, 0xAF, 0x42}), u"\uFFFD\uFFFDB"},
    {"utf8 encoded surrogate", IdTextEncoding_UTF8, u"", {}, B({0xED, 0xA0, 0x80}), u"\uFFFD\uFFFD\uFFFD"},
    {"utf8 past U+10FFFF",
     IdTextEncoding_UTF8,
     u"",
     {},
     B({0xF4, 0x90, 0x80, 0x80}),
     u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    // A lone or reversed surrogate is one "?" per code unit.
    {"utf8 lone high",
     IdTextEncoding_UTF8,
     u"a\xD800"
     u"b",
     B("a?b"),
     {},
     u""},
    {"utf8 lone low", IdTextEncoding_UTF8, u"a\xDC00", B("a?"), {}, u""},
    {"utf8 reversed pair", IdTextEncoding_UTF8, u"\xDC00\xD800", B("??"), {}, u""},
    {"utf7 lone high", IdTextEncoding_UTF7, u"\xD83D", B("?"), {}, u""},
    {"utf7 invalid in base64", IdTextEncoding_UTF7, u"", {}, B("a+~"), u"a\uFFFD\uFFFD"},
};

// The counting calls have to agree with the converted result after substitution, not with the
// input. For 41 E2 82 the cut-off sequence gives one U+FFFD for each of its two bytes, so text and
// count are both 3 units.
TEST(TextEncodingCodecs, SubstitutionRules) {
  for (const TSubstitutionCase& LCase : kSubstitutions) {
    SCOPED_TRACE(LCase.FName);
    const IIdTextEncodingPtr LEncoding = LCase.FEncoding();
    EXPECT_EQ(LEncoding->GetBytes(LCase.FText), LCase.FEncoded);
    EXPECT_EQ(LEncoding->GetByteCount(LCase.FText), static_cast<int>(LCase.FEncoded.size()));
    EXPECT_EQ(LEncoding->GetString(LCase.FBytes), LCase.FDecoded);
    EXPECT_EQ(LEncoding->GetCharCount(LCase.FBytes), static_cast<int>(LCase.FDecoded.size()));
  }
}

// The two maxima are upper bounds for sizing buffers, not exact sizes. Ten UTF-16 code units take
// 20 bytes, yet 22 are expected; ten units in UTF-8 need at most 30, yet 33 are expected.
struct TShapeCase {
  const char* FName;
  IIdTextEncodingPtr (*FEncoding)();
  bool FSingleByte;
  int FMaxBytesFor10;
  int FMaxCharsFor3;
  TIdBytes FPreamble;
};

// The preambles are U+FEFF written in the encoding itself: FF FE in little-endian order, FE FF in
// big-endian order, EF BB BF in UTF-8. UTF-7 is expected to have none although it is not a
// single-byte encoding.
const TShapeCase kShapes[] = {
    {"ascii", IdTextEncoding_ASCII, true, 10, 3, {}},
    {"8bit", IdTextEncoding_8Bit, true, 10, 3, {}},
    {"utf16le", IdTextEncoding_UTF16LE, false, 22, 3, B({0xFF, 0xFE})},
    {"utf16be", IdTextEncoding_UTF16BE, false, 22, 3, B({0xFE, 0xFF})},
    {"utf8", IdTextEncoding_UTF8, false, 33, 4, B({0xEF, 0xBB, 0xBF})},
    {"utf7", IdTextEncoding_UTF7, false, 32, 3, {}},
};

TEST(TextEncodingCodecs, SizesAndPreambles) {
  for (const TShapeCase& LCase : kShapes) {
    SCOPED_TRACE(LCase.FName);
    const IIdTextEncodingPtr LEncoding = LCase.FEncoding();
    EXPECT_EQ(LEncoding->GetIsSingleByte(), LCase.FSingleByte);
    EXPECT_EQ(LEncoding->GetMaxByteCount(10), LCase.FMaxBytesFor10);
    EXPECT_EQ(LEncoding->GetMaxCharCount(3), LCase.FMaxCharsFor3);
    EXPECT_EQ(LEncoding->GetPreamble(), LCase.FPreamble);
  }
}

// FStored differs from FGiven only for the UTF names, which gain their hyphen, upper case and,
// where no byte order is given, "LE". Other names keep their spelling and case. FMaxCharSize
// counts bytes for a whole character, so UTF-16 has 4 for a surrogate pair.
struct TCharSetCase {
  const char* FGiven;
  const char* FStored;
  int FMaxCharSize;
  TIdBytes FPreamble;
};

// Names canonicalised for the converter, widths known or probed with U+10FFFF.
const TCharSetCase kCharSets[] = {
    {"utf16", "UTF-16LE", 4, B({0xFF, 0xFE})},
    {"Utf-16be", "UTF-16BE", 4, B({0xFE, 0xFF})},
    {"UTF32", "UTF-32LE", 4, B({0xFF, 0xFE, 0x00, 0x00})},
    {"utf-32be", "UTF-32BE", 4, B({0x00, 0x00, 0xFE, 0xFF})},
    {"utf7", "UTF-7", 5, {}},
    {"utf8", "UTF-8", 4, B({0xEF, 0xBB, 0xBF})},
    {"iso-8859-15", "iso-8859-15", 1, {}},
    {"windows-1252", "windows-1252", 1, {}},
    {"KOI8-R", "KOI8-R", 1, {}},
    {"IBM367", "IBM367", 1, {}},
    {"GB18030", "GB18030", 4, {}},
    // latin1 cannot carry U+10FFFF: the probe gives 0, read as 1.
    {"latin1", "latin1", 1, {}},
};

TEST(MBCSEncoding, ConstructionByName) {
  for (const TCharSetCase& LCase : kCharSets) {
    SCOPED_TRACE(LCase.FGiven);
    const TIdMBCSEncoding LEncoding(LCase.FGiven);
    EXPECT_EQ(LEncoding.GetCharSet(), LCase.FStored);
    EXPECT_EQ(LEncoding.GetMaxCharSize(), LCase.FMaxCharSize);
    EXPECT_EQ(LEncoding.GetIsSingleByte(), LCase.FMaxCharSize == 1);
    // One character more than asked for is allowed: for UTF-8 the bound for 2 is (2 + 1) * 4 = 12
    // bytes.
    EXPECT_EQ(LEncoding.GetMaxByteCount(2), 3 * LCase.FMaxCharSize);
    // The decoding bound does not depend on the width: 7 bytes give at most 7 code units, the case
    // where each byte is a character.
    EXPECT_EQ(LEncoding.GetMaxCharCount(7), 7);
    EXPECT_EQ(LEncoding.GetPreamble(), LCase.FPreamble);
  }
}

TEST(MBCSEncoding, ConvertsThroughTheNamedCharSet) {
  const TIdMBCSEncoding LGB("GB18030");
  const std::u16string LText = u"a\u4E2D\U0010FFFF";
  const TIdBytes LBytes = LGB.GetBytes(LText);
  // The three characters take one, two and four bytes in GB18030, so one string covers all its
  // lengths. On the UTF-16 side the last one is a surrogate pair, which has to come back whole.
  EXPECT_EQ(LBytes.size(), 1u + 2u + 4u);
  EXPECT_EQ(LGB.GetString(LBytes), LText);

  const TIdMBCSEncoding LLatin("ISO-8859-1");
  EXPECT_EQ(LLatin.GetBytes(std::u16string(u"\u00E9")), B({0xE9}));
  EXPECT_EQ(LLatin.GetString(B({0xE9})), u"\u00E9");
}

// Follows the converter's two error paths: a character missing from the target set while encoding,
// and a byte that starts nothing valid while decoding. In both the conversion has to resume right
// after the bad item.
TEST(MBCSEncoding, UnrepresentableCharactersBecomeQuestionMarks) {
  const TIdMBCSEncoding LASCII("ASCII");
  EXPECT_EQ(LASCII.GetBytes(std::u16string(u"ab\u00E9cd")), B("ab?cd"));
  EXPECT_EQ(LASCII.GetByteCount(std::u16string(u"ab\u00E9cd")), 5);
  const TIdMBCSEncoding LLatin("ISO-8859-1");
  // U+20AC is one code unit and gives one "?", U+1F600 is a surrogate pair and gives two, so five
  // units become five bytes.
  EXPECT_EQ(LLatin.GetBytes(std::u16string(u"a\u20ACb\U0001F600")), B("a?b??"));
  // Through a converter that is not skipped: each byte that does not
  // decode, and nothing else.
  const TIdMBCSEncoding LGB("GB18030");
  EXPECT_EQ(LGB.GetString(B({0x61, 0xFF, 0x62})), u"a\uFFFDb");
  // D6 D0 is a valid two-byte character, so the per-byte replacement must not break up good
  // sequences.
  EXPECT_EQ(LGB.GetString(B({0x61, 0xD6, 0xD0})), u"a\u4E2D");
  EXPECT_EQ(LGB.GetCharCount(B({0x61, 0xFF, 0x62})), 3);
}

// Encoding and decoding treat a short buffer differently: encoding returns the part that fits,
// decoding returns 0. A caller that takes 0 for "empty input" would misread the second case.
TEST(MBCSEncoding, OutputRoom) {
  const IIdTextEncodingPtr LUTF8 = IdTextEncoding_UTF8();
  const std::u16string LText = u"abc";
  // The array is larger than the room passed to the calls, so it is the last argument that limits
  // the output and not the array.
  std::uint8_t LBytes[8] = {};
  // Encoding stops where the room ends and keeps what fitted.
  EXPECT_EQ(LUTF8->GetBytes(LText.data(), 3, LBytes, 2), 2);
  EXPECT_EQ(LBytes[0], 'a');
  EXPECT_EQ(LBytes[1], 'b');
  // A two-byte character that does not fit is not split.
  const std::u16string LWide = u"a\u00E9";
  // "a" uses one of the two bytes and U+00E9 needs two, so the call reports 1 and the remaining
  // byte holds no half character.
  EXPECT_EQ(LUTF8->GetBytes(LWide.data(), 2, LBytes, 2), 1);
  // Decoding without room for every character gives nothing at all.
  const TIdBytes LSource = B("abc");
  char16_t LChars[8] = {};
  EXPECT_EQ(LUTF8->GetChars(LSource.data(), 3, LChars, 2), 0);
  // Exactly enough room succeeds: three bytes decode to three units, with no space needed for a
  // terminator.
  EXPECT_EQ(LUTF8->GetChars(LSource.data(), 3, LChars, 3), 3);
  EXPECT_EQ(std::u16string(LChars, 3), u"abc");
  // No buffer or no room at all.
  EXPECT_EQ(LUTF8->GetBytes(LText.data(), 3, LBytes, 0), 0);
  EXPECT_EQ(LUTF8->GetChars(LSource.data(), 0, LChars, 8), 0);
}

// Building an encoding with an unknown name already raises, without any text being converted. The
// active flags are part of the message, so both are set before the constructor runs; each row sets
// both, which keeps rows from affecting one another.
TEST_F(EncodingSettings, UnknownCharSetRaisesWithItsFlags) {
  struct TCase {
    bool FIgnore;
    bool FTranslit;
    const char* FMessage;
  };
  const TCase kCases[] = {
      {false, false, "Invalid character set conversion (x-no-such-set <-> UTF-16LE)"},
      {true, false, "Invalid character set conversion (x-no-such-set <-> UTF-16LE, //IGNORE)"},
      {false, true, "Invalid character set conversion (x-no-such-set <-> UTF-16LE, //TRANSLIT)"},
      {true, true, "Invalid character set conversion (x-no-such-set <-> UTF-16LE, //IGNORE//TRANSLIT)"},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(LCase.FMessage);
    GIdIconvIgnoreIllegalChars = LCase.FIgnore;
    GIdIconvUseTransliteration = LCase.FTranslit;
    ExpectRaises<EIdException>([] { TIdMBCSEncoding LEncoding("x-no-such-set"); }, LCase.FMessage);
  }
}

TEST_F(EncodingSettings, SingleByteFamilyRaisesOnlyAtFirstConversion) {
  // Declared outside the assertion because ASSERT_NO_THROW runs its statement in a scope of its
  // own. The ASSERT form stops the test if construction fails, before the pointer is used below.
  std::shared_ptr<TIdMBCSEncoding> LEncoding;
  ASSERT_NO_THROW(LEncoding = std::make_shared<TIdMBCSEncoding>("ISO-8859-99"));
  // The name alone makes it single-byte. Compare "x-no-such-set", which already fails in the
  // constructor: here a misspelt set goes unnoticed until text is converted.
  EXPECT_TRUE(LEncoding->GetIsSingleByte());
  const char* kMessage = "Invalid character set conversion (ISO-8859-99 <-> UTF-16LE)";
  // The expected message has no flag suffix, so this relies on both iconv flags being off when the
  // test starts.
  ExpectRaises<EIdException>([&] { LEncoding->GetBytes(std::u16string(u"a")); }, kMessage);
  ExpectRaises<EIdException>([&] { LEncoding->GetString(B("a")); }, kMessage);
  // Nothing to convert: the converter is never opened.
  EXPECT_NO_THROW(LEncoding->GetBytes(std::u16string()));
}

TEST_F(EncodingSettings, TransliterationFlagReachesTheConverter) {
  const std::u16string LText = u"5\u20AC!";
  // With the flag off the euro sign is replaced by one "?", giving three bytes; this is the
  // baseline for the lines below.
  EXPECT_EQ(TIdMBCSEncoding("ASCII").GetBytes(LText), B("5?!"));
  GIdIconvUseTransliteration = true;
  // The converter's own substitute instead of "?".
  EXPECT_EQ(TIdMBCSEncoding("ASCII").GetBytes(LText), B("5EUR!"));
  // The count has to follow the flag too: the euro sign grows to "EUR", so three code units need 5
  // bytes. A buffer sized without regard to transliteration would be too small.
  EXPECT_EQ(TIdMBCSEncoding("ASCII").GetByteCount(LText), 5);
  EXPECT_EQ(TIdMBCSEncoding("latin1").GetBytes(LText), B("5EUR!"));
}

// With this flag the usual "?" and U+FFFD are not written at all, so output can be shorter than
// input, and the counts have to shrink with it.
TEST_F(EncodingSettings, IgnoreFlagDropsWhatCannotBeConverted) {
  // Set before the table is built. The shared OS default may already exist from an earlier test,
  // created while the flag was off, and its row still expects the flag to be obeyed.
  GIdIconvIgnoreIllegalChars = true;
  // The "utf8" row decodes 61 C3 28 E2 82: C3 has no continuation byte and is dropped, "(" stays,
  // and the cut-off E2 82 is dropped, leaving two characters. The encodings can be held as
  // instances because this table is built inside the test.
  struct TCase {
    const char* FName;
    IIdTextEncodingPtr FEncoding;
    std::u16string FText;
    TIdBytes FEncoded;
    TIdBytes FBytes;
    std::u16string FDecoded;
  };
  const TCase kCases[] = {
      {"os default", IdTextEncoding_OSDefault(), u"Z\u00FCrich", B("Zrich"), B("Z\xC3\xBCrich"), u"Zrich"},
      {"latin1", std::make_shared<TIdMBCSEncoding>("latin1"), u"a\u20ACb", B("ab"), B("a\xE9"), u"a\u00E9"},
      {"utf8", IdTextEncoding_UTF8(),
       u"a\xD800"
       u"b",
       B("ab"), B("a\xC3(\xE2\x82"), u"a("},
      {"gb18030", std::make_shared<TIdMBCSEncoding>("GB18030"), u"a\xDC00", B("a"), B({0x61, 0xFF, 0x62}),
       u"ab"},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(LCase.FName);
    EXPECT_EQ(LCase.FEncoding->GetBytes(LCase.FText), LCase.FEncoded);
    EXPECT_EQ(LCase.FEncoding->GetByteCount(LCase.FText), static_cast<int>(LCase.FEncoded.size()));
    EXPECT_EQ(LCase.FEncoding->GetString(LCase.FBytes), LCase.FDecoded);
    EXPECT_EQ(LCase.FEncoding->GetCharCount(LCase.FBytes), static_cast<int>(LCase.FDecoded.size()));
  }
}

TEST_F(EncodingSettings, LocaleDependantOSDefault) {
  GIdIconvUseLocaleDependantAnsiEncoding = true;
  // The test program runs in the C locale, whose set is one of the ASCII names.
  const TIdMBCSEncoding LEncoding;
  // Only the width and a conversion are checked, not the name, because the C locale's set is named
  // differently from platform to platform.
  EXPECT_TRUE(LEncoding.GetIsSingleByte());
  EXPECT_EQ(LEncoding.GetBytes(std::u16string(u"ab")), B("ab"));
  GIdIconvUseLocaleDependantAnsiEncoding = false;
  // With the flag off the default constructor takes the fixed name "ASCII", whatever the locale.
  EXPECT_EQ(TIdMBCSEncoding().GetCharSet(), "ASCII");
}

// ---- Argument checks of the array forms

TEST(TextEncodingArguments, ChecksRaiseTheGeneralException) {
  const IIdTextEncodingPtr LEnc = IdTextEncoding_ASCII();
  const TIdWideChars LChars = {u'a', u'b'};
  const std::u16string LText = u"ab";
  const TIdBytes LBytes = B("ab");
  // The two targets separate the destination errors. An empty array is reported as an invalid
  // array even at index 0. With two elements, index 2 is an invalid index, while index 1 is valid
  // but leaves one place for two bytes, which is again an invalid array.
  TIdBytes LEmpty;
  TIdBytes LTwo(2);
  TIdWideChars LNoChars;
  // Each action is stored and run later in the loop. The lambdas capture the arrays above by
  // reference, so those have to be declared before the table and outlive it.
  struct TCase {
    const char* FMessage;
    std::function<void()> FAction;
  };
  // A count is checked against what remains after the start: index 1 and count 2 in a two-element
  // array need three elements, so the message names the count. An index outside the array is
  // reported as the index, even with a count of 1.
  const TCase kCases[] = {
      {"Invalid count (-1)", [&] { LEnc->GetBytes(LChars, 0, -1); }},
      {"Invalid count (3)", [&] { LEnc->GetByteCount(LChars, 0, 3); }},
      {"Invalid count (2)", [&] { LEnc->GetBytes(LChars, 1, 2); }},
      {"Character index out of bounds (5)", [&] { LEnc->GetByteCount(LChars, 5, 1); }},
      {"Character index out of bounds (-1)", [&] { LEnc->GetBytes(LChars, -1, 1); }},
      // The string forms count characters from 1.
      {"Character index out of bounds (0)", [&] { LEnc->GetByteCount(LText, 0, 1); }},
      {"Character index out of bounds (3)", [&] { LEnc->GetBytes(LText, 3, 1); }},
      {"Invalid destination array", [&] { LEnc->GetBytes(LChars, 0, 2, LEmpty, 0); }},
      {"Invalid destination index (2)", [&] { LEnc->GetBytes(LChars, 0, 1, LTwo, 2); }},
      {"Invalid destination index (-1)", [&] { LEnc->GetBytes(LChars, 0, 1, LTwo, -1); }},
      {"Invalid destination array", [&] { LEnc->GetBytes(LChars, 0, 2, LTwo, 1); }},
      {"Invalid source array", [&] { LEnc->GetBytes(static_cast<const char16_t*>(nullptr), 3); }},
      {"Invalid source array", [&] { LEnc->GetChars(static_cast<const std::uint8_t*>(nullptr), 1); }},
      {"Invalid count (-2)", [&] { LEnc->GetChars(LBytes.data(), -2); }},
      {"Byte index out of bounds (7)", [&] { LEnc->GetCharCount(LBytes, 7, 1); }},
      {"Byte index out of bounds (2)", [&] { LEnc->GetString(LBytes, 2, 1); }},
      {"Invalid destination array", [&] { LEnc->GetChars(LBytes, 0, 2, LNoChars, 0); }},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(LCase.FMessage);
    // ExpectRaises<Exception> would not do here, as it would also accept the derived EIdException.
    // The handler for the derived class has to stand first, or the general one would catch both
    // and hide the difference.
    try {
      LCase.FAction();
      ADD_FAILURE() << "nothing raised";
    } catch (const EIdException&) {
      ADD_FAILURE() << "raised the networking layer's exception";
    } catch (const Exception& LError) {
      EXPECT_EQ(LError.Message(), LCase.FMessage);
    }
  }
}

TEST(TextEncodingArguments, WritesIntoExistingArrays) {
  const IIdTextEncodingPtr LEnc = IdTextEncoding_UTF16BE();
  // The 0xAA filling is a marker: if the first byte still has it afterwards, nothing was written
  // in front of the destination index.
  TIdBytes LBytes(5, 0xAA);
  // The character index counts from 1, the destination index from 0. Index 2 therefore takes "AB"
  // from "xAB", and its four bytes fill places 1 to 4 exactly. The result is the number of bytes
  // written, not the end position.
  EXPECT_EQ(LEnc->GetBytes(std::u16string(u"xAB"), 2, 2, LBytes, 1), 4);
  EXPECT_EQ(LBytes, B({0xAA, 0x00, 0x41, 0x00, 0x42}));
  TIdWideChars LChars(3, u'-');
  // For byte arrays the source index counts from 0, so this reads back the four bytes just written
  // and skips the marker.
  EXPECT_EQ(LEnc->GetChars(LBytes, 1, 4, LChars, 1), 2);
  EXPECT_EQ(LChars, (TIdWideChars{u'-', u'A', u'B'}));
  // Index at the end with nothing to take is no error.
  EXPECT_EQ(LEnc->GetByteCount(TIdWideChars{u'a'}, 1, 0), 0);
  EXPECT_TRUE(LEnc->GetString(LBytes, 5, 0).empty());
}

// ---- Shared instances

TEST(SharedEncodings, ConcurrentFirstUseInstallsOneInstance) {
  // Earlier tests may have filled this shared slot. Without emptying it the threads would only
  // read an existing instance and there would be no race to test.
  GIdUTF7Encoding.Release();
  constexpr int kThreads = 8;
  // Holds the threads back until all have started, so that their first calls overlap. Its count
  // has to equal the number of threads that arrive; a higher one would block them for good.
  std::latch LStart(kThreads);
  // Sized in advance so that each thread writes only its own element and needs no lock. The raw
  // pointers are only compared, never dereferenced.
  std::vector<const IIdTextEncoding*> LSeen(kThreads);
  std::vector<std::thread> LThreads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and stays alive until the joins.
    LThreads.emplace_back([&, i] {
      LStart.arrive_and_wait();
      LSeen[i] = IdTextEncoding_UTF7().get();
    });
  }
  // Joining also makes the threads' writes to LSeen visible here, so the results must not be read
  // before this.
  for (std::thread& LThread : LThreads) LThread.join();
  const IIdTextEncoding* LInstalled = IdTextEncoding_UTF7().get();
  for (const IIdTextEncoding* LPointer : LSeen) EXPECT_EQ(LPointer, LInstalled);
}

// Counts live instances, so that the losers of a race can be seen to go.
class TCountedEncoding : public TIdASCIIEncoding {
 public:
  TCountedEncoding() { ++GLive; }
  ~TCountedEncoding() override { --GLive; }
  // The counters are atomic because instances are made and destroyed on several threads. Neither
  // is reset: GLive returns to 0 by itself once a test lets go of its instances, while GMade only
  // grows.
  static inline std::atomic<int> GLive{0};
  static inline std::atomic<int> GMade{0};
};

IIdTextEncodingPtr MakeCountedSlowly() {
  ++TCountedEncoding::GMade;
  auto LResult = std::make_shared<TCountedEncoding>();
  // Widens the window between "slot empty" and the install.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return LResult;
}

TEST(SharedEncodings, LosersReleaseTheirInstance) {
  // A slot of its own starts empty and keeps the counted instances away from the encodings other
  // tests share.
  detail::TIdEncodingSlot LSlot;
  constexpr int kThreads = 8;
  std::latch LStart(kThreads);
  // Holds owning pointers, unlike the test above, so a losing instance wrongly handed to a thread
  // would stay alive and differ from the installed one.
  std::vector<IIdTextEncodingPtr> LSeen(kThreads);
  std::vector<std::thread> LThreads;
  for (int i = 0; i < kThreads; ++i) {
    LThreads.emplace_back([&, i] {
      LStart.arrive_and_wait();
      LSeen[i] = LSlot.Get(&MakeCountedSlowly);
    });
  }
  for (std::thread& LThread : LThreads) LThread.join();
  // How many threads find the slot empty depends on scheduling, anywhere from one to all eight, so
  // only the lower bound can be asserted.
  EXPECT_GE(TCountedEncoding::GMade.load(), 1);
  for (const IIdTextEncodingPtr& LPointer : LSeen) EXPECT_EQ(LPointer, LSlot.Peek());
  // The threads' references have to go before the count: after this the slot is the only owner, so
  // exactly one live instance means that every loser was destroyed.
  LSeen.clear();
  EXPECT_EQ(TCountedEncoding::GLive.load(), 1);
  LSlot.Release();
  EXPECT_EQ(TCountedEncoding::GLive.load(), 0);
  EXPECT_EQ(LSlot.Peek(), nullptr);
}

// ---- Lookups

TEST_F(EncodingSettings, ByType) {
  // Comparing the smart pointers compares instances, so each row shows that the lookup returns the
  // shared object itself and not an equal copy. A value outside the enumeration, 42, falls back to
  // the OS default.
  struct TCase {
    IdTextEncodingType FType;
    IIdTextEncodingPtr (*FExpected)();
  };
  const TCase kCases[] = {
      {encIdDefault, IdTextEncoding_ASCII},
      {encOSDefault, IdTextEncoding_OSDefault},
      {enc8Bit, IdTextEncoding_8Bit},
      {encASCII, IdTextEncoding_ASCII},
      {encUTF16BE, IdTextEncoding_UTF16BE},
      {encUTF16LE, IdTextEncoding_UTF16LE},
      {encUTF7, IdTextEncoding_UTF7},
      {encUTF8, IdTextEncoding_UTF8},
      {static_cast<IdTextEncodingType>(42), IdTextEncoding_OSDefault},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(static_cast<int>(LCase.FType));
    EXPECT_EQ(IdTextEncoding(LCase.FType), LCase.FExpected());
  }
  // encIdDefault is resolved through this global at each call, so changing it takes effect at
  // once.
  GIdDefaultTextEncoding = encUTF8;
  EXPECT_EQ(IdTextEncoding(encIdDefault), IdTextEncoding_UTF8());
  // The setting now refers to itself; the lookup has to end at ASCII instead of following it
  // round.
  GIdDefaultTextEncoding = encIdDefault;
  EXPECT_EQ(IdTextEncoding_Default(), IdTextEncoding_ASCII());
  // The OS default converts through "ASCII".
  const auto* LOS = dynamic_cast<const TIdMBCSEncoding*>(IdTextEncoding_OSDefault().get());
  ASSERT_NE(LOS, nullptr);
  EXPECT_EQ(LOS->GetCharSet(), "ASCII");
}

TEST(EncodingLookup, ByCodePage) {
  // The std::uint16_t type is what selects the lookup by code page among the IdTextEncoding
  // overloads, hence the explicit casts further down.
  struct TCase {
    std::uint16_t FCodePage;
    IIdTextEncodingPtr (*FExpected)();
  };
  const TCase kCases[] = {{1200, IdTextEncoding_UTF16LE},
                          {1201, IdTextEncoding_UTF16BE},
                          {20127, IdTextEncoding_ASCII},
                          {65000, IdTextEncoding_UTF7},
                          {65001, IdTextEncoding_UTF8}};
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(LCase.FCodePage);
    EXPECT_EQ(IdTextEncoding(LCase.FCodePage), LCase.FExpected());
    EXPECT_EQ(GetEncodingCodePage(LCase.FExpected()), LCase.FCodePage);
  }
  ExpectRaises<EIdException>([] { IdTextEncoding(std::uint16_t(1252)); }, "Unsupported codepage (1252)");
  // The two directions are not symmetric: 28591 is what GetEncodingCodePage reports for the 8-bit
  // encoding, yet looking that number up raises.
  ExpectRaises<EIdException>([] { IdTextEncoding(std::uint16_t(28591)); }, "Unsupported codepage (28591)");
}

TEST(EncodingLookup, CodePageOfOtherEncodings) {
  EXPECT_EQ(GetEncodingCodePage(IdTextEncoding_8Bit()), 28591);
  // The OS default reports 65001, the same number as UTF-8, although it converts through "ASCII".
  // Looking the number up again therefore yields a different encoding.
  EXPECT_EQ(GetEncodingCodePage(IdTextEncoding_OSDefault()), 65001);
  EXPECT_EQ(GetEncodingCodePage(nullptr), 0);
  // By identity, never by character set.
  EXPECT_EQ(GetEncodingCodePage(std::make_shared<TIdUTF8Encoding>()), 0);
  EXPECT_EQ(GetEncodingCodePage(std::make_shared<TIdASCIIEncoding>()), 0);
}

// Letter case is ignored and the UTF names work with or without their hyphen. A UTF-16 name
// without a byte order means little-endian. Equality with the getter's result shows that these
// names lead to the shared instances.
TEST(EncodingLookup, ByName) {
  struct TCase {
    const char* FName;
    IIdTextEncodingPtr (*FExpected)();
  };
  const TCase kCases[] = {
      {"utf-8", IdTextEncoding_UTF8},
      {"UTF8", IdTextEncoding_UTF8},
      {"Utf-8", IdTextEncoding_UTF8},
      {"us-ascii", IdTextEncoding_ASCII},
      {"ANSI_X3.4-1968", IdTextEncoding_ASCII},
      {"iso-ir-6", IdTextEncoding_ASCII},
      {"ANSI_X3.4-1986", IdTextEncoding_ASCII},
      {"ISO_646.irv:1991", IdTextEncoding_ASCII},
      {"ascii", IdTextEncoding_ASCII},
      {"ISO646-US", IdTextEncoding_ASCII},
      {"US", IdTextEncoding_ASCII},
      {"ibm367", IdTextEncoding_ASCII},
      {"CP367", IdTextEncoding_ASCII},
      {"csascii", IdTextEncoding_ASCII},
      {"utf-7", IdTextEncoding_UTF7},
      {"utf7", IdTextEncoding_UTF7},
      {"UTF-16", IdTextEncoding_UTF16LE},
      {"utf16", IdTextEncoding_UTF16LE},
      {"utf-16le", IdTextEncoding_UTF16LE},
      {"UTF16LE", IdTextEncoding_UTF16LE},
      {"UTF-16BE", IdTextEncoding_UTF16BE},
      {"utf16be", IdTextEncoding_UTF16BE},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(LCase.FName);
    EXPECT_EQ(IdTextEncoding(LCase.FName), LCase.FExpected());
  }
  // Other names make a new converter-based encoding at every call.
  const IIdTextEncodingPtr LFirst = IdTextEncoding("latin1");
  const IIdTextEncodingPtr LSecond = IdTextEncoding("latin1");
  ASSERT_NE(dynamic_cast<const TIdMBCSEncoding*>(LFirst.get()), nullptr);
  EXPECT_NE(LFirst, LSecond);
  EXPECT_NE(IdTextEncoding("UTF-32"), IdTextEncoding("UTF-32"));
  ExpectRaises<EIdException>([] { IdTextEncoding("x-no-such-set"); },
                             "Invalid character set conversion (x-no-such-set <-> UTF-16LE)");
}

// Only an empty pointer is filled in. The second call asks for another type and must leave the
// UTF-8 instance in place.
TEST(EncodingLookup, EnsureEncoding) {
  IIdTextEncodingPtr LEncoding;
  EnsureEncoding(LEncoding, encUTF8);
  EXPECT_EQ(LEncoding, IdTextEncoding_UTF8());
  EnsureEncoding(LEncoding, enc8Bit);
  EXPECT_EQ(LEncoding, IdTextEncoding_UTF8());
}

TEST(EncodingLookup, CheckByteEncoding) {
  // The same instance leaves even invalid bytes alone.
  TIdBytes LBytes = B({0xC3, 0x28});
  // Equal source and target skip the conversion. Decoding and encoding again would turn C3 28 into
  // U+FFFD and "(", that is EF BF BD 28.
  CheckByteEncoding(LBytes, IdTextEncoding_UTF8(), IdTextEncoding_UTF8());
  EXPECT_EQ(LBytes, B({0xC3, 0x28}));
  // Different instances decode and encode.
  LBytes = B({0xC3, 0xA9});
  // The source encoding comes before the target, and the array is changed in place: C3 A9 decodes
  // to U+00E9, which the 8-bit encoding stores as the single byte E9.
  CheckByteEncoding(LBytes, IdTextEncoding_UTF8(), IdTextEncoding_8Bit());
  EXPECT_EQ(LBytes, B({0xE9}));
  // Two converter instances of one set are still two encodings: E9 is no
  // ASCII, so it decodes to U+FFFD, which encodes to "?".
  LBytes = B({0x41, 0xE9});
  CheckByteEncoding(LBytes, std::make_shared<TIdMBCSEncoding>("ASCII"),
                    std::make_shared<TIdMBCSEncoding>("ASCII"));
  EXPECT_EQ(LBytes, B("A?"));
}

}  // namespace
