// A 64-bit FNV-1a hash over the bits of floats (each float's four bytes,
// lowest first): one figure that pins a run's outputs to the bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace kavlo::testing {

class BitHash {
 public:
  void add(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int k = 0; k < 4; ++k) h_ = (h_ ^ ((bits >> (8 * k)) & 0xff)) * 1099511628211ull;
  }
  void add(std::span<const float> v) {
    for (float f : v) add(f);
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 1469598103934665603ull;
};

}  // namespace kavlo::testing
