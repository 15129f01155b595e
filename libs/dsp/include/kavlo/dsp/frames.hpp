// Small helpers of the frame-by-frame signal code: sliding a frame along a
// stream, clearing state, and stopping on a broken fixed geometry (a block
// of the wrong length is a programming error, never a runtime error value).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace kavlo::dsp {

// Prints "assertion failed: <what>" and stops the process.
[[noreturn]] inline void assertion_failed(const char* what) {
  std::fprintf(stderr, "assertion failed: %s\n", what);
  std::abort();
}

// Drops the oldest fresh.size() samples of `frame` and appends `fresh`
// (fresh.size() <= frame.size()).
inline void shift_in(std::span<float> frame, std::span<const float> fresh) {
  const size_t keep = frame.size() - fresh.size();
  std::memmove(frame.data(), frame.data() + fresh.size(), keep * sizeof(float));
  std::copy(fresh.begin(), fresh.end(), frame.begin() + static_cast<std::ptrdiff_t>(keep));
}

template <typename T>
void zero(std::vector<T>& v) {
  std::fill(v.begin(), v.end(), T{});
}

}  // namespace kavlo::dsp
