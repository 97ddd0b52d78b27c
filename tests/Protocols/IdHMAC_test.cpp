#include "IdHMAC.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const TIdHMACSHA256::TDigest& ADigest) {
  return detail::BytesToLowerHex(ADigest.data(), ADigest.size());
}

std::string FromHex(const std::string& AHex) {
  std::string LBytes;
  for (size_t i = 0; i + 1 < AHex.size(); i += 2)
    LBytes.push_back(static_cast<char>(std::stoi(AHex.substr(i, 2), nullptr, 16)));
  return LBytes;
}

struct THMACCase {
  const char* Name;
  std::string Key;
  std::string Data;
  std::string Expected;  // hex; case 5 of RFC 4231 gives only the first 128 bits
};

// RFC 4231, test cases 1 to 7: short keys, a key of 25 bytes, data longer
// than a block, and keys longer than a block that are hashed first.
const THMACCase RFC4231Cases[] = {
    {"1", std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"4", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"5", std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
    {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"7", std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
     "be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

}  // namespace

TEST(IdHMAC, RFC4231Vectors) {
  for (const THMACCase& LCase : RFC4231Cases) {
    SCOPED_TRACE(LCase.Name);
    EXPECT_EQ(LCase.Expected, Hex(IdHMACSHA256(LCase.Key, LCase.Data)).substr(0, LCase.Expected.size()));
  }
}

// Data given in pieces gives the same code; after Final the object serves the
// next message under the same key.
TEST(IdHMAC, PiecesAndReuse) {
  const THMACCase& LCase = RFC4231Cases[6];
  for (size_t LPiece : {1u, 7u, 63u, 64u, 65u}) {
    SCOPED_TRACE(LPiece);
    TIdHMACSHA256 LHMAC(LCase.Key);
    for (size_t i = 0; i < LCase.Data.size(); i += LPiece)
      LHMAC.Update(std::string_view(LCase.Data).substr(i, LPiece));
    EXPECT_EQ(LCase.Expected, Hex(LHMAC.Final()));
    LHMAC.Update(LCase.Data);
    EXPECT_EQ(LCase.Expected, Hex(LHMAC.Final()));
  }
}

// The two codes of Tor's safe cookie login, for a cookie and nonces that a
// real tor accepted.
TEST(IdHMAC, TorSafeCookieVector) {
  const std::string LMessage = FromHex("e2c4f7fd86afa3dade33883dd9f2d23a2203a4c62b34b76525818cfc8006aad0") +
                               FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f") +
                               FromHex("e2fe7db1b4b11cba30d3073529540606e6e4706b869eeed23f6f7a8d85f5ba64");
  EXPECT_EQ("f6a5ceedb5c0bf3753203aa21f688d2a004cd5a0530ba08a655dd7dd8e357239",
            Hex(IdHMACSHA256("Tor safe cookie authentication server-to-controller hash", LMessage)));
  EXPECT_EQ("7b749dfaba4e164faf8c359dc19af6afec33a8fe6d65986459a9e866269b212a",
            Hex(IdHMACSHA256("Tor safe cookie authentication controller-to-server hash", LMessage)));
}
