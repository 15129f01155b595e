/*
 * Turns a comma-separated log filter text into directives and decides whether a target may log at
 * a level. parse skips pieces it cannot use and reports them when the caller passes a list, so one
 * bad piece does not void the rest. enabled applies the directive with the longest matching target
 * and falls back to a bare level; with neither, nothing is logged.
 */
#include "vantro/session_runtime/telemetry/filter.hpp"

#include <fmt/format.h>

namespace vantro::session_runtime::telemetry {

using kavlo::log::Level;

namespace {

// Targets match by prefix, and the longer vantro_models::cpp beats vantro_models. Adding
// vantro_models=debug after this list therefore leaves the cpp targets at the list's level.
constexpr const char* kComponents[] = {"vantro_voice_engine", "vantro_models", "vantro_models::cpp",
                                       "vantro_session_runtime", "kavlo_desktop"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Level text to level; `off` gives nullopt in `out`. False when unknown.
bool parse_level_filter(std::string_view text, std::optional<Level>& out) {
  const std::string t = lower(text);
  if (t == "off" || t == "0") out = std::nullopt;
  else if (t == "error" || t == "1") out = Level::Error;
  else if (t == "warn" || t == "2") out = Level::Warn;
  else if (t == "info" || t == "3") out = Level::Info;
  else if (t == "debug" || t == "4") out = Level::Debug;
  else if (t == "trace" || t == "5") out = Level::Trace;
  else return false;
  return true;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string component_directives(std::optional<std::string_view> level) {
  // Lowercased but not checked; LevelFilter::parse rejects an unknown level when it reads the
  // text.
  const std::string lvl = lower(level.value_or("info"));
  std::string out;
  for (const char* c : kComponents) {
    if (!out.empty()) out += ',';
    out += c;
    out += '=';
    out += lvl;
  }
  return out;
}

LevelFilter LevelFilter::parse(std::string_view spec, std::vector<Rejected>* rejected) {
  LevelFilter f;
  auto reject = [&](std::string_view d, std::string reason) {
    if (rejected) rejected->push_back({std::string(d), std::move(reason)});
  };
  size_t start = 0;
  // With <=, an empty spec passes through once as an empty piece, which is skipped; after the last
  // piece start is size + 1 and the loop ends.
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view d = trim(spec.substr(start, comma - start));
    start = comma + 1;
    if (d.empty()) continue;
    if (d.find_first_of("[]{}") != std::string_view::npos) {
      reject(d, "span filters are not supported");
      continue;
    }
    const size_t eq = d.find('=');
    Directive dir;
    // Without '=', a level word is tried before a target: info sets the level for all targets,
    // while vantro_models alone enables that target down to Trace.
    if (eq == std::string_view::npos) {
      std::optional<Level> lvl;
      if (parse_level_filter(d, lvl)) {
        dir.level = lvl;  // a bare level for every target
      } else if (valid_target(d)) {
        dir.target.assign(d);
        dir.level = Level::Trace;
      } else {
        reject(d, fmt::format("invalid target `{}`", d));
        continue;
      }
    } else {
      const std::string_view target = trim(d.substr(0, eq));
      const std::string_view level = trim(d.substr(eq + 1));
      if (!valid_target(target)) {
        reject(d, fmt::format("invalid target `{}`", target));
        continue;
      }
      std::optional<Level> lvl;
      if (!parse_level_filter(level, lvl)) {
        reject(d, fmt::format("invalid level `{}`: expected one of \"off\", \"error\", \"warn\", \"info\", "
                              "\"debug\", \"trace\", or a number 0-5",
                              level));
        continue;
      }
      dir.target.assign(target);
      dir.level = lvl;
    }
    f.directives_.push_back(std::move(dir));
  }
  return f;
}

bool LevelFilter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  const Directive* bare = nullptr;
  // The longest prefix wins, and on equal length the later directive. The match is plain text, so
  // vantro_models also covers vantro_models_x.
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      bare = &d;
    } else if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  // With info,vantro_models=error, a Warn from vantro_models is refused although the bare level
  // would let it pass.
  const Directive* use = best ? best : bare;
  return use && use->level && level >= *use->level;
}

std::optional<Level> LevelFilter::max_level() const {
  // Ends up as the most verbose level of the directives, so a caller can discard anything below it
  // early; empty when all are off or there are none.
  std::optional<Level> out;
  for (const auto& d : directives_)
    if (d.level && (!out || *d.level < *out)) out = d.level;
  return out;
}

}  // namespace vantro::session_runtime::telemetry
