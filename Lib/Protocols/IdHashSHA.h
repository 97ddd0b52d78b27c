// SHA-256 (FIPS 180-4), for the Digest authentication scheme.
#pragma once

#include "IdHashBlocks.h"

class TIdHashSHA256 : public TIdHash64ByteBlocks<TIdHashSHA256, 8, true> {
 public:
  TIdHashSHA256() { Reset(); }
  void Reset();

 private:
  friend class TIdHash64ByteBlocks<TIdHashSHA256, 8, true>;
  void Transform(const std::uint8_t* ABlock);
};
