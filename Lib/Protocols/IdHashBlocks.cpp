#include "IdHashBlocks.h"

std::string detail::BytesToLowerHex(const std::uint8_t* ABytes, std::size_t ACount) {
  static const char LDigits[] = "0123456789abcdef";
  std::string LResult(ACount * 2, '0');
  for (std::size_t i = 0; i < ACount; ++i) {
    LResult[2 * i] = LDigits[ABytes[i] >> 4];
    LResult[2 * i + 1] = LDigits[ABytes[i] & 0x0F];
  }
  return LResult;
}
