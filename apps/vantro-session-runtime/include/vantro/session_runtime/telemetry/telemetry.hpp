// Logging and telemetry set-up of the process.
//
// init_telemetry runs once per process (later calls do nothing): it loads
// ".env", builds the level filter of the system's five component targets
// at `log_level`, writes every passing event to standard error (coloured
// only on a terminal) and to KAVLO_LOG_FILE_PATH when that opens, exports
// logs, spans and metrics over OTLP/HTTP when OTLP_ENDPOINT is set and
// KAVLO_DISABLE_OTLP is not "1", "true" or "yes", installs the subscriber
// and emits the start-up event. It never fails: problems are printed on
// standard error and the affected output is left out.
//
// Code everywhere logs with KLOG_* (kavlo/base/log.hpp), opens spans with
// kavlo::trace::start_span (kavlo/base/trace.hpp) and creates instruments
// with kavlo::metrics::meter (kavlo/base/metrics.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "vantro/session_runtime/telemetry/context.hpp"
#include "vantro/session_runtime/telemetry/env.hpp"

namespace vantro::session_runtime::telemetry {

inline constexpr const char* kTelemetryTarget = "vantro_session_runtime::telemetry";

// `install_model_bridge`, when given, runs right after the subscriber is
// installed (the model library's log, trace and metrics bridge), so its
// records pass the same filter and outputs.
void init_telemetry(std::optional<std::string_view> log_level,
                    const std::function<void()>& install_model_bridge = {});

// Pushes out what the span, metric and log pipelines hold (in that order);
// returns at once when none exists.
void flush_telemetry();

}  // namespace vantro::session_runtime::telemetry
