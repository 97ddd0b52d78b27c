// The SOCKS 5 address decoder without a socket: every frame form cut at every
// byte, the bytes it still asks for at each cut, and that what follows the
// port (tunnel bytes, a datagram's payload) is never counted as the frame's.
#include "IdSocksAddress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestBytes.h"

namespace {

using detail::DecodeSocks5Address;
using detail::sdsComplete;
using detail::sdsNeedMore;
using detail::sdsUnknownType;

TIdBytes B(std::initializer_list<int> AValues) {
  return testbytes::Bytes<TIdBytes>(AValues);
}

TIdBytes operator+(TIdBytes A, const TIdBytes& C) {
  A.insert(A.end(), C.begin(), C.end());
  return A;
}

TIdBytes Text(const std::string& AText) {
  return testbytes::BytesOf<TIdBytes>(AText);
}

// A name of AN bytes that is not one repeated byte, so that a shifted copy
// would show.
std::string NameOf(std::size_t AN) {
  std::string LName;
  for (std::size_t i = 0; i < AN; ++i) LName.push_back(static_cast<char>('a' + i % 26));
  return LName;
}

const TIdBytes IPv6Doc = B({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd});
const char IPv6DocText[] = "2001:0DB8:0000:0000:0000:0000:0000:ABCD";
// A reply head (VER 5, REP 0, RSV 0) and a datagram head (RSV, RSV, FRAG):
// the decoder must skip either without judging it.
const TIdBytes ReplyHead = B({5, 0, 0});
const TIdBytes DatagramHead = B({0, 0, 0});

struct TFrameCase {
  const char* Name;
  TIdBytes Frame;  // exactly the frame, up to the port's last byte
  bool UnknownAsIPv6;
  // The lengths at which the decoder learns something new: the head with
  // ATYP, then (for a name) the length byte, then the whole frame. At any
  // shorter cut it must ask for the bytes up to the next of them.
  std::vector<std::size_t> Checkpoints;
  std::uint8_t Type;
  std::string Host;
  std::uint16_t Port;
};

std::vector<TFrameCase> FrameCases() {
  return {
      {"IPv4", ReplyHead + B({1, 192, 0, 2, 1, 0x04, 0x38}), false, {4, 10}, 1, "192.0.2.1", 1080},
      {"IPv4, top values",
       DatagramHead + B({1, 255, 255, 255, 255, 0xff, 0xff}),
       false,
       {4, 10},
       1,
       "255.255.255.255",
       65535},
      {"IPv6", ReplyHead + B({4}) + IPv6Doc + B({0, 53}), false, {4, 22}, 4, IPv6DocText, 53},
      {"a name of 0 bytes", ReplyHead + B({3, 0, 0x1f, 0x90}), false, {4, 5, 7}, 3, "", 8080},
      {"a name of 1 byte", DatagramHead + B({3, 1}) + Text("x") + B({0, 7}), false, {4, 5, 8}, 3, "x", 7},
      {"a name of 13 bytes",
       ReplyHead + B({3, 13}) + Text("relay.example") + B({1, 0}),
       false,
       {4, 5, 20},
       3,
       "relay.example",
       256},
      {"a name of 255 bytes",
       ReplyHead + B({3, 255}) + Text(NameOf(255)) + B({0x12, 0x34}),
       false,
       {4, 5, 262},
       3,
       NameOf(255),
       0x1234},
      {"a name with bytes outside ASCII",
       ReplyHead + B({3, 3, 0xc3, 0xbc, 0}) + B({0, 1}),
       false,
       {4, 5, 10},
       3,
       std::string("\xc3\xbc\0", 3),
       1},
      {"an unknown type read as IPv6",
       DatagramHead + B({9}) + IPv6Doc + B({0, 9}),
       true,
       {4, 22},
       4,
       IPv6DocText,
       9},
      {"type 0 read as IPv6", DatagramHead + B({0}) + IPv6Doc + B({0, 9}), true, {4, 22}, 4, IPv6DocText, 9},
      // With the option the known types stay what they are.
      {"a name, unknown types read as IPv6",
       DatagramHead + B({3, 2}) + Text("ab") + B({0, 2}),
       true,
       {4, 5, 9},
       3,
       "ab",
       2},
  };
}

TEST(Socks5AddressDecoder, AtEveryCutItAsksForExactlyTheBytesUpToWhatItMustSeeNext) {
  for (const TFrameCase& LCase : FrameCases()) {
    SCOPED_TRACE(LCase.Name);
    ASSERT_EQ(LCase.Checkpoints.back(), LCase.Frame.size()) << "case table";
    for (std::size_t LCut = 0; LCut < LCase.Frame.size(); ++LCut) {
      SCOPED_TRACE(LCut);
      const TIdBytes LSoFar(LCase.Frame.begin(), LCase.Frame.begin() + static_cast<std::ptrdiff_t>(LCut));
      const detail::TSocks5Decoded LDecoded = DecodeSocks5Address(LSoFar, LCase.UnknownAsIPv6);
      ASSERT_EQ(LDecoded.Status, sdsNeedMore);
      std::size_t LNext = 0;
      for (std::size_t LPoint : LCase.Checkpoints) {
        if (LPoint > LCut) {
          LNext = LPoint;
          break;
        }
      }
      EXPECT_EQ(LDecoded.Count, LNext - LCut);
    }
  }
}

TEST(Socks5AddressDecoder, AWholeFrameDecodesAndWhatFollowsItIsNotCounted) {
  const TIdBytes LFollowing = Text("GET / HTTP/1.1\r\n");
  for (const TFrameCase& LCase : FrameCases()) {
    SCOPED_TRACE(LCase.Name);
    // The frame alone, then with every length of what follows it.
    for (std::size_t LExtra = 0; LExtra <= LFollowing.size(); ++LExtra) {
      SCOPED_TRACE(LExtra);
      const TIdBytes LBytes =
          LCase.Frame +
          TIdBytes(LFollowing.begin(), LFollowing.begin() + static_cast<std::ptrdiff_t>(LExtra));
      const detail::TSocks5Decoded LDecoded = DecodeSocks5Address(LBytes, LCase.UnknownAsIPv6);
      ASSERT_EQ(LDecoded.Status, sdsComplete);
      EXPECT_EQ(LDecoded.Count, LCase.Frame.size());
      EXPECT_EQ(LDecoded.Address.AddressType, LCase.Type);
      EXPECT_EQ(LDecoded.Address.Host, LCase.Host);
      EXPECT_EQ(LDecoded.Address.Port, LCase.Port);
    }
  }
}

// A reader that takes from a stream exactly what the decoder asks for, as the
// SOCKS client does with its connection.
TEST(Socks5AddressDecoder, FeedingWhatItAsksForEndsExactlyAtThePort) {
  for (const TFrameCase& LCase : FrameCases()) {
    SCOPED_TRACE(LCase.Name);
    const TIdBytes LStream = LCase.Frame + Text("tunnel");
    // Any head the caller has already read: from none to the whole frame.
    for (std::size_t LHead = 0; LHead <= LCase.Frame.size(); ++LHead) {
      SCOPED_TRACE(LHead);
      TIdBytes LRead(LStream.begin(), LStream.begin() + static_cast<std::ptrdiff_t>(LHead));
      detail::TSocks5Decoded LDecoded;
      int LRounds = 0;
      while ((LDecoded = DecodeSocks5Address(LRead, LCase.UnknownAsIPv6)).Status == sdsNeedMore) {
        ASSERT_GT(LDecoded.Count, 0u);
        ASSERT_LE(LRead.size() + LDecoded.Count, LCase.Frame.size()) << "asked past the frame";
        LRead.insert(LRead.end(), LStream.begin() + static_cast<std::ptrdiff_t>(LRead.size()),
                     LStream.begin() + static_cast<std::ptrdiff_t>(LRead.size() + LDecoded.Count));
        ASSERT_LE(++LRounds, 3);
      }
      ASSERT_EQ(LDecoded.Status, sdsComplete);
      EXPECT_EQ(LRead.size(), LCase.Frame.size());
      EXPECT_EQ(LDecoded.Address.Host, LCase.Host);
      EXPECT_EQ(LDecoded.Address.Port, LCase.Port);
    }
  }
}

TEST(Socks5AddressDecoder, AnUnknownTypeIsRefusedOnceATYPHasArrived) {
  for (int LType : {0, 2, 5, 6, 0x80, 0xff}) {
    SCOPED_TRACE(LType);
    const TIdBytes LFrame = ReplyHead + B({LType}) + IPv6Doc + B({0, 1});
    for (std::size_t LCut = 0; LCut <= LFrame.size(); ++LCut) {
      SCOPED_TRACE(LCut);
      const TIdBytes LSoFar(LFrame.begin(), LFrame.begin() + static_cast<std::ptrdiff_t>(LCut));
      const detail::TSocks5Decoded LDecoded = DecodeSocks5Address(LSoFar);
      if (LCut < 4) {
        EXPECT_EQ(LDecoded.Status, sdsNeedMore);
        EXPECT_EQ(LDecoded.Count, 4 - LCut);
      } else {
        EXPECT_EQ(LDecoded.Status, sdsUnknownType);
      }
    }
  }
}

}  // namespace
