// Inference measurements recorded by the runtime's own wrappers (not by the
// model library), into the same two instruments as the library's calls:
// the inference count and the inference duration, with the attributes
// `model` and `operation`.
//
// The telemetry bridge installs the sink once; until then measurements go
// nowhere.
#pragma once

#include <functional>
#include <string_view>

namespace vantro::models {

// Receives one inference: (model, operation, seconds). Called on the
// wrapper's thread; must not block.
using RuntimeInferenceSink = std::function<void(std::string_view model, std::string_view operation, double seconds)>;

void set_runtime_inference_sink(RuntimeInferenceSink sink);

// Records one inference of `seconds` (count 1 and the duration).
void record_runtime_inference(std::string_view model, std::string_view operation, double seconds);

}  // namespace vantro::models
