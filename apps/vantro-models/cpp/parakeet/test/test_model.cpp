/*
 * Builds seeded Parakeet-TDT models as GGUF files small enough for tests, and obtains expected
 * outputs for them from a Python reference script. A ModelSpec gives the sizes, and write_model
 * derives each tensor's shape from them and writes one file. The encode and decode helpers then
 * save their input in a caller's directory, run the script as a child process and load what it
 * wrote. Data passes between the two sides only through files, so an input has to be complete
 * before the script starts.
 */
#include "test_model.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace parakeet_test {

namespace {

using kavlo::testing::GgufWriter;

// Wraps one argument in single quotes for the shell. A quote inside closes the string, adds an
// escaped quote and opens it again, so a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string source_dir() {
  const char* s = std::getenv("KAVLO_SOURCE_DIR");
  // Only an unset variable falls back to the compiled-in path; one set to an empty string is used
  // as it is.
  return s ? s : PARAKEET_TEST_SOURCE_DIR;
}

std::string build_dir() {
  const char* s = std::getenv("KAVLO_BUILD_DIR");
  return s ? s : PARAKEET_TEST_BUILD_DIR;
}

// A uniform spread of plus or minus sqrt(3/n) has variance 1/n, so a sum over n inputs keeps
// roughly the scale of one input. For the 9 inputs of a 3x3 kernel this is about 0.577. n must be
// above zero.
float fan(int64_t n) { return std::sqrt(3.0f / static_cast<float>(n)); }

}  // namespace

parakeet::EncoderHparams small_hparams() {
  parakeet::EncoderHparams hp;
  hp.d_model = 32;
  // Keep n_heads * head_dim equal to d_model (4 * 8 = 32): write_model makes the attention
  // matrices d by d and splits d over the heads.
  hp.n_layers = 2;
  hp.n_heads = 4;
  hp.head_dim = 8;
  hp.ff_dim = 64;
  hp.conv_kernel = 5;
  hp.sub_channels = 8;
  hp.n_mels = 128;
  return hp;
}

void write_model(const ModelSpec& s, const std::filesystem::path& path) {
  kavlo::testing::EditedModelWriter<ModelSpec> w(s);
  GgufWriter& g = w.gguf();
  g.set_str("general.architecture", "parakeet-tdt");
  // An empty std::function throws when called, hence the test.
  if (s.extra) s.extra(g);
  const auto& hp = s.hp;
  // The head size comes from d / H, 32 / 4 = 8 for the small sizes, so changing head_dim alone
  // leaves the shapes in the file as they were.
  const int64_t d = hp.d_model, c = hp.sub_channels, H = hp.n_heads, hs = d / H;
  // The three strided convolutions (0, 2 and 5) each shrink the mel axis once; what remains, times
  // the channels, is the input width of out.weight.
  const int64_t flat = parakeet::stride2(parakeet::stride2(parakeet::stride2(hp.n_mels))) * c;
  const int64_t ff = hp.ff_dim, k = hp.conv_kernel;

  const std::string pre = "encoder.pre_encode.";
  // Shapes list the fastest-varying dimension first, as ggml does, so a matrix is {inputs,
  // outputs}. The 3x3 kernels see one input channel each, which makes their fan 9, while the 1x1
  // kernels mix all c channels.
  w.add(pre + "conv.0.weight", s.conv4d_type, {3, 3, 1, c}, fan(9));
  w.add(pre + "conv.0.bias", GGML_TYPE_F32, {c}, 0.1f);
  w.add(pre + "conv.2.weight", s.conv4d_type, {3, 3, 1, c}, fan(9));
  w.add(pre + "conv.2.bias", GGML_TYPE_F32, {c}, 0.1f);
  w.add(pre + "conv.3.weight", s.conv4d_type, {1, 1, c, c}, fan(c));
  w.add(pre + "conv.3.bias", GGML_TYPE_F32, {c}, 0.1f);
  w.add(pre + "conv.5.weight", s.conv4d_type, {3, 3, 1, c}, fan(9));
  w.add(pre + "conv.5.bias", GGML_TYPE_F32, {c}, 0.1f);
  w.add(pre + "conv.6.weight", s.conv4d_type, {1, 1, c, c}, fan(c));
  w.add(pre + "conv.6.bias", GGML_TYPE_F32, {c}, 0.1f);
  w.add(pre + "out.weight", s.linear_type, {flat, d}, fan(flat));
  w.add(pre + "out.bias", GGML_TYPE_F32, {d}, 0.1f);
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    const std::string p = fmt::format("encoder.layers.{}.", i);
    for (const char* n : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
      w.add(p + n + ".weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
      w.add(p + n + ".bias", GGML_TYPE_F32, {d}, 0.1f);
    }
    for (const char* n : {"feed_forward1", "feed_forward2"}) {
      w.add(p + n + ".linear1.weight", s.linear_type, {d, ff}, fan(d));
      w.add(p + n + ".linear2.weight", s.linear_type, {ff, d}, fan(ff));
    }
    for (const char* n : {"linear_q", "linear_k", "linear_v"})
      w.add(p + "self_attn." + n + ".weight", s.linear_type, {d, d}, 1.5f * fan(d));
    w.add(p + "self_attn.linear_out.weight", s.linear_type, {d, d}, fan(d));
    w.add(p + "self_attn.linear_pos.weight", s.linear_type, {d, d}, 1.5f * fan(d));
    // One bias vector of head size for each head.
    w.add(p + "self_attn.pos_bias_u", GGML_TYPE_F32, {hs, H}, 0.5f);
    w.add(p + "self_attn.pos_bias_v", GGML_TYPE_F32, {hs, H}, 0.5f);
    // Puts out 2 * d channels although the depthwise step takes d, because the gated linear unit
    // of a conformer block halves them.
    w.add(p + "conv.pointwise_conv1.weight", s.conv3d_type, {1, d, 2 * d}, fan(d));
    w.add(p + "conv.depthwise_conv.weight", s.conv3d_type, {k, 1, d}, fan(k));
    w.add(p + "conv.batch_norm.weight", GGML_TYPE_F32, {d}, 0.1f, 1.0f);
    w.add(p + "conv.batch_norm.bias", GGML_TYPE_F32, {d}, 0.1f);
    w.add(p + "conv.batch_norm.running_mean", GGML_TYPE_F32, {d}, 0.1f);
    // Batch norm takes the square root of this, so a negative value would turn the output into
    // NaN.
    w.add(p + "conv.batch_norm.running_var", GGML_TYPE_F32, {d}, 0.5f, 1.0f);
    w.add(p + "conv.pointwise_conv2.weight", s.conv3d_type, {1, d, d}, fan(d));
  }

  // The joint output holds the tokens, the blank and the duration classes in one vector: with the
  // defaults N = 20 + 1 + 5 = 26, where 0 to 19 are tokens, 20 is the blank and 21 to 25 are
  // durations.
  const int64_t V = s.vocab, E = s.emb, Hd = s.hidden, J = s.joint, N = s.vocab + 1 + s.durations;
  const int64_t D = s.enc_dim > 0 ? s.enc_dim : d;
  // The extra row is for the blank, whose id is V.
  w.add("decoder.prediction.embed.weight", GGML_TYPE_F32, {E, V + 1}, 1.0f);
  // The four LSTM gates are stacked in one matrix, hence 4 * Hd outputs. Layer 0 reads the
  // embedding, layer 1 the hidden state of layer 0.
  w.add("decoder.prediction.dec_rnn.lstm.0.Wx", GGML_TYPE_F32, {E, 4 * Hd}, fan(E));
  w.add("decoder.prediction.dec_rnn.lstm.0.Wh", GGML_TYPE_F32, {Hd, 4 * Hd}, fan(Hd));
  w.add("decoder.prediction.dec_rnn.lstm.1.Wx", GGML_TYPE_F32, {Hd, 4 * Hd}, fan(Hd));
  w.add("decoder.prediction.dec_rnn.lstm.1.Wh", GGML_TYPE_F32, {Hd, 4 * Hd}, fan(Hd));
  w.add("decoder.prediction.dec_rnn.lstm.0.bias", GGML_TYPE_F32, {4 * Hd}, 0.1f);
  w.add("decoder.prediction.dec_rnn.lstm.1.bias", GGML_TYPE_F32, {4 * Hd}, 0.1f);
  w.add("joint.enc.weight", GGML_TYPE_F32, {D, J}, fan(D));
  w.add("joint.enc.bias", GGML_TYPE_F32, {J}, 0.1f);
  w.add("joint.pred.weight", GGML_TYPE_F32, {Hd, J}, fan(Hd));
  w.add("joint.pred.bias", GGML_TYPE_F32, {J}, 0.1f);
  w.add("joint.joint_net.2.weight", GGML_TYPE_F32, {J, N}, fan(J));
  // blank_bias counts only when the spec has no hand-set values for this tensor; otherwise it is
  // ignored.
  if (!s.values.count("joint.joint_net.2.bias") && s.blank_bias != 0.0f) {
    // Seeded as usual, plus the blank's extra.
    std::vector<float> b = kavlo::testing::seeded_values(
        s.seed * 1000003ull + std::hash<std::string>{}("joint.joint_net.2.bias"), static_cast<size_t>(N), 0.1f);
    b[static_cast<size_t>(V)] += s.blank_bias;
    g.add_tensor("joint.joint_net.2.bias", GGML_TYPE_F32, {N}, b);
  } else {
    w.add("joint.joint_net.2.bias", GGML_TYPE_F32, {N}, 0.1f);
  }
  g.write(path);
}

void write_f32(const std::filesystem::path& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  // Raw floats in the machine's byte order with no header, so a reader gets the count from the
  // file size.
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  // A failed open also leaves the stream in a failed state, so this one check covers it.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> read_f32(const std::filesystem::path& path) {
  // Opening at the end makes tellg give the file size; the seek back to 0 must come before the
  // read.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  const auto size = static_cast<size_t>(f.tellg());
  // Bytes beyond the last whole float are dropped: 10 bytes give 2 values.
  std::vector<float> v(size / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

void run_reference(const std::vector<std::string>& args) {
  // The assignment before the command sets PYTHONPATH for this child only.
  std::string cmd = "PYTHONPATH=" + shell_quote(build_dir() + "/_deps/llama.cpp/gguf-py") + " /usr/bin/python3 " +
                    shell_quote(source_dir() + "/apps/vantro-models/cpp/parakeet/test/parakeet_reference.py");
  for (const auto& a : args) cmd += " " + shell_quote(a);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("reference failed: " + cmd);
}

std::vector<float> reference_encode(const std::filesystem::path& model, const std::vector<float>& feats,
                                    int32_t n_frames, int32_t batch, bool single_mode,
                                    const std::filesystem::path& dir) {
  // Fixed names: a later call in the same directory overwrites these files, so concurrent calls
  // need separate directories. The directory must already exist.
  const auto in = dir / "ref_feats.f32", out = dir / "ref_enc.f32";
  write_f32(in, feats);
  run_reference({"encode", model.string(), in.string(), std::to_string(n_frames), std::to_string(batch),
                 single_mode ? "single" : "batch", out.string()});
  return read_f32(out);
}

std::vector<std::pair<int32_t, int32_t>> reference_decode(const std::filesystem::path& model,
                                                          const std::vector<float>& frames, int32_t n_frames,
                                                          int32_t dim, const std::filesystem::path& dir,
                                                          const RefBoost* boost) {
  const auto in = dir / "ref_frames.f32", out = dir / "ref_tokens.txt";
  write_f32(in, frames);
  std::vector<std::string> args{"decode", model.string(), in.string(), std::to_string(n_frames),
                                std::to_string(dim), out.string()};
  if (boost) {
    const auto bpath = dir / "ref_boost.txt";
    // This stream lives only inside the if block, so it is flushed and closed before run_reference
    // reads the file.
    std::ofstream b(bpath);
    // Nine significant digits are enough to restore a float exactly.
    b << fmt::format("{:.9g} {:.9g} {:.9g} {:.9g} {}\n", boost->alpha, boost->context, boost->depth,
                     boost->unmatched, boost->flat ? 1 : 0);
    for (const auto& l : boost->lists) {
      // One list per line; an empty list leaves a blank line.
      for (auto t : l) b << t << ' ';
      b << '\n';
    }
    args.push_back(bpath.string());
  }
  run_reference(args);
  std::ifstream f(out);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  int32_t tok, fr;
  while (f >> tok >> fr) pairs.emplace_back(tok, fr);
  return pairs;
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Infinity makes a check against any finite tolerance fail when the sizes differ.
  if (a.size() != b.size()) return INFINITY;
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) m = std::fmax(m, std::fabs(static_cast<double>(a[i]) - b[i]));
  return m;
}

}  // namespace parakeet_test
