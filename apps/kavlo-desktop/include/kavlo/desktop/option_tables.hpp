// How each camelCase option object is read from JS (see js_convert.hpp).
#pragma once

#include <tuple>

#include "kavlo/desktop/js_convert.hpp"
#include "kavlo/desktop/runtime.hpp"
#include "vantro/session_runtime/records/notes.hpp"

namespace kavlo::desktop::js {

template <>
struct OptionSpec<InitializeOptions> {
  using O = InitializeOptions;
  static constexpr std::string_view name = "InitializeOptions";
  static constexpr auto fields = std::make_tuple(prop("logLevel", &O::log_level),
                                                 prop("enableOstrelNetworkMonitor", &O::enable_ostrel_network_monitor),
                                                 prop("enableMeetingAnalysis", &O::enable_meeting_analysis));
};

template <>
struct OptionSpec<vantro::session_runtime::PreloadOptions> {
  using O = vantro::session_runtime::PreloadOptions;
  static constexpr std::string_view name = "PreloadOptions";
  static constexpr auto fields =
      std::make_tuple(prop_or_default("models", &O::models), prop_or_default("languages", &O::languages));
};

}  // namespace kavlo::desktop::js
