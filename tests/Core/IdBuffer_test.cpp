#include "IdBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "IdComponent.h"
#include "TestBytes.h"

namespace {

TIdBytes Bytes(const std::string& AText) {
  return testbytes::BytesOf<TIdBytes>(AText);
}

std::string Text(const TIdBytes& ABytes) {
  return std::string(ABytes.begin(), ABytes.end());
}

// The unread bytes, without removing them.
std::string Contents(const TIdBuffer& ABuffer) {
  TMemoryStream LStream;
  ABuffer.SaveToStream(&LStream);
  return LStream.DataString();
}

// ---------------------------------------------------- growth and compaction

struct TGrowthStep {
  char FOp;  // 'w': write N bytes, 'r': remove N bytes
  int FCount;
  int FCapacity;
  int FSize;
  int FHead;
};

TEST(BufferGrowth, CapacitySizeAndHeadAfterEachStep) {
  const TGrowthStep LSteps[] = {
      {'w', 10, 10, 10, 0},            // an empty buffer takes exactly the bytes
      {'w', 1, 10 + 1 + 2048, 11, 0},  // growing leaves the growth factor spare
      {'w', 2048, 2059, 2059, 0},      // fits the spare room exactly
      {'w', 1, 2059 + 1 + 2048, 2060, 0},
      {'r', 60, 4108, 2000, 60},  // a small head gap stays
      {'w', 5, 4108, 2005, 0},    // but an append moves the bytes to the front
      {'r', 2005, 0, 0, 0},       // removing everything releases the storage
      {'w', 5000, 5000, 5000, 0},
      {'r', 3000, 4048, 2000, 0},  // head 3000 > 2048: compacted and shrunk
      {'r', 1000, 4048, 1000, 1000},
      {'r', 1049, 0, 0, 0},  // more than held empties the buffer
  };
  TIdBuffer LBuffer;
  std::string LModel;  // what the buffer must hold
  char LNext = 'a';
  int i = 0;
  for (const auto& S : LSteps) {
    if (S.FOp == 'w') {
      std::string LData(static_cast<size_t>(S.FCount), LNext);
      LNext = LNext == 'z' ? 'a' : static_cast<char>(LNext + 1);
      LBuffer.Write(Bytes(LData));
      LModel += LData;
    } else {
      LBuffer.Remove(S.FCount);
      LModel.erase(0, std::min(LModel.size(), static_cast<size_t>(S.FCount)));
    }
    EXPECT_EQ(LBuffer.GetCapacity(), S.FCapacity) << "step " << i;
    EXPECT_EQ(LBuffer.GetSize(), S.FSize) << "step " << i;
    EXPECT_EQ(LBuffer.GetHeadIndex(), S.FHead) << "step " << i;
    EXPECT_EQ(Contents(LBuffer), LModel) << "step " << i;
    ++i;
  }
}

TEST(BufferGrowth, GrowthFactorFromTheConstructor) {
  TIdBuffer LBuffer(16);
  LBuffer.Write(Bytes("abcd"));
  LBuffer.Write(Bytes("e"));
  EXPECT_EQ(LBuffer.GetCapacity(), 4 + 1 + 16);
  LBuffer.Remove(2);
  EXPECT_EQ(LBuffer.GetHeadIndex(), 2) << "below the factor nothing moves";
}

TEST(BufferGrowth, CapacityProperty) {
  TIdBuffer LBuffer;
  LBuffer.Write(Bytes("0123456789"));
  LBuffer.Remove(4);
  try {
    LBuffer.SetCapacity(5);
    ADD_FAILURE() << "capacity below size accepted";
  } catch (const EIdException& E) {
    EXPECT_EQ(E.Message(), "Capacity cannot be smaller than Size");
  }
  LBuffer.SetCapacity(100);
  EXPECT_EQ(LBuffer.GetCapacity(), 100);
  EXPECT_EQ(LBuffer.GetHeadIndex(), 0);
  EXPECT_EQ(Contents(LBuffer), "456789");
  LBuffer.SetCapacity(6);
  EXPECT_EQ(Contents(LBuffer), "456789");
}

TEST(BufferGrowth, TooMuchDataIsRefusedBeforeAnyCopy) {
  // A stream that claims more bytes than a buffer can count.
  class THugeStream : public TStream {
   public:
    std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
    std::int64_t GetSize() override { return INT_MAX; }
    void SetSize(std::int64_t) override {}
  } LStream;
  TIdBuffer LBuffer;
  LBuffer.Write(Bytes("x"));
  try {
    LBuffer.Write(&LStream, -1);
    ADD_FAILURE() << "no error";
  } catch (const EIdTooMuchDataInBuffer& E) {
    EXPECT_EQ(E.Message(), "Too much data in buffer.");
  }
  EXPECT_EQ(Contents(LBuffer), "x");
}

// ------------------------------------------------------------------ search

struct TIndexCase {
  const char* FContents;
  const char* FNeedle;
  int FStart;
  int FExpected;
};

TEST(BufferSearch, IndexOfBytes) {
  const TIndexCase LCases[] = {
      {"ab\r\n", "\r\n", 0, 2}, {"ab\r\n", "\r\n", 2, 2}, {"ab\r\n", "\r\n", 3, -1},
      {"ab\r\n", "b", 0, 1},    {"aaab", "aab", 0, 1},   // a partial match before the real one
      {"abcabc", "abc", 1, 3},  {"abc", "abcd", 0, -1},  // longer than what is buffered
      {"xyz", "q", 0, -1},
  };
  for (const auto& C : LCases) {
    TIdBuffer LBuffer;
    LBuffer.Write(Bytes(C.FContents));
    EXPECT_EQ(LBuffer.IndexOf(Bytes(C.FNeedle), C.FStart), C.FExpected)
        << C.FContents << " / " << C.FNeedle << " from " << C.FStart;
  }
}

TEST(BufferSearch, PositionsCountFromTheHead) {
  TIdBuffer LBuffer;
  LBuffer.Write(Bytes("line1\nline2\n"));
  LBuffer.Remove(6);
  EXPECT_EQ(LBuffer.IndexOf(static_cast<std::uint8_t>('\n')), 5);
  EXPECT_EQ(LBuffer.IndexOf(Bytes("2\n")), 4);
  EXPECT_EQ(LBuffer.IndexOf(std::string("ne")), 2);
  EXPECT_EQ(LBuffer.PeekByte(0), 'l');
  EXPECT_EQ(LBuffer.PeekByte(5), '\n');
  TIdBytes LZero = {'a', 0, 'b'};
  LBuffer.Write(LZero);
  EXPECT_EQ(LBuffer.IndexOf(static_cast<std::uint8_t>(0)), 7);
}

TEST(BufferSearch, ArgumentErrors) {
  TIdBuffer LEmpty;
  // An empty buffer answers -1 for any start and any terminator.
  EXPECT_EQ(LEmpty.IndexOf(Bytes("x"), 99), -1);
  EXPECT_EQ(LEmpty.IndexOf(TIdBytes(), -5), -1);
  EXPECT_EQ(LEmpty.IndexOf(static_cast<std::uint8_t>('x'), 7), -1);

  TIdBuffer LBuffer;
  LBuffer.Write(Bytes("abcd"));
  struct {
    std::function<void()> FCall;
    const char* FMessage;
  } LCases[] = {
      {[&] { LBuffer.IndexOf(TIdBytes()); }, "Buffer terminator must be specified."},
      {[&] { LBuffer.IndexOf(Bytes("a"), 4); }, "Buffer start position is invalid."},
      {[&] { LBuffer.IndexOf(Bytes("a"), -1); }, "Buffer start position is invalid."},
      {[&] { LBuffer.IndexOf(static_cast<std::uint8_t>('a'), 4); }, "Buffer start position is invalid."},
      {[&] { LBuffer.PeekByte(4); }, "Index out of bounds."},
      {[&] { LBuffer.PeekByte(-1); }, "Index out of bounds."},
      {[&] { LEmpty.PeekByte(0); }, "No bytes in buffer."},
  };
  for (const auto& C : LCases) {
    try {
      C.FCall();
      ADD_FAILURE() << "no error, expected " << C.FMessage;
    } catch (const EIdException& E) {
      EXPECT_EQ(E.Message(), C.FMessage);
    }
  }
  EXPECT_EQ(Contents(LBuffer), "abcd");
}

// -------------------------------------------------------- removal, extraction

TEST(BufferExtract, RemovalEventGetsTheRequestedCount) {
  std::vector<int> LRemoved;
  TIdBuffer LBuffer([&](TIdBuffer* ASender, int ABytes) {
    EXPECT_NE(ASender, nullptr);
    LRemoved.push_back(ABytes);
  });
  LBuffer.Write(Bytes("0123456789"));
  LBuffer.Remove(3);
  TIdBytes LOut;
  LBuffer.ExtractToBytes(LOut, 2);
  LBuffer.Remove(50);
  LBuffer.Write(Bytes("ab"));
  LBuffer.Clear();
  EXPECT_EQ(LRemoved, (std::vector<int>{3, 2, 50})) << "Clear is silent";
  EXPECT_EQ(LBuffer.GetSize(), 0);
  EXPECT_EQ(LBuffer.GetCapacity(), 0);
}

TEST(BufferExtract, ExtractToBytesAppendsOrOverwrites) {
  TIdBuffer LBuffer;
  LBuffer.Write(Bytes("abcdefgh"));
  TIdBytes LOut = Bytes("XY");
  LBuffer.ExtractToBytes(LOut, 3);
  EXPECT_EQ(Text(LOut), "XYabc");
  LBuffer.ExtractToBytes(LOut, 2, false);
  EXPECT_EQ(Text(LOut), "deabc") << "copied to the start, never shrunk";
  TIdBytes LShort;
  LBuffer.ExtractToBytes(LShort, -1, false);
  EXPECT_EQ(Text(LShort), "fgh");
  EXPECT_EQ(LBuffer.GetSize(), 0);
  LBuffer.ExtractToBytes(LShort, 0);
  EXPECT_EQ(Text(LShort), "fgh");
}

TEST(BufferExtract, NotEnoughDataLeavesTheBufferAlone) {
  TIdBuffer LBuffer;
  LBuffer.Write(Bytes("abc"));
  TIdBytes LOut;
  try {
    LBuffer.ExtractToBytes(LOut, 5);
    ADD_FAILURE() << "no error";
  } catch (const EIdNotEnoughDataInBuffer& E) {
    EXPECT_EQ(E.Message(), "Not enough data in buffer. (5/3)");
  }
  EXPECT_EQ(Contents(LBuffer), "abc");
  EXPECT_TRUE(LOut.empty());
  EXPECT_THROW(LBuffer.ExtractToString(4), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(LBuffer.ExtractToUInt32(), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(Contents(LBuffer), "abc");
}

TEST(BufferExtract, ExtractToStringWithDefaultEncodings) {
  TIdBuffer LBuffer;
  LBuffer.Write(TIdBytes{0x41, 0xE9, 0x42});
  // ASCII reads E9 as U+FFFD, and the OS default ("ASCII") writes "?".
  EXPECT_EQ(LBuffer.ExtractToString(), "A?B");
  EXPECT_EQ(LBuffer.GetSize(), 0);

  LBuffer.Write(Bytes("hello world"));
  EXPECT_EQ(LBuffer.ExtractToString(5), "hello");
  EXPECT_EQ(LBuffer.ExtractToString(0), "");
  EXPECT_EQ(LBuffer.Extract(-7), "") << "only -1 means everything";
  EXPECT_EQ(LBuffer.Extract(), " world");
}

TEST(BufferExtract, ExtractToStringWithEncodings) {
  TIdBuffer LBuffer;
  LBuffer.Write(TIdBytes{'Z', 0xC3, 0xBC, 'r'});
  TIdByteString LText = LBuffer.ExtractToString(-1, IdTextEncoding_UTF8(), IdTextEncoding_UTF8());
  EXPECT_EQ(LText, "Z\xC3\xBCr");
  EXPECT_EQ(LText.GetCodePage(), 65001);

  // The buffer's own encodings fill in for empty arguments.
  LBuffer.SetEncoding(IdTextEncoding_UTF8());
  LBuffer.SetAnsiEncoding(IdTextEncoding_UTF8());
  LBuffer.Write(std::string("\xC3\xBC"));
  EXPECT_EQ(LBuffer.GetSize(), 2);
  EXPECT_EQ(LBuffer.IndexOf(std::string("\xC3\xBC")), 0);
  EXPECT_EQ(LBuffer.ExtractToString(), "\xC3\xBC");
}

TEST(BufferExtract, IntegersInNetworkOrder) {
  TIdBuffer LBuffer;
  LBuffer.Write(TIdBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                         0x08, 0xAA});
  EXPECT_EQ(LBuffer.ExtractToUInt8(), 0x01);
  EXPECT_EQ(LBuffer.ExtractToUInt16(), 0x0203);
  EXPECT_EQ(LBuffer.ExtractToUInt32(), 0x04050607u);
  EXPECT_EQ(LBuffer.ExtractToUInt64(), 0x0102030405060708ULL);
  EXPECT_EQ(LBuffer.GetSize(), 1);

  LBuffer.Write(static_cast<std::uint16_t>(0xBEEF));
  LBuffer.Write(static_cast<std::uint32_t>(0xDEADBEEF));
  LBuffer.Write(static_cast<std::uint64_t>(0x1122334455667788ULL));
  LBuffer.Write(static_cast<std::uint8_t>(0x99));
  EXPECT_EQ(Contents(LBuffer), std::string("\xAA\xBE\xEF\xDE\xAD\xBE\xEF\x11\x22\x33\x44\x55\x66"
                                           "\x77\x88\x99",
                                           16));
  LBuffer.Remove(1);
  std::uint16_t LRaw = LBuffer.ExtractToUInt16(-1, false);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&LRaw)[0], 0xBE) << "host order unconverted";
  EXPECT_EQ(LBuffer.ExtractToUInt32(), 0xDEADBEEFu);
  EXPECT_EQ(LBuffer.ExtractToUInt64(), 0x1122334455667788ULL);

  TIdIPv6Address LAddr = {0xFE80, 0, 0, 0, 0, 0, 0x1234, 0xABCD};
  LBuffer.Clear();
  LBuffer.Write(LAddr);
  EXPECT_EQ(LBuffer.PeekByte(0), 0xFE);
  EXPECT_EQ(LBuffer.PeekByte(15), 0xCD);
  TIdIPv6Address LBack{};
  LBuffer.ExtractToIPv6(-1, LBack);
  EXPECT_EQ(LBack, LAddr);
}

TEST(BufferExtract, StreamsInAndOut) {
  TIdBuffer LBuffer;
  TStringStream LSource("0123456789");
  LSource.SetPosition(4);
  LBuffer.Write(&LSource, 3);
  EXPECT_EQ(Contents(LBuffer), "456");
  LBuffer.Write(&LSource, -1);
  EXPECT_EQ(Contents(LBuffer), "456789");
  LBuffer.Write(&LSource, 0);
  EXPECT_EQ(Contents(LBuffer), "4567890123456789");

  TMemoryStream LOut;
  LBuffer.ExtractToStream(&LOut, 4);
  EXPECT_EQ(LOut.DataString(), "4567");
  LBuffer.ExtractToStream(&LOut);
  EXPECT_EQ(LOut.DataString(), "4567890123456789");
  EXPECT_EQ(LBuffer.GetSize(), 0);

  LBuffer.Write(Bytes("ab"));
  EXPECT_THROW(LBuffer.ExtractToStream(&LOut, 3), EIdNotEnoughDataInBuffer);
  EXPECT_EQ(Contents(LBuffer), "ab");
  EXPECT_EQ(LBuffer.AsString(), "ab") << "AsString leaves the bytes";
  EXPECT_EQ(LBuffer.GetSize(), 2);
}

TEST(BufferExtract, WritesAndExtractionsAtAnIndex) {
  TIdBuffer LBuffer;
  LBuffer.Write(Bytes("xxhello"));
  LBuffer.Remove(2);
  LBuffer.Write(Bytes(", "), 5);
  LBuffer.Write(Bytes("world"), -1);
  LBuffer.Write(Bytes(">"), 0);
  EXPECT_EQ(Contents(LBuffer), ">hello, world");
  EXPECT_THROW(LBuffer.Write(Bytes("!"), 99), EIdException);

  TIdBytes LOut;
  LBuffer.ExtractToBytes(LOut, 5, true, 1);
  EXPECT_EQ(Text(LOut), "hello");
  EXPECT_EQ(Contents(LBuffer), ">, world");
  EXPECT_EQ(LBuffer.ExtractToUInt8(1), ',');
  EXPECT_EQ(Contents(LBuffer), "> world");
  EXPECT_THROW(LBuffer.ExtractToBytes(LOut, 3, true, 5), EIdNotEnoughDataInBuffer);
}

TEST(BufferExtract, LargeTransfersThroughASmallHead) {
  // The handler's pattern: append blocks, take lines from the head.
  TIdBuffer LBuffer;
  std::string LExpected, LGot;
  for (int LBlock = 0; LBlock < 200; ++LBlock) {
    std::string LData;
    for (int i = 0; i < 50; ++i) LData += "line " + std::to_string(LBlock * 50 + i) + "\r\n";
    LExpected += LData;
    LBuffer.Write(Bytes(LData));
    for (int LPos; (LPos = LBuffer.IndexOf(Bytes("\r\n"))) >= 0;) LGot += LBuffer.ExtractToString(LPos + 2);
    EXPECT_LE(LBuffer.GetCapacity() - LBuffer.GetSize(), 2048 + static_cast<int>(LData.size()));
  }
  EXPECT_EQ(LGot, LExpected);
}

// ---------------------------------------------------- receiving in place

// A buffer that retains its storage is received into: the block stays when
// the buffer empties, removal only moves the head, and bytes move to the
// front only when the tail is too short for the next receive.
TEST(BufferRetained, StorageIsReusedAndBytesMoveOnlyWhenTheTailIsShort) {
  TIdBuffer LBuffer;
  LBuffer.SetRetainStorage(true);
  std::string LModel;
  auto LReceive = [&](const std::string& AData, int ARoom) {
    std::uint8_t* LTail = LBuffer.PrepareWrite(ARoom);
    std::memcpy(LTail, AData.data(), AData.size());
    LBuffer.CommitWrite(static_cast<int>(AData.size()));
    LModel += AData;
  };
  auto LRemove = [&](int ACount) {
    LBuffer.Remove(ACount);
    LModel.erase(0, std::min(LModel.size(), static_cast<size_t>(ACount)));
  };

  LReceive(std::string(3000, 'a'), 4096);
  EXPECT_EQ(LBuffer.GetCapacity(), 4096);
  LRemove(2990);
  EXPECT_EQ(LBuffer.GetHeadIndex(), 2990) << "no compaction past the growth factor";
  LReceive("bbbb", 1000);  // the tail still has room: nothing moves
  EXPECT_EQ(LBuffer.GetHeadIndex(), 2990);
  LReceive(std::string(900, 'c'), 2000);  // too short: the 14 bytes move
  EXPECT_EQ(LBuffer.GetHeadIndex(), 0);
  EXPECT_EQ(LBuffer.GetCapacity(), 4096);
  EXPECT_EQ(Contents(LBuffer), LModel);
  LRemove(100000);
  EXPECT_EQ(LBuffer.GetSize(), 0);
  EXPECT_EQ(LBuffer.GetCapacity(), 4096) << "an emptied buffer keeps its block";
  // Growth at least doubles, so filling by receives reallocates rarely.
  LReceive("d", 4096);
  LReceive("e", 4096);
  EXPECT_EQ(LBuffer.GetCapacity(), 8192);
  // Plain writes append through the same room.
  LBuffer.Write(Bytes("fg"));
  LModel += "fg";
  EXPECT_EQ(LBuffer.GetCapacity(), 8192);
  EXPECT_EQ(Contents(LBuffer), LModel);
  // Clear keeps a block of ordinary size, but gives a large one back.
  LBuffer.Clear();
  EXPECT_EQ(LBuffer.GetSize(), 0);
  EXPECT_EQ(LBuffer.GetCapacity(), 8192);
  LBuffer.PrepareWrite(256 * 1024);
  LBuffer.Clear();
  EXPECT_EQ(LBuffer.GetCapacity(), 0);
}

// The room of a large receive starts on a cache line (the kernel copies
// into such a destination much faster): in an empty buffer, and after a few
// unread bytes, which move for it and stay whole. A small receive moves
// nothing.
TEST(BufferRetained, ALargeReceiveStartsOnACacheLineAndKeepsTheUnreadBytes) {
  auto LAligned = [](const std::uint8_t* AAddr) { return reinterpret_cast<std::uintptr_t>(AAddr) % 64 == 0; };
  TIdBuffer LBuffer;
  LBuffer.SetRetainStorage(true);
  std::string LModel;
  auto LReceive = [&](int ARoom, int ACount) {
    std::uint8_t* LTail = LBuffer.PrepareWrite(ARoom);
    for (int I = 0; I < ACount; ++I) LTail[I] = static_cast<std::uint8_t>('a' + (LModel.size() + I) % 26);
    for (int I = 0; I < ACount; ++I) LModel += static_cast<char>('a' + LModel.size() % 26);
    LBuffer.CommitWrite(ACount);
    return LTail;
  };
  auto LRemove = [&](int ACount) {
    LBuffer.Remove(ACount);
    LModel.erase(0, static_cast<size_t>(ACount));
  };
  EXPECT_TRUE(LAligned(LReceive(256 * 1024, 100000))) << "empty";
  LRemove(100000 - 37);  // 37 unread bytes at an odd place
  for (int LUnread : {37, 1, 4096}) {
    SCOPED_TRACE(LUnread);
    if (LBuffer.GetSize() > LUnread) LRemove(LBuffer.GetSize() - LUnread);
    if (LBuffer.GetSize() < LUnread) LReceive(LUnread, LUnread - LBuffer.GetSize());
    ASSERT_EQ(LBuffer.GetSize(), LUnread);
    EXPECT_TRUE(LAligned(LReceive(64 * 1024, 5)));
    EXPECT_EQ(Contents(LBuffer), LModel);
    LRemove(5);
    EXPECT_EQ(Contents(LBuffer), LModel);
  }
  // Many unread bytes are not moved for it, and stay whole too.
  LReceive(64 * 1024, 60000);
  LRemove(3);
  LReceive(64 * 1024, 64 * 1024);
  EXPECT_EQ(Contents(LBuffer), LModel);
  LRemove(LBuffer.GetSize() - 1);
  // A small receive with room in the tail lands right after the unread byte.
  const int LHead = LBuffer.GetHeadIndex();
  LReceive(100, 2);
  EXPECT_EQ(LBuffer.GetHeadIndex(), LHead);
  EXPECT_EQ(Contents(LBuffer), LModel);
}

TEST(BufferRetained, CommitAddsNoMoreThanWasPreparedAndSizeIsGuarded) {
  TIdBuffer LBuffer;
  LBuffer.Write(Bytes("ab"));
  std::uint8_t* LTail = LBuffer.PrepareWrite(3);
  std::memcpy(LTail, "cde", 3);
  LBuffer.CommitWrite(100);  // a receive cannot have returned more
  EXPECT_EQ(LBuffer.GetSize(), LBuffer.GetCapacity() - LBuffer.GetHeadIndex());
  EXPECT_EQ(Contents(LBuffer).substr(0, 5), "abcde");
  LBuffer.CommitWrite(-5);
  EXPECT_EQ(Contents(LBuffer).substr(0, 5), "abcde");
  try {
    LBuffer.PrepareWrite(INT_MAX);
    ADD_FAILURE() << "no error";
  } catch (const EIdTooMuchDataInBuffer& E) {
    EXPECT_EQ(E.Message(), "Too much data in buffer.");
  }
}

// ExtractLine takes a line and its terminator in one removal (one event),
// drops a CR before the terminator only when asked, and converts between
// two encodings.
TEST(BufferRetained, ExtractLineTakesLineAndTerminatorInOneRemoval) {
  std::vector<int> LRemoved;
  TIdBuffer LBuffer([&](TIdBuffer*, int ABytes) { LRemoved.push_back(ABytes); });
  LBuffer.SetRetainStorage(true);
  LBuffer.Write(Bytes("one\r\ntwo\r\nZ\xC3\xBC;rest"));
  const IIdTextEncodingPtr LAscii = IdTextEncoding_ASCII();
  EXPECT_EQ(LBuffer.ExtractLine(4, 1, true, LAscii, LAscii), "one");
  EXPECT_EQ(LBuffer.ExtractLine(4, 1, false, LAscii, LAscii), "two\r");
  EXPECT_EQ(LBuffer.ExtractLine(3, 1, true, IdTextEncoding_UTF8(), IdTextEncoding_8Bit()), "Z\xFC");
  EXPECT_EQ(LRemoved, (std::vector<int>{5, 5, 4}));
  EXPECT_EQ(Contents(LBuffer), "rest");
  // Nothing outside the unread bytes is taken.
  EXPECT_THROW(LBuffer.ExtractLine(4, 1, false, LAscii, LAscii), EIdNotEnoughDataInBuffer);
  EXPECT_THROW(LBuffer.ExtractLine(-1, 1, false, LAscii, LAscii), EIdException);
  EXPECT_EQ(Contents(LBuffer), "rest");
  EXPECT_EQ(LRemoved.size(), 3u);
}

// The removal event of a read-progress owner is left out while the owner
// counts nothing; an event set afterwards is always called.
TEST(BufferRetained, AnOwnersProgressEventRunsOnlyInsideItsUnitOfWork) {
  TOwnedPtr<TIdComponent> LOwner(TComponent::Create<TIdComponent>());
  std::vector<int> LRemoved;
  TIdBuffer LBuffer([&](TIdBuffer*, int ABytes) { LRemoved.push_back(ABytes); });
  LBuffer.SetReadProgressOwner(LOwner.get());
  LBuffer.Write(Bytes("0123456789"));
  LBuffer.Remove(1);
  LOwner->BeginWork(wmWrite, 0);
  LBuffer.Remove(2);  // writing work does not count reads
  LOwner->BeginWork(wmRead, 0);
  LBuffer.Remove(3);
  LOwner->EndWork(wmRead);
  LBuffer.Remove(1);
  EXPECT_EQ(LRemoved, (std::vector<int>{3}));
  LBuffer.SetOnBytesRemoved([&](TIdBuffer*, int ABytes) { LRemoved.push_back(-ABytes); });
  LBuffer.Remove(1);
  EXPECT_EQ(LRemoved, (std::vector<int>{3, -1}));
  LOwner->EndWork(wmWrite);
}

// ------------------------------------------------------------ stack usage

TEST(BufferStackUse, BuffersAndComponentsShareTheStack) {
  ASSERT_EQ(GStack, nullptr);
  TOwnedPtr<TIdBuffer> LBuffer(new TIdBuffer());
  EXPECT_NE(GStack, nullptr);
  EXPECT_EQ(GInstanceCount, 1u);
  TOwnedPtr<TIdComponent> LComponent(TComponent::Create<TIdComponent>());
  EXPECT_EQ(GInstanceCount, 2u);
  LBuffer.reset();
  EXPECT_NE(GStack, nullptr);
  LBuffer.reset(new TIdBuffer(TIdBytes{1, 2, 3}, 2));
  EXPECT_EQ(Contents(*LBuffer), std::string("\x01\x02"));
  LComponent.reset();
  EXPECT_NE(GStack, nullptr);
  LBuffer.reset();
  EXPECT_EQ(GStack, nullptr);
  EXPECT_EQ(GInstanceCount, 0u);
}

}  // namespace
