/*
 * Checks how a header list finds, unfolds, writes, folds, parameterises and converts headers, by
 * comparing its raw lines and the values read back from them. Cases that differ only in data sit
 * in tables that drive parameterised suites, and the rest are plain tests. Each test starts from a
 * list of its own, filled with raw lines or through SetValue, so the tests share no state and can
 * run in any order. Raw lines and read values are often checked side by side, since one header may
 * span several lines: its first line, then continuation lines that start with a blank or tab.
 */
#include "IdHeaderList.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Classes.h"
#include "IdGlobal.h"

namespace {

using TLines = std::vector<std::string>;

// Takes the base class so that plain string lists and header lists are filled alike. Lines go in
// through Add exactly as given, so a test can set up continuation lines and malformed lines that
// SetValue would not write.
void Fill(TStrings& AList, const TLines& ALines) {
  AList.Clear();
  for (const std::string& LLine : ALines) AList.Add(LLine);
}

// Copies the lines out so that one EXPECT_EQ compares count, order and content together and prints
// both lists on a failure.
TLines LinesOf(const TStrings& AList) {
  TLines LResult;
  for (int i = 0; i < AList.Count(); ++i) LResult.push_back(AList.Get(i));
  return LResult;
}

// A header list filled with the given lines.
struct THeaders {
  // The default quoting, QuoteHTTP, also has a default fold length of INT32_MAX. Tests that write
  // values and expect folding therefore pass another quoting type or set a length.
  explicit THeaders(const TLines& ALines, TIdHeaderQuotingType AQuote = QuoteHTTP) : FList(AQuote) {
    Fill(FList, ALines);
  }
  TIdHeaderList FList;
};

}  // namespace

// ---------------------------------------------------------------- reading

struct TReadCase {
  // Doubles as the test's name through the generator lambda below, so it has to be unique within
  // the table and hold only letters, digits and underscores.
  const char* FWhat;
  TLines FLines;
  std::string FName;
  // False makes a read stop at the header's first line.
  bool FUnfold;
  std::string FExpected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case type. Without it a failure would dump the struct as raw bytes.
void PrintTo(const TReadCase& C, std::ostream* os) {
  *os << C.FWhat;
}

class HeaderListRead : public testing::TestWithParam<TReadCase> {};

TEST_P(HeaderListRead, Values) {
  const TReadCase& C = GetParam();
  THeaders H(C.FLines);
  H.FList.SetUnfoldLines(C.FUnfold);
  EXPECT_EQ(C.FExpected, H.FList.Values(C.FName));
}

// When unfolding, every piece is trimmed and the pieces are joined with one space: "A:  x  ", "
// y \t" and "\t z" read as "x y z". The next line, "B: 2", starts with no blank and so ends the
// header. An empty line ends it too, which is why " y" after one is not picked up.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderListRead,
    testing::Values(
        TReadCase{"NameIsCaseInsensitive",
                  {"Host: x", "Content-Type: text/html; charset=UTF-8"},
                  "content-type",
                  true,
                  "text/html; charset=UTF-8"},
        TReadCase{"UpperCaseName", {"Content-Type: text/html"}, "CONTENT-TYPE", true, "text/html"},
        TReadCase{"TabContinuationJoinedWithOneSpace",
                  {"Subject: part one", "\tpart two"},
                  "Subject",
                  true,
                  "part one part two"},
        TReadCase{"ContinuationNotJoinedWhenUnfoldOff",
                  {"Subject: part one", "\tpart two"},
                  "Subject",
                  false,
                  "part one"},
        TReadCase{"BlanksAroundPiecesCollapse", {"A:  x  ", "   y \t", "\t z", "B: 2"}, "A", true, "x y z"},
        TReadCase{"EmptyLineEndsTheHeader", {"A: x", "", " y"}, "A", true, "x"},
        TReadCase{"NoSpaceAfterColon", {"X-Test:value"}, "X-Test", true, "value"},
        TReadCase{"SpaceBeforeColonIsPartOfTheName", {"X-Test :value"}, "X-Test", true, ""},
        TReadCase{"NameWithTrailingSpaceFindsIt", {"X-Test :value"}, "X-Test ", true, "value"},
        TReadCase{"ControlCharactersTrimmed", {"A: \tv\r"}, "A", true, "v"},
        TReadCase{"ColonInsideValueKept", {"Location: http://h:8/x"}, "Location", true, "http://h:8/x"},
        TReadCase{
            "FirstOfSeveralSameNamed", {"Set-Cookie: a=1", "set-cookie: b=2"}, "SET-COOKIE", true, "a=1"},
        TReadCase{"MissingHeader", {"A: 1"}, "B", true, ""}, TReadCase{"EmptyList", {}, "A", true, ""}),
    [](const testing::TestParamInfo<TReadCase>& I) { return std::string(I.param.FWhat); });

TEST(HeaderList, NamesAreTheTextBeforeTheFirstColon) {
  THeaders H({"A: 1", " continued: x", "no colon here", "B:2:3"});
  EXPECT_EQ("A", H.FList.Names(0));
  EXPECT_EQ(" continued", H.FList.Names(1));
  EXPECT_EQ("", H.FList.Names(2));
  EXPECT_EQ("B", H.FList.Names(3));
  EXPECT_EQ(3, H.FList.IndexOfName("b"));
  EXPECT_EQ(-1, H.FList.IndexOfName("continued"));
}

// The line number is passed by reference and moved to the line after the header, so repeated calls
// walk the list header by header. From 0 it goes to 3 (two continuation lines taken), then 4, then
// 5, the line count.
TEST(HeaderList, GetValueFromLineAdvancesPastTheHeader) {
  THeaders H({"A: 1", " 2", "\t3", "B: 4", "C:"});
  int LLine = 0;
  EXPECT_EQ("1 2 3", H.FList.GetValueFromLine(LLine));
  EXPECT_EQ(3, LLine);
  EXPECT_EQ("4", H.FList.GetValueFromLine(LLine));
  EXPECT_EQ(4, LLine);
  // A header with an empty value still advances the line. A walking caller can tell it from the
  // end of the list only by whether the number moved.
  EXPECT_EQ("", H.FList.GetValueFromLine(LLine));
  EXPECT_EQ(5, LLine);
  // Out of range: empty, and the line number stays where it was.
  EXPECT_EQ("", H.FList.GetValueFromLine(LLine));
  EXPECT_EQ(5, LLine);
  LLine = -1;
  EXPECT_EQ("", H.FList.GetValueFromLine(LLine));
  EXPECT_EQ(-1, LLine);

  // A continuation line read on its own is taken whole.
  LLine = 1;
  EXPECT_EQ("2 3", H.FList.GetValueFromLine(LLine));

  // SkipValueAtLine moves the line number just as GetValueFromLine does, but gives no value. The
  // two must agree on where a header ends.
  LLine = 0;
  H.FList.SkipValueAtLine(LLine);
  EXPECT_EQ(3, LLine);
  // With unfolding off both calls step by one line, so the continuation lines count as lines of
  // their own.
  H.FList.SetUnfoldLines(false);
  LLine = 0;
  EXPECT_EQ("1", H.FList.GetValueFromLine(LLine));
  EXPECT_EQ(1, LLine);
  LLine = 0;
  H.FList.SkipValueAtLine(LLine);
  EXPECT_EQ(1, LLine);
  LLine = 7;
  H.FList.SkipValueAtLine(LLine);
  EXPECT_EQ(7, LLine);
}

TEST(HeaderList, ExtractCollectsEverySameNamedHeaderInOrder) {
  THeaders H({"WWW-Authenticate: Basic realm=x", "Other: 1", "www-authenticate: Digest a=1,", " b=2",
              " www-authenticate: not a header", "WWW-Authenticate: NTLM"});
  TStringList LDest;
  // An entry already in the destination shows that Extract appends and does not clear it first.
  LDest.Add("kept");
  H.FList.Extract("WWW-Authenticate", &LDest);
  // The indented line is a continuation, not a header of its own.
  EXPECT_EQ((TLines{"kept", "Basic realm=x", "Digest a=1, b=2 www-authenticate: not a header", "NTLM"}),
            LinesOf(LDest));
  // A null destination has to be accepted without a crash.
  H.FList.Extract("WWW-Authenticate", nullptr);
}

// ---------------------------------------------------------------- writing

struct TWriteCase {
  const char* FWhat;
  TLines FBefore;
  std::string FName;
  std::string FValue;
  // Besides folding the new value, this decides whether the old header's continuation lines are
  // removed with it.
  bool FFold;
  // The complete list afterwards, so that a change to a neighbouring header fails the case too.
  TLines FAfter;
};

void PrintTo(const TWriteCase& C, std::ostream* os) {
  *os << C.FWhat;
}

class HeaderListWrite : public testing::TestWithParam<TWriteCase> {};

TEST_P(HeaderListWrite, SetValue) {
  const TWriteCase& C = GetParam();
  // The widths of QuotePlain are far larger than these short values, so the cases show which lines
  // are replaced or removed, not where a value is folded.
  THeaders H(C.FBefore, QuotePlain);
  H.FList.SetFoldLines(C.FFold);
  H.FList.SetValue(C.FName, C.FValue);
  EXPECT_EQ(C.FAfter, LinesOf(H.FList));
}

// With folding on, replacing or removing a header also takes the blank-led lines behind it, up to
// the first line that is not a continuation. In the removal case that is the empty line, so "" and
// "C: 3" stay. With folding off only the header's first line is touched, and the " y" left behind
// would then be read as a continuation of whatever precedes it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderListWrite,
    testing::Values(
        TWriteCase{"NewHeaderGoesToTheEnd", {"A: 1", "B: 2"}, "New", "1", true, {"A: 1", "B: 2", "New: 1"}},
        TWriteCase{"ReplacedInPlaceWithTheNameAsPassed",
                   {"A: 1", "new: 0", "B: 2"},
                   "New",
                   "1",
                   true,
                   {"A: 1", "New: 1", "B: 2"}},
        TWriteCase{"ReplacingDropsOldContinuationLines",
                   {"A: 1", "B: x", " y", "\tz", "C: 3"},
                   "b",
                   "2",
                   true,
                   {"A: 1", "b: 2", "C: 3"}},
        TWriteCase{"WithoutFoldingContinuationLinesStay",
                   {"B: x", " y", "C: 3"},
                   "B",
                   "2",
                   false,
                   {"B: 2", " y", "C: 3"}},
        TWriteCase{"EmptyValueRemovesTheHeaderAndItsContinuations",
                   {"A: 1", "B: x", " y", "\tz", "", "C: 3"},
                   "B",
                   "",
                   true,
                   {"A: 1", "", "C: 3"}},
        TWriteCase{"EmptyValueWithoutFoldingRemovesOnlyTheFirstLine",
                   {"B: x", " y", "C: 3"},
                   "B",
                   "",
                   false,
                   {" y", "C: 3"}},
        TWriteCase{"EmptyValueForMissingHeaderChangesNothing", {"A: 1"}, "B", "", true, {"A: 1"}},
        TWriteCase{"OnlyTheFirstSameNamedIsReplaced", {"X: 1", "X: 2"}, "X", "3", true, {"X: 3", "X: 2"}}),
    [](const testing::TestParamInfo<TWriteCase>& I) { return std::string(I.param.FWhat); });

// An empty name or an empty value adds nothing, so of the first three calls only "x: 2" arrives.
// It is a second header beside "X: 1", where SetValue would have replaced that one.
TEST(HeaderList, AddValueAppendsEvenWhenTheNameExists) {
  THeaders H({"X: 1"}, QuotePlain);
  H.FList.AddValue("x", "2");
  H.FList.AddValue("", "3");
  H.FList.AddValue("Y", "");
  EXPECT_EQ((TLines{"X: 1", "x: 2"}), LinesOf(H.FList));
  // Adding with folding off takes its own path, and the line still has to end up last, at index 2.
  H.FList.SetFoldLines(false);
  H.FList.AddValue("Z", "4");
  EXPECT_EQ("Z: 4", H.FList.Get(2));
}

// Writing uses the separator in full, "= ", while reading looks for it without its trailing blank,
// "=". Both "A=1" and "B= 2" are therefore found, and "C: 3" has no separator and so no name.
TEST(HeaderList, OwnSeparatorIsWrittenAndItsTrimmedFormRead) {
  TIdHeaderList LList(QuoteHTTP);
  EXPECT_EQ(": ", LList.GetNameValueSeparator());
  LList.SetNameValueSeparator("= ");
  LList.Add("A=1");
  LList.Add("C: 3");
  LList.SetValue("B", "2");
  EXPECT_EQ("B= 2", LList.Get(2));
  EXPECT_EQ("1", LList.Values("A"));
  EXPECT_EQ("2", LList.Values("B"));
  EXPECT_EQ("", LList.Values("C"));
}

// ---------------------------------------------------------------- folding

namespace {

// Words of 4 to 9 letters separated by single spaces, ALength long.
std::string Words(size_t ALength) {
  // Builds whole words until the length is reached or passed, then cuts back to exactly ALength.
  // ALength has to be at least 1, since back() needs a character.
  std::string LResult;
  int n = 0;
  while (LResult.size() < ALength) {
    if (!LResult.empty()) LResult += ' ';
    LResult += std::string(static_cast<size_t>(4 + n % 6), static_cast<char>('a' + n % 26));
    ++n;
  }
  LResult.resize(ALength);
  // A cut can land just behind a blank, which reading would trim, so the round trip would fail.
  // Words(5) builds "aaaa bbbbb", is cut to "aaaa " and becomes "aaaax".
  if (LResult.back() == ' ') LResult.back() = 'x';
  return LResult;
}

}  // namespace

struct TFoldCase {
  TIdHeaderQuotingType FQuote;
  int FFoldLength;  // 0: the default of the quoting type
  bool FExpectFolded;
};

void PrintTo(const TFoldCase& C, std::ostream* os) {
  *os << "quoting " << C.FQuote << ", width " << C.FFoldLength;
}

class HeaderListFold : public testing::TestWithParam<TFoldCase> {};

// Puts a 120-character value between two short headers, so that both the folded pieces and the
// neighbours' positions can be checked.
TEST_P(HeaderListFold, LongValueFoldsAndReadsBackWhole) {
  const TFoldCase& C = GetParam();
  TIdHeaderList LList(C.FQuote);
  if (C.FFoldLength > 0) LList.SetFoldLength(C.FFoldLength);
  const int LWidth = LList.GetFoldLength();
  const std::string LValue = Words(120);
  ASSERT_EQ(120u, LValue.size());
  LList.SetValue("A", "1");
  LList.SetValue("Subject", LValue);
  LList.SetValue("Z", "2");

  // Leaves out the headers A and Z, so this is the number of lines that Subject takes up.
  const int LLines = LList.Count() - 2;
  if (!C.FExpectFolded) {
    EXPECT_EQ(1, LLines);
    EXPECT_EQ(INT32_MAX, LWidth);
  } else {
    EXPECT_GT(LLines, 1);
  }
  // "Subject: " is 9 characters, so 14 cover the name and the first 5 of the value: the value
  // starts on the header's own line. Even at width 20 this holds, as "Subject: aaaa bbbbb" is 19
  // long.
  EXPECT_EQ("Subject: " + LValue.substr(0, 5), LList.Get(1).substr(0, 14));
  for (int i = 1; i <= LLines; ++i) {
    const std::string LLine = LList.Get(i);
    // No piece has an excuse to exceed the width: the words have at most 9 letters, so a blank to
    // break at is always near, even at width 20.
    EXPECT_LE(static_cast<int>(LLine.size()), LWidth) << LLine;
    EXPECT_NE(' ', LLine.back());
    // The leading blank is what makes a later piece a continuation and not a header of its own.
    if (i > 1) {
      EXPECT_EQ(' ', LLine[0]) << LLine;
    }
  }
  EXPECT_EQ("A: 1", LList.Get(0));
  EXPECT_EQ("Z: 2", LList.Get(LList.Count() - 1));
  EXPECT_EQ(LValue, LList.Values("Subject"));

  // Replacing a folded header by a short one removes every piece.
  LList.SetValue("subject", "short");
  EXPECT_EQ((TLines{"A: 1", "subject: short", "Z: 2"}), LinesOf(LList));
}

// HTTP does not fold by default, but an explicit length makes it fold like the other types.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderListFold,
                         testing::Values(TFoldCase{QuotePlain, 0, true}, TFoldCase{QuoteRFC822, 0, true},
                                         TFoldCase{QuoteMIME, 0, true}, TFoldCase{QuoteHTTP, 0, false},
                                         TFoldCase{QuoteHTTP, 30, true}, TFoldCase{QuotePlain, 20, true}));

// A folded value that replaces a header between others: its pieces in
// order where the header was, the headers after it unchanged behind them.
TEST(HeaderList, FoldedValueReplacesAHeaderInPlace) {
  // The first header, one in the middle that has a continuation line, and the last one: the
  // positions where an index slip would show differently.
  for (const char* LName : {"A", "B", "D"}) {
    SCOPED_TRACE(LName);
    THeaders H({"A: 1", "B: x", " y", "C: 3", "D: 4"}, QuotePlain);
    H.FList.SetFoldLines(true);
    H.FList.SetFoldLength(10);
    const std::string LValue = "one two three four five six";
    // FoldLine gives the reference pieces, so the test checks their placement and not where the
    // breaks fall. The fold length has to be set before this call, or these pieces would differ
    // from those SetValue makes.
    TOwnedPtr<TStrings> LPieces = H.FList.FoldLine(std::string(LName) + ": " + LValue);
    // With only one or two pieces, a wrong insertion order could go unnoticed.
    ASSERT_GT(LPieces->Count(), 2);
    TLines LExpected;
    const TLines LOthers{"A: 1", "B: x", " y", "C: 3", "D: 4"};
    for (size_t i = 0; i < LOthers.size(); ++i) {
      if (LOthers[i].compare(0, 1, LName) == 0) {
        for (const std::string& LPiece : LinesOf(*LPieces)) LExpected.push_back(LPiece);
        if (LOthers[i] == "B: x") ++i;  // its continuation line goes with it
        continue;
      }
      LExpected.push_back(LOthers[i]);
    }
    H.FList.SetValue(LName, LValue);
    EXPECT_EQ(LExpected, LinesOf(H.FList));
    EXPECT_EQ(H.FList.GetValue(LName), LValue);
  }
}

TEST(HeaderList, FoldLineBreaksAtBlanksAndCommasOnly) {
  TIdHeaderList LList(QuotePlain);
  LList.SetFoldLength(12);
  // "X: aaaa,bbbb" is exactly 12 characters, the full width, so the rest has to go to further
  // lines.
  TOwnedPtr<TStrings> LPieces = LList.FoldLine("X: aaaa,bbbb cccc\tdddd");
  const TLines LGot = LinesOf(*LPieces);
  ASSERT_GT(LGot.size(), 1u);
  std::string LJoined;
  for (size_t i = 0; i < LGot.size(); ++i) {
    EXPECT_LE(LGot[i].size(), 12u) << LGot[i];
    if (i > 0) {
      ASSERT_EQ(' ', LGot[i][0]);
      // Removes the single blank that marks a continuation.
      LJoined += LGot[i].substr(1);
    } else {
      LJoined += LGot[i];
    }
  }
  // Dropping the breaks' blanks leaves every word intact.
  std::string LLetters;
  for (char c : LJoined)
    if (c >= 'a' && c <= 'z') LLetters += c;
  EXPECT_EQ("aaaabbbbccccdddd", LLetters);

  // A word longer than the width has nowhere to break.
  LPieces = LList.FoldLine("X:" + std::string(30, 'w'));
  // The result is one piece of 32 characters at a width of 12: the width gives way before a word
  // is split.
  EXPECT_EQ((TLines{"X:" + std::string(30, 'w')}), LinesOf(*LPieces));

  // An empty line folds to nothing; FoldLineToList appends.
  TStringList LDest;
  LDest.Add("first");
  LList.FoldLineToList("", &LDest);
  LList.FoldLineToList("Y: 1", &LDest);
  EXPECT_EQ((TLines{"first", "Y: 1"}), LinesOf(LDest));
}

// Written out, an empty or blank line ends a header block early, and a
// piece that does not start with a blank or tab starts a header of its own.
// So folding never makes either, whatever the value holds at a break.
TEST(HeaderList, FoldingNeverMakesAnEmptyBlankOrNewHeaderLine) {
  // 72 and 76 letters fall either side of what fits behind the name. 5 + 72 = 77 stays on the
  // first line, while 5 + 76 = 81 does not, so the name stands alone as "X-A:" and the value
  // follows as a blank plus 76 letters, 77 columns.
  const std::string A72(72, 'a'), A76(76, 'a');
  struct TCase {
    const char* What;
    std::string Value;
    int Width;        // 0: the default of 78
    TLines Expected;  // empty: only the rules below
    std::string ReadBack;
  };
  // "X-A: " takes 5 of the 78 columns.
  const TCase LCases[] = {
      {"control bytes after the last break", A76 + " \x01\x01", 0, {"X-A:", " " + A76, " \x01\x01"}, A76},
      {"control bytes before a break",
       A72 + "\x01\x02 zz",
       0,
       {"X-A:", " " + A72 + "\x01\x02 zz"},
       A72 + "\x01\x02 zz"},
      {"a control byte alone after the last blank", A72 + " \x01", 0, {"X-A: " + A72 + " \x01"}, A72},
      {"a tail of blanks", A76 + "      ", 0, {"X-A:", " " + A76}, A76},
      {"a tail of blanks and tabs", A76 + " \t \t  \t", 0, {"X-A:", " " + A76}, A76},
      {"a tail of blanks at a narrow width", "aaaa    \t   ", 6, {"X-A:", " aaaa"}, "aaaa"},
      {"a control byte alone", "\x01", 0, {"X-A: \x01"}, ""},
      {"a comma after a break is kept", "aaaa ,,,bbbb", 10, {"X-A: aaaa", " ,,,bbbb"}, "aaaa ,,,bbbb"},
      // Line breaks inside the value become folds.
      {"a line break", "a\r\nb", 0, {"X-A: a", " b"}, "a b"},
      {"an empty line inside", "a\r\n\r\n b", 0, {"X-A: a", " b"}, "a b"},
      {"a blank line inside", "a\r\n \t \r\nb", 0, {"X-A: a", " b"}, "a b"},
      {"a line break at the end", "a\r\n", 0, {"X-A: a"}, "a"},
      {"a line break before a tab", "a \r\n\tb", 0, {"X-A: a", "\tb"}, "a b"},
      {"a line break before a header", "1\r\nInjected: 2", 0, {"X-A: 1", " Injected: 2"}, "1 Injected: 2"},
      // Exactly at the width, and one over.
      {"exactly the width", std::string(73, 'x'), 0, {}, std::string(73, 'x')},
      {"one over the width", std::string(74, 'x'), 0, {}, std::string(74, 'x')},
      {"words exactly the width", Words(73), 0, {}, Words(73)},
      {"words one over the width", Words(74), 0, {}, Words(74)},
      {"words at the width ending in a blank", Words(72) + " ", 0, {}, Words(72)},
      {"words at the width ending in a control byte", Words(72) + "\x01", 0, {}, Words(72)},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.What);
    TIdHeaderList LList(QuoteRFC822);
    if (C.Width > 0) LList.SetFoldLength(C.Width);
    LList.SetValue("A", "1");
    LList.SetValue("X-A", C.Value);
    LList.SetValue("Z", "2");
    TLines LLines = LinesOf(LList);
    // Two neighbours and at least one piece of X-A. Taking off both ends below depends on this,
    // hence ASSERT and not EXPECT.
    ASSERT_GE(LLines.size(), 3u);
    EXPECT_EQ(LLines.front(), "A: 1");
    EXPECT_EQ(LLines.back(), "Z: 2");
    LLines.erase(LLines.begin());
    LLines.pop_back();
    if (!C.Expected.empty()) {
      EXPECT_EQ(LLines, C.Expected);
    }
    for (std::size_t i = 0; i < LLines.size(); ++i) {
      const std::string& L = LLines[i];
      // Reported once and then skipped, since the checks below would fail for an empty line as
      // well.
      if (L.empty()) {
        ADD_FAILURE() << "empty line " << i;
        continue;
      }
      EXPECT_NE(L.find_first_not_of(" \t"), std::string::npos) << "blank line " << i;
      EXPECT_EQ(L.find_first_of("\r\n"), std::string::npos) << "line " << i;
      if (i == 0) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // starts-with check.
        EXPECT_EQ(L.rfind("X-A:", 0), 0u) << L;
      } else {
        EXPECT_TRUE(L[0] == ' ' || L[0] == '\t') << "line " << i << ": " << L;
      }
      // A piece is longer than the width only where no break is allowed
      // or only one byte would follow.
      if (C.Expected.empty()) {
        // Applied only where no exact lines are given, because some of those listed are over the
        // width on purpose: "X-A: ", 72 letters, a blank and one control byte make 79 columns and
        // stay in one piece.
        EXPECT_LE(static_cast<int>(L.size()), LList.GetFoldLength()) << L;
      }
    }
    // ReadBack can be shorter than the value written, because reading trims blanks and control
    // characters at the ends and turns each fold into one space.
    EXPECT_EQ(LList.Values("X-A"), C.ReadBack);
  }
}

TEST(HeaderList, FoldAndInsertPutsThePiecesInOrderAtTheIndex) {
  TIdHeaderList LList(QuotePlain);
  LList.SetFoldLength(10);
  Fill(LList, {"A: 1", "old", "B: 2"});
  const std::string LLine = "C: one two three four";
  TOwnedPtr<TStrings> LExpected = LList.FoldLine(LLine);
  ASSERT_GT(LExpected->Count(), 2);
  // The pieces take the place of the line at the index: "old" is gone afterwards, not pushed down.
  LList.FoldAndInsert(LLine, 1);
  TLines LWant{"A: 1"};
  for (const std::string& S : LinesOf(*LExpected)) LWant.push_back(S);
  LWant.push_back("B: 2");
  EXPECT_EQ(LWant, LinesOf(LList));

  // Removes the continuation lines behind the index and keeps the line itself, so the header is
  // left with its first piece only.
  LList.DeleteFoldedLines(1);
  EXPECT_EQ((TLines{"A: 1", LExpected->Get(0), "B: 2"}), LinesOf(LList));
  // On the last line there is nothing behind to remove, and the count stays the same.
  LList.DeleteFoldedLines(2);
  EXPECT_EQ(3, LList.Count());
}

// ---------------------------------------------------------------- parameters

TEST(HeaderList, ParamsOfContentType) {
  THeaders H({"Content-Type: text/html; charset=UTF-8"});
  EXPECT_EQ("UTF-8", H.FList.Params("Content-Type", "charset"));
  EXPECT_EQ("UTF-8", H.FList.Params("content-type", "CHARSET"));
  EXPECT_EQ("", H.FList.Params("Content-Type", "boundary"));
  EXPECT_EQ("", H.FList.Params("X-Missing", "charset"));
  EXPECT_EQ("charset=UTF-8", H.FList.GetAllParams("Content-Type"));

  // An existing parameter is changed where it stands, a new one goes to the end, and an empty
  // value removes it. The main item "text/html" survives all three.
  H.FList.SetParam("Content-Type", "charset", "utf-8");
  EXPECT_EQ("Content-Type: text/html; charset=utf-8", H.FList.Get(0));
  H.FList.SetParam("Content-Type", "boundary", "a b");
  // The blank in "a b" forces the quotes, and Params takes them off again.
  EXPECT_EQ("text/html; charset=utf-8; boundary=\"a b\"", H.FList.Values("Content-Type"));
  H.FList.SetParam("Content-Type", "charset", "");
  EXPECT_EQ("text/html; boundary=\"a b\"", H.FList.Values("Content-Type"));
  EXPECT_EQ("a b", H.FList.Params("Content-Type", "boundary"));

  // A parameter cannot create a header.
  H.FList.SetParam("X-Missing", "a", "1");
  EXPECT_EQ(1, H.FList.Count());
}

// Inside the quotes each quote and backslash gets a backslash in front, and reading has to undo
// exactly that to return the original name.
TEST(HeaderList, ParamWithQuotesAndBackslashesRoundTrips) {
  THeaders H({"Content-Disposition: attachment"});
  const std::string LName = "say \"hi\" \\ bye.txt";
  H.FList.SetParam("Content-Disposition", "filename", LName);
  EXPECT_EQ("attachment; filename=\"say \\\"hi\\\" \\\\ bye.txt\"", H.FList.Values("Content-Disposition"));
  EXPECT_EQ(LName, H.FList.Params("Content-Disposition", "filename"));
}

struct TQuoteCase {
  // The quoting of the list as a whole. The header's name can override it for a parameter.
  TIdHeaderQuotingType FListQuote;
  std::string FHeader;
  std::string FValue;
  // The parameter value as it stands in the header line, with quotes where the rules in force
  // require them.
  std::string FWritten;
};

void PrintTo(const TQuoteCase& C, std::ostream* os) {
  *os << "quoting " << C.FListQuote << ", " << C.FHeader << ", " << C.FValue;
}

class HeaderListParamQuoting : public testing::TestWithParam<TQuoteCase> {};

// "." is special only under RFC 822, "=" only under MIME and HTTP: the
// written form shows which quoting a header got.
TEST_P(HeaderListParamQuoting, ContentHeadersUseMIMEOthersRFC822) {
  const TQuoteCase& C = GetParam();
  THeaders H({C.FHeader + ": main"}, C.FListQuote);
  H.FList.SetParam(C.FHeader, "p", C.FValue);
  EXPECT_EQ("main; p=" + C.FWritten, H.FList.Values(C.FHeader));
  EXPECT_EQ(C.FValue, H.FList.Params(C.FHeader, "p"));
}

// In the RFC 822 and MIME lists the header name decides: Content-Type and content-disposition
// follow MIME, X-Other follows RFC 822 even in a MIME list. In a plain list Content-Type is not
// switched to MIME, so "a=b" stays bare. In an HTTP list X-Other keeps the HTTP rules, so "a=b" is
// quoted and "a.b" is not.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderListParamQuoting,
                         testing::Values(TQuoteCase{QuoteRFC822, "Content-Type", "a.b", "a.b"},
                                         TQuoteCase{QuoteRFC822, "content-disposition", "a=b", "\"a=b\""},
                                         TQuoteCase{QuoteRFC822, "X-Other", "a.b", "\"a.b\""},
                                         TQuoteCase{QuoteRFC822, "X-Other", "a=b", "a=b"},
                                         TQuoteCase{QuoteMIME, "Content-Type", "a.b", "a.b"},
                                         TQuoteCase{QuoteMIME, "X-Other", "a.b", "\"a.b\""},
                                         TQuoteCase{QuoteMIME, "X-Other", "a=b", "a=b"},
                                         TQuoteCase{QuotePlain, "Content-Type", "a=b", "a=b"},
                                         TQuoteCase{QuoteHTTP, "X-Other", "a=b", "\"a=b\""},
                                         TQuoteCase{QuoteHTTP, "X-Other", "a.b", "a.b"}));

TEST(HeaderList, SetAllParamsKeepsTheMainItem) {
  THeaders H({"Content-Type:  text/plain ; charset=x; format=flowed", "Empty: ;a=1"});
  EXPECT_EQ("charset=x; format=flowed", H.FList.GetAllParams("Content-Type"));
  // Replaces everything after the main item in one go. The main item is trimmed on the way, so
  // "text/plain ;" is written back as "text/plain;".
  H.FList.SetAllParams("Content-Type", "charset=utf-8");
  EXPECT_EQ("Content-Type: text/plain; charset=utf-8", H.FList.Get(0));
  H.FList.SetAllParams("Content-Type", "");
  EXPECT_EQ("Content-Type: text/plain", H.FList.Get(0));
  EXPECT_EQ("", H.FList.GetAllParams("Content-Type"));
  // A missing header is not created.
  H.FList.SetAllParams("X-Missing", "a=1");
  EXPECT_EQ(-1, H.FList.IndexOfName("X-Missing"));
  EXPECT_EQ("", H.FList.GetAllParams("X-Missing"));
  // A value whose main item is empty loses the header.
  H.FList.SetAllParams("Empty", "");
  // Nothing is left to write, and setting an empty value removes a header.
  EXPECT_EQ(-1, H.FList.IndexOfName("Empty"));
}

// ---------------------------------------------------------------- conversions

TEST(HeaderList, AddStringsFromPlainAndHeaderLists) {
  TStringList LPlain;
  // Plain lists hold "name=value" and are split at the first "=", so "B=x=y" becomes "B: x=y". A
  // line without "=" and one with an empty value are dropped.
  Fill(LPlain, {"A=1", "no separator", "B=x=y", "C="});
  TIdHeaderList LList(QuoteHTTP);
  LList.Add("Z: 0");
  LList.AddStrings(&LPlain);
  EXPECT_EQ((TLines{"Z: 0", "A: 1", "B: x=y"}), LinesOf(LList));

  TIdHeaderList LOther(QuoteHTTP);
  Fill(LOther, {"P: 1", " folded", "odd line"});
  // Lines from another header list are copied as they are, without conversion, so its continuation
  // lines and even "odd line" survive.
  LList.AddStrings(&LOther);
  EXPECT_EQ((TLines{"Z: 0", "A: 1", "B: x=y", "P: 1", " folded", "odd line"}), LinesOf(LList));

  // Assign goes through the same conversion.
  TIdHeaderList LAssigned(QuoteHTTP);
  LAssigned.Assign(&LPlain);
  EXPECT_EQ((TLines{"A: 1", "B: x=y"}), LinesOf(LAssigned));
  EXPECT_EQ("x=y", LAssigned.Values("b"));
}

TEST(HeaderList, AssignToPlainListJoinsContinuationLines) {
  THeaders H({"A: 1", "B: x", " y", "C:"});
  TStringList LPlain;
  H.FList.AssignTo(&LPlain);
  // "C:" is kept as "C=" here, although AddStrings drops such a line on the way in, so a header
  // with an empty value does not survive a trip through a plain list.
  EXPECT_EQ((TLines{"A=1", "B=x y", "C="}), LinesOf(LPlain));
  EXPECT_EQ("x y", LPlain.Values("B"));

  TIdHeaderList LOther(QuoteHTTP);
  // Only the conversion to a plain list is offered by AssignTo, and a header list as the target
  // throws.
  EXPECT_THROW(H.FList.AssignTo(&LOther), EConvertError);
}

// A line's name is matched whole, up to its first separator, in any case.
TEST(HeaderList, IndexOfNameMatchesTheWholeNameBeforeTheFirstSeparator) {
  THeaders H(
      {"Content-Length2: 1", "Content: 2", "a:b: 3", "no separator", "CONTENT-length: 4", ": 5", "A:B: 6"});
  // "Content-Length2" at index 0 begins with the wanted name but is longer, so the match has to
  // come from index 4.
  EXPECT_EQ(4, H.FList.IndexOfName("Content-Length"));
  EXPECT_EQ(1, H.FList.IndexOfName("content"));
  EXPECT_EQ(2, H.FList.IndexOfName("A"));
  // A name that holds the separator never matches: the line's name ends at
  // its first one.
  EXPECT_EQ(-1, H.FList.IndexOfName("a:b"));
  // The empty name is the name of a line without a separator, and of one
  // that starts with it.
  EXPECT_EQ(3, H.FList.IndexOfName(""));
  EXPECT_EQ(-1, H.FList.IndexOfName("no separator"));
  EXPECT_EQ(-1, H.FList.IndexOfName("Content-Length2x"));
  TStringList LValues;
  // Extract follows the same matching rule, so the value of Content-Length2 is not collected.
  H.FList.Extract("CONTENT-LENGTH", &LValues);
  ASSERT_EQ(1, LValues.Count());
  EXPECT_EQ("4", LValues.Get(0));
}

TEST(HeaderList, IndexOfNameFollowsAnotherSeparator) {
  THeaders H({"a=1", "b = 2", "c: 3"});
  H.FList.SetNameValueSeparator("=");
  EXPECT_EQ(0, H.FList.IndexOfName("A"));
  // A blank before the separator belongs to the name, so "b " matches and "b" does not.
  EXPECT_EQ(1, H.FList.IndexOfName("b "));
  EXPECT_EQ(-1, H.FList.IndexOfName("b"));
  EXPECT_EQ(-1, H.FList.IndexOfName("c"));
  // "c: 3" holds no "=", which gives it the empty name.
  EXPECT_EQ(2, H.FList.IndexOfName(""));
  H.FList.SetNameValueSeparator(" := ");
  Fill(H.FList, {"x:=1", "y :=2", "x :=3"});
  // Read, the separator is " :=": the first line has none.
  EXPECT_EQ(0, H.FList.IndexOfName(""));
  EXPECT_EQ(1, H.FList.IndexOfName("Y"));
  EXPECT_EQ(2, H.FList.IndexOfName("x"));
  // Here the blank is part of the separator " :=", so the name is "x" without it, the reverse of
  // the "b " case above.
  EXPECT_EQ(-1, H.FList.IndexOfName("x "));
}
