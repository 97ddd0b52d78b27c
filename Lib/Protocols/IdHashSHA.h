// SHA-256 (FIPS 180-4), for the Digest authentication scheme.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TIdHashSHA256 {
 public:
  using TDigest = std::array<std::uint8_t, 32>;

  TIdHashSHA256() { Reset(); }

  void Reset();
  void Update(const std::uint8_t* AData, std::size_t ALength);
  void Update(std::string_view AData) {
    Update(reinterpret_cast<const std::uint8_t*>(AData.data()), AData.size());
  }
  // The digest of everything given since the last Reset; the object is reset
  // afterwards.
  TDigest Final();

  // The digest of AData as 64 lower-case hexadecimal digits.
  static std::string HashStringAsHex(std::string_view AData);

 private:
  void Transform(const std::uint8_t* ABlock);

  std::uint32_t FState[8];
  std::uint64_t FLength;
  std::uint8_t FBuffer[64];
  std::size_t FBuffered;
};
