// HMAC (RFC 2104) over a hash with 64-byte blocks (SHA-256, MD5): the keyed
// digest that proves knowledge of a shared secret without sending it.
#pragma once

#include <string.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "IdHashSHA.h"

template <class THash>
class TIdHMAC {
 public:
  using TDigest = typename THash::TDigest;
  static constexpr std::size_t KBlockSize = 64;

  // A key longer than a block is replaced by its digest, a shorter one is
  // filled up with zeros, as RFC 2104 says.
  explicit TIdHMAC(std::string_view AKey) {
    std::uint8_t LKey[KBlockSize] = {};
    if (AKey.size() > KBlockSize) {
      THash LHash;
      LHash.Update(AKey);
      const TDigest LDigest = LHash.Final();
      std::copy(LDigest.begin(), LDigest.end(), LKey);
    } else {
      std::copy(AKey.begin(), AKey.end(), LKey);
    }
    for (std::size_t i = 0; i < KBlockSize; ++i) {
      FInnerPad[i] = static_cast<std::uint8_t>(LKey[i] ^ 0x36);
      FOuterPad[i] = static_cast<std::uint8_t>(LKey[i] ^ 0x5c);
    }
    // The key is a secret: no copy of it stays behind on the stack.
    explicit_bzero(LKey, sizeof(LKey));
    FInner.Update(FInnerPad, KBlockSize);
  }
  ~TIdHMAC() {
    explicit_bzero(FInnerPad, sizeof(FInnerPad));
    explicit_bzero(FOuterPad, sizeof(FOuterPad));
  }
  TIdHMAC(const TIdHMAC&) = delete;
  TIdHMAC& operator=(const TIdHMAC&) = delete;

  void Update(const std::uint8_t* AData, std::size_t ALength) { FInner.Update(AData, ALength); }
  void Update(std::string_view AData) { FInner.Update(AData); }

  // The code of everything given since construction or the last Final;
  // afterwards the object is ready for the next message under the same key.
  TDigest Final() {
    const TDigest LInner = FInner.Final();
    THash LOuter;
    LOuter.Update(FOuterPad, KBlockSize);
    LOuter.Update(LInner.data(), LInner.size());
    FInner.Update(FInnerPad, KBlockSize);
    return LOuter.Final();
  }

 private:
  THash FInner;
  std::uint8_t FInnerPad[KBlockSize];
  std::uint8_t FOuterPad[KBlockSize];
};

using TIdHMACSHA256 = TIdHMAC<TIdHashSHA256>;

// HMAC-SHA256 of AMessage under AKey.
inline TIdHMACSHA256::TDigest IdHMACSHA256(std::string_view AKey, std::string_view AMessage) {
  TIdHMACSHA256 LHMAC(AKey);
  LHMAC.Update(AMessage);
  return LHMAC.Final();
}
