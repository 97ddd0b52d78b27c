// What MD5 and SHA-256 share: the input cut into 64-byte blocks for the
// derived class's Transform, and the closing padding (0x80, zeros up to 56
// modulo 64, then the message length in bits). MD5 writes the length and its
// digest words little-endian, SHA-256 big-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace detail {
// Lower-case hexadecimal digits of the bytes, two per byte.
std::string BytesToLowerHex(const std::uint8_t* ABytes, std::size_t ACount);
}  // namespace detail

template <class TDerived, std::size_t AStateWords, bool ABigEndian>
class TIdHash64ByteBlocks {
 public:
  using TDigest = std::array<std::uint8_t, AStateWords * 4>;

  void Update(const std::uint8_t* AData, std::size_t ALength) {
    FLength += ALength;
    if (FBuffered > 0) {
      const std::size_t LTake = std::min(ALength, sizeof(FBuffer) - FBuffered);
      std::memcpy(FBuffer + FBuffered, AData, LTake);
      FBuffered += LTake;
      AData += LTake;
      ALength -= LTake;
      if (FBuffered < sizeof(FBuffer)) return;
      Derived().Transform(FBuffer);
      FBuffered = 0;
    }
    // Whole blocks straight from the caller's memory.
    while (ALength >= 64) {
      Derived().Transform(AData);
      AData += 64;
      ALength -= 64;
    }
    if (ALength > 0) {
      std::memcpy(FBuffer, AData, ALength);
      FBuffered = ALength;
    }
  }
  void Update(std::string_view AData) {
    Update(reinterpret_cast<const std::uint8_t*>(AData.data()), AData.size());
  }

  // The digest of everything given since the last Reset; the object is reset
  // afterwards, ready for the next message.
  TDigest Final() {
    const std::uint64_t LBits = FLength * 8;
    std::uint8_t LPad[72] = {0x80};
    const std::size_t LPadLength = FBuffered < 56 ? 56 - FBuffered : 120 - FBuffered;
    for (int i = 0; i < 8; ++i)
      LPad[LPadLength + i] = static_cast<std::uint8_t>(LBits >> (ABigEndian ? 56 - 8 * i : 8 * i));
    Update(LPad, LPadLength + 8);
    TDigest LDigest;
    for (std::size_t i = 0; i < AStateWords; ++i)
      for (std::size_t j = 0; j < 4; ++j)
        LDigest[4 * i + j] = static_cast<std::uint8_t>(FState[i] >> (ABigEndian ? 24 - 8 * j : 8 * j));
    Derived().Reset();
    return LDigest;
  }

  // The digest of AData as lower-case hexadecimal digits.
  static std::string HashStringAsHex(std::string_view AData) {
    TDerived LHash;
    LHash.Update(AData);
    const TDigest LDigest = LHash.Final();
    return detail::BytesToLowerHex(LDigest.data(), LDigest.size());
  }

 protected:
  // The derived Reset sets FState and calls this.
  void ResetBlocks() {
    FLength = 0;
    FBuffered = 0;
  }

  std::uint32_t FState[AStateWords];

 private:
  TDerived& Derived() { return static_cast<TDerived&>(*this); }

  std::uint64_t FLength = 0;  // bytes so far
  std::uint8_t FBuffer[64];
  std::size_t FBuffered = 0;
};
