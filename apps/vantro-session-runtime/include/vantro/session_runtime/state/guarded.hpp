// A value behind its own mutex.
//
//   Guarded<std::map<std::string, int>> m;
//   m.with([&](auto& map) { map["a"] = 1; });
#pragma once

#include <mutex>
#include <utility>

namespace vantro::session_runtime {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}

  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lk(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace vantro::session_runtime
