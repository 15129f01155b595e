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
#include <string_view>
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
#elif defined(VX_FUZZ_QWEN3_ASR)
#include "qwen3_asr.h"
#include "test_model.hpp"
#elif defined(VX_FUZZ_SORTFORMER)
#include "sortformer.h"
#include "sortformer_internal.h"
#elif defined(VX_FUZZ_HOTWORD)
#include "hotword_retrieval.h"
#include "hr_internal.h"
#include "test_model.h"
#elif defined(VX_FUZZ_DEIM)
#include "deim.h"
#include "deim_internal.h"
#include "test_model.h"
#elif defined(VX_FUZZ_SURYA)
#include "surya.h"
#elif defined(VX_FUZZ_GLINER)
#include "gliner.h"
#elif defined(VX_FUZZ_LLM_FILE)
#if VX_FUZZ_WITH_LLAMA
#include <llama.h>
#endif

#include "vx_common/llm_file.hpp"
#elif defined(VX_FUZZ_SPM)
#include "kavlo/spm/processor.hpp"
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

// The input as a file, for loaders that read from a path: an anonymous
// in-memory file named through /proc.
class InputFile {
 public:
  InputFile(const uint8_t* data, size_t size) : fd_(memfd_create("vx-fuzz", MFD_CLOEXEC)) {
    size_t done = 0;
    while (fd_ >= 0 && done < size) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~InputFile() {
    if (fd_ >= 0) close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  const char* path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// A small picture for the vision models: a gradient with a dark block.
std::vector<uint8_t> picture(int w, int h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const bool block = x > w / 4 && x < w / 2 && y > h / 3 && y < 2 * h / 3;
        rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = block ? 20 : static_cast<uint8_t>((x * 5 + y * 3 + c * 60) % 256);
      }
  return rgb;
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
  const InputFile file(data, size);
  if (!file.ok()) return 0;
  const pkt_config cfg{file.path(), 0, 0, 0, 0};
  if (pkt_context* ctx = pkt_init(&cfg)) {
    parakeet::set_n_threads(ctx, 1);
    const auto pcm = wave(8192);
    pkt_result r{nullptr, 0};
    pkt_transcribe_pcm_f32_with_hotwords(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 16000, nullptr, &r);
    pkt_free_result(&r);
    pkt_free(ctx);
  }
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
#elif defined(VX_FUZZ_QWEN3_ASR)
  // The special token ids of the seed model (the tests' small vocabulary).
  static const qwen3_test::TokensScope tokens{qwen3_test::small_tokens()};
  const InputFile file(data, size);
  qwen3_asr_handle* h = qwen3_asr_create();
  if (h != nullptr && file.ok() && qwen3_asr_load_model(h, file.path())) {
    const auto pcm = wave(8000);
    Qwen3AsrParams params{};
    params.max_tokens = 4;
    char* text = nullptr;
    if (qwen3_asr_transcribe_pcmf32(h, pcm.data(), static_cast<int32_t>(pcm.size()), &params, &text, nullptr))
      qwen3_asr_free_text(text);
  }
  qwen3_asr_free(h);
#elif defined(VX_FUZZ_SORTFORMER)
  // The front-end width of the seed model (the tests' small model).
  static const bool sized = [] {
    sortformer::set_pre_channels_for_testing(4);
    return true;
  }();
  (void)sized;
  const InputFile file(data, size);
  if (SortformerModel* m = file.ok() ? sortformer_init(file.path()) : nullptr) {
    const auto pcm = wave(16000);
    sortformer_result_free(sortformer_diarize(m, pcm.data(), static_cast<int32_t>(pcm.size()), 16000, 0.5f));
    sortformer_free(m);
  }
#elif defined(VX_FUZZ_HOTWORD)
  // The audio sizes of the seed models (the tests' small models).
  static const hr::AudioDims dims = hr_test::ModelSpec{}.audio;
  static const bool sized = [] {
    hr::set_audio_dims_for_testing(&dims);
    return true;
  }();
  (void)sized;
  const InputFile file(data, size);
  HrModel* m = nullptr;
  const HrOptions options{0, 1, 0};
  if (file.ok() && hr_load_model(file.path(), &options, &m) == 0 && m != nullptr) {
    const size_t dim = static_cast<size_t>(hr_proj_dim(m));
    const char* texts[] = {"kavlo meeting notes", "search"};
    std::vector<float> text_out(2 * dim);
    hr_encode_text(m, texts, 2, 1, text_out.data());
    const auto pcm = wave(16000);
    std::vector<float> audio_out(64 * dim);
    size_t frames = 0;
    hr_encode_audio(m, pcm.data(), pcm.size(), audio_out.data(), 64, &frames);
  }
  hr_free_model(m);
#elif defined(VX_FUZZ_DEIM)
  // The tap blocks of the seed model (the tests' tiny model).
  static const bool tapped = [] {
    deim::set_tap_blocks_for_testing(&deim_test::kTinyTaps);
    return true;
  }();
  (void)tapped;
  const InputFile file(data, size);
  if (DeimModel* m = file.ok() ? deim_init(file.path(), 1) : nullptr) {
    const auto rgb = picture(48, 40);
    deim_result_free(deim_detect_rgb(m, rgb.data(), 48, 40, 0.3f));
    deim_free(m);
  }
#elif defined(VX_FUZZ_SURYA)
  const InputFile file(data, size);
  if (SuryaModel* m = file.ok() ? surya_init(file.path(), 1, 0) : nullptr) {
    const auto rgb = picture(40, 24);
    surya_result_free(surya_ocr_rgb(m, rgb.data(), 40, 24, 4));
    surya_free(m);
  }
#elif defined(VX_FUZZ_GLINER)
  const InputFile file(data, size);
  Gliner* g = gliner_create();
  if (g != nullptr && file.ok() && gliner_load_model(g, file.path()) != 0) {
    const char* texts[] = {"Maria Schmidt met the team in Berlin on Monday"};
    const char* labels[] = {"person", "city"};
    GlinerBatchResult r{nullptr, 0};
    if (gliner_predict_entities_batch(g, texts, 1, labels, 2, nullptr, &r, nullptr) != 0) gliner_free_batch_result(&r);
  }
  gliner_free(g);
#elif defined(VX_FUZZ_LLM_FILE)
  // What the local LLM does with a file: the check, then (for a file that
  // passes) llama.cpp's load, a context and one decode. The libFuzzer build
  // fuzzes the check alone: llama.cpp does not build with Debian 12's clang.
  const InputFile file(data, size);
  if (!file.ok() || !vx_common::check_llm_file(file.path()).empty()) return 0;
#if VX_FUZZ_WITH_LLAMA
  static const bool init = [] {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    return true;
  }();
  (void)init;
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(file.path(), mp);
  if (model == nullptr) return 0;
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 64;
  cp.n_batch = 64;
  cp.n_threads = 1;
  cp.n_threads_batch = 1;
  if (llama_context* ctx = llama_init_from_model(model, cp)) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const char text[] = "the system";
    llama_token tokens[32];
    const int32_t n = llama_tokenize(vocab, text, sizeof(text) - 1, tokens, 32, true, false);
    if (n > 0) llama_decode(ctx, llama_batch_get_one(tokens, n));
    llama_free(ctx);
  }
  llama_model_free(model);
#endif
#elif defined(VX_FUZZ_SPM)
  auto sp = kavlo::spm::Processor::load(std::string_view(reinterpret_cast<const char*>(data), size));
  if (sp) {
    auto ids = sp->encode_ids("Maria met  the Vantro team in Zürich, 2 cafés");
    if (ids) (void)sp->decode_ids(*ids);
    (void)sp->encode_pieces("state-of-the-art");
    (void)sp->id_to_piece(sp->piece_size() - 1);
  }
#endif
  return 0;
}
