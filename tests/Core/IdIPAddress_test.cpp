/*
 * Checks how textual addresses become numbers and back again. The first two tests call the IPv4
 * and IPv6 conversion functions directly and look at the error flag as well as the value. The
 * object tests go through MakeAddressObject, which picks the address family from the text, and
 * then compare type, network-order bytes and printed form.
 */
#include "IdIPAddress.h"

#include <gtest/gtest.h>

namespace {

struct TIPv4Case {
  const char* FText;
  std::uint32_t FValue;
  bool FError;
};

TEST(IPAddressForms, IPv4ToUInt32) {
  const TIPv4Case LCases[] = {
      {"127.0.0.1", 0x7F000001, false},
      {"127.1", 0x7F000001, false},       // the last part fills three bytes
      {"2130706433", 0x7F000001, false},  // one number for all four bytes
      {"0x7f.1", 0x7F000001, false},
      {"0X7F.0.0.1", 0x7F000001, false},
      {"010.0.0.1", 0x08000001, false},  // a leading 0 is octal
      {"08.0.0.1", 0x08000001, false},   // 8 is no octal digit: decimal
      {"10.1.2.3", 0x0A010203, false},
      {"192.168.257", 0xC0A80101, false},  // 257 fills the last two bytes
      {"1.2.3.4.", 0x01020304, false},
      {"255.255.255.255", 0xFFFFFFFF, false},
      {"a.b.c.d", 0, true},
      {"0x.1.2.3", 0, true},
      {"0xg.1.2.3", 0, true},
      {"1.2.3.x", 0, true},
      {"", 0, true},           // no number at all
      {"1.2.3.4.5", 0, true},  // a fifth number
      {"127..1", 0, true},     // numbers after an empty part
      {"example.org", 0, true},
  };
  for (const auto& C : LCases) {
    // The flag starts as the opposite of the expected result, so the call must write it on success
    // as well as on failure; a flag left alone fails the row.
    bool LErr = !C.FError;
    std::uint32_t LValue = IPv4ToUInt32(C.FText, LErr);
    EXPECT_EQ(LErr, C.FError) << C.FText;
    if (!C.FError) {
      EXPECT_EQ(LValue, C.FValue) << C.FText;
    }
  }
}

TEST(IPAddressForms, IPv6ToIdIPv6Address) {
  TIdIPv6Address LAddress{};
  bool LErr = true;
  IPv6ToIdIPv6Address("fe80::1:2", LAddress, LErr);
  EXPECT_FALSE(LErr);
  EXPECT_EQ(LAddress, (TIdIPv6Address{0xFE80, 0, 0, 0, 0, 0, 1, 2}));
  IPv6ToIdIPv6Address("::ffff:192.168.1.1", LAddress, LErr);
  EXPECT_FALSE(LErr);
  EXPECT_EQ(LAddress, (TIdIPv6Address{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0101}));

  // This is the mapped address from the last successful call. As it is not all zero, a failed
  // parse that clears the target or writes some groups first would show.
  const TIdIPv6Address LBefore = LAddress;
  for (const char* LText : {"1.2.3.4", "1::2::3", "", "host.example"}) {
    // Each failure leaves the flag true, so it is reset to keep a later text from passing on an
    // old result.
    LErr = false;
    IPv6ToIdIPv6Address(LText, LAddress, LErr);
    EXPECT_TRUE(LErr) << LText;
    EXPECT_EQ(LAddress, LBefore) << "untouched on error: " << LText;
  }
}

TEST(IPAddressObject, MakeAddressObjectAndNetworkBytes) {
  EXPECT_EQ(TIdIPAddress::MakeAddressObject("www.example.org"), nullptr);
  EXPECT_EQ(TIdIPAddress::MakeAddressObject(""), nullptr);

  TOwnedPtr<TIdIPAddress> LIPv4(TIdIPAddress::MakeAddressObject("10.1.2.3"));
  ASSERT_NE(LIPv4, nullptr);
  EXPECT_EQ(LIPv4->GetAddrType(), Id_IPv4);
  EXPECT_EQ(LIPv4->GetIPv4(), 0x0A010203u);
  EXPECT_EQ(LIPv4->HToNBytes(), (TIdBytes{0x0A, 0x01, 0x02, 0x03}));
  EXPECT_EQ(LIPv4->GetIPv4AsString(), "10.1.2.3");
  EXPECT_EQ(LIPv4->GetIPAddress(), "10.1.2.3");
  EXPECT_EQ(LIPv4->GetIPv6AsString(), "");

  TOwnedPtr<TIdIPAddress> LIPv6(TIdIPAddress::MakeAddressObject("::1"));
  ASSERT_NE(LIPv6, nullptr);
  EXPECT_EQ(LIPv6->GetAddrType(), Id_IPv6);
  // Sixteen bytes for eight groups, high byte first, so the 1 of the last group lands in byte 15.
  TIdBytes LExpected(16, 0);
  LExpected[15] = 1;
  EXPECT_EQ(LIPv6->HToNBytes(), LExpected);
  EXPECT_EQ(LIPv6->GetIPv6AsString(), "0000:0000:0000:0000:0000:0000:0000:0001");
  // GetIPAddress follows the address's own family, while the getter for the other family gives an
  // empty string.
  EXPECT_EQ(LIPv6->GetIPAddress(), LIPv6->GetIPv6AsString());
  EXPECT_EQ(LIPv6->GetIPv4AsString(), "");

  TOwnedPtr<TIdIPAddress> LGroups(TIdIPAddress::MakeAddressObject("2001:db8::abcd"));
  ASSERT_NE(LGroups, nullptr);
  EXPECT_EQ(LGroups->HToNBytes(),
            (TIdBytes{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD}));
  // Output is not shortened: each group is padded to four upper-case digits, so db8 becomes 0DB8,
  // and the groups behind "::" are written out as zeros.
  EXPECT_EQ(LGroups->GetIPv6AsString(), "2001:0DB8:0000:0000:0000:0000:0000:ABCD");
}

TEST(IPAddressObject, ANewAddressIsIPv4Zero) {
  TIdIPAddress LAddress;
  EXPECT_EQ(LAddress.GetAddrType(), Id_IPv4);
  EXPECT_EQ(LAddress.GetIPv4(), 0u);
  EXPECT_EQ(LAddress.GetIPAddress(), "0.0.0.0");
}

}  // namespace
