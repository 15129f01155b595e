// One fuzz target per model loader: the input is a whole model file, loaded
// through the family's C interface; when the load succeeds, the model runs
// once, so a file that loads but cannot be computed is found too. Built as a
// libFuzzer target (scripts/fuzz.sh) or, in every build, with a replay main
// that runs saved inputs (the seeds and every crash input found) under CTest.
//
// The target is chosen at compile time: VX_FUZZ_<NAME>.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vx_log.h"

#if defined(VX_FUZZ_CLASSIFIER)
#include "whisper_classifier.h"
#elif defined(VX_FUZZ_PARAKEET)
#include "encoder.h"
#include "parakeet.h"
#include "parakeet_internal.h"
#include "test_model.h"
#elif defined(VX_FUZZ_SILERO_VAD)
#include "silero_vad.h"
#elif defined(VX_FUZZ_NKF)
#include "nkf_net.h"
#elif defined(VX_FUZZ_GTCRN)
#include "gtcrn_net.h"
#endif

namespace {

std::vector<float> wave(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * static_cast<float>((i * 7919) % 200) / 200.0f - 0.15f;
  return v;
}

void quiet() {
  static const bool done = [] {
    vx_log::set_stderr_enabled(0);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quiet();
#if defined(VX_FUZZ_CLASSIFIER)
  const WhisperClassifierParams params{"cpu", 1};
  WhisperClassifierContext* ctx = whisper_classifier_context_create_from_buffer(data, size, &params);
  if (ctx != nullptr) {
    const auto pcm = wave(4000);
    std::vector<float> logits(whisper_classifier_num_labels(ctx));
    whisper_classifier_infer_logits_from_pcm_f32(ctx, pcm.data(), pcm.size(), whisper_classifier_sample_rate(ctx),
                                                 logits.data(), logits.size());
    whisper_classifier_context_free(ctx);
  }
#elif defined(VX_FUZZ_PARAKEET)
  // The recogniser loads from a path: the input goes into an anonymous file.
  // The sizes of the seed model (the tests' small model).
  static const bool sized = [] {
    const parakeet::EncoderHparams hp = parakeet_test::small_hparams();
    parakeet::set_encoder_hparams_override(&hp);
    return true;
  }();
  (void)sized;
  const int fd = memfd_create("parakeet-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const pkt_config cfg{path.c_str(), 0, 0, 0, 0};
  if (pkt_context* ctx = pkt_init(&cfg)) {
    parakeet::set_n_threads(ctx, 1);
    const auto pcm = wave(8192);
    pkt_result r{nullptr, 0};
    pkt_transcribe_pcm_f32_with_hotwords(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 16000, nullptr, &r);
    pkt_free_result(&r);
    pkt_free(ctx);
  }
  close(fd);
#elif defined(VX_FUZZ_SILERO_VAD)
  if (SileroVadModel* m = silero_vad_init_from_buffer_batch(data, size, 1)) {
    const auto chunk = wave(4096);
    silero_vad_detect(m, chunk.data());
    silero_vad_free(m);
  }
#elif defined(VX_FUZZ_NKF)
  if (NkfNet* net = nkf_net_init_from_buffer(data, size)) {
    const size_t in = static_cast<size_t>(nkf_net_num_bins(net)) * static_cast<size_t>(nkf_net_hparam3(net));
    const size_t out = static_cast<size_t>(nkf_net_num_bins(net)) * static_cast<size_t>(nkf_net_num_taps(net));
    const auto x = wave(in);
    std::vector<float> re(out), im(out);
    nkf_net_forward(net, x.data(), x.data(), re.data(), im.data());
    nkf_net_free(net);
  }
#elif defined(VX_FUZZ_GTCRN)
  if (GtcrnNet* net = gtcrn_net_init_from_buffer(data, size)) {
    const size_t f = static_cast<size_t>(gtcrn_net_num_bins(net));
    const auto x = wave(f);
    std::vector<float> re(f), im(f);
    gtcrn_net_forward(net, x.data(), x.data(), re.data(), im.data());
    gtcrn_net_free(net);
  }
#endif
  return 0;
}
