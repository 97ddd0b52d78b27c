// Byte-array helpers, the byte-string conversions through encodings, and the
// shared text, number and clock helpers.
#include "IdGlobal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Streams.h"
#include "TestBytes.h"

namespace {

TIdBytes B(std::initializer_list<int> AValues) {
  return testbytes::Bytes<TIdBytes>(AValues);
}
TIdBytes B(const std::string& AText) {
  return testbytes::BytesOf<TIdBytes>(AText);
}

// Catches by const reference to E, so an exception derived from E passes too; the exact type is
// not checked here. An exception of another type leaves the helper and fails the test. E must
// offer Message(), which is compared in full.
template <class E, class F>
void ExpectRaises(F&& AAction, const std::string& AMessage) {
  try {
    AAction();
    ADD_FAILURE() << "nothing raised, expected: " << AMessage;
  } catch (const E& LError) {
    EXPECT_EQ(LError.Message(), AMessage);
  }
}

// An ASCII encoding that counts every conversion it is asked for.
class TSpyEncoding : public TIdASCIIEncoding {
 public:
  // Counts the call and then lets the base class do the work, so results stay those of plain
  // ASCII. The spy sees a conversion through the sizing calls: GetByteCount on the destination
  // side, GetCharCount on the source side.
  int GetByteCount(const char16_t* AChars, int ACharCount) const override {
    ++FCalls;
    return TIdASCIIEncoding::GetByteCount(AChars, ACharCount);
  }
  int GetCharCount(const std::uint8_t* ABytes, int AByteCount) const override {
    ++FCalls;
    return TIdASCIIEncoding::GetCharCount(ABytes, AByteCount);
  }
  // Mutable because both overrides are const and still have to count.
  mutable int FCalls = 0;
};

// ---- ToBytes and BytesToString

TEST(ToBytes, SelectsByLengthAndIndex) {
  struct TCase {
    std::string FText;
    int FLength;
    int FIndex;
    std::string FExpected;
  };
  // FIndex counts from 1 and a length of -1 means the rest. A length that is too large is cut at
  // the end: 10 from position 4 of "hello" gives "lo". Position 6, just past the last character,
  // and position 9 both give an empty result, not an exception.
  const TCase kCases[] = {
      {"hello", -1, 1, "hello"}, {"hello", 3, 2, "ell"}, {"hello", 10, 4, "lo"}, {"hello", 0, 1, ""},
      {"hello", -1, 6, ""},      {"hello", -1, 9, ""},   {"", -1, 1, ""},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(LCase.FText + " " + std::to_string(LCase.FLength) + " " + std::to_string(LCase.FIndex));
    EXPECT_EQ(ToBytes(LCase.FText, LCase.FLength, LCase.FIndex), B(LCase.FExpected));
  }
}

TEST(ToBytes, EmptySelectionLeavesTheEncodingsAlone) {
  // Two separate instances are used because one instance on both sides lets the bytes pass
  // untouched, which would not exercise a conversion. The destination comes before the source in
  // the calls.
  auto LSource = std::make_shared<TSpyEncoding>();
  auto LDest = std::make_shared<TSpyEncoding>();
  EXPECT_TRUE(ToBytes(std::string(), LDest, LSource).empty());
  // Position 4 is one past the end of "abc", so the text is not empty but the selection is.
  EXPECT_TRUE(ToBytes(std::string("abc"), -1, 4, LDest, LSource).empty());
  EXPECT_EQ(LSource->FCalls + LDest->FCalls, 0);
  // A real selection goes through both.
  EXPECT_EQ(ToBytes(std::string("abc"), LDest, LSource), B("abc"));
  // Guards the zero check above: without proof that the spies do count during a real conversion, a
  // sum of 0 would mean nothing.
  EXPECT_GT(LSource->FCalls, 0);
  EXPECT_GT(LDest->FCalls, 0);
}

TEST(ToBytes, DefaultEncodings) {
  // Source: the OS default (the "ASCII" converter); destination: ASCII.
  EXPECT_EQ(ToBytes(std::string("abc")), B({0x61, 0x62, 0x63}));
  // The "ASCII" converter cannot read a byte above 0x7F: each becomes one
  // "?" and the rest of the text stays.
  EXPECT_EQ(ToBytes(std::string("Z\xC3\xBCrich")), B("Z??rich"));
  // The range counts bytes of the source text: three from position 2 are C3, BC and "r", which
  // gives two "?" and the "r".
  EXPECT_EQ(ToBytes(std::string("Z\xC3\xBCrich"), 3, 2), B("??r"));
  EXPECT_EQ(ToBytes('x'), B("x"));
  EXPECT_EQ(ToBytes('\xE9'), B("?"));
  // Read as the UTF-8 it is, the text has one character ASCII lacks.
  EXPECT_EQ(ToBytes(std::string("Z\xC3\xBCrich"), nullptr, IdTextEncoding_UTF8()), B("Z?rich"));
}

TEST(ToBytes, ThroughAPairOfEncodings) {
  // UTF-8 text out as ISO-8859-1, and as UTF-16BE.
  EXPECT_EQ(ToBytes(std::string("a\xC3\xA9"), IdTextEncoding_8Bit(), IdTextEncoding_UTF8()), B({0x61, 0xE9}));
  // C3 A9 is decoded to U+00E9 first; the destination then writes that one character as the two
  // bytes 00 E9, high byte first.
  EXPECT_EQ(ToBytes(std::string("\xC3\xA9"), IdTextEncoding_UTF16BE(), IdTextEncoding_UTF8()),
            B({0x00, 0xE9}));
  // Default destination is ASCII: the character becomes "?".
  EXPECT_EQ(ToBytes(std::string("a\xC3\xA9"), nullptr, IdTextEncoding_UTF8()), B("a?"));
  // Same instance on both sides: the bytes pass untouched.
  EXPECT_EQ(ToBytes(std::string("\xFF\xFE"), IdTextEncoding_UTF8(), IdTextEncoding_UTF8()), B({0xFF, 0xFE}));
}

// Here the index counts from 0, unlike the string form: size 2 from index 1 of "abcdef" is "bc".
// An index at or beyond the end selects nothing, whatever the size.
TEST(ToBytes, CopyOfAByteRange) {
  const TIdBytes LSource = B("abcdef");
  struct TCase {
    int FSize;
    int FIndex;
    std::string FExpected;
  };
  const TCase kCases[] = {{-1, 0, "abcdef"}, {2, 1, "bc"}, {10, 4, "ef"},
                          {0, 0, ""},        {-1, 6, ""},  {-1, 9, ""}};
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::to_string(LCase.FSize) + " " + std::to_string(LCase.FIndex));
    EXPECT_EQ(ToBytes(LSource, LCase.FSize, LCase.FIndex), B(LCase.FExpected));
  }
  const char kRaw[] = "xyz";
  // The size alone decides how much is copied. The array holds four chars with its terminator, and
  // the result takes two of them.
  EXPECT_EQ(RawToBytes(kRaw, 2), B("xy"));
  EXPECT_TRUE(RawToBytes(kRaw, 0).empty());
}

TEST(BytesToString, CountRulesAndTags) {
  const TIdBytes LBytes = B("abcdef");
  struct TCase {
    int FStart;
    int FLength;
    std::string FExpected;
  };
  // Start counts from 0. A length of 10 from 4 is cut to the two bytes left, and a start of 8 in
  // six bytes gives an empty string.
  const TCase kCases[] = {{0, -1, "abcdef"}, {1, 2, "bc"}, {4, 10, "ef"},
                          {6, -1, ""},       {0, 0, ""},   {8, 1, ""}};
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::to_string(LCase.FStart) + " " + std::to_string(LCase.FLength));
    EXPECT_EQ(std::string(BytesToString(LBytes, LCase.FStart, LCase.FLength)), LCase.FExpected);
    const TIdByteString LRaw = BytesToStringRaw(LBytes, LCase.FStart, LCase.FLength);
    EXPECT_EQ(std::string(LRaw), LCase.FExpected);
    // The tag is checked just for results with content, so the test fixes no code page for an
    // empty raw string.
    if (!LCase.FExpected.empty()) {
      EXPECT_EQ(LRaw.GetCodePage(), 28591);
    }
  }
  // Defaults: ASCII on both sides, one instance, so the bytes are unchanged.
  const TIdByteString LDefault = BytesToString(B({0x41, 0xE9}));
  // E9 is not ASCII, yet it survives because no decoding takes place when source and destination
  // are the same instance. The tag 20127 is the code page number of US-ASCII.
  EXPECT_EQ(std::string(LDefault), "A\xE9");
  EXPECT_EQ(LDefault.GetCodePage(), 20127);
  EXPECT_EQ(BytesToStringRaw(B({0xE9})).GetCodePage(), 28591);
}

TEST(BytesToString, SameInstanceKeepsBytesAndTagsTheCodePage) {
  // These bytes are not valid UTF-8: C3 lacks its continuation byte and FF never occurs in that
  // encoding. A decode and re-encode would alter them, so equality below proves that they were
  // passed through.
  const TIdBytes LBytes = B({0xC3, 0x28, 0xFF});
  const TIdByteString LResult = BytesToString(LBytes, IdTextEncoding_UTF8(), IdTextEncoding_UTF8());
  EXPECT_EQ(B(LResult), LBytes);
  EXPECT_EQ(LResult.GetCodePage(), 65001);
}

TEST(BytesToString, ReEncodesBetweenDifferentEncodings) {
  // ASCII decodes E9 to U+FFFD; the converter-based "ASCII" encode makes
  // it "?" and goes on.
  const TIdByteString LReplaced =
      BytesToString(B({0x41, 0xE9, 0x42}), IdTextEncoding_ASCII(), IdTextEncoding_OSDefault());
  EXPECT_EQ(std::string(LReplaced), "A?B");
  // The tag follows the destination encoding, not the characters written: 65001 is the number for
  // UTF-8, though the same call has just turned U+FFFD into "?".
  EXPECT_EQ(LReplaced.GetCodePage(), 65001);

  // Start 1 skips the 0x78, and -1 takes the remaining C3 A9. These decode to U+00E9, which the
  // 8-bit destination writes as the single byte E9.
  const TIdByteString LLatin =
      BytesToString(B({0x78, 0xC3, 0xA9}), 1, -1, IdTextEncoding_UTF8(), IdTextEncoding_8Bit());
  EXPECT_EQ(std::string(LLatin), "\xE9");
  EXPECT_EQ(LLatin.GetCodePage(), 28591);

  // An unshared destination is tagged 0 (unknown).
  const TIdByteString LUnknown = BytesToString(B("ok"), IdTextEncoding_ASCII(), IdTextEncoding("latin1"));
  EXPECT_EQ(std::string(LUnknown), "ok");
  // The tag depends on the encoding instance, not on the name of the character set: the shared
  // 8-bit encoding gives 28591, while one obtained by the name "latin1" gives 0.
  EXPECT_EQ(LUnknown.GetCodePage(), 0);
}

TEST(ByteArrays, AppendAndCopy) {
  struct TCase {
    int FIndex;
    int FLength;
    std::string FExpected;
  };
  // Index and length select from the appended array, with the index counted from 0: {1, 1} adds
  // just the "b" of "abc". An index at the end (3) or beyond it (5) adds nothing and leaves the
  // target as it was.
  const TCase kCases[] = {{0, -1, "xyabc"}, {1, -1, "xybc"}, {1, 1, "xyb"},
                          {0, 0, "xy"},     {3, -1, "xy"},   {5, 2, "xy"}};
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::to_string(LCase.FIndex) + " " + std::to_string(LCase.FLength));
    TIdBytes LBytes = B("xy");
    AppendBytes(LBytes, B("abc"), LCase.FIndex, LCase.FLength);
    EXPECT_EQ(LBytes, B(LCase.FExpected));
  }
  // Appending an array to itself survives the growth.
  TIdBytes LSelf = B("abc");
  AppendBytes(LSelf, LSelf);
  EXPECT_EQ(LSelf, B("abcabc"));
  AppendByte(LSelf, '!');
  EXPECT_EQ(LSelf, B("abcabc!"));
  TIdBytes LText = B("GET ");
  // The last argument limits how many characters are taken, so "/i" is added out of "/index".
  AppendString(LText, "/index", 2);
  EXPECT_EQ(LText, B("GET /i"));

  // Overlapping ranges inside one array, both directions.
  TIdBytes LOverlap = B("abcdef");
  // Arguments are source, source index, destination, destination index, length. Copying "abcd" two
  // places up one byte at a time from the front would read bytes already overwritten and give
  // "ababab", so the copy must cope with overlap.
  CopyTIdBytes(LOverlap, 0, LOverlap, 2, 4);
  EXPECT_EQ(LOverlap, B("ababcd"));
  LOverlap = B("abcdef");
  // The opposite case: copying from the back would spoil this one and give "efefef". Only the
  // first four bytes change; the old "ef" stays at the end.
  CopyTIdBytes(LOverlap, 2, LOverlap, 0, 4);
  EXPECT_EQ(LOverlap, B("cdefef"));
  TIdBytes LDest = B("....");
  CopyTIdBytes(B("xy"), 0, LDest, 1, 2);
  // A length of 0 must leave the destination alone, so the dot at index 0 is still there in the
  // result.
  CopyTIdBytes(B("zz"), 0, LDest, 0, 0);
  EXPECT_EQ(LDest, B(".xy."));
}

TEST(ByteArrays, NumbersInHostOrder) {
  // Room for 2 + 4 + 8 bytes, stored at offsets 0, 2 and 6. The wider values therefore start at
  // offsets that are not multiples of their size, so the helpers must not rely on alignment.
  TIdBytes LBytes(14, 0);
  CopyTIdUInt16(0xBEEF, LBytes, 0);
  CopyTIdUInt32(0x01020304u, LBytes, 2);
  CopyTIdUInt64(0x1122334455667788ull, LBytes, 6);
  EXPECT_EQ(BytesToUInt16(LBytes, 0), 0xBEEF);
  EXPECT_EQ(BytesToUInt32(LBytes, 2), 0x01020304u);
  EXPECT_EQ(BytesToUInt64(LBytes, 6), 0x1122334455667788ull);
  // The right side is a range copy of LBytes, 4 bytes from index 2, where the same value was
  // stored above. Comparing the two holds on little-endian and big-endian hosts alike, with no
  // byte order written into the test.
  EXPECT_EQ(ToBytes(std::uint32_t(0x01020304u)), ToBytes(LBytes, 4, 2));
  EXPECT_EQ(ToBytes(std::uint16_t(1)).size(), 2u);
  // -1 has all bits set, so the expected eight FF bytes are the same in either byte order.
  EXPECT_EQ(ToBytes(std::int64_t(-1)), TIdBytes(8, 0xFF));
}

TEST(ReadStringFromStream, ReadsFromThePosition) {
  TMemoryStream LStream;
  const std::string kText = "hello world";
  LStream.WriteBuffer(kText.data(), static_cast<std::int64_t>(kText.size()));
  struct TCase {
    std::int64_t FPosition;
    std::int64_t FSize;
    std::string FExpected;
  };
  // A size of -1 reads to the end, and a size beyond it is cut: 100 from position 6 yields the
  // five bytes of "world". Position 11 is the end of the stream and gives an empty string.
  const TCase kCases[] = {{6, -1, "world"}, {6, 3, "wor"}, {6, 100, "world"}, {0, 0, ""}, {11, -1, ""}};
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::to_string(LCase.FPosition) + " " + std::to_string(LCase.FSize));
    // Needed for each row, because a read starts at the current position and moves it.
    LStream.SetPosition(LCase.FPosition);
    EXPECT_EQ(std::string(ReadStringFromStream(&LStream, LCase.FSize)), LCase.FExpected);
    // The position moves by the bytes delivered, not by those asked for: after a request of 100
    // from 6 it stands at 11.
    EXPECT_EQ(LStream.GetPosition(), LCase.FPosition + static_cast<std::int64_t>(LCase.FExpected.size()));
  }
  // Decoded with the byte encoding, tagged with the destination's code page.
  TMemoryStream LUTF8;
  LUTF8.WriteBuffer("\xC3\xA9", 2);
  // Writing leaves the position behind the two bytes; without going back to 0 there would be
  // nothing to read.
  LUTF8.SetPosition(0);
  const TIdByteString LText = ReadStringFromStream(&LUTF8, -1, IdTextEncoding_UTF8(), IdTextEncoding_8Bit());
  EXPECT_EQ(std::string(LText), "\xE9");
  EXPECT_EQ(LText.GetCodePage(), 28591);
  // A null stream counts as an empty one and raises nothing.
  EXPECT_TRUE(ReadStringFromStream(nullptr).empty());
}

// ---- Where an index counts from

// The same name counts from 1 for a string and from 0 for an array. Each
// row selects the same elements both ways: the string form from 1, the
// array form from 0, and both must give the expected text.
TEST(IndexConventions, StringsCountFromOneArraysFromZero) {
  const IIdTextEncodingPtr LASCII = IdTextEncoding_ASCII();
  const std::u16string LText = u"xAB";
  const TIdWideChars LChars = {u'x', u'A', u'B'};
  const std::string LString = "xAB";
  const TIdBytes LBytes = B("xAB");
  // Turns bytes back into text so that the rows, counts included, can all be compared as strings.
  auto LText8 = [](const TIdBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); };
  // The two forms are kept as callables because they pick different overloads. The lambdas hold
  // references to the locals above, so they may run only while this test body is active.
  struct TCase {
    const char* FName;
    std::function<std::string()> FFromOne;   // a string, counted from 1
    std::function<std::string()> FFromZero;  // an array, counted from 0
    std::string FExpected;
  };
  const TCase kCases[] = {
      {"GetBytes, the first character", [&] { return LText8(LASCII->GetBytes(LText, 1, 1)); },
       [&] { return LText8(LASCII->GetBytes(LChars, 0, 1)); }, "x"},
      {"GetBytes, the last two", [&] { return LText8(LASCII->GetBytes(LText, 2, 2)); },
       [&] { return LText8(LASCII->GetBytes(LChars, 1, 2)); }, "AB"},
      {"GetBytes into an array (its byte index counts from 0 in both)",
       [&] {
         // Filled with dots to show what is left untouched: writing "AB" at byte index 1 must keep
         // the dot at index 0.
         TIdBytes LOut(3, '.');
         LASCII->GetBytes(LText, 2, 2, LOut, 1);
         return LText8(LOut);
       },
       [&] {
         TIdBytes LOut(3, '.');
         LASCII->GetBytes(LChars, 1, 2, LOut, 1);
         return LText8(LOut);
       },
       ".AB"},
      {"GetByteCount", [&] { return std::to_string(LASCII->GetByteCount(LText, 3, 1)); },
       [&] { return std::to_string(LASCII->GetByteCount(LChars, 2, 1)); }, "1"},
      {"ToBytes", [&] { return LText8(ToBytes(LString, 2, 2)); },
       [&] { return LText8(ToBytes(LBytes, 2, 1)); }, "AB"},
      {"IdLength", [&] { return std::to_string(IdLength(LString, -1, 2)); },
       [&] { return std::to_string(IdLength(LBytes, -1, 1)); }, "2"},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(LCase.FName);
    EXPECT_EQ(LCase.FFromOne(), LCase.FExpected);
    EXPECT_EQ(LCase.FFromZero(), LCase.FExpected);
  }
  // Index 0 is before the first character of a string and the first
  // element of an array.
  ExpectRaises<Exception>([&] { LASCII->GetBytes(LText, 0, 1); }, "Character index out of bounds (0)");
  // The array has three elements, so 3 is the first index outside it, while for the string it
  // names the last character, as the next check shows. The message quotes the index as the caller
  // passed it.
  ExpectRaises<Exception>([&] { LASCII->GetBytes(LChars, 3, 1); }, "Character index out of bounds (3)");
  EXPECT_EQ(LText8(LASCII->GetBytes(LText, 3, 1)), "B");
  // The byte-array forms of decoding count from 0 only.
  EXPECT_EQ(LASCII->GetString(LBytes, 1, 2), u"AB");
  EXPECT_EQ(std::string(BytesToString(LBytes, 1, 2)), "AB");
}

// ---- Comparison and search

TEST(TextCompare, WithoutRegardToCase) {
  struct TCase {
    const char* FText;
    const char* FOther;
    bool FSame, FStarts, FEnds;
  };
  // The empty text is a prefix and a suffix of any text, but the same only as another empty one. A
  // second text longer than the first matches in no way.
  const TCase kCases[] = {
      {"Content-Type", "content-type", true, true, true},
      {"Content-Type", "CONTENT", false, true, false},
      {"Content-Type", "-TYPE", false, false, true},
      {"abc", "", false, true, true},
      {"", "", true, true, true},
      {"ab", "abc", false, false, false},
      {"\xC3\xA9", "\xC3\x89", false, false, false},  // no folding above ASCII
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::string(LCase.FText) + " / " + LCase.FOther);
    EXPECT_EQ(TextIsSame(LCase.FText, LCase.FOther), LCase.FSame);
    EXPECT_EQ(TextStartsWith(LCase.FText, LCase.FOther), LCase.FStarts);
    EXPECT_EQ(TextEndsWith(LCase.FText, LCase.FOther), LCase.FEnds);
  }
  EXPECT_EQ(IdLowerCase("MiXeD-1"), "mixed-1");
  EXPECT_EQ(IdUpperCase("MiXeD-1"), "MIXED-1");
  // The comparison is case-sensitive: "A" (0x41) sorts before "a" (0x61). A text that is a prefix
  // of the other sorts first, as "ab" against "abc" shows.
  EXPECT_LT(IdCompareStr("ABC", "abc"), 0);
  EXPECT_GT(IdCompareStr("b", "abc"), 0);
  EXPECT_EQ(IdCompareStr("abc", "abc"), 0);
  EXPECT_LT(IdCompareStr("ab", "abc"), 0);
}

TEST(TextSearch, PosInArrays) {
  // The flag turns case sensitivity on. Results are indexes from 0, so "not found" has to be -1,
  // and of equal entries the first one wins.
  EXPECT_EQ(PosInStrArray("Utf-8", {"utf-8"}, true), -1);
  EXPECT_EQ(PosInStrArray("Utf-8", {"utf-8"}, false), 0);
  EXPECT_EQ(PosInStrArray("b", {"a", "b", "b"}), 1);
  EXPECT_EQ(PosInStrArray("x", {}), -1);
  EXPECT_EQ(PosInSmallIntArray(404, {200, 301, 404}), 2);
  EXPECT_EQ(PosInSmallIntArray(500, {200, 301, 404}), -1);
}

TEST(TextSearch, PosIdx) {
  struct TCase {
    const char* FSub;
    const char* FText;
    int FStart;
    int FExpected;
  };
  // Positions count from 1 and 0 means not found; a start of 0 works like 1. For "aab" in "aaab",
  // the try at 1 matches "aa" and fails on the third letter. The search must go on at 2, where the
  // match is; going on at 3 would miss it.
  const TCase kCases[] = {
      {"b", "abcb", 0, 2},   {"b", "abcb", 1, 2},   {"b", "abcb", 3, 4}, {"b", "abcb", 5, 0},
      {"", "abc", 1, 0},     {"a", "", 1, 0},       {"abc", "ab", 1, 0}, {"bc", "abcbc", 3, 4},
      {"bc", "abcbc", 5, 0}, {"aab", "aaab", 1, 2},  // a failed partial match resumes after the hit
      {"B", "abc", 1, 0},                            // case-sensitive
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::string(LCase.FSub) + " in " + LCase.FText + " from " + std::to_string(LCase.FStart));
    EXPECT_EQ(PosIdx(LCase.FSub, LCase.FText, LCase.FStart), LCase.FExpected);
  }
}

TEST(TextSearch, RPos) {
  struct TCase {
    const char* FSub;
    const char* FText;
    int FStart;
    int FExpected;
  };
  // Searches backwards and, unlike PosIdx, ignores case. Start -1 means from the end, and a start
  // beyond the end is cut to it. From 3, the "b" at 4 in "abcb" is out of reach, so the one at 2
  // is returned.
  const TCase kCases[] = {
      {"b", "abcb", -1, 4},  {"B", "abcb", -1, 4}, {"b", "abcb", 3, 2},  {"b", "abcb", 1, 0},
      {"cb", "abcb", 10, 3}, {"abc", "ab", -1, 0}, {"x", "abcb", -1, 0}, {"AB", "xabab", -1, 4},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::string(LCase.FSub) + " in " + LCase.FText + " from " + std::to_string(LCase.FStart));
    EXPECT_EQ(RPos(LCase.FSub, LCase.FText, LCase.FStart), LCase.FExpected);
  }
}

TEST(TextSearch, FindFirstOfAndNotOf) {
  struct TCase {
    const char* FFind;
    const char* FText;
    int FLength;
    int FStart;
    int FFirstOf;
    int FFirstNotOf;
  };
  // Length and start limit the part searched, but results are positions in the whole text: from 3
  // in "a,b;c" the ";" is reported as 4. When nothing fits, the result is 0.
  const TCase kCases[] = {
      {",;", "a,b;c", -1, 1, 2, 1}, {",;", "a,b;c", 1, 1, 0, 1},
      {",;", "a,b;c", -1, 3, 4, 3}, {",;", ",;,", -1, 1, 1, 0},
      {" ", "  ab", -1, 1, 1, 3},   {" ", "  ab", 2, 1, 1, 0},  // the range ends before the first non-blank
      {"", "abc", -1, 2, 0, 2},                                 // empty set: nothing is in it
      {"", "", -1, 1, 0, 0},        {"a", "abc", -1, 4, 0, 0},  // start beyond the end
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::string("[") + LCase.FFind + "] " + LCase.FText + " " + std::to_string(LCase.FLength) +
                 " " + std::to_string(LCase.FStart));
    EXPECT_EQ(FindFirstOf(LCase.FFind, LCase.FText, LCase.FLength, LCase.FStart), LCase.FFirstOf);
    EXPECT_EQ(FindFirstNotOf(LCase.FFind, LCase.FText, LCase.FLength, LCase.FStart), LCase.FFirstNotOf);
  }
}

TEST(TextSearch, CharacterAtPosition) {
  EXPECT_TRUE(CharIsInSet("abc", 2, "xb"));
  EXPECT_FALSE(CharIsInSet("abc", 1, "xb"));
  EXPECT_FALSE(CharIsInSet("abc", 4, "abc"));
  // The result is a position in the set, not in the text: the second character of "abc" is "b",
  // the third one of "xyb". A position past the end of the text gives 0.
  EXPECT_EQ(CharPosInSet("abc", 2, "xyb"), 3);
  EXPECT_EQ(CharPosInSet("abc", 3, "xyb"), 0);
  EXPECT_EQ(CharPosInSet("abc", 9, "c"), 0);
  EXPECT_TRUE(CharEquals("abc", 3, 'c'));
  EXPECT_FALSE(CharEquals("abc", 3, 'C'));
  EXPECT_FALSE(CharEquals("abc", 4, 'c'));
  // A position below 1 raises, in contrast to one past the end, which just fails to match. The
  // last entry shows that this holds for an empty text as well.
  const std::function<void()> kBelowOne[] = {
      [] { CharIsInSet("abc", 0, "a"); },
      [] { CharPosInSet("abc", -1, "a"); },
      [] { CharEquals("", 0, 'a'); },
  };
  for (const auto& LAction : kBelowOne) ExpectRaises<EIdException>(LAction, "Invalid ACharPos");
}

TEST(TextSearch, CharRangeAndIdPos) {
  EXPECT_EQ(CharRange('a', 'e'), "abcde");
  const std::string LControls = CharRange('\0', ' ');
  // Both ends are included: codes 0 to 32 are 33 characters. ASSERT stops the test here on a wrong
  // size, since front() and back() need a string that is not empty.
  ASSERT_EQ(LControls.size(), 33u);
  EXPECT_EQ(LControls.front(), '\0');
  EXPECT_EQ(LControls.back(), ' ');
  // The range ends at the largest byte value. A loop that counts in an 8-bit variable would wrap
  // after FF and never finish.
  EXPECT_EQ(CharRange('\xFE', '\xFF'), "\xFE\xFF");
  EXPECT_EQ(CharRange('z', 'a'), "");
  // IdPos is checked for null before it is called, and ASSERT ends the test instead of calling
  // through a null pointer.
  ASSERT_NE(IdPos, nullptr);
  EXPECT_EQ(IdPos("lo", "hello"), 4);
  EXPECT_EQ(IdPos("", "hello"), 0);
  EXPECT_EQ(IdPos("x", "hello"), 0);
}

// ---- Splitting

TEST(Fetch, Cases) {
  struct TCase {
    const char* FInput;
    const char* FDelim;
    bool FDelete;
    bool FCaseSensitive;
    const char* FResult;
    const char* FRemaining;
  };
  // The delimiter itself belongs to neither part. If it is not found, the result is the whole
  // input, and the input is emptied when deletion is on. Without deletion the input stays as it
  // was. Ignoring case affects only the search: the parts returned keep their own case.
  const TCase kCases[] = {
      {"a b c", " ", true, true, "a", "b c"},
      {"abc", " ", true, true, "abc", ""},
      {" x", " ", true, true, "", "x"},
      {"a b", " ", false, true, "a", "a b"},
      {"abc", " ", false, true, "abc", "abc"},
      {"a--b--c", "--", true, true, "a", "b--c"},
      {"a b", "", true, true, "a b", ""},  // an empty delimiter is never found
      {"Host: x", "host:", true, false, "", " x"},
      {"Host: x", "host:", true, true, "Host: x", ""},
      {"key=Value;REST", "value;", true, false, "key=", "REST"},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::string(LCase.FInput) + " / " + LCase.FDelim);
    // Fetch shortens the string it is given, so each row works on its own copy.
    std::string LInput = LCase.FInput;
    EXPECT_EQ(Fetch(LInput, LCase.FDelim, LCase.FDelete, LCase.FCaseSensitive), LCase.FResult);
    EXPECT_EQ(LInput, LCase.FRemaining);
  }
  // The explicit length keeps the NUL inside the text. The delimiter is built with a count for the
  // same reason: a "\0" literal would become an empty string, which is never found.
  std::string LWithNul("a\0b", 3);
  EXPECT_EQ(Fetch(LWithNul, std::string(1, '\0')), "a");
  EXPECT_EQ(LWithNul, "b");
  std::string LDefaults = "GET /x HTTP/1.1";
  // By default the delimiter is a space and the found part is removed. The next call depends on
  // that: it works on "/x HTTP/1.1", cuts at "HTTP/" without regard to case and leaves "1.1".
  EXPECT_EQ(Fetch(LDefaults), "GET");
  EXPECT_EQ(FetchCaseInsensitive(LDefaults, "http/"), "/x ");
  EXPECT_EQ(LDefaults, "1.1");
}

// Pairs the text of a list line with the number stored beside it. The defaulted comparison lets
// whole vectors be compared, so a wrong count, order, text or position shows in one check.
struct TSplitEntry {
  std::string FText;
  std::intptr_t FPosition;
  bool operator==(const TSplitEntry&) const = default;
};

std::vector<TSplitEntry> Entries(const TStrings& AList) {
  std::vector<TSplitEntry> LResult;
  for (int i = 0; i < AList.Count(); ++i) LResult.push_back({AList.Strings(i), AList.GetNumber(i)});
  return LResult;
}

// GoogleTest finds this function by argument-dependent lookup and uses it in failure messages, so
// it must stay in the namespace of TSplitEntry. Without it an entry would be printed as raw bytes.
void PrintTo(const TSplitEntry& AEntry, std::ostream* AOut) {
  *AOut << "{\"" << AEntry.FText << "\", " << AEntry.FPosition << "}";
}

TEST(SplitDelimitedString, TrimAndPositions) {
  struct TCase {
    const char* FData;
    bool FTrim;
    const char* FDelim;
    std::vector<TSplitEntry> FExpected;
  };
  // Positions count from 1 in the data as given. With trimming, "a" is reported at 3, past the
  // leading blanks, but "b" stays at 6, the place right after the comma, though its letter is at
  // 7. Empty pieces are dropped, as between ",,", but a piece of blanks in "a, ,b" is kept as ""
  // at 3, so emptiness is judged before trimming.
  const TCase kCases[] = {
      {"  a , b,,c  ", true, ",", {{"a", 3}, {"b", 6}, {"c", 10}}},
      {"  a , b,,c  ", false, ",", {{"  a ", 1}, {" b", 6}, {"c  ", 10}}},
      {"a, ,b", true, ",", {{"a", 1}, {"", 3}, {"b", 5}}},
      {"a::b::", false, "::", {{"a", 1}, {"b", 4}}},
      {"one", true, ",", {{"one", 1}}},
      {"   ", true, ",", {}},
      {"", false, ",", {}},
      {",,", false, ",", {}},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::string("[") + LCase.FData + "] trim " + std::to_string(LCase.FTrim));
    TStringList LList;
    // An old entry that must be gone afterwards: the split replaces the content of the list and
    // does not add to it.
    LList.Add("stale");
    SplitDelimitedString(LCase.FData, &LList, LCase.FTrim, LCase.FDelim, true);
    EXPECT_EQ(Entries(LList), LCase.FExpected);
    // The list must not be left inside an update: a count above 0 would mean a begin without its
    // end.
    EXPECT_EQ(LList.UpdateCount(), 0);
  }
  TStringList LNoPositions;
  SplitDelimitedString("x y", &LNoPositions, false);
  // Without the positions flag the numbers stay 0. The call also shows that the default delimiter
  // is a space.
  EXPECT_EQ(Entries(LNoPositions), (std::vector<TSplitEntry>{{"x", 0}, {"y", 0}}));
}

TEST(NameValueLists, ValueFromIndexAndIndexOfName) {
  TStringList LList;
  LList.Add("a=1");
  LList.Add("B=2=3");
  LList.Add("c");
  EXPECT_EQ(IdValueFromIndex(&LList, 0), "1");
  // Only the first separator splits a line; later ones belong to the value. A line without a
  // separator and an index out of range both give an empty value.
  EXPECT_EQ(IdValueFromIndex(&LList, 1), "2=3");
  EXPECT_EQ(IdValueFromIndex(&LList, 2), "");
  EXPECT_EQ(IdValueFromIndex(&LList, -1), "");
  EXPECT_EQ(IdIndexOfName(&LList, "b"), 1);
  EXPECT_EQ(IdIndexOfName(&LList, "b", true), -1);
  EXPECT_EQ(IdIndexOfName(&LList, "B", true), 1);
  // "c" has no separator, so it has no name to find, even though the text is equal.
  EXPECT_EQ(IdIndexOfName(&LList, "c"), -1);
  // The separator belongs to the list and is applied when a line is looked up, so the line added
  // next is split at ":" and its name is found.
  LList.SetNameValueSeparator(':');
  LList.Add("d:4");
  EXPECT_EQ(IdIndexOfName(&LList, "D"), 3);
}

// ---- Numbers and text

TEST(IntegerText, IdStrToInt) {
  struct TCase {
    const char* FText;
    std::int32_t FValue;
  };
  // "$" and "0x" mark hexadecimal, "&" octal and "%" binary: "&17" is 8 + 7 = 15 and "%101" is 4 +
  // 1 = 5. A sign stands before the prefix, and surrounding white space is ignored.
  const TCase kValid[] = {
      {" 42 ", 42},
      {"\t42\r\n", 42},
      {"0x1F", 31},
      {"$1F", 31},
      {"0X1f", 31},
      {"&17", 15},
      {"%101", 5},
      {"-12", -12},
      {"+7", 7},
      {"-$10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"$FFFFFFFF", -1},  // hexadecimal fills the unsigned range
  };
  for (const TCase& LCase : kValid) {
    SCOPED_TRACE(LCase.FText);
    EXPECT_EQ(IdStrToInt(LCase.FText), LCase.FValue);
    // -99 is the value of no row, so falling back to the default by mistake would be noticed.
    EXPECT_EQ(IdStrToInt(LCase.FText, -99), LCase.FValue);
  }
  struct TBad {
    const char* FText;
    const char* FMessage;
  };
  // The message quotes the text after trimming, "4x" for " 4x ". "$100000000" needs 33 bits and is
  // refused, while "$FFFFFFFF" still fits in 32. A prefix without digits and a digit too large for
  // its base are invalid too.
  const TBad kInvalid[] = {
      {" 4x ", "\"4x\" is an invalid integer"},
      {"", "\"\" is an invalid integer"},
      {"2147483648", "\"2147483648\" is an invalid integer"},
      {"$100000000", "\"$100000000\" is an invalid integer"},
      {"0x", "\"0x\" is an invalid integer"},
      {"$", "\"$\" is an invalid integer"},
      {"1 2", "\"1 2\" is an invalid integer"},
      {"%102", "\"%102\" is an invalid integer"},
      {"&8", "\"&8\" is an invalid integer"},
      {"--1", "\"--1\" is an invalid integer"},
  };
  for (const TBad& LCase : kInvalid) {
    SCOPED_TRACE(LCase.FText);
    ExpectRaises<EConvertError>([&] { IdStrToInt(LCase.FText); }, LCase.FMessage);
    EXPECT_EQ(IdStrToInt(LCase.FText, -1), -1);
  }
  EXPECT_EQ(IdStrToInt64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(IdStrToInt64(" $FFFFFFFFFF "), 0xFFFFFFFFFFll);
  // One above the largest signed 64-bit value: the default is returned, not a wrapped number.
  EXPECT_EQ(IdStrToInt64("9223372036854775808", 7), 7);
  ExpectRaises<EConvertError>([] { IdStrToInt64("x"); }, "\"x\" is an invalid integer");
}

TEST(IntegerText, IsNumeric) {
  struct TCase {
    const char* FText;
    bool FInteger;    // IsNumeric(s)
    bool FAllDigits;  // IsNumeric(s, -1, 1)
  };
  // The first form asks for a number that fits in 64 signed bits, the second only for digits, of
  // any size; hence 9223372036854775808 fails one and passes the other. A leading blank is
  // accepted by the first form but a trailing one is not, unlike IdStrToInt, which takes both.
  const TCase kCases[] = {
      {"-12", true, false},
      {"$FF", true, false},
      {"0x1f", true, false},
      {"123", true, true},
      {" 42", true, false},
      {"42 ", false, false},
      {"", false, false},
      {"12a", false, false},
      {"9223372036854775807", true, true},
      {"9223372036854775808", false, true},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(LCase.FText);
    EXPECT_EQ(IsNumeric(std::string(LCase.FText)), LCase.FInteger);
    EXPECT_EQ(IsNumeric(LCase.FText, -1, 1), LCase.FAllDigits);
  }
  // The arguments are length and position from 1: two characters from 2 are "12", and from 3 they
  // are "2b". An empty selection, by position or by length 0, is not numeric.
  EXPECT_TRUE(IsNumeric("a12b", 2, 2));
  EXPECT_FALSE(IsNumeric("a12b", 3, 2));
  EXPECT_FALSE(IsNumeric("123", -1, 4));
  EXPECT_FALSE(IsNumeric("123", 0, 1));
  EXPECT_TRUE(IsNumeric('7'));
  EXPECT_FALSE(IsNumeric('x'));
}

TEST(IntegerText, LengthsAndLimits) {
  struct TCase {
    int FLength;
    int FIndex;
    int FString;  // IdLength of "hello" (1-based)
    int FBytes;   // IdLength of 5 bytes (0-based)
  };
  // With five elements, what is left is 5 - index + 1 for the string and 5 - index for the array.
  // Index 3 leaves 3 and 2, which cut the requested 9; index 0 gives 6 and 5. Index 7 would give a
  // negative number, and the result is 0.
  const TCase kCases[] = {{-1, 1, 5, 4}, {-1, 0, 6, 5}, {2, 1, 2, 2},
                          {9, 3, 3, 2},  {0, 1, 0, 0},  {-1, 7, 0, 0}};
  const TIdBytes LBytes(5);
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(std::to_string(LCase.FLength) + " " + std::to_string(LCase.FIndex));
    EXPECT_EQ(IdLength(std::string("hello"), LCase.FLength, LCase.FIndex), LCase.FString);
    EXPECT_EQ(IdLength(LBytes, LCase.FLength, LCase.FIndex), LCase.FBytes);
  }
  EXPECT_EQ(IdMin(std::int64_t(-5), std::int64_t(3)), -5);
  // 65535 would be -1 if the value were compared as a signed 16-bit number, and 1 would win.
  EXPECT_EQ(IdMax(std::uint16_t(65535), std::uint16_t(1)), 65535);
}

TEST(TextHelpers, ReplaceAll) {
  struct TCase {
    const char* FText;
    const char* FFrom;
    const char* FTo;
    const char* FExpected;
  };
  // Works from left to right without overlap: in "aaa" the first two letters become "b" and one
  // "a" is left. Inserted text is not searched again, or replacing "b" by "bb" would never end. An
  // empty search text changes nothing.
  const TCase kCases[] = {
      {"aaa", "aa", "b", "ba"},     {"abc", "b", "bb", "abbc"}, {"aBc", "b", "x", "aBc"},
      {"abc", "", "x", "abc"},      {"a.b.c", ".", "", "abc"},  {"", "a", "b", ""},
      {"%20%20", "%20", " ", "  "},
  };
  for (const TCase& LCase : kCases) {
    SCOPED_TRACE(LCase.FText);
    EXPECT_EQ(ReplaceAll(LCase.FText, LCase.FFrom, LCase.FTo), LCase.FExpected);
  }
}

TEST(TextHelpers, TrimAndConversions) {
  // Control characters such as 0x01 are trimmed along with blanks, while the blank inside the text
  // stays.
  EXPECT_EQ(Trim(" \t\r\nab c\x01 "), "ab c");
  EXPECT_EQ(TrimLeft("  ab  "), "ab  ");
  EXPECT_EQ(TrimRight("  ab  "), "  ab");
  EXPECT_EQ(Trim("   "), "");
  // Bytes above 0x7F are negative where char is signed, so a plain "not above a space" test would
  // trim them away; they must be compared as unsigned.
  EXPECT_EQ(Trim("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(IntToStr(-42), "-42");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  // The digit count is a minimum: shorter numbers are padded with zeros, longer ones are not cut.
  EXPECT_EQ(IntToHex(0x12345, 2), "12345");
  EXPECT_EQ(IdFormat("%d-%s %.2f", 3, "x", 1.5), "3-x 1.50");
  EXPECT_EQ(IdFormat("%5d|", std::vector<TFormatArg>{42}), "   42|");
}

// ---- Time and exceptions

TEST(Ticks, DifferencesWrapModulo2To64) {
  struct TCase {
    std::uint64_t FOld;
    std::uint64_t FNew;
    std::uint64_t FDiff;
  };
  // In the second row the old value lies 10 below 2^64. Ten ticks bring the counter to 0 and five
  // more to 5, so the unsigned difference is 15 although the new value is the smaller one.
  const TCase kCases[] = {
      {5, 15, 10},
      {std::numeric_limits<std::uint64_t>::max() - 9, 5, 15},
      {7, 7, 0},
  };
  for (const TCase& LCase : kCases) EXPECT_EQ(GetTickDiff64(LCase.FOld, LCase.FNew), LCase.FDiff);
}

TEST(Ticks, SleepWaitsAtLeastTheTime) {
  const std::uint64_t LStart = Ticks64();
  IdSleep(50);
  const std::uint64_t LElapsed = GetElapsedTicks64(LStart);
  EXPECT_GE(LElapsed, 50u);
  // The upper limit is wide because a busy machine may wake the thread late; a tight one would
  // make the test fail now and then.
  EXPECT_LT(LElapsed, 2000u);
  const std::uint64_t LLater = Ticks64();
  EXPECT_GE(LLater, LStart);
}

TEST(Exceptions, RaiseOuterExceptionKeepsItsType) {
  // Set only in the outer handler. Without the check at the end the test would pass if nothing
  // were raised at all, since the other checks stand inside that handler.
  bool LCaught = false;
  try {
    try {
      throw EIdException("inner");
    } catch (const EIdException&) {
      IdRaiseOuterException(EConvertError("outer"));
    }
  } catch (const Exception& LError) {
    // Caught as the base class on purpose, so that the cast tests the real type of the object. Had
    // it been thrown as a copy of type Exception, the derived part would be cut off and the cast
    // would give null.
    EXPECT_NE(dynamic_cast<const EConvertError*>(&LError), nullptr);
    EXPECT_EQ(LError.Message(), "outer");
    LCaught = true;
  }
  EXPECT_TRUE(LCaught);
}

// Well-formed UTF-8 by RFC 3629: each case also behind a 7-bit run longer
// than the scan's fast step, so that a sequence is judged wherever it stands.
TEST(IsValidUTF8, AcceptsWellFormedTextOnly) {
  struct TCase {
    const char* Name;
    std::string Text;
    bool Valid;
  };
  // The overlong rows spell a character in more bytes than needed: C0 AF, E0 80 AF and F0 80 80 AF
  // would all decode to "/" (U+002F). F4 90 80 80 would be U+110000, one above the highest code
  // point. The NUL is built with a count because a "\0" literal would give an empty string.
  const TCase LCases[] = {
      {"empty", "", true},
      {"ASCII", "abc", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"NUL", std::string(1, '\0'), true},
      {"Latin-1 byte", "\xFC", false},
      {"lone continuation", "\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut off", "\xE2\x82", false},
      {"no continuation", "\xC3(", false},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Name);
    // Only this check has the "cut off" sequence at the very end of the text. In the next two a
    // letter follows it, so there it fails for want of a continuation byte and not for want of
    // data.
    EXPECT_EQ(C.Valid, IsValidUTF8(C.Text));
    EXPECT_EQ(C.Valid, IsValidUTF8(std::string(70, 'a') + C.Text + "z"));
    EXPECT_EQ(C.Valid, IsValidUTF8(C.Text + std::string(70, 'a')));
  }
}

}  // namespace
