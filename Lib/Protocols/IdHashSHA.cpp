/*
 * Supplies the SHA-256 steps behind the shared block-cutting base. Reset prepares FState and the
 * base's counters, and Transform folds one 64-byte block into FState by expanding it to 64 words
 * and running 64 rounds over eight working variables. The base calls Transform for each full
 * block, padding included, and calls Reset once the digest is read.
 */
#include "IdHashSHA.h"

#include <algorithm>
#include <cstring>

#include "IdHashMessageDigest.h"

namespace {

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// N must stay within 1 to 31; the callers here use 2 to 25.
inline std::uint32_t RotR(std::uint32_t X, int N) {
  return (X >> N) | (X << (32 - N));
}

}  // namespace

void TIdHashSHA256::Reset() {
  static constexpr std::uint32_t LInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::copy(std::begin(LInitial), std::end(LInitial), FState);
  ResetBlocks();
}

void TIdHashSHA256::Transform(const std::uint8_t* ABlock) {
  std::uint32_t W[64];
  // The first byte is the most significant, unlike in MD5. The casts come before the shifts
  // because a byte promoted to signed int could overflow when shifted by 24.
  for (int i = 0; i < 16; ++i)
    W[i] = (static_cast<std::uint32_t>(ABlock[4 * i]) << 24) |
           (static_cast<std::uint32_t>(ABlock[4 * i + 1]) << 16) |
           (static_cast<std::uint32_t>(ABlock[4 * i + 2]) << 8) |
           static_cast<std::uint32_t>(ABlock[4 * i + 3]);
  // Each further word depends on earlier ones, so the order matters: W[16] is built from W[0],
  // W[1], W[9] and W[14].
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t S0 = RotR(W[i - 15], 7) ^ RotR(W[i - 15], 18) ^ (W[i - 15] >> 3);
    const std::uint32_t S1 = RotR(W[i - 2], 17) ^ RotR(W[i - 2], 19) ^ (W[i - 2] >> 10);
    W[i] = W[i - 16] + S0 + W[i - 7] + S1;
  }
  std::uint32_t A = FState[0], B = FState[1], C = FState[2], D = FState[3];
  std::uint32_t E = FState[4], F = FState[5], G = FState[6], H = FState[7];
  for (int i = 0; i < 64; ++i) {
    // These sums use three rotations, whereas the schedule's S0 and S1 above end in a plain shift
    // that drops bits.
    const std::uint32_t S1 = RotR(E, 6) ^ RotR(E, 11) ^ RotR(E, 25);
    const std::uint32_t Ch = (E & F) ^ (~E & G);
    const std::uint32_t T1 = H + S1 + Ch + K[i] + W[i];
    const std::uint32_t S0 = RotR(A, 2) ^ RotR(A, 13) ^ RotR(A, 22);
    const std::uint32_t Maj = (A & B) ^ (A & C) ^ (B & C);
    const std::uint32_t T2 = S0 + Maj;
    // Moving from H down to A lets each variable take its neighbour's old value; E must read D
    // before D is overwritten.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  // Without this addition to the previous state, earlier blocks would not carry over as the
  // standard requires.
  FState[0] += A;
  FState[1] += B;
  FState[2] += C;
  FState[3] += D;
  FState[4] += E;
  FState[5] += F;
  FState[6] += G;
  FState[7] += H;
}
