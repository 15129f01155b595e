/*
 * Turns text into speech samples with the espeak-ng and sox programs, and scores transcripts
 * against references by word edit distance.
 */
#include "kavlo/testing/spoken.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kavlo::testing {

std::vector<float> espeak_pcm(const std::string& voice, const std::string& text, const std::filesystem::path& dir) {
  // The arguments stand in single quotes in a shell command, where a quote would end the string
  // early.
  if (voice.find('\'') != std::string::npos || text.find('\'') != std::string::npos) return {};
  const std::string wav = (dir / "spoken.wav").string(), raw = (dir / "spoken.f32").string();
  const std::string say = "espeak-ng -v '" + voice + "' -w '" + wav + "' '" + text + "' >/dev/null 2>&1";
  if (std::system(say.c_str()) != 0) return {};
  const std::string conv = "sox '" + wav + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw + "' >/dev/null 2>&1";
  if (std::system(conv.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Whole floats only: an incomplete one at the end is dropped.
  std::vector<float> pcm(bytes.size() / sizeof(float));
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
  return pcm;
}

namespace {
std::vector<std::string> words_of(const std::string& s) {
  std::istringstream in(s);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}
}  // namespace

double word_error_rate(const std::vector<std::string>& refs, const std::vector<std::string>& hyps) {
  size_t errors = 0, total = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    const auto r = words_of(refs[i]);
    // A missing hypothesis counts as empty, so each word of its reference is an error.
    const auto h = i < hyps.size() ? words_of(hyps[i]) : std::vector<std::string>{};
    std::vector<size_t> d(h.size() + 1);
    // Turning zero reference words into j hypothesis words takes j insertions.
    for (size_t j = 0; j <= h.size(); ++j) d[j] = j;
    for (size_t a = 1; a <= r.size(); ++a) {
      size_t diag = d[0];
      d[0] = a;
      for (size_t b = 1; b <= h.size(); ++b) {
        const size_t up = d[b];
        // One row is kept, and diag holds the previous row's d[b - 1]. "a b c" against "a x c"
        // ends at 1, a rate of 1/3.
        d[b] = std::min({d[b] + 1, d[b - 1] + 1, diag + (r[a - 1] == h[b - 1] ? 0 : 1)});
        diag = up;
      }
    }
    errors += d[h.size()];
    total += r.size();
  }
  // Errors are pooled over all pairs before dividing, so long references weigh more. Without
  // reference words the rate is 0.
  return total ? static_cast<double>(errors) / static_cast<double>(total) : 0.0;
}

}  // namespace kavlo::testing
