/*
 * Builds small or full-size model files from a ModelSpec and compares engine output with a Python
 * reference. A spec goes into write_model, which turns it first into metadata keys and then into
 * tensors, and saves the file as its last step. Tests exchange raw arrays with the reference
 * script through write_bytes, read_f32 and read_i32, and max_abs_diff reduces two results to one
 * number. The token ids of small_tokens, the strings of small_vocab and the audio ids in the
 * header describe one vocabulary, so they have to change together.
 */
#include "test_model.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace qwen3_test {
namespace {

using kavlo::testing::GgufWriter;

// Inside single quotes the shell takes every character literally except the quote itself. Each
// quote therefore closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'. An empty string becomes '', which still counts as an argument.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The fallback applies when the variable is unset; one set to an empty string is returned as
// empty.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The half-width of a uniform distribution around zero with variance 1/n, which keeps a sum over n
// inputs at about the scale of one input. For n = 48 it is sqrt(3/48) = 0.25. n must be positive.
float fan(int64_t n) { return std::sqrt(3.0f / static_cast<float>(n)); }

}  // namespace

qwen3_asr::SpecialTokens small_tokens() {
  qwen3_asr::SpecialTokens t;
  t.end_of_text = 1;
  t.im_end = 2;
  t.im_start = 3;
  t.system = 4;
  t.user = 5;
  t.assistant = 6;
  t.newline = 7;
  return t;
}

std::vector<std::string> small_vocab(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(fmt::format("t{}", i));
  // The highest index assigned below is 10, so 11 entries are the least that can hold the control
  // tokens. A smaller vocabulary keeps its plain t0, t1, ... names.
  if (n > 10) {
    v[1] = "<|endoftext|>";
    v[2] = "<|im_end|>";
    v[3] = "<|im_start|>";
    v[4] = "system";
    v[5] = "user";
    v[6] = "assistant";
    v[7] = "\xC4\x8A";  // U+010A: a line feed
    v[8] = "<|audio_start|>";
    v[9] = "<|audio_end|>";
    v[10] = "<|audio_pad|>";
  }
  return v;
}

// seed, omit, type_of, shape_of and values are not read here; they reach the writer through the
// spec given to its constructor. The two key groups are switched separately, so a file can carry
// both, either or neither.
void write_model(const ModelSpec& s, const std::filesystem::path& path) {
  kavlo::testing::EditedModelWriter<ModelSpec> w(s);
  GgufWriter& g = w.gguf();
  g.set_str("general.architecture", s.llama_keys ? "qwen3" : "qwen3-asr");
  if (s.write_hparams) {
    g.set_u32("qwen3-asr.audio.encoder.layer_count", s.enc_layers);
    g.set_u32("qwen3-asr.audio.encoder.embedding_length", s.enc_d);
    g.set_u32("qwen3-asr.audio.encoder.attention.head_count", s.enc_heads);
    g.set_u32("qwen3-asr.audio.encoder.feed_forward_length", s.enc_ff);
    g.set_u32("qwen3-asr.audio.conv_channels", s.conv_channels);
    g.set_u32("qwen3-asr.audio.num_mel_bins", s.n_mels);
    g.set_u32("qwen3-asr.audio.n_window_infer", 800);
    g.set_f32("qwen3-asr.audio.layer_norm_eps", 1e-5f);
    g.set_u32("qwen3-asr.embedding_length", s.n_embd);
    g.set_u32("qwen3-asr.block_count", s.n_layer);
    g.set_u32("qwen3-asr.attention.head_count", s.n_head);
    g.set_u32("qwen3-asr.attention.head_count_kv", s.n_head_kv);
    g.set_u32("qwen3-asr.feed_forward_length", s.n_ff);
    g.set_f32("qwen3-asr.attention.layer_norm_rms_epsilon", 1e-6f);
    g.set_u32("qwen3-asr.vocab_size", s.n_vocab);
    g.set_u32("qwen3-asr.attention.key_length", s.head_dim);
    g.set_f32("qwen3-asr.rope.freq_base", s.rope_theta);
    g.set_u32("qwen3-asr.audio.start_token_id", kAudioStart);
    g.set_u32("qwen3-asr.audio.end_token_id", kAudioEnd);
    g.set_u32("qwen3-asr.audio.pad_token_id", kAudioPad);
  }
  if (s.llama_keys) {
    g.set_u32("qwen3.context_length", 4096);
    g.set_u32("qwen3.embedding_length", s.n_embd);
    g.set_u32("qwen3.block_count", s.n_layer);
    g.set_u32("qwen3.feed_forward_length", s.n_ff);
    g.set_u32("qwen3.attention.head_count", s.n_head);
    g.set_u32("qwen3.attention.head_count_kv", s.n_head_kv);
    g.set_u32("qwen3.attention.key_length", s.head_dim);
    g.set_u32("qwen3.attention.value_length", s.head_dim);
    g.set_f32("qwen3.rope.freq_base", s.rope_theta);
    g.set_f32("qwen3.attention.layer_norm_rms_epsilon", 1e-6f);
    g.set_u32("qwen3.vocab_size", s.n_vocab);
    g.set_str("tokenizer.ggml.model", "none");
  }
  // A vocabulary given in the spec is written as it is; its length is not compared with n_vocab.
  if (s.with_vocab) g.set_arr_str("tokenizer.ggml.tokens", s.vocab.empty() ? small_vocab(s.n_vocab) : s.vocab);
  // Runs after the standard keys and before the first tensor is added.
  if (s.extra) s.extra(g);

  if (s.with_encoder) {
    const int64_t C = s.conv_channels, d = s.enc_d, f = s.enc_ff, o = s.n_embd;
    // Mel bins left after three halvings that round up, one per convolution: 128 -> 64 -> 32 ->
    // 16. An odd count shows the rounding: 100 -> 50 -> 25 -> 13. conv_out takes all channels of
    // all remaining bins, so its input width is C * fr, 4 * 16 = 64 with the defaults.
    const int64_t fr = ((((s.n_mels - 1) / 2 + 1 - 1) / 2 + 1) - 1) / 2 + 1;
    // Shapes are in ggml order, fastest dimension first: kernel, kernel, input channels, output
    // channels. The fan is thus 9 times the third entry; for matrices it is the first entry.
    w.add("encoder.conv1.weight", s.conv_type, {3, 3, 1, C}, fan(9));
    w.add("encoder.conv1.bias", GGML_TYPE_F32, {C}, 0.1f);
    w.add("encoder.conv2.weight", s.conv_type, {3, 3, C, C}, fan(9 * C));
    w.add("encoder.conv2.bias", GGML_TYPE_F32, {C}, 0.1f);
    w.add("encoder.conv3.weight", s.conv_type, {3, 3, C, C}, fan(9 * C));
    w.add("encoder.conv3.bias", GGML_TYPE_F32, {C}, 0.1f);
    w.add("encoder.conv_out.weight", s.matrix_type, {C * fr, d}, fan(C * fr));
    for (int l = 0; l < s.enc_layers; ++l) {
      const std::string p = fmt::format("audio.encoder.blk.{}.", l);
      // All four matrices are d by d, so enc_heads affects the metadata and no tensor shape.
      for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
        w.add(p + n + ".weight", s.matrix_type, {d, d}, 1.5f * fan(d));
        w.add(p + n + ".bias", GGML_TYPE_F32, {d}, 0.1f);
      }
      for (const char* n : {"attn_norm", "ffn_norm"}) {
        w.add(p + n + ".weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
        w.add(p + n + ".bias", GGML_TYPE_F32, {d}, 0.1f);
      }
      w.add(p + "ffn_up.weight", s.matrix_type, {d, f}, fan(d));
      w.add(p + "ffn_up.bias", GGML_TYPE_F32, {f}, 0.1f);
      w.add(p + "ffn_down.weight", s.matrix_type, {f, d}, fan(f));
      w.add(p + "ffn_down.bias", GGML_TYPE_F32, {d}, 0.1f);
    }
    w.add("encoder.ln_post.weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
    w.add("encoder.ln_post.bias", GGML_TYPE_F32, {d}, 0.1f);
    w.add("encoder.proj1.weight", s.matrix_type, {d, d}, fan(d));
    w.add("encoder.proj1.bias", GGML_TYPE_F32, {d}, 0.1f);
    w.add("encoder.proj2.weight", s.matrix_type, {d, o}, fan(d));
    w.add("encoder.proj2.bias", GGML_TYPE_F32, {o}, 0.1f);
  }
  if (s.with_decoder) {
    // Query and key/value widths come from head_dim, not from n_embd. The defaults give 4 * 8 = 32
    // and 2 * 8 = 16; the full-size spec gives 2048 and 1024 beside an embedding of 1024.
    const int64_t E = s.n_embd, qw = int64_t{s.n_head} * s.head_dim, kw = int64_t{s.n_head_kv} * s.head_dim;
    // No output.weight is written; llama.cpp uses the embedding as the output matrix when a qwen3
    // file lacks one.
    w.add("token_embd.weight", s.matrix_type, {E, s.n_vocab}, 1.0f);
    w.add("output_norm.weight", GGML_TYPE_F32, {E}, 0.1f, 1.0f);
    for (int l = 0; l < s.n_layer; ++l) {
      const std::string p = fmt::format("blk.{}.", l);
      w.add(p + "attn_norm.weight", GGML_TYPE_F32, {E}, 0.1f, 1.0f);
      w.add(p + "attn_q.weight", s.matrix_type, {E, qw}, 1.5f * fan(E));
      w.add(p + "attn_k.weight", s.matrix_type, {E, kw}, 1.5f * fan(E));
      w.add(p + "attn_v.weight", s.matrix_type, {E, kw}, fan(E));
      w.add(p + "attn_output.weight", s.matrix_type, {qw, E}, fan(qw));
      // The query and key norms are as long as one head, so all heads of a layer share the same
      // weights.
      w.add(p + "attn_q_norm.weight", GGML_TYPE_F32, {s.head_dim}, 0.1f, 1.0f);
      w.add(p + "attn_k_norm.weight", GGML_TYPE_F32, {s.head_dim}, 0.1f, 1.0f);
      w.add(p + "ffn_norm.weight", GGML_TYPE_F32, {E}, 0.1f, 1.0f);
      w.add(p + "ffn_gate.weight", s.matrix_type, {E, s.n_ff}, fan(E));
      w.add(p + "ffn_up.weight", s.matrix_type, {E, s.n_ff}, fan(E));
      // The gain reaches layer 0 alone. With n_ff = 48 and a gain of 100 the scale there is 0.25 *
      // 100 = 25, and 0.25 in the later layers.
      w.add(p + "ffn_down.weight", s.matrix_type, {s.n_ff, E}, fan(s.n_ff) * (l == 0 ? s.first_ffn_gain : 1.0f));
    }
  }
  g.write(path);
}

void write_bytes(const std::filesystem::path& path, const void* data, size_t n) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  // A failed open also makes the write fail, so this one check covers both.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Opening at the end makes tellg give the size in bytes, and the seek back to 0 is needed before
// reading. Bytes that don't fill a whole T are dropped: 10 bytes give two floats. Values are taken
// in the machine's own byte order.
template <typename T>
std::vector<T> read_all(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  const auto size = static_cast<size_t>(f.tellg());
  std::vector<T> v(size / sizeof(T));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
  return v;
}

std::vector<float> read_f32(const std::filesystem::path& path) { return read_all<float>(path); }
std::vector<int32_t> read_i32(const std::filesystem::path& path) { return read_all<int32_t>(path); }

// The environment variables take precedence over the directories compiled in. PYTHONPATH is set
// for this one command, and each argument is quoted, so spaces and quotes in paths survive the
// shell. The call blocks until the script ends, so its output files can be read afterwards.
void run_reference(const std::vector<std::string>& args) {
  const std::string src = env_or("KAVLO_SOURCE_DIR", QWEN3_TEST_SOURCE_DIR);
  const std::string build = env_or("KAVLO_BUILD_DIR", QWEN3_TEST_BUILD_DIR);
  std::string cmd = "PYTHONPATH=" + shell_quote(build + "/_deps/llama.cpp/gguf-py") + " /usr/bin/python3 " +
                    shell_quote(src + "/apps/vantro-models/cpp/qwen3-asr/test/qwen3_reference.py");
  for (const auto& a : args) cmd += " " + shell_quote(a);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("reference failed: " + cmd);
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Infinity exceeds any finite tolerance, so a wrong length fails a comparison instead of being
  // cut to the shorter vector.
  if (a.size() != b.size()) return INFINITY;
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::fmax(m, std::fabs(static_cast<double>(a[i]) - b[i]));
  return m;
}

double max_abs(const std::vector<float>& a) {
  double m = 0;
  for (float x : a) m = std::fmax(m, std::fabs(static_cast<double>(x)));
  return m;
}

// Fields not set here keep their defaults, among them 128 mel bins and a vocabulary generated by
// small_vocab, here with 151936 entries. F16 applies to matrices and convolution kernels; norms
// and biases are still requested as F32.
ModelSpec full_size_spec() {
  ModelSpec s;
  s.enc_layers = 18;
  s.enc_d = 896;
  s.enc_heads = 14;
  s.enc_ff = 3584;
  s.conv_channels = 480;
  s.n_embd = 1024;
  s.n_layer = 28;
  s.n_head = 16;
  s.n_head_kv = 8;
  s.head_dim = 128;
  s.n_ff = 3072;
  s.n_vocab = 151936;
  s.rope_theta = 1000000.0f;
  s.matrix_type = GGML_TYPE_F16;
  s.conv_type = GGML_TYPE_F16;
  return s;
}

}  // namespace qwen3_test
