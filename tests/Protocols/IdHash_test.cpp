#include <gtest/gtest.h>

#include <string>

#include "IdHashMessageDigest.h"
#include "IdHashSHA.h"

namespace {

struct THashCase {
  std::string Input;
  const char* MD5;
  const char* SHA256;  // null where the published suite has no value
};

// The RFC 1321 test suite and the FIPS 180 examples, plus inputs whose
// lengths sit at the padding boundaries (55/56 bytes: the length still fits
// or needs a second block; 63-65 and 119/120 around whole blocks). The
// boundary values were taken once from md5sum and sha256sum.
const THashCase HashCases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
    {"abc", "900150983cd24fb0d6963f7d28e17f72",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
     nullptr},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", nullptr},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65",
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218",
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5",
     "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367",
     "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435",
     "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613",
     "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537",
     "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

template <class THash>
std::string HashInPieces(const std::string& AInput, std::size_t APiece) {
  THash LHash;
  for (std::size_t i = 0; i < AInput.size(); i += APiece)
    LHash.Update(std::string_view(AInput).substr(i, APiece));
  const auto LDigest = LHash.Final();
  return detail::BytesToLowerHex(LDigest.data(), LDigest.size());
}

TEST(IdHash, KnownDigests) {
  for (const THashCase& C : HashCases) {
    SCOPED_TRACE("input length " + std::to_string(C.Input.size()));
    if (C.MD5) {
      EXPECT_EQ(TIdHashMessageDigest5::HashStringAsHex(C.Input), C.MD5);
    }
    if (C.SHA256) {
      EXPECT_EQ(TIdHashSHA256::HashStringAsHex(C.Input), C.SHA256);
    }
  }
}

// Feeding a message in pieces that straddle the block boundaries in every
// way gives the same digest as one call.
TEST(IdHash, PiecewiseUpdateMatchesOneCall) {
  const std::string LInput = HashCases[6].Input + std::string(200, 'x');
  const std::string LMD5 = TIdHashMessageDigest5::HashStringAsHex(LInput);
  const std::string LSHA = TIdHashSHA256::HashStringAsHex(LInput);
  for (std::size_t LPiece : {1u, 3u, 7u, 63u, 64u, 65u, 100u}) {
    SCOPED_TRACE("piece " + std::to_string(LPiece));
    EXPECT_EQ(HashInPieces<TIdHashMessageDigest5>(LInput, LPiece), LMD5);
    EXPECT_EQ(HashInPieces<TIdHashSHA256>(LInput, LPiece), LSHA);
  }
}

// Final leaves the object ready for the next message.
TEST(IdHash, FinalResets) {
  TIdHashSHA256 LSha;
  LSha.Update("garbage");
  LSha.Final();
  LSha.Update("abc");
  const auto LDigest = LSha.Final();
  EXPECT_EQ(detail::BytesToLowerHex(LDigest.data(), LDigest.size()), HashCases[2].SHA256);

  TIdHashMessageDigest5 LMD5;
  LMD5.Update("garbage");
  LMD5.Final();
  LMD5.Update("abc");
  const auto LMD5Digest = LMD5.Final();
  EXPECT_EQ(detail::BytesToLowerHex(LMD5Digest.data(), LMD5Digest.size()), HashCases[2].MD5);
}

}  // namespace
