// Sets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vantro::session_runtime::backend::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  // A copy would restore the same variables a second time.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      // An empty optional marks a variable that did not exist, which is removed rather than set to
      // "".
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& k, const std::string& v) {
    save(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    save(k);
    ::unsetenv(k.c_str());
  }

 private:
  void save(const std::string& k) {
    // Only the first save counts; a later one would record the test's own value.
    if (saved_.count(k)) return;
    const char* v = std::getenv(k.c_str());
    // Copied at once, as a later setenv may invalidate getenv's pointer.
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vantro::session_runtime::backend::testing
