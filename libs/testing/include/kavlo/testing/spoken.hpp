// Speech for the tests of the trained recognisers: sentences spoken by
// espeak-ng (16 kHz mono float, as sox converts it) and the word error rate
// of recognised texts.
//
//   auto pcm = kavlo::testing::espeak_pcm("en-us+m8", "the small boy", dir);
//   double w = kavlo::testing::word_error_rate({"the small boy"}, {"the small dog"});  // 1/3
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kavlo::testing {

// The samples of `text` in `voice`; empty when espeak-ng or sox fails.
// `voice` and `text` are the test's own constants (quoted with ' for the
// shell, so they must not hold one).
std::vector<float> espeak_pcm(const std::string& voice, const std::string& text, const std::filesystem::path& dir);

// Word-level edit distance over all pairs divided by the number of reference
// words; words are split at white space, compared as they are.
double word_error_rate(const std::vector<std::string>& refs, const std::vector<std::string>& hyps);

}  // namespace kavlo::testing
