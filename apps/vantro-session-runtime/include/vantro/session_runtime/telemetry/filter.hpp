// Level filter built from comma-separated directives.
//
// A directive is "target=level" (records whose target begins with `target`,
// at `level` and above), "target" alone (every level), or a level alone
// (every target). Levels: off, error, warn, info, debug, trace, or 0-5.
// The longest matching target decides; a bare level applies where no
// target matches; with neither, the record is off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/log.hpp"

namespace vantro::session_runtime::telemetry {

// The five directives of the system's own components at `level`
// (lower-cased; "info" when absent), comma-separated.
std::string component_directives(std::optional<std::string_view> level);

class LevelFilter {
 public:
  struct Directive {
    std::string target;               // "" for a bare level
    std::optional<kavlo::log::Level> level;  // nullopt = off
  };
  struct Rejected {
    std::string directive;
    std::string reason;
  };

  // Parses `spec`; directives that do not parse are skipped and listed in
  // `rejected` (when given).
  static LevelFilter parse(std::string_view spec, std::vector<Rejected>* rejected = nullptr);

  bool enabled(std::string_view target, kavlo::log::Level level) const;
  // The most verbose level any directive lets through; nullopt when none.
  std::optional<kavlo::log::Level> max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

}  // namespace vantro::session_runtime::telemetry
