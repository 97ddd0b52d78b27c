// Reading through the I/O handler: lines, limits, time-outs, disconnects,
// counts, numbers and streams, on real bytes over a socket pair.
#include "IdIOHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "IOHandlerFixture.h"
#include "IdResourceStringsCore.h"

namespace {

// One line-reading scenario. Lines has to list every line Input holds, because the test also
// demands an empty input buffer at the end. Name becomes part of a GoogleTest test name, so it may
// hold only letters, digits and underscores.
struct TLineCase {
  const char* Name;
  std::string Input;
  std::string Terminator;
  std::vector<std::string> Lines;
};

// The parameter pairs a scenario with the receive buffer size it runs under.
class ReadLnCases : public IOHandlerTest, public ::testing::WithParamInterface<std::tuple<TLineCase, int>> {};

// Every case runs once with whole receives and once with one byte per
// receive, so each terminator is also found across receive boundaries.
TEST_P(ReadLnCases, ReturnsTheLinesWithoutTheirTerminators) {
  const auto& [LCase, LRecvSize] = GetParam();
  // With a size of 1, an input such as "abc\r\ndef\n" needs nine receives, so CR and LF are always
  // handed over separately and ReadLn has to carry its search from one receive to the next.
  H->SetRecvBufferSize(LRecvSize);
  H->PeerWrite(LCase.Input);
  for (const std::string& LExpected : LCase.Lines) {
    EXPECT_EQ(H->ReadLn(LCase.Terminator), LExpected);
    EXPECT_FALSE(H->GetReadLnTimedOut());
  }
  // A terminator consumed only in part, or a line missing from the table, would leave bytes behind
  // and show up here.
  EXPECT_TRUE(H->InputBufferIsEmpty());
}

// With LF as terminator, a single CR directly before it is dropped: "abc\r\r\n" gives "abc\r".
// With CR LF as terminator the CR belongs to the terminator and nothing more is dropped, so
// "a\r\r\n" gives "a\r". In "twoENENDthree" the match starts at the second E, which leaves
// "twoEN".
const TLineCase GLineCases[] = {
    {"CrLfAndLoneLf", "abc\r\ndef\n", "\n", {"abc", "def"}},
    {"OnlyOneCrDropped", "abc\r\r\n", "\n", {"abc\r"}},
    {"CrNotBeforeLfKept", "a\rb\nc\r\n", "\n", {"a\rb", "c"}},
    {"EmptyLines", "\n\r\nx\n", "\n", {"", "", "x"}},
    {"EmptyTerminatorIsLf", "abc\r\nd\n", "", {"abc", "d"}},
    {"CrLfTerminator", "abc\r\ndef\r\n", "\r\n", {"abc", "def"}},
    {"CrLfTerminatorKeepsLoneLf", "a\nb\r\n", "\r\n", {"a\nb"}},
    {"LongTerminator", "oneENDtwoENENDthree END", "END", {"one", "twoEN", "three "}},
    {"CrKeptForOtherTerminators", "a\r\r\n", "\r\n", {"a\r"}},
};

// Nine scenarios times two receive sizes make 18 tests.
INSTANTIATE_TEST_SUITE_P(All, ReadLnCases,
                         ::testing::Combine(::testing::ValuesIn(GLineCases), ::testing::Values(32768, 1)),
                         [](const auto& AInfo) {
                           // The suffix keeps the two runs of a scenario apart; GoogleTest refuses
                           // duplicate names within a suite.
                           return std::string(std::get<0>(AInfo.param).Name) +
                                  (std::get<1>(AInfo.param) == 1 ? "_ByteReceives" : "");
                         });

TEST_F(IOHandlerTest, ReadLnFindsATerminatorSplitAcrossReceives) {
  // The first piece ends between CR and LF. ReadLn must hold on to the CR until the LF comes in
  // front of "def", and the same cut happens again at the end of the second line.
  PeerWriteLater({{0, "abc\r"}, {80, "\ndef\r"}, {80, "\n"}});
  EXPECT_EQ(H->ReadLn("\r\n"), "abc");
  EXPECT_EQ(H->ReadLn("\r\n"), "def");
  // A lower bound, since a stream socket is free to deliver a piece in several parts.
  EXPECT_GE(H->Receives, 3);
}

TEST_F(IOHandlerTest, ManyShortLinesCostOneReceive) {
  std::string LData;
  // The 500 lines add up to 4890 bytes, well under the default receive size of 32768, so one
  // receive can take them all. A ReadLn that went to the source before looking in the buffer would
  // raise the count.
  for (int i = 0; i < 500; ++i) LData += "line " + std::to_string(i) + "\r\n";
  H->PeerWrite(LData);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(H->ReadLn(), "line " + std::to_string(i));
  EXPECT_EQ(H->Receives, 1);
}

// The terminator's bytes are kept between reads; a new terminator or new
// encodings must not reuse the old ones.
TEST_F(IOHandlerTest, EachReadLnSearchesForItsOwnTerminatorInItsOwnEncoding) {
  H->PeerWrite("a|b;c\n");
  // The explicit length of 8 is needed because the text holds zero bytes; without it the string
  // would end after the "d".
  H->PeerWrite(std::string("d\0;\0e\0\n\0", 8));
  EXPECT_EQ("a", H->ReadLn("|"));
  EXPECT_EQ("b", H->ReadLn(";"));
  EXPECT_EQ("c", H->ReadLn("\n"));
  // The same terminator text in UTF-16LE is two bytes: ';' 0x00.
  IIdTextEncodingPtr LWide = IdTextEncoding_UTF16LE();
  // The previous ";" search used the one-byte form. Reusing it here would leave the 0x00 half of
  // the terminator in the buffer and shift the following read by one byte.
  EXPECT_EQ("d", H->ReadLn(";", IdTimeoutDefault, -1, LWide, IdTextEncoding_8Bit()));
  EXPECT_EQ("e", H->ReadLn("\n", IdTimeoutDefault, -1, LWide, IdTextEncoding_8Bit()));
  EXPECT_TRUE(H->InputBufferIsEmpty());
}

TEST_F(IOHandlerTest, CrLfTerminatorWithOnlyLfKeepsWaiting) {
  H->PeerWrite("abc\n");
  EXPECT_EQ(H->ReadLn("\r\n", 200), "");
  EXPECT_TRUE(H->GetReadLnTimedOut());
  // All four bytes, including the lone LF, are still there: a timed-out ReadLn consumes nothing.
  EXPECT_EQ(H->GetInputBuffer()->GetSize(), 4);
}

// ---- Line limit

struct TLimitCase {
  const char* Name;
  int Limit;       // AMaxLineLength; -1 takes MaxLineLength (16384)
  int LineLength;  // bytes before the terminator
  const char* Terminator;
  // Without a terminator the read has to raise on the number of buffered bytes alone, before any
  // line end is known.
  bool SendsTerminator;
  bool Accepted;
};

class ReadLnLimit : public IOHandlerTest, public ::testing::WithParamInterface<TLimitCase> {};

// The search is for LF in each case, so a CR sent before it counts as line content. With a limit
// of 10, nine bytes plus CR make 10 and pass, while ten bytes plus CR make 11 and raise, although
// the line without its CR would have fitted.
TEST_P(ReadLnLimit, AcceptsExactlyTheLimitAndRaisesBeyond) {
  const TLimitCase& C = GetParam();
  const std::string LLine(static_cast<size_t>(C.LineLength), 'x');
  H->PeerWrite(LLine + (C.SendsTerminator ? C.Terminator : ""));
  if (C.Accepted) {
    EXPECT_EQ(H->ReadLn("\n", IdTimeoutDefault, C.Limit), LLine);
  } else {
    // Written out as try and catch, rather than EXPECT_THROW, because the message text is checked
    // as well as the type.
    try {
      H->ReadLn("\n", IdTimeoutDefault, C.Limit);
      FAIL() << "no exception";
    } catch (const EIdReadLnMaxLineLengthExceeded& E) {
      EXPECT_STREQ(E.what(), "Max line length exceeded.");
    }
    // Nothing is lost by the failure.
    EXPECT_EQ(H->GetInputBuffer()->GetSize(),
              static_cast<int>(LLine.size() + (C.SendsTerminator ? strlen(C.Terminator) : 0)));
  }
}

// The default limit is probed from both sides: 16384 bytes pass, and 16385 raise with or without a
// terminator. A limit of 0 switches the check off, so 100000 bytes come back as one line.
INSTANTIATE_TEST_SUITE_P(
    All, ReadLnLimit,
    ::testing::Values(TLimitCase{"DefaultExactlyL", -1, 16384, "\n", true, true},
                      TLimitCase{"DefaultLPlusOneNoTerminator", -1, 16385, "\n", false, false},
                      TLimitCase{"DefaultLPlusOneWithTerminator", -1, 16385, "\n", true, false},
                      TLimitCase{"CrCountsAgainstLimit", 10, 10, "\r\n", true, false},
                      TLimitCase{"CrLfWithinLimit", 10, 9, "\r\n", true, true},
                      TLimitCase{"ZeroIsNoLimit", 0, 100000, "\n", true, true}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The line is 16385 times "a" plus "b". The first call returns 16384 bytes and reports a split;
// the second returns the one "a" left over plus "b", up to the LF, and reports none.
TEST_F(IOHandlerTest, SplitModeReturnsTheFirstLBytesAndThenTheRest) {
  const std::string LLong(16385, 'a');
  H->PeerWrite(LLong + "b\nnext\n");
  bool LSplit = false;
  EXPECT_EQ(H->ReadLnSplit(LSplit), std::string(16384, 'a'));
  EXPECT_TRUE(LSplit);
  EXPECT_EQ(H->GetMaxLineAction(), maException);  // restored
  EXPECT_EQ(H->ReadLnSplit(LSplit), "ab");
  EXPECT_FALSE(LSplit);
  EXPECT_EQ(H->ReadLn(), "next");

  // Now the split mode is set on the handler itself, and the outcome is read from its ReadLnSplit
  // flag. Seven bytes under a limit of 5 come back as five and then two; the flag describes the
  // latest read only.
  H->SetMaxLineAction(maSplit);
  H->PeerWrite(std::string(7, 'c') + "\n");
  EXPECT_EQ(H->ReadLn("\n", IdTimeoutDefault, 5), "ccccc");
  EXPECT_TRUE(H->ReadLnSplit());
  EXPECT_EQ(H->ReadLn("\n", IdTimeoutDefault, 5), "cc");
  EXPECT_FALSE(H->ReadLnSplit());
}

// ---- Time-outs

TEST_F(IOHandlerTest, ReadLnWithZeroTimeoutReturnsAtOnce) {
  // An explicit time-out of 0 means no waiting at all. This differs from a ReadTimeout property of
  // 0, which waits without limit.
  long long LMs = ElapsedMs([&] { EXPECT_EQ(H->ReadLn("\n", 0), ""); });
  EXPECT_TRUE(H->GetReadLnTimedOut());
  EXPECT_LT(LMs, 100);
}

TEST_F(IOHandlerTest, ReadLnTimeOutKeepsThePartialLine) {
  H->SetReadTimeout(150);
  H->PeerWrite("partial");
  long long LMs = ElapsedMs([&] { EXPECT_EQ(H->ReadLn(), ""); });
  EXPECT_TRUE(H->GetReadLnTimedOut());
  // The bound lies a little under the 150 that was set, so that timer rounding does not fail the
  // test.
  EXPECT_GE(LMs, 140);
  H->PeerWrite(" line\n");
  // The bytes kept by the timed-out read and those sent afterwards form one line, and the
  // successful read clears the flag.
  EXPECT_EQ(H->ReadLn(), "partial line");
  EXPECT_FALSE(H->GetReadLnTimedOut());
}

TEST_F(IOHandlerTest, ExplicitTimeoutBoundsTheWholeLine) {
  // Data keeps coming, but the line as a whole takes longer than allowed.
  PeerWriteLater({{50, "a"}, {50, "b"}, {50, "c"}, {50, "d"}, {200, "\n"}});
  // The time-out covers the call as a whole: although pieces keep arriving, the LF is not there
  // within 120 ms, so the result is empty and the flag is set.
  EXPECT_EQ(H->ReadLn("\n", 120), "");
  EXPECT_TRUE(H->GetReadLnTimedOut());
  JoinPeer();
  // Bytes received before the time-out and those sent after it join up in the buffer.
  EXPECT_EQ(H->ReadLn(), "abcd");
}

TEST_F(IOHandlerTest, ReadTimeoutZeroWaitsWithoutLimitLikeMinusOne) {
  // If either value meant "do not wait", the reads below would come back empty before the delayed
  // data is sent.
  for (int LTimeout : {0, -1}) {
    H->SetReadTimeout(LTimeout);
    PeerWriteLater({{200, "late\n"}});
    EXPECT_EQ(H->ReadLn(), "late");
    EXPECT_FALSE(H->GetReadLnTimedOut());
    TIdBytes LBytes;
    PeerWriteLater({{200, "xy"}});
    // A count of -1 takes whatever has arrived, but it still waits for the first bytes. Only an
    // expired time-out makes it return with nothing.
    H->ReadBytes(LBytes, -1);
    EXPECT_EQ(Bytes(LBytes), "xy");
    JoinPeer();
  }
}

TEST_F(IOHandlerTest, ReadTimeoutRaisesForCountedReads) {
  H->SetReadTimeout(100);
  H->PeerWrite("ab");
  TIdBytes LBytes;
  try {
    // Two of the three bytes are there. Unlike ReadLn, which returns an empty string and sets a
    // flag, a counted read reports the time-out by raising, and the two bytes stay in the input
    // buffer.
    H->ReadBytes(LBytes, 3);
    FAIL() << "no exception";
  } catch (const EIdReadTimeout& E) {
    EXPECT_STREQ(E.what(), "Read timed out.");
  }
  EXPECT_EQ(H->GetInputBuffer()->GetSize(), 2);
}

// ---- Peer closing

TEST_F(IOHandlerTest, PeerCloseWithoutTerminatorRaisesAndKeepsTheBytes) {
  H->PeerWrite("abc");
  H->PeerShutdownWrite();
  try {
    // A close is an error for ReadLn, whereas a time-out only sets a flag. The unfinished line
    // stays readable through the buffer afterwards.
    H->ReadLn();
    FAIL() << "no exception";
  } catch (const EIdConnClosedGracefully& E) {
    EXPECT_STREQ(E.what(), "Connection Closed Gracefully.");
  }
  EXPECT_EQ(H->GetInputBuffer()->GetSize(), 3);
  EXPECT_TRUE(H->GetClosedGracefully());
  EXPECT_EQ(H->InputBufferAsString(), "abc");
}

TEST_F(IOHandlerTest, PeerCloseAfterALineServesTheLineFirst) {
  H->PeerWrite("abc\n");
  H->PeerShutdownWrite();
  EXPECT_EQ(H->ReadLn(), "abc");
  // With the buffer used up, the read has to go back to the source and meets the close there.
  EXPECT_THROW(H->ReadLn(), EIdConnClosedGracefully);
}

TEST_F(IOHandlerTest, BufferedBytesOutliveThePeer) {
  H->PeerWrite("abcd");
  H->PeerShutdownWrite();
  EXPECT_TRUE(H->CheckForDataOnSource(1000));
  // The data was already moved into the buffer by the check above, so this receive meets the
  // close. The first argument is false, so that is reported by returning 0 instead of raising.
  EXPECT_EQ(H->ReadFromSource(false, 1000, false), 0);
  EXPECT_TRUE(H->GetClosedGracefully());
  TIdBytes LBytes;
  H->ReadBytes(LBytes, 4, false);  // enough arrived: no error
  EXPECT_EQ(Bytes(LBytes), "abcd");
  // The four buffered bytes are gone; one more byte would have to come from the closed source.
  EXPECT_THROW(H->ReadByte(), EIdConnClosedGracefully);
}

TEST_F(IOHandlerTest, CountedReadPastACloseRaises) {
  H->PeerWrite("abc");
  H->PeerShutdownWrite();
  TIdBytes LBytes;
  // Only three of the five bytes can ever come. They are left in the input buffer instead of being
  // handed out as a short result.
  EXPECT_THROW(H->ReadBytes(LBytes, 5), EIdConnClosedGracefully);
  EXPECT_EQ(H->GetInputBuffer()->GetSize(), 3);
}

TEST_F(IOHandlerTest, ReadFromSourceOnAClosedHandler) {
  // Nothing buffered: the closed handler counts as disconnected.
  H->Close();
  // The first argument decides how the disconnect is reported: true raises, false returns 0.
  EXPECT_THROW(H->ReadFromSource(true, 0, false), EIdConnClosedGracefully);
  EXPECT_EQ(H->ReadFromSource(false, 0, false), 0);

  // Bytes still buffered but the source gone.
  H->Open();
  H->PeerWrite("x");
  ASSERT_TRUE(H->CheckForDataOnSource(1000));
  H->Close();
  try {
    // The buffered byte changes the kind of error. With an empty buffer the same call raised
    // EIdConnClosedGracefully; with data still to be read it raises EIdNotConnected and leaves the
    // byte alone.
    H->ReadFromSource(true, 0, false);
    FAIL() << "no exception";
  } catch (const EIdNotConnected& E) {
    EXPECT_STREQ(E.what(), "Not Connected");
  }
  EXPECT_EQ(H->InputBufferAsString(), "x");
}

// ---- Byte counts and numbers

TEST_F(IOHandlerTest, ReadBytesCopiesOrAppends) {
  H->PeerWrite("0123456789");
  // Six bytes, longer than the first read, so that overwriting shows: four bytes replace the start
  // and "xx" survives. The appending read then adds "45" at the end, giving eight bytes.
  TIdBytes LBytes{'x', 'x', 'x', 'x', 'x', 'x'};
  H->CheckForDataOnSource(1000);
  H->ReadBytes(LBytes, 4, false);  // to the start, never shortened
  EXPECT_EQ(Bytes(LBytes), "0123xx");
  EXPECT_EQ(H->GetInputBuffer()->GetSize(), 6);
  H->ReadBytes(LBytes, 2, true);
  EXPECT_EQ(Bytes(LBytes), "0123xx45");
  H->ReadBytes(LBytes, 0, true);
  EXPECT_EQ(LBytes.size(), 8u);
  TIdBytes LRest;
  H->ReadBytes(LRest, -1);
  EXPECT_EQ(Bytes(LRest), "6789");
}

TEST_F(IOHandlerTest, ReadBytesOfAnyWithNothingArrivingTakesNothing) {
  H->SetReadTimeout(100);
  TIdBytes LBytes;
  // The time-out passes without data and nothing is raised, in contrast to a read with a positive
  // count.
  H->ReadBytes(LBytes, -1);
  EXPECT_TRUE(LBytes.empty());
}

TEST_F(IOHandlerTest, IntegersComeInNetworkOrder) {
  // The bytes are laid out in the order of the reads below, with widths 2, 2, 2, 4, 4, 8, 8 and 1,
  // which makes 31. Changing a read or its width shifts everything after it.
  H->PeerWrite(
      std::string("\x12\x34\x12\x34\xff\xfe\x01\x02\x03\x04\xff\xff\xff\xfe"
                  "\x01\x02\x03\x04\x05\x06\x07\x08\xff\xff\xff\xff\xff\xff\xff\xfd\x7f",
                  31));
  EXPECT_EQ(H->ReadUInt16(), 0x1234);
  EXPECT_EQ(H->ReadWord(false), 0x3412);  // host order on this little-endian machine
  // The bytes FF FE form 0xFFFE, which is -2 as a signed 16-bit value.
  EXPECT_EQ(H->ReadInt16(), -2);
  EXPECT_EQ(H->ReadUInt32(), 0x01020304u);
  EXPECT_EQ(H->ReadLongInt(), -2);
  EXPECT_EQ(H->ReadUInt64(), 0x0102030405060708ull);
  EXPECT_EQ(H->ReadInt64(), -3);
  EXPECT_EQ(H->ReadByte(), 0x7f);
}

TEST_F(IOHandlerTest, ReadStringTakesExactlyTheCount) {
  H->PeerWrite("hello world");
  // A count of 0 must take nothing from the buffer; otherwise the next read would not start at
  // "h".
  EXPECT_EQ(H->ReadString(0), "");
  EXPECT_EQ(H->ReadString(5), "hello");
  EXPECT_EQ(H->ReadString(6), " world");
}

// ---- Encodings on read

TEST_F(IOHandlerTest, ReadEncodings) {
  const std::string LZurich = "Z\xC3\xBCrich";
  // DefString and DefAnsi are set as the handler's defaults, ByteArg and DestArg are passed to
  // ReadLn. The byte encoding decodes what was sent, the destination encoding forms the result,
  // and a null argument falls back to the matching default.
  struct TCase {
    const char* Name;
    IIdTextEncodingPtr DefString, DefAnsi, ByteArg, DestArg;
    std::string Expected;
  } LCases[] = {
      // ASCII bytes to the OS default ("ASCII" converter): stops at the
      // first replacement character.
      {"Defaults", nullptr, nullptr, nullptr, nullptr, "Z"},
      {"AsciiToUtf8", nullptr, IdTextEncoding_UTF8(), nullptr, nullptr, "Z\xEF\xBF\xBD\xEF\xBF\xBDrich"},
      {"Utf8Both", IdTextEncoding_UTF8(), IdTextEncoding_UTF8(), nullptr, nullptr, LZurich},
      {"ArgumentsWin", nullptr, nullptr, IdTextEncoding_UTF8(), IdTextEncoding_UTF8(), LZurich},
      {"Utf8ToLatin1", IdTextEncoding_UTF8(), IdTextEncoding_8Bit(), nullptr, nullptr, "Z\xFCrich"},
  };
  // One handler serves all cases, so both defaults are set each time, even to null, to keep one
  // case from leaking into the next.
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Name);
    H->SetDefStringEncoding(C.DefString);
    H->SetDefAnsiEncoding(C.DefAnsi);
    H->PeerWrite(LZurich + "\r\n");
    // In "AsciiToUtf8" the bytes C3 and BC are each invalid ASCII, so each becomes U+FFFD, written
    // as EF BF BD. In "Utf8ToLatin1" the same two bytes decode to the single character U+00FC and
    // come out as the one byte FC.
    EXPECT_EQ(H->ReadLn(C.ByteArg, C.DestArg), C.Expected);
  }
}

TEST_F(IOHandlerTest, SettingNoEncodingStoresTheDefaults) {
  EXPECT_EQ(H->GetDefStringEncoding(), IdTextEncoding_ASCII());
  EXPECT_EQ(H->GetDefAnsiEncoding(), IdTextEncoding_OSDefault());
  // UTF-8 is set first so that the null assignments below have a value to replace; otherwise they
  // could do nothing and still pass.
  H->SetDefStringEncoding(IdTextEncoding_UTF8());
  H->SetDefAnsiEncoding(IdTextEncoding_UTF8());
  H->SetDefStringEncoding(nullptr);
  H->SetDefAnsiEncoding(nullptr);
  EXPECT_EQ(H->GetDefStringEncoding(), IdTextEncoding(encIdDefault));
  EXPECT_EQ(H->GetDefAnsiEncoding(), IdTextEncoding(encOSDefault));
}

TEST_F(IOHandlerTest, ReadCharDecodesWholeCharacters) {
  H->SetDefAnsiEncoding(IdTextEncoding_UTF8());
  H->PeerWrite("a\xC3\xA9z");
  EXPECT_EQ(H->ReadChar(), 'a');
  // Both bytes of the two-byte character are consumed; the first byte of
  // its UTF-8 form is returned.
  EXPECT_EQ(static_cast<unsigned char>(H->ReadChar(IdTextEncoding_UTF8())), 0xC3);
  // Had the previous call taken only C3, this one would meet the leftover A9 instead of "z".
  EXPECT_EQ(H->ReadChar(), 'z');
  EXPECT_TRUE(H->InputBufferIsEmpty());
}

// ---- Other line reads

TEST_F(IOHandlerTest, ReadLnRFCUndoesDotStuffing) {
  H->PeerWrite("..dot\r\nplain\r\n.\r\n");
  struct {
    std::string Line;
    bool End;
  } LExpected[] = {{".dot", false}, {"plain", false}, {".", true}};
  for (const auto& E : LExpected) {
    // Starts out as the opposite of the expected value, so the check passes only if the call
    // really writes it.
    bool LEnd = !E.End;
    EXPECT_EQ(H->ReadLnRFC(LEnd), E.Line);
    EXPECT_EQ(LEnd, E.End);
  }
  H->PeerWrite("..x|END|");
  bool LEnd = true;
  // With a delimiter other than "." the leading double dot is still reduced to one. The delimiter
  // line itself is returned as the text, with the flag set.
  EXPECT_EQ(H->ReadLnRFC(LEnd, "|", "END"), ".x");
  EXPECT_FALSE(LEnd);
  EXPECT_EQ(H->ReadLnRFC(LEnd, "|", "END"), "END");
  EXPECT_TRUE(LEnd);
}

TEST_F(IOHandlerTest, ReadLnWaitSkipsBlankLines) {
  H->PeerWrite("\r\n \t \r\n  abc \r\n\r\n\r\n");
  // Two blank lines are skipped, one of them only spaces and a tab, and the result is trimmed on
  // both sides.
  EXPECT_EQ(H->ReadLnWait(), "abc");
  try {
    // The two empty lines still buffered use up both attempts.
    H->ReadLnWait(2);
    FAIL() << "no exception";
  } catch (const EIdReadLnWaitMaxAttemptsExceeded& E) {
    EXPECT_STREQ(E.what(), "Max line read attempts exceeded.");
  }
  // Nothing is left to read now. A time-out must raise here: ReadLn returns an empty string for
  // it, and taking that for a blank line would loop forever.
  H->SetReadTimeout(80);
  EXPECT_THROW(H->ReadLnWait(), EIdReadTimeout);
}

TEST_F(IOHandlerTest, ReadStringsWithAndWithoutCount) {
  // The list starts with its line count as four bytes in network order, here 2. The explicit
  // length is needed because the prefix begins with zero bytes.
  H->PeerWrite(std::string("\x00\x00\x00\x02", 4) + "one\r\ntwo\nthree\n");
  TStringList LList;
  H->ReadStrings(&LList);
  ASSERT_EQ(LList.Count(), 2);
  EXPECT_EQ(LList.Get(0), "one");
  EXPECT_EQ(LList.Get(1), "two");
  // A count passed in means that no prefix is read. The line is added to the list, which still
  // holds the first two.
  H->ReadStrings(&LList, 1);
  EXPECT_EQ(LList.Get(2), "three");
  EXPECT_EQ(LList.UpdateCount(), 0);
}

// Left is what must remain in the input buffer after the call.
struct TWaitForCase {
  const char* Name;
  bool Remove, Inclusive;
  std::string Result, Left;
};

TEST_F(IOHandlerTest, WaitForAcrossReceives) {
  // The two flags act independently: Remove decides whether the terminator leaves the buffer,
  // Inclusive whether it appears in the result. With Remove off and Inclusive on it shows up in
  // both. The text before it is consumed in all four cases.
  const TWaitForCase LCases[] = {
      {"Remove", true, false, "head", "tail"},
      {"RemoveInclusive", true, true, "head<END>", "tail"},
      {"Keep", false, false, "head", "<END>tail"},
      {"KeepInclusive", false, true, "head<END>", "<END>tail"},
  };
  for (const auto& C : LCases) {
    SCOPED_TRACE(C.Name);
    H->Open();
    // One byte per receive means that "<END>" is cut at each possible place.
    H->SetRecvBufferSize(1);
    H->PeerWrite("head<END>tail");
    EXPECT_EQ(H->WaitFor("<END>", C.Remove, C.Inclusive), C.Result);
    EXPECT_EQ(H->ReadString(static_cast<int>(C.Left.size())), C.Left);
  }
  H->SetReadTimeout(50);
  EXPECT_THROW(H->WaitFor("never"), EIdReadTimeout);
}

// ---- Streams

TEST_F(IOHandlerTest, ReadStreamMovesBufferedBytesFirstThenReads) {
  H->PeerWrite(std::string(40, 'a'));
  ASSERT_TRUE(H->CheckForDataOnSource(1000));
  ASSERT_EQ(H->GetInputBuffer()->GetSize(), 40);
  PeerWriteLater({{50, std::string(60, 'b') + "rest"}});
  TMemoryStream LStream;
  // Of the 100 bytes, 40 come from the buffer and 60 from the socket. "rest" may arrive together
  // with those 60, and must then end up in the input buffer and not in the stream.
  H->ReadStream(&LStream, 100, false);
  EXPECT_EQ(LStream.DataString(), std::string(40, 'a') + std::string(60, 'b'));
  EXPECT_EQ(LStream.GetSize(), 100);
  JoinPeer();
  EXPECT_EQ(H->ReadString(4), "rest");
}

TEST_F(IOHandlerTest, ReadStreamCountedWithACloseBeforeTheCount) {
  H->PeerWrite(std::string(40, 'a'));
  ASSERT_TRUE(H->CheckForDataOnSource(1000));
  PeerWriteLater({{30, std::string(40, 'b')}}, true);
  TMemoryStream LStream;
  EXPECT_THROW(H->ReadStream(&LStream, 100, false), EIdConnClosedGracefully);
  // The stream was sized for 100 and is cut back to what arrived.
  EXPECT_EQ(LStream.GetSize(), 80);
  EXPECT_EQ(LStream.DataString(), std::string(40, 'a') + std::string(40, 'b'));
}

TEST_F(IOHandlerTest, ReadStreamUntilDisconnectTakesEverything) {
  std::string LBody;
  // The letters repeat with a period of 26, which does not divide 32768, so a lost or swapped
  // receive block would break the pattern as well as the length.
  for (int i = 0; i < 300000; ++i) LBody += static_cast<char>('a' + i % 26);
  PeerWriteLater({{0, LBody.substr(0, 100000)}, {20, LBody.substr(100000)}}, true);
  TMemoryStream LStream;
  // Data already in the stream shows that reading continues at the current position instead of
  // starting over.
  LStream.WriteBuffer("pre", 3);
  // In this mode the peer's close is the expected end, so it does not raise.
  H->ReadStream(&LStream, -1, true);
  EXPECT_EQ(LStream.DataString(), "pre" + LBody);
  EXPECT_TRUE(H->GetClosedGracefully());
}

TEST_F(IOHandlerTest, ReadStreamUntilDisconnectStillTimesOut) {
  H->SetReadTimeout(100);
  H->PeerWrite("some");
  TMemoryStream LStream;
  // The peer stays connected, so the end is never reached. What came before the time-out has
  // already been moved to the stream.
  EXPECT_THROW(H->ReadStream(&LStream, -1, true), EIdReadTimeout);
  EXPECT_EQ(LStream.DataString(), "some");
}

TEST_F(IOHandlerTest, ReadStreamWithALengthPrefix) {
  // Four prefix bytes with the value 3 and then the content, seven bytes in all. The literal is
  // split because a hex escape would otherwise swallow the "abc" that follows as further hex
  // digits.
  H->PeerWrite(
      std::string("\x00\x00\x00\x03"
                  "abc",
                  7));
  TMemoryStream LStream;
  H->ReadStream(&LStream);
  EXPECT_EQ(LStream.DataString(), "abc");

  // Large streams use an eight-byte prefix. Here it announces 2, so "de" goes to the stream and
  // "f\n" has to stay for the ReadLn below.
  H->SetLargeStream(true);
  H->PeerWrite(
      std::string("\x00\x00\x00\x00\x00\x00\x00\x02"
                  "de"
                  "f\n",
                  12));
  TMemoryStream LLarge;
  H->ReadStream(&LLarge);
  EXPECT_EQ(LLarge.DataString(), "de");
  EXPECT_EQ(H->ReadLn(), "f");
}

TEST_F(IOHandlerTest, ReadStreamWithoutAStreamDropsTheBytes) {
  H->PeerWrite(std::string(5000, 'z') + "after\n");
  // Without a stream the 5000 bytes are still consumed, which keeps the connection in step for the
  // next line.
  H->ReadStream(nullptr, 5000, false);
  EXPECT_EQ(H->ReadLn(), "after");
}

TEST_F(IOHandlerTest, ReadStreamRefusesAStreamThatWouldOverflow) {
  TMemoryStream LStream;
  // With the position at 1, adding the largest 64-bit count would exceed the range. The request is
  // refused with the stream left at its one byte.
  LStream.WriteBuffer("x", 1);
  H->PeerWrite("abc");
  try {
    H->ReadStream(&LStream, std::numeric_limits<std::int64_t>::max(), false);
    FAIL() << "no exception";
  } catch (const EIdIOHandlerStreamDataTooLarge& E) {
    EXPECT_STREQ(E.what(), "Data is too large for stream");
  }
  EXPECT_EQ(LStream.GetSize(), 1);
}

// A count announced by the peer (a length prefix, or a Content-Length handed
// in by a protocol) must not make the stream take that much memory before
// the bytes are there: a lying peer would otherwise exhaust it with 8 bytes.
TEST_F(IOHandlerTest, ReadStreamDoesNotReserveAHugeAnnouncedCountUpFront) {
  // 2 to the power of 40, one tebibyte, while only three bytes are really sent.
  constexpr std::int64_t LHuge = std::int64_t{1} << 40;
  struct TCase {
    const char* Name;
    bool LargeStreamPrefix;
  };
  for (const TCase& C :
       {TCase{"count given by the caller", false}, TCase{"64-bit prefix from the peer", true}}) {
    SCOPED_TRACE(C.Name);
    H->Open();
    std::string LWire;
    if (C.LargeStreamPrefix) {
      // Writes the count with its highest byte first, as ReadStream expects it: 00 00 01 00 00 00
      // 00 00.
      for (int i = 7; i >= 0; --i) LWire += static_cast<char>((LHuge >> (8 * i)) & 0xFF);
    }
    H->PeerWrite(LWire + "abc");
    H->PeerShutdownWrite();
    H->SetLargeStream(C.LargeStreamPrefix);
    TMemoryStream LStream;
    // With -1 the count comes from the prefix on the wire; otherwise it is the argument and no
    // prefix is sent. Both ways end in the close after three bytes, and the stream must be left at
    // exactly those three.
    EXPECT_THROW(H->ReadStream(&LStream, C.LargeStreamPrefix ? -1 : LHuge, false), EIdConnClosedGracefully);
    EXPECT_EQ(LStream.GetSize(), 3);
    EXPECT_EQ(LStream.DataString(), "abc");
  }
}

TEST_F(IOHandlerTest, ReadStreamReportsProgress) {
  std::vector<std::string> LEvents;
  H->OnWorkBegin = [&](auto*, TWorkMode AMode, std::int64_t AMax) {
    LEvents.push_back("begin " + std::to_string(AMode) + " " + std::to_string(AMax));
  };
  std::int64_t LLast = -1;
  // How often OnWork fires depends on how the data is cut into receives, so only the last running
  // total is checked. Begin and end must come exactly once each.
  H->OnWork = [&](auto*, TWorkMode, std::int64_t ACount) { LLast = ACount; };
  H->OnWorkEnd = [&](auto*, TWorkMode AMode) { LEvents.push_back("end " + std::to_string(AMode)); };
  PeerWriteLater({{0, std::string(30, 'a')}, {30, std::string(70, 'b')}});
  TMemoryStream LStream;
  H->ReadStream(&LStream, 100, false);
  EXPECT_EQ(LEvents, (std::vector<std::string>{"begin 0 100", "end 0"}));
  EXPECT_EQ(LLast, 100);
}

// ---- Discarding and draining

TEST_F(IOHandlerTest, DiscardSkipsAcrossReceives) {
  // Nothing has been sent yet, so a receive here would wait for data. Discarding zero bytes must
  // not touch the source.
  H->Discard(0);
  EXPECT_EQ(H->Receives, 0);
  PeerWriteLater({{0, std::string(10, 'a')}, {30, std::string(10, 'b') + "keep\n"}});
  // Ten bytes come from the first piece and ten from the second; "keep\n", sent along with the
  // latter, must stay.
  H->Discard(20);
  EXPECT_EQ(H->ReadLn(), "keep");
}

TEST_F(IOHandlerTest, DiscardPastACloseRaises) {
  H->PeerWrite("abc");
  H->PeerShutdownWrite();
  EXPECT_THROW(H->Discard(10), EIdConnClosedGracefully);
}

TEST_F(IOHandlerTest, DiscardAllEndsNormallyAtTheClose) {
  PeerWriteLater({{0, std::string(50000, 'a')}, {30, "more"}}, true);
  H->DiscardAll();
  EXPECT_TRUE(H->InputBufferIsEmpty());
  JoinPeer();

  // A handler already closed with bytes still buffered.
  H->Open();
  H->PeerWrite("left");
  ASSERT_TRUE(H->CheckForDataOnSource(1000));
  H->CloseGracefully();
  // The source is already closed, so the buffer has to be emptied without the close being raised
  // as an error.
  H->DiscardAll();
  EXPECT_TRUE(H->InputBufferIsEmpty());
}

TEST_F(IOHandlerTest, DiscardAllPassesATimeOutOn) {
  H->SetReadTimeout(80);
  H->PeerWrite("abc");
  // Only a close counts as the normal end. The bytes that did arrive are dropped before the
  // time-out is raised.
  EXPECT_THROW(H->DiscardAll(), EIdReadTimeout);
  EXPECT_TRUE(H->InputBufferIsEmpty());
}

TEST_F(IOHandlerTest, AllDataReturnsEverythingUntilTheClose) {
  // The pause between the pieces must not be mistaken for the end; only the close is.
  PeerWriteLater({{0, "first "}, {300, "second"}}, true);
  EXPECT_EQ(H->AllData(), "first second");
}

// ---- Capture

TEST_F(IOHandlerTest, CaptureIntoAListOrAStream) {
  const std::string LInput = "a\r\n..b\r\n\r\n.\r\n";
  H->PeerWrite(LInput);
  TStringList LList;
  int LCount = -1;
  // The closing "." is neither stored nor counted, while the empty line before it is both.
  H->Capture(&LList, LCount);
  EXPECT_EQ(LCount, 3);
  ASSERT_EQ(LList.Count(), 3);
  EXPECT_EQ(LList.Get(1), ".b");
  EXPECT_EQ(LList.Get(2), "");

  H->PeerWrite(LInput);
  TMemoryStream LStream;
  H->Capture(&LStream);
  // Each captured line is written with CR LF after it, and "..b" has lost its extra dot.
  EXPECT_EQ(LStream.DataString(), "a\r\n.b\r\n\r\n");

  H->PeerWrite("..x\nEOF\n");
  TStringList LRaw;
  // The last argument turns the dot handling off, so "..x" is kept as sent and only "EOF" ends the
  // capture.
  H->Capture(&LRaw, "EOF", false);
  ASSERT_EQ(LRaw.Count(), 1);
  EXPECT_EQ(LRaw.Get(0), "..x");
}

TEST_F(IOHandlerTest, CaptureLimitAcceptsOneLineMoreThanTheSetting) {
  H->SetMaxCapturedLines(2);
  H->PeerWrite("1\n2\n3\n.\n");
  TStringList LList;
  H->Capture(&LList);
  EXPECT_EQ(LList.Count(), 3);

  // With a setting of 2, three lines passed above; here the fourth raises. The update count
  // checked below must be back at 0 even though the capture was left by an exception.
  H->PeerWrite("1\n2\n3\n4\n.\n");
  TStringList LOver;
  try {
    H->Capture(&LOver);
    FAIL() << "no exception";
  } catch (const EIdMaxCaptureLineExceeded& E) {
    EXPECT_STREQ(E.what(), "Maximum number of line allowed exceeded");
  }
  EXPECT_EQ(LOver.UpdateCount(), 0);
}

TEST_F(IOHandlerTest, CaptureRefusesOtherObjects) {
  TStringList LList;
  TOwnedPtr<TComponent> LNeither(TComponent::Create<TComponent>());
  int LCount;
  try {
    // No data has been sent, so the object has to be refused before the first line is read;
    // otherwise the call would wait.
    H->PerformCapture(LNeither.get(), LCount, ".", true);
    FAIL() << "no exception";
  } catch (const EIdObjectTypeNotSupported& E) {
    EXPECT_STREQ(E.what(), "Object type not supported.");
  }
}

// A peer that stops sending must not make a capture collect empty lines
// forever.
TEST_F(IOHandlerTest, CaptureTimesOutOnAStalledPeer) {
  H->SetReadTimeout(20);
  // The limit only keeps a faulty capture from running forever.
  H->SetMaxCapturedLines(5);
  H->PeerWrite("one\n");
  TStringList LList;
  // ReadLn reports a time-out as an empty string plus a flag. A capture that looked only at the
  // string would add empty lines, so the list must hold "one" and nothing else.
  EXPECT_THROW(H->Capture(&LList), EIdReadTimeout);
  EXPECT_EQ(LList.Count(), 1);
}

// ---- Interactive line entry

TEST_F(IOHandlerTest, InputLnEditsAndEchoes) {
  // The backspace removes "b" and is echoed as back, space, back. The tab fills up to column 8,
  // which after "ac" takes six spaces. The escape character is dropped without an echo.
  H->PeerWrite("ab\bc\td\x1b\r\n");
  EXPECT_EQ(H->InputLn(), "ac      d");
  EXPECT_EQ(H->PeerRead(), "ab\b \bc      d\r\n");

  H->PeerWrite("pw\td\n");
  // With a tab width of 0 the tab is kept as it is and echoed unmasked, while the other characters
  // are echoed as "*".
  EXPECT_EQ(H->InputLn("*", true, 0), "pw\td");
  EXPECT_EQ(H->PeerRead(), "**\t*\r\n");

  H->PeerWrite("abcdef\n");
  EXPECT_EQ(H->InputLn("", false, 8, 3), "abcd");
  // With echo switched off, not even the line end is sent back.
  EXPECT_EQ(H->PeerRead(50), "");
}

// ---- Life cycle

TEST_F(IOHandlerTest, DefaultsAfterCreation) {
  // A new handler is needed because the fixture's own one is already open.
  TOwnedPtr<TSocketPairIOHandler> LFresh(TComponent::Create<TSocketPairIOHandler>());
  EXPECT_FALSE(LFresh->GetLargeStream());
  EXPECT_FALSE(LFresh->GetOpened());
  EXPECT_EQ(LFresh->GetMaxLineLength(), 16384);
  EXPECT_EQ(LFresh->GetMaxLineAction(), maException);
  EXPECT_EQ(LFresh->GetMaxCapturedLines(), -1);
  EXPECT_EQ(LFresh->GetReadTimeout(), -1);
  EXPECT_EQ(LFresh->GetRecvBufferSize(), 32768);
  EXPECT_EQ(LFresh->GetSendBufferSize(), 32768);
  EXPECT_EQ(LFresh->GetWriteBufferThreshold(), 0);
  EXPECT_EQ(LFresh->GetConnectTimeout(), 0);
  ASSERT_NE(LFresh->GetInputBuffer(), nullptr);
  EXPECT_FALSE(LFresh->WriteBufferingActive());
}

TEST_F(IOHandlerTest, OpenClearsWhatCloseKeeps) {
  H->PeerWrite("kept");
  ASSERT_TRUE(H->CheckForDataOnSource(1000));
  H->Close();
  EXPECT_FALSE(H->GetOpened());
  EXPECT_EQ(H->GetInputBuffer()->GetSize(), 4);
  // Sets the graceful-close flag, so that Open has both a flag and buffered bytes to clear.
  H->CloseGracefully();
  H->Open();
  EXPECT_TRUE(H->GetOpened());
  EXPECT_FALSE(H->GetClosedGracefully());
  EXPECT_TRUE(H->InputBufferIsEmpty());
}

TEST_F(IOHandlerTest, FreeingClosesThroughTheMostDerivedClose) {
  TSocketPairIOHandler* LOther = TComponent::Create<TSocketPairIOHandler>();
  LOther->Open();
  // The duplicate descriptor stays valid after the handler is freed, which lets the test watch the
  // other end of the pair.
  int LPeer = ::dup(LOther->PeerFd());
  FreeObject(LOther);
  char LByte;
  pollfd LPoll{LPeer, POLLIN, 0};
  // Bounds the wait: if freeing did not close the handler's end, poll would return 0 and the test
  // would fail here instead of blocking in recv. The 0 from recv then means end of stream.
  ASSERT_EQ(::poll(&LPoll, 1, 1000), 1);
  EXPECT_EQ(::recv(LPeer, &LByte, 1, 0), 0);
  ::close(LPeer);
}

// ---- Lines cut anywhere

struct TSplitCase {
  const char* Name;
  std::string Terminator;
  // The byte encoding and the encoding of the result: with one encoding on
  // both sides the bytes come back as they are, with two they are converted.
  IIdTextEncodingPtr (*ByteEncoding)();
  // Stored as functions, like the one above, so that building the table during static
  // initialisation does not yet ask the library for an encoding.
  IIdTextEncodingPtr (*DestEncoding)();
  std::string Wire;      // one line and its terminator, as sent
  std::string Expected;  // what ReadLn returns
};

// Puts a zero byte after each character, which is UTF-16LE for ASCII text: "\n" becomes 0A 00. It
// would be wrong for bytes above 0x7F.
std::string Utf16Bytes(const std::string& AAscii) {
  std::string L;
  for (char C : AAscii) {
    L += C;
    L += '\0';
  }
  return L;
}

// In "aENbENEND" the second "EN" is followed by another E, so the search must give up that partial
// match and begin again at the next E. In the UTF-16 cases, cuts after an odd number of bytes also
// split a character in half.
const TSplitCase GSplitCases[] = {
    {"Lf", "\n", IdTextEncoding_ASCII, IdTextEncoding_ASCII, "ab cd\n", "ab cd"},
    {"CrLfUnderLf", "\n", IdTextEncoding_ASCII, IdTextEncoding_ASCII, "ab cd\r\n", "ab cd"},
    {"CrLf", "\r\n", IdTextEncoding_ASCII, IdTextEncoding_ASCII, "ab\rc\nd\r\n", "ab\rc\nd"},
    {"CustomByte", "|", IdTextEncoding_8Bit, IdTextEncoding_8Bit, "ab\ncd|", "ab\ncd"},
    // Fragments of the terminator inside the line must not end it.
    {"MultiByte", "END", IdTextEncoding_UTF8, IdTextEncoding_UTF8, "aENbENEND", "aENbEN"},
    {"ConvertedLf", "\n", IdTextEncoding_ASCII, IdTextEncoding_UTF8, "ab cd\r\n", "ab cd"},
    {"Utf16Lf", "\n", IdTextEncoding_UTF16LE, IdTextEncoding_8Bit, Utf16Bytes("ab\rc\n"), "ab\rc"},
    {"Utf16MultiByte", "--", IdTextEncoding_UTF16LE, IdTextEncoding_8Bit, Utf16Bytes("a-b--"), "a-b"},
};

class ReadLnSplit : public IOHandlerTest, public ::testing::WithParamInterface<TSplitCase> {};

// The first k bytes come in one receive and the rest in the next, for every
// k: the terminator search must resume where it left off without missing a
// terminator cut in two, and without finding one too early.
TEST_P(ReadLnSplit, EveryCutOfTheLineReadsTheSame) {
  const TSplitCase& C = GetParam();
  const IIdTextEncodingPtr LByte = C.ByteEncoding();
  const IIdTextEncodingPtr LDest = C.DestEncoding();
  for (size_t k = 1; k < C.Wire.size(); ++k) {
    SCOPED_TRACE("cut after byte " + std::to_string(k));
    // The hook below compares the receive number with 1, so counting has to start afresh for each
    // cut.
    H->Receives = 0;
    // The rest of the line, and the line once more as a whole.
    const std::string LRest = C.Wire.substr(k) + C.Wire;
    // Sending the rest only after the first receive guarantees the cut without any timing; written
    // earlier, both parts could arrive together.
    H->AfterReceive = [&](int AReceive) {
      if (AReceive == 1) H->PeerWrite(LRest);
    };
    H->PeerWrite(C.Wire.substr(0, k));
    EXPECT_EQ(H->ReadLn(C.Terminator, IdTimeoutDefault, -1, LByte, LDest), C.Expected);
    EXPECT_EQ(H->Receives, 2) << "the line came in two receives";
    // The hook refers to LRest, which ends with this iteration.
    H->AfterReceive = nullptr;
    // The copy was already buffered by the second receive. It is found only if the search position
    // kept for the previous line was reset.
    EXPECT_EQ(H->ReadLn(C.Terminator, IdTimeoutDefault, -1, LByte, LDest), C.Expected);
    EXPECT_FALSE(H->GetReadLnTimedOut());
    EXPECT_TRUE(H->InputBufferIsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(AllTerminators, ReadLnSplit, ::testing::ValuesIn(GSplitCases),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// The same cuts, but each first part read by a ReadLn that must not wait:
// it times out and keeps the part, and the next ReadLn finishes the line.
TEST_F(IOHandlerTest, ACutLineSurvivesAReadThatDoesNotWait) {
  const std::string LWire = "line one\r\n";
  // The last cut, after nine bytes, falls between CR and LF. The CR must then be kept with the
  // partial line and still be dropped once the LF has come.
  for (size_t k = 1; k < LWire.size(); ++k) {
    SCOPED_TRACE("cut after byte " + std::to_string(k));
    H->PeerWrite(LWire.substr(0, k));
    EXPECT_EQ(H->ReadLn("\n", 0), "");
    EXPECT_TRUE(H->GetReadLnTimedOut());
    EXPECT_EQ(H->GetInputBuffer()->GetSize(), static_cast<int>(k)) << "the partial line stays buffered";
    H->PeerWrite(LWire.substr(k));
    EXPECT_EQ(H->ReadLn(), "line one");
  }
}

// ---- Deadline

// A line that the last receive before the deadline completes is the line,
// not a time-out: here the second piece is received only after the whole
// read's time has passed.
TEST_F(IOHandlerTest, ALineCompletedAtTheDeadlineIsReturned) {
  H->AfterReceive = [&](int AReceive) {
    if (AReceive == 1) H->PeerWrite("def\nnext");
  };
  // The sleep of 150 ms before the second receive outlasts the 100 ms allowed, so the deadline has
  // passed when "def\nnext" comes in. ReadLn has to search the new bytes once more before it gives
  // up.
  H->BeforeReceive = [&](int AReceive) {
    if (AReceive == 2) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  H->PeerWrite("abc");
  EXPECT_EQ(H->ReadLn("\n", 100), "abcdef");
  EXPECT_FALSE(H->GetReadLnTimedOut());
  EXPECT_EQ(H->Receives, 2);
  EXPECT_EQ(H->GetInputBuffer()->GetSize(), 4) << "what follows the line stays";
}

// Past the deadline, what does not make a whole line within the limit is
// still the time-out, and the bytes stay buffered.
TEST_F(IOHandlerTest, PastTheDeadlineAPartialOrOverlongLineTimesOut) {
  struct TCase {
    const char* Name;
    std::string Second;  // the piece received after the deadline
    int Limit;
  };
  // In the second case the finished line has ten bytes against a limit of 5. Past the deadline
  // this is reported as a time-out and not as the line-length exception, and all 11 bytes stay
  // buffered.
  const TCase LCases[] = {
      {"no terminator yet", "def", -1},
      {"line beyond the limit", "defghij\n", 5},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Name);
    H->Open();
    H->Receives = 0;
    H->AfterReceive = [&](int AReceive) {
      if (AReceive == 1) H->PeerWrite(C.Second);
    };
    H->BeforeReceive = [&](int AReceive) {
      if (AReceive == 2) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    };
    H->PeerWrite("abc");
    EXPECT_EQ(H->ReadLn("\n", 100, C.Limit), "");
    EXPECT_TRUE(H->GetReadLnTimedOut());
    EXPECT_EQ(H->GetInputBuffer()->GetSize(), static_cast<int>(3 + C.Second.size()));
  }
  // Both hooks refer to locals of this test and must not outlive them.
  H->AfterReceive = nullptr;
  H->BeforeReceive = nullptr;
}

// With a time-out of 0 the read does not wait, but a line that is already
// there (in the buffer or still in the socket) is returned.
TEST_F(IOHandlerTest, ZeroTimeoutReturnsALineThatHasArrived) {
  H->PeerWrite("ready\r\nhalf");
  // The first call fetches both parts from the socket without waiting and returns the finished
  // line; the second finds only "half" and leaves its four bytes in place.
  long long LMs = ElapsedMs([&] {
    EXPECT_EQ(H->ReadLn("\n", 0), "ready");
    EXPECT_FALSE(H->GetReadLnTimedOut());
    EXPECT_EQ(H->ReadLn("\n", 0), "");
    EXPECT_TRUE(H->GetReadLnTimedOut());
  });
  EXPECT_LT(LMs, 100);
  EXPECT_EQ(H->GetInputBuffer()->GetSize(), 4);
}

// ---- Progress of line reads

// Read progress follows consumption: one OnWork per line, counting line and
// terminator, only inside a unit of work of the handler or of its target.
TEST_F(IOHandlerTest, LineReadsReportProgressOnlyInsideAUnitOfWork) {
  for (bool LThroughTarget : {false, true}) {
    SCOPED_TRACE(LThroughTarget ? "through a work target" : "on the handler");
    TOwnedPtr<TSocketPairIOHandler> LTarget(TComponent::Create<TSocketPairIOHandler>());
    TIdComponent* LReporter = H;
    if (LThroughTarget) {
      H->SetWorkTarget(LTarget.get());
      LReporter = LTarget.get();
    }
    std::vector<std::int64_t> LCounts;
    LReporter->OnWork = [&](auto*, TWorkMode AMode, std::int64_t ACount) {
      EXPECT_EQ(AMode, wmRead);
      LCounts.push_back(ACount);
    };
    // All four lines are sent at once, so the first ReadLn can already receive the bytes of the
    // later ones. Progress must still count only what is consumed between BeginWork and EndWork.
    H->PeerWrite("one\r\ntwo\nthree\r\nfour\n");
    EXPECT_EQ(H->ReadLn(), "one");
    LReporter->BeginWork(wmRead, 0);
    EXPECT_EQ(H->ReadLn(), "two");
    EXPECT_EQ(H->ReadLn(), "three");
    LReporter->EndWork(wmRead);
    EXPECT_EQ(H->ReadLn(), "four");
    // "two\n" is 4 bytes and "three\r\n" 7, so the running total goes from 4 to 11. "one" and
    // "four" are read outside the unit of work and do not appear.
    EXPECT_EQ(LCounts, (std::vector<std::int64_t>{4, 11}));
    // The target is freed at the end of this iteration, so the handler has to let go of it first.
    // The OnWork hook is cleared too, because it refers to LCounts.
    H->SetWorkTarget(nullptr);
    LReporter->OnWork = nullptr;
  }
}

// A clean-up that fails while a read failure is on its way must neither end
// the process nor hide the read failure.
TEST_F(IOHandlerTest, AFailingOnWorkEndDoesNotHideAReadFailure) {
  // ReadStream ends its unit of work also when it fails, so this listener throws while the close
  // is already being raised. In C++ an exception that escapes clean-up during unwinding terminates
  // the program.
  H->OnWorkEnd = [](auto*, TWorkMode) { throw std::runtime_error("listener failed"); };
  H->PeerWrite(std::string(10, 'x'));
  H->PeerShutdownWrite();
  TMemoryStream LStream;
  EXPECT_THROW(H->ReadStream(&LStream, 100, false), EIdConnClosedGracefully);
  EXPECT_EQ(LStream.GetSize(), 10);
  // Without a failure the listener's own exception is what the caller sees.
  H->Open();
  H->PeerWrite("abc");
  // All three bytes arrive, so the read itself succeeds and the listener's exception is the only
  // one.
  EXPECT_THROW(H->ReadStream(&LStream, 3, false), std::runtime_error);
}

}  // namespace
