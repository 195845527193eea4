// Public header. TSet<E>: a small set of enumeration values, the counterpart of a Pascal set.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace qv {

template <typename E>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> Values) {
    for (E v : Values) FBits |= Bit(v);
  }
  constexpr bool Contains(E V) const { return (FBits & Bit(V)) != 0; }
  constexpr TSet operator+(E V) const { return FromBits(FBits | Bit(V)); }
  constexpr TSet operator-(E V) const { return FromBits(FBits & ~Bit(V)); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr bool operator==(const TSet&) const = default;

 private:
  static constexpr uint32_t Bit(E V) { return uint32_t{1} << static_cast<unsigned>(V); }
  static constexpr TSet FromBits(uint32_t B) {
    TSet s;
    s.FBits = B;
    return s;
  }
  uint32_t FBits = 0;
};

}  // namespace qv
