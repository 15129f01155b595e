// The model runtime tests' handle on the shared log capture: collects the
// structured log events emitted while it exists, used through ->.
#pragma once

#include "kavlo/testing/log_capture.hpp"

namespace vantro::models::test_support {

struct ScopedLogCapture {
  mutable kavlo::testing::LogCapture capture;
  kavlo::testing::LogCapture* operator->() const { return &capture; }
};

}  // namespace vantro::models::test_support
