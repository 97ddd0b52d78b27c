// MD5 (RFC 1321), for the Digest authentication scheme. MD5 is kept only
// because servers still offer it in their challenges; it is not used for
// anything that needs collision resistance.
#pragma once

#include "IdHashBlocks.h"

class TIdHashMessageDigest5 : public TIdHash64ByteBlocks<TIdHashMessageDigest5, 4, false> {
 public:
  TIdHashMessageDigest5() { Reset(); }
  void Reset();

 private:
  friend class TIdHash64ByteBlocks<TIdHashMessageDigest5, 4, false>;
  void Transform(const std::uint8_t* ABlock);
};
