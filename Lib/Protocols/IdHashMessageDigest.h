// MD5 (RFC 1321), for the Digest authentication scheme. MD5 is kept only
// because servers still offer it in their challenges; it is not used for
// anything that needs collision resistance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TIdHashMessageDigest5 {
 public:
  using TDigest = std::array<std::uint8_t, 16>;

  TIdHashMessageDigest5() { Reset(); }

  void Reset();
  void Update(const std::uint8_t* AData, std::size_t ALength);
  void Update(std::string_view AData) {
    Update(reinterpret_cast<const std::uint8_t*>(AData.data()), AData.size());
  }
  // The digest of everything given since the last Reset; the object is reset
  // afterwards, ready for the next message.
  TDigest Final();

  // The digest of AData as 32 lower-case hexadecimal digits.
  static std::string HashStringAsHex(std::string_view AData);

 private:
  void Transform(const std::uint8_t* ABlock);

  std::uint32_t FState[4];
  std::uint64_t FLength;  // bytes so far
  std::uint8_t FBuffer[64];
  std::size_t FBuffered;
};

namespace detail {
// Lower-case hexadecimal digits of the bytes, two per byte.
std::string BytesToLowerHex(const std::uint8_t* ABytes, std::size_t ACount);
}  // namespace detail
