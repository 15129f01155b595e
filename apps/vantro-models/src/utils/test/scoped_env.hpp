// Sets or unsets environment variables for the life of a test and restores
// what was there before.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vantro::models::test_support {

// Restoring in the destructor also covers a test that returns early from a failed ASSERT. Copies
// are forbidden because each would restore the same variables.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
    return *this;
  }

 private:
  void save(const std::string& name) {
    // Only the first change of a name is recorded: after set(A, 1) and set(A, 2), the value from
    // before both comes back.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // nullopt marks a variable that did not exist, which is not the same as an empty one.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vantro::models::test_support
