// A set over an enumeration whose members are small bit numbers, written like
// the set literal it stands for: TSet<TFoo>{foA, foB}.
#pragma once

#include <cstdint>
#include <initializer_list>

// The members live in one 64-bit word, so every set operation is a single mask and equality
// compares the words. Including the members of value 0 and 2 gives 5, and subtracting the set of
// the second leaves 1.
template <class E>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> AMembers) {
    for (E LMember : AMembers) Include(LMember);
  }
  constexpr bool Contains(E AMember) const { return (FBits & Bit(AMember)) != 0; }
  constexpr void Include(E AMember) { FBits |= Bit(AMember); }
  constexpr void Exclude(E AMember) { FBits &= ~Bit(AMember); }
  constexpr bool IsEmpty() const { return FBits == 0; }
  constexpr TSet operator+(TSet AOther) const { return FromBits(FBits | AOther.FBits); }
  constexpr TSet operator-(TSet AOther) const { return FromBits(FBits & ~AOther.FBits); }
  constexpr TSet operator*(TSet AOther) const { return FromBits(FBits & AOther.FBits); }
  constexpr bool operator==(const TSet&) const = default;

 private:
  // A member's value must lie in 0 to 63. The one is 64 bits wide because shifting a plain int
  // would fail from bit 31 on.
  static constexpr std::uint64_t Bit(E AMember) { return std::uint64_t{1} << static_cast<unsigned>(AMember); }
  static constexpr TSet FromBits(std::uint64_t ABits) {
    TSet LSet;
    LSet.FBits = ABits;
    return LSet;
  }
  std::uint64_t FBits = 0;
};
