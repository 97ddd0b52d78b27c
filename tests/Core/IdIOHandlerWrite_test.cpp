// Writing through the I/O handler: text and encodings, numbers, byte
// ranges, lists, streams and files, and write buffering with its
// thresholds; plus the registry of handler classes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "IOHandlerFixture.h"
#include "IdIOHandler.h"

namespace {

// ---- Text

TEST_F(IOHandlerTest, TextWrites) {
  // The rows share one handler and run in order. Each reads back what it wrote before the next
  // begins, so bytes left over by one row would show up in the following one.
  struct TCase {
    const char* Name;
    std::function<void(TIdIOHandler*)> Write;
    std::string Wire;
  } LCases[] = {
      {"EmptyWriteSendsNothing", [](TIdIOHandler* A) { A->Write(std::string()); }, ""},
      {"EmptyWriteLnSendsCrLf", [](TIdIOHandler* A) { A->WriteLn(); }, "\r\n"},
      {"WriteLnOfEncoding", [](TIdIOHandler* A) { A->WriteLn(IdTextEncoding_UTF8()); }, "\r\n"},
      {"Signal", [](TIdIOHandler* A) { A->WriteLn("SIGNAL NEWNYM"); }, "SIGNAL NEWNYM\r\n"},
      {"Char", [](TIdIOHandler* A) { A->Write('x'); }, "x"},
      {"RFCDotStuffed", [](TIdIOHandler* A) { A->WriteLnRFC(".hidden"); }, "..hidden\r\n"},
      {"RFCDotElsewhere", [](TIdIOHandler* A) { A->WriteLnRFC("a.b"); }, "a.b\r\n"},
      {"RFCEmpty", [](TIdIOHandler* A) { A->WriteLnRFC(""); }, "\r\n"},
      {"RFCStringsWithTerminator",
       [](TIdIOHandler* A) {
         // Shows how the final dot stays unique: a line that starts with a dot gets a second one,
         // so the line "." leaves as "..", and only the closing line is a single dot.
         TStringList L;
         L.Add("one");
         L.Add(".two");
         L.Add(".");
         A->WriteRFCStrings(&L);
       },
       "one\r\n..two\r\n..\r\n.\r\n"},
      {"RFCStringsWithoutTerminator",
       [](TIdIOHandler* A) {
         TStringList L;
         L.Add(".x");
         A->WriteRFCStrings(&L, false);
       },
       "..x\r\n"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Name);
    C.Write(H);
    EXPECT_EQ(H->PeerRead(), C.Wire);
  }
}

TEST_F(IOHandlerTest, WriteEncodings) {
  const std::string LZurich = "Z\xC3\xBCrich";
  struct TCase {
    const char* Name;
    IIdTextEncodingPtr DefString, DefAnsi, ByteArg, SrcArg;
    std::string Wire;
  } LCases[] = {
      // With both defaults the source side is the "ASCII" converter, which
      // cannot read the two bytes of the u-umlaut: each becomes "?", and the
      // rest of the line, CR LF too, still leaves.
      {"DefaultsReplaceNonAsciiBytes", nullptr, nullptr, nullptr, nullptr, "Z??rich\r\n"},
      // The in-memory text is UTF-8; the default byte encoding is ASCII.
      {"AsciiSubstitutes", nullptr, IdTextEncoding_UTF8(), nullptr, nullptr, "Z?rich\r\n"},
      {"Utf8Bytes", IdTextEncoding_UTF8(), IdTextEncoding_UTF8(), nullptr, nullptr, LZurich + "\r\n"},
      {"ArgumentsWin", nullptr, nullptr, IdTextEncoding_UTF8(), IdTextEncoding_UTF8(), LZurich + "\r\n"},
      {"Latin1Bytes", IdTextEncoding_8Bit(), IdTextEncoding_UTF8(), nullptr, nullptr, "Z\xFCrich\r\n"},
      {"Utf16", IdTextEncoding_UTF16BE(), IdTextEncoding_UTF8(), nullptr, nullptr,
       std::string("\0Z\0\xFC\0r\0i\0c\0h\0\r\0\n", 16)},
  };
  // The UTF-16 row expects 16 bytes: six letters plus CR and LF are eight units of two bytes. The
  // line end is encoded together with the text, and the expected string needs an explicit length
  // because it contains zero bytes.
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Name);
    // Both defaults are set for each row, null included, so that nothing carries over from the row
    // before.
    H->SetDefStringEncoding(C.DefString);
    H->SetDefAnsiEncoding(C.DefAnsi);
    H->WriteLn(LZurich, C.ByteArg, C.SrcArg);
    EXPECT_EQ(H->PeerRead(), C.Wire);
  }
}

// ---- Numbers and byte ranges

TEST_F(IOHandlerTest, NumbersGoOutInNetworkOrderUnlessTold) {
  // The C++ type of the argument chooses the overload and with it the number of bytes, hence the
  // exact types in the braces. Negative values go out in two's complement, so -2 as 16 bits is FF
  // FE. The rows in host order expect the lowest byte first, as on a little-endian machine. No
  // expected value contains a zero byte, so plain literals are enough.
  struct TCase {
    const char* Name;
    std::function<void(TIdIOHandler*)> Write;
    std::string Wire;
  } LCases[] = {
      {"Byte", [](TIdIOHandler* A) { A->Write(std::uint8_t{0xAB}); }, "\xAB"},
      {"Word", [](TIdIOHandler* A) { A->Write(std::uint16_t{0x1234}); }, "\x12\x34"},
      {"WordHostOrder", [](TIdIOHandler* A) { A->Write(std::uint16_t{0x1234}, false); }, "\x34\x12"},
      {"SmallInt", [](TIdIOHandler* A) { A->Write(std::int16_t{-2}); }, "\xFF\xFE"},
      {"LongWord", [](TIdIOHandler* A) { A->Write(std::uint32_t{0x01020304}); }, "\x01\x02\x03\x04"},
      {"LongInt", [](TIdIOHandler* A) { A->Write(std::int32_t{-2}); }, "\xFF\xFF\xFF\xFE"},
      {"Int64", [](TIdIOHandler* A) { A->Write(std::int64_t{0x0102030405060708}); },
       "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {"QWordHostOrder", [](TIdIOHandler* A) { A->Write(std::uint64_t{0x0102030405060708}, false); },
       "\x08\x07\x06\x05\x04\x03\x02\x01"},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Name);
    H->Sends.clear();
    C.Write(H);
    EXPECT_EQ(H->PeerRead(), C.Wire);
    // The bytes of a number leave in one send rather than one by one.
    EXPECT_EQ(H->Sends.size(), 1u);
  }
}

TEST_F(IOHandlerTest, ByteRangeWrites) {
  const TIdBytes LTen{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // A length of -1 means everything from the offset on, and a length that is too large is cut at
  // the end: 5 bytes from offset 8 of 10 give "89". An offset at or behind the end is not an error
  // and writes nothing.
  struct TCase {
    int Length, Offset;
    std::string Wire;
  } LCases[] = {
      {-1, 0, "0123456789"}, {5, 8, "89"}, {3, 2, "234"}, {0, 0, ""}, {-1, 10, ""}, {4, 12, ""},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(std::to_string(C.Length) + "@" + std::to_string(C.Offset));
    H->Sends.clear();
    H->Write(LTen, C.Length, C.Offset);
    EXPECT_EQ(H->PeerRead(), C.Wire);
    // Nothing to write must also mean that the target is not called at all, not that it is called
    // with zero bytes.
    EXPECT_EQ(H->Sends.empty(), C.Wire.empty());
  }
}

// An offset before the array would send (or buffer) memory that is not the
// caller's: refused, with nothing on the wire, buffered or not.
TEST_F(IOHandlerTest, ANegativeOffsetIsRefusedAndSendsNothing) {
  const TIdBytes LTen{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  for (bool LBuffered : {false, true}) {
    SCOPED_TRACE(LBuffered ? "buffered" : "direct");
    H->Sends.clear();
    if (LBuffered) H->WriteBufferOpen();
    EXPECT_THROW(H->Write(LTen, -1, -5), EIdException);
    EXPECT_THROW(H->Write(LTen, 3, -1), EIdException);
    // Closing flushes the buffer, so bytes stored by a refused write would appear on the wire and
    // fail the check below.
    if (LBuffered) H->WriteBufferClose();
    // The direct path bypasses the buffer and therefore has to check the offset for itself.
    EXPECT_THROW(H->WriteDirect(LTen, -1, -5), EIdException);
    EXPECT_EQ(H->PeerRead(), "");
    EXPECT_TRUE(H->Sends.empty());
  }
}

// ---- Write buffering

TEST_F(IOHandlerTest, BufferingWithoutThresholdSendsOnlyOnClose) {
  H->WriteBufferOpen();
  EXPECT_TRUE(H->WriteBufferingActive());
  H->WriteLn("GET / HTTP/1.1");
  H->WriteLn("Host: x");
  H->WriteLn();
  EXPECT_TRUE(H->Sends.empty());
  EXPECT_EQ(H->PeerRead(50), "");
  H->WriteBufferClose();
  EXPECT_FALSE(H->WriteBufferingActive());
  // One send for the whole request: 16 bytes for the first line with its CR LF, 9 for the second
  // and 2 for the empty one make 27.
  EXPECT_EQ(H->Sends, std::vector<int>{27});
  EXPECT_EQ(H->PeerRead(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST_F(IOHandlerTest, BufferingThresholdSendsWholeBlocks) {
  // With a threshold of 10, the 7 bytes stay in the buffer. Another 18 make 25, of which two
  // blocks of 10 leave and 5 remain. Five more reach exactly 10, which is enough to send, so the
  // buffer is empty afterwards.
  H->WriteBufferOpen(10);
  H->Write(std::string(7, 'a'));
  EXPECT_TRUE(H->Sends.empty());
  H->Write(std::string(18, 'b'));
  EXPECT_EQ(H->Sends, (std::vector<int>{10, 10}));
  // The blocks are cut without regard to the separate writes: the 20 bytes sent hold all 7 of the
  // first and 13 of the second.
  EXPECT_EQ(H->PeerRead(), std::string(7, 'a') + std::string(13, 'b'));
  H->Write(std::string(5, 'c'));  // exactly the threshold
  EXPECT_EQ(H->Sends, (std::vector<int>{10, 10, 10}));
  EXPECT_EQ(H->PeerRead(), std::string(5, 'b') + std::string(5, 'c'));
  // Flushing an empty buffer sends nothing and does not end buffering.
  H->WriteBufferFlush();
  EXPECT_EQ(H->PeerRead(50), "");
  EXPECT_TRUE(H->WriteBufferingActive());
}

TEST_F(IOHandlerTest, BufferingFlushCountAndClear) {
  // The value -1 sets no threshold, so bytes leave only when they are flushed or the buffer is
  // closed.
  H->WriteBufferOpen(-1);
  H->Write(std::string("abcdef"));
  // Sends the first two bytes and keeps the rest in order for the next flush.
  H->WriteBufferFlush(2);
  EXPECT_EQ(H->PeerRead(), "ab");
  H->WriteBufferFlush(100);  // more than buffered: sends what there is
  EXPECT_EQ(H->PeerRead(), "cdef");
  H->Write(std::string("dropped"));
  H->WriteBufferClear();
  EXPECT_TRUE(H->WriteBufferingActive());
  H->Write(std::string("kept"));
  H->WriteBufferOpen(-1);  // reopening drops what is buffered
  H->Write(std::string("new"));
  H->WriteBufferClose();
  // Only "new" arrives: "dropped" went with the clear and "kept" with the second open.
  EXPECT_EQ(H->PeerRead(), "new");
}

TEST_F(IOHandlerTest, BufferingCancelSendsNothingAndEnds) {
  H->WriteBufferOpen(-1);
  H->WriteLn("never");
  H->WriteBufferCancel();
  EXPECT_FALSE(H->WriteBufferingActive());
  EXPECT_TRUE(H->Sends.empty());
  H->Write(std::string("direct"));
  // With buffering ended, a write goes to the target at once, and nothing of the cancelled line is
  // sent ahead of it.
  EXPECT_EQ(H->Sends, std::vector<int>{6});
  EXPECT_EQ(H->PeerRead(), "direct");
}

TEST_F(IOHandlerTest, CloseDropsBufferedBytesButKeepsBuffering) {
  H->WriteBufferOpen(-1);
  H->Write(std::string("unsent"));
  // Closing the connection empties the write buffer but leaves the buffering mode on. Bytes meant
  // for the old connection must not reach the one opened next.
  H->Close();
  EXPECT_TRUE(H->WriteBufferingActive());
  EXPECT_TRUE(H->GetInputBuffer() != nullptr);
  H->Open();
  // Flushes on the new connection; no send is recorded, so the old bytes were really gone.
  H->WriteBufferClose();
  EXPECT_TRUE(H->Sends.empty());
}

TEST_F(IOHandlerTest, WriteBufferCloseFreesTheBufferWhenTheFlushFails) {
  H->WriteBufferOpen(-1);
  H->Write(std::string("abc"));
  // The buffered bytes now have no connection to go to, so the flush inside WriteBufferClose
  // raises.
  H->CloseGracefully();
  EXPECT_THROW(H->WriteBufferClose(), EIdConnClosedGracefully);
  // Buffering must end even though the flush failed, or later writes would go on collecting in a
  // buffer that the caller believes closed.
  EXPECT_FALSE(H->WriteBufferingActive());
}

// ---- Lists

TEST_F(IOHandlerTest, StringListsLeaveInOneSend) {
  TStringList LList;
  LList.Add("one");
  LList.Add("two");
  // The second argument puts the number of lines in front, as four bytes in network order. With 5
  // bytes for each line that makes 4 + 5 + 5 = 14.
  H->Write(&LList, true);
  EXPECT_EQ(H->Sends, std::vector<int>{14});
  EXPECT_EQ(H->PeerRead(), std::string("\0\0\0\2one\r\ntwo\r\n", 14));
  // The list write opened a buffer to get everything into one send, and has closed it again.
  EXPECT_FALSE(H->WriteBufferingActive());

  H->Write(&LList);
  EXPECT_EQ(H->PeerRead(), "one\r\ntwo\r\n");

  // Inside a block the caller opened, the list joins that block.
  H->WriteBufferOpen(-1);
  H->Write(&LList);
  // Here the caller opened the buffer, so the list write must neither flush nor close it.
  // Otherwise the list would leave before "end" is added.
  EXPECT_TRUE(H->WriteBufferingActive());
  EXPECT_EQ(H->PeerRead(50), "");
  H->WriteLn("end");
  H->WriteBufferClose();
  EXPECT_EQ(H->PeerRead(), "one\r\ntwo\r\nend\r\n");
}

TEST_F(IOHandlerTest, FailedStringListWriteSendsNothingOfTheBlock) {
  TStringList LList;
  LList.Add("line");
  H->CloseGracefully();
  EXPECT_THROW(H->Write(&LList, true), EIdConnClosedGracefully);
  // The buffer that the list write opened for itself is ended on the error path too, so the
  // handler does not stay in buffering mode.
  EXPECT_FALSE(H->WriteBufferingActive());
  EXPECT_TRUE(H->Sends.empty());
}

// ---- Streams and files

TEST_F(IOHandlerTest, StreamWriteSizes) {
  // The size has three meanings. Zero sends the whole stream from its start, even when the
  // position is at the end. A negative size sends from the position to the end. A positive one
  // sends that many bytes from the position. The count in front is what is really sent: from
  // position 7 of 10 it is 3.
  struct TCase {
    const char* Name;
    std::int64_t Position, Size;
    bool WriteCount;
    // One literal below is split after its count byte because an octal escape takes up to three
    // digits: written in one piece, "\3789" would begin with \37.
    std::string Wire;
  } LCases[] = {
      {"ZeroAtEndSendsAll", 10, 0, false, "0123456789"},
      {"NegativeFromPosition", 6, -1, false, "6789"},
      {"PositiveFromPosition", 2, 3, false, "234"},
      {"WithCount", 7, -1, true,
       std::string("\0\0\0\3"
                   "789",
                   7)},
  };
  for (const TCase& C : LCases) {
    SCOPED_TRACE(C.Name);
    TStringStream LStream("0123456789");
    LStream.SetPosition(C.Position);
    H->Write(&LStream, C.Size, C.WriteCount);
    EXPECT_EQ(H->PeerRead(), C.Wire);
  }
  // With LargeStream set, the count in front of the data grows from four bytes to eight.
  H->SetLargeStream(true);
  TStringStream LStream("ab");
  H->Write(&LStream, 0, true);
  EXPECT_EQ(H->PeerRead(), std::string("\0\0\0\0\0\0\0\2"
                                       "ab",
                                       10));
}

TEST_F(IOHandlerTest, StreamGoesOutInChunksOfSendBufferSize) {
  // Twenty bytes in pieces of 7 give 7, 7 and a last piece of 6.
  H->SetSendBufferSize(7);
  TStringStream LStream(std::string(20, 's'));
  std::vector<std::string> LEvents;
  // The announced maximum is the size of the stream, known before the first piece is sent.
  H->OnWorkBegin = [&](auto*, TWorkMode AMode, std::int64_t AMax) {
    LEvents.push_back("begin " + std::to_string(AMode) + " " + std::to_string(AMax));
  };
  // The count is the running total, not the size of the last piece: 7, then 14, then 20.
  H->OnWork = [&](auto*, TWorkMode AMode, std::int64_t ACount) {
    LEvents.push_back("work " + std::to_string(AMode) + " " + std::to_string(ACount));
  };
  H->OnWorkEnd = [&](auto*, TWorkMode AMode) { LEvents.push_back("end " + std::to_string(AMode)); };
  H->Write(&LStream);
  EXPECT_EQ(H->Sends, (std::vector<int>{7, 7, 6}));
  EXPECT_EQ(LEvents, (std::vector<std::string>{"begin 1 20", "work 1 7", "work 1 14", "work 1 20", "end 1"}));
  EXPECT_EQ(H->PeerRead(), std::string(20, 's'));
}

TEST_F(IOHandlerTest, StreamShorterThanAnnouncedRaises) {
  TStringStream LStream("abc");
  try {
    H->Write(&LStream, 10);
    FAIL() << "no exception";
  } catch (const EIdNoDataToRead& E) {
    EXPECT_STREQ(E.what(), "No data to read.");
  }
  // The three bytes that existed had already been sent when the shortage was found, so after this
  // exception the peer holds an incomplete message.
  EXPECT_EQ(H->PeerRead(), "abc");
}

// A sparse file gives a real stream larger than 2 GB without the memory.
TEST_F(IOHandlerTest, StreamsAbove2GBNeedLargeStream) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char LName[] = "/tmp/exitwatch-largeXXXXXX";
  int LFd = ::mkstemp(LName);
  ASSERT_GE(LFd, 0);
  // This is 2 to the power of 31, one more than the largest signed 32-bit number, so it is the
  // smallest size that no longer fits the four-byte count.
  ASSERT_EQ(::ftruncate(LFd, 2147483648LL), 0);
  ::close(LFd);
  {
    TFileStream LStream(LName, fmOpenRead);
    try {
      H->Write(&LStream, 0, true);
      FAIL() << "no exception";
    } catch (const EIdIOHandlerRequiresLargeStream& E) {
      EXPECT_STREQ(E.what(), "Set LargeStream to True to send streams greater than 2GB");
    }
  }
  ::unlink(LName);
  // The size is checked before anything goes out, so not even the count has been sent and the
  // connection can still be used.
  EXPECT_TRUE(H->Sends.empty());
}

TEST_F(IOHandlerTest, WriteFileSendsTheFileOrNamesTheMissingOne) {
  char LName[] = "/tmp/exitwatch-fileXXXXXX";
  int LFd = ::mkstemp(LName);
  ASSERT_GE(LFd, 0);
  ASSERT_EQ(::write(LFd, "file body", 9), 9);
  ::close(LFd);
  // The result is the number of bytes sent, here the nine of the file's content.
  EXPECT_EQ(H->WriteFile(LName), 9);
  EXPECT_EQ(H->PeerRead(), "file body");
  ::unlink(LName);
  try {
    // The same name again after the file was removed, so the only difference from the successful
    // call is that the file is missing.
    H->WriteFile(LName);
    FAIL() << "no exception";
  } catch (const EIdFileNotFound& E) {
    EXPECT_EQ(std::string(E.what()), std::string("File \"") + LName + "\" not found");
  }
}

// ---- Failures while sending

TEST_F(IOHandlerTest, WriteOnAClosedConnectionRaisesBeforeSending) {
  // Unread input could make the connection look alive. It is placed there to show that a write is
  // still refused after the close.
  H->PeerWrite("unread input");
  ASSERT_TRUE(H->CheckForDataOnSource(1000));
  H->CloseGracefully();
  try {
    H->WriteLn("x");
    FAIL() << "no exception";
  } catch (const EIdConnClosedGracefully& E) {
    EXPECT_STREQ(E.what(), "Connection Closed Gracefully.");
  }
  EXPECT_TRUE(H->Sends.empty());
}

TEST_F(IOHandlerTest, FailedSendClosesTheHandler) {
  H->ClosePeer();
  EXPECT_THROW(H->WriteLn("to nobody"), ETestSocketError);
  // The caller gets the error of the socket itself, and by then the handler has also recorded the
  // close and shut itself down.
  EXPECT_TRUE(H->GetClosedGracefully());
  EXPECT_FALSE(H->GetOpened());
}

// A target that accepts nothing: a send result of 0 each time.
class TStuckTargetHandler : public TSocketPairIOHandler {
 public:
  // Counts the attempts, so that the test can tell a single try from repeated ones.
  int Calls = 0;

 protected:
  int WriteDataToTarget(const TIdBytes&, int, int) override {
    // Keeps a handler that asks again and again from hanging the run.
    if (++Calls > 1000) throw std::runtime_error("asked again and again");
    return 0;
  }
};

TEST(IOHandlerStuckTarget, ZeroByteSendsEndInsteadOfRepeating) {
  TOwnedPtr<TStuckTargetHandler> LHandler(TComponent::Create<TStuckTargetHandler>());
  LHandler->Open();
  LHandler->PeerWrite("input keeps the buffer non-empty");
  // Makes sure that the input has arrived before the write, so that the write meets a handler with
  // data waiting.
  ASSERT_TRUE(LHandler->CheckForDataOnSource(1000));
  EXPECT_THROW(LHandler->Write(std::string("x")), EIdConnClosedGracefully);
  // A single call proves that a result of 0 is taken as a closed connection at once, without
  // trying again.
  EXPECT_EQ(LHandler->Calls, 1);
  EXPECT_TRUE(LHandler->GetClosedGracefully());
}

// ---- Handler classes registry

class TRegA : public TSocketPairIOHandler {};
// Derives from TRegA, so it also fits when TRegA is asked for.
class TRegB : public TRegA {};
class TRegUnrelated : public TSocketPairIOHandler {};
// Derives straight from the abstract base and is not registered by these tests, so it serves as
// the class for which nothing can be found.
class TRegNeverRegistered : public TIdIOHandler {};

TEST(IOHandlerRegistry, ClassDescriptors) {
  EXPECT_EQ(IOHandlerClass<TRegB>().ClassName(), "TRegB");
  EXPECT_TRUE(IOHandlerClass<TRegB>().InheritsFrom(IOHandlerClass<TRegA>()));
  EXPECT_TRUE(IOHandlerClass<TRegB>().InheritsFrom(IOHandlerClass<TIdIOHandler>()));
  // A class counts as inheriting from itself, so a lookup also finds an exact match.
  EXPECT_TRUE(IOHandlerClass<TRegA>().InheritsFrom(IOHandlerClass<TRegA>()));
  EXPECT_FALSE(IOHandlerClass<TRegA>().InheritsFrom(IOHandlerClass<TRegB>()));
  EXPECT_FALSE(IOHandlerClass<TRegUnrelated>().InheritsFrom(IOHandlerClass<TRegA>()));
  EXPECT_TRUE(IOHandlerClass<TIdIOHandler>().IsAbstract());
  // Asking an abstract class for an instance gives null instead of an exception, so the result has
  // to be checked.
  EXPECT_EQ(IOHandlerClass<TIdIOHandler>().Create(), nullptr);
}

TEST(IOHandlerRegistry, NewestFittingClassIsMade) {
  try {
    // The two ways of asking differ only when nothing fits: this one raises with the name of the
    // class, the Try form below returns null.
    TIdIOHandler::MakeIOHandler<TRegNeverRegistered>();
    FAIL() << "no exception";
  } catch (const EIdException& E) {
    EXPECT_STREQ(E.what(), "No IOHandler of type TRegNeverRegistered is installed.");
  }
  EXPECT_EQ(TIdIOHandler::TryMakeIOHandler<TRegNeverRegistered>(), nullptr);

  // The order matters, because a later registration wins over an earlier one. Registering TRegA
  // again at the end neither adds a second entry nor makes it the newest, as the TRegUnrelated
  // result below shows.
  TIdIOHandler::RegisterIOHandler<TRegA>();
  TIdIOHandler::RegisterIOHandler<TRegB>();
  TIdIOHandler::RegisterIOHandler<TRegUnrelated>();
  TIdIOHandler::RegisterIOHandler<TRegA>();  // listed once
  auto LList = TIdIOHandler::RegisteredIOHandlers();
  EXPECT_EQ(std::count(LList.begin(), LList.end(), IOHandlerClass<TRegA>()), 1);

  TComponent LOwner;
  // Every handler class fits the base class, so the newest registration decides.
  TOwnedPtr<TIdIOHandler> LAny(TIdIOHandler::TryMakeIOHandler(IOHandlerClass<TIdIOHandler>(), &LOwner));
  EXPECT_NE(dynamic_cast<TRegUnrelated*>(LAny.get()), nullptr);
  EXPECT_EQ(LAny->GetOwner(), nullptr);        // the owner argument is not used
  EXPECT_EQ(LAny->GetMaxLineLength(), 16384);  // made through InitComponent

  // TRegUnrelated is newer but does not fit TRegA and is passed over. TRegB fits and is newer than
  // TRegA, so asking for a class may return one derived from it.
  TOwnedPtr<TRegA> LA(TIdIOHandler::MakeIOHandler<TRegA>());
  EXPECT_NE(dynamic_cast<TRegB*>(LA.get()), nullptr);
}

TEST(IOHandlerRegistry, DefaultClassIsMadeWithTheOwner) {
  // The default is global to the process; it is kept here and put back at the end for the tests
  // that follow.
  TIdIOHandlerClass LSaved = TIdIOHandler::DefaultClass();
  TIdIOHandler::SetDefaultClass<TRegUnrelated>();
  // Making a class the default must also leave it in the list of registered classes.
  auto LList = TIdIOHandler::RegisteredIOHandlers();
  EXPECT_NE(std::find(LList.begin(), LList.end(), IOHandlerClass<TRegUnrelated>()), LList.end());
  {
    TOwnedPtr<TComponent> LOwner(TComponent::Create<TComponent>());
    // The result is a plain pointer because the owner given here frees it. This differs from
    // TryMakeIOHandler, whose result has no owner and must be held by the caller.
    TIdIOHandler* LHandler = TIdIOHandler::MakeDefaultIOHandler(LOwner.get());
    EXPECT_NE(dynamic_cast<TRegUnrelated*>(LHandler), nullptr);
    EXPECT_EQ(LHandler->GetOwner(), LOwner.get());
  }
  if (LSaved) TIdIOHandler::SetDefaultClass(LSaved);
}

}  // namespace
