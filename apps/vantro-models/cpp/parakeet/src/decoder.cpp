#include "decoder.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <ggml-cpu.h>

#include "gguf_loader.h"
#include "hotword_boost.h"

namespace parakeet {

namespace {

constexpr size_t kOneOpContextBytes = 2105984;
constexpr size_t kOneOpGraphNodes = 2048;
constexpr int32_t kMaxStall = 8;  // steps without movement before the frame is forced ahead

const std::string kEmbed = "decoder.prediction.embed.weight";
const std::string kL0Wx = "decoder.prediction.dec_rnn.lstm.0.Wx";
const std::string kL0Wh = "decoder.prediction.dec_rnn.lstm.0.Wh";
const std::string kL1Wx = "decoder.prediction.dec_rnn.lstm.1.Wx";
const std::string kL1Wh = "decoder.prediction.dec_rnn.lstm.1.Wh";
const std::string kL0Bias = "decoder.prediction.dec_rnn.lstm.0.bias";
const std::string kL1Bias = "decoder.prediction.dec_rnn.lstm.1.bias";
const std::string kJointEnc = "joint.enc.weight";
const std::string kJointEncBias = "joint.enc.bias";
const std::string kJointPred = "joint.pred.weight";
const std::string kJointPredBias = "joint.pred.bias";
const std::string kJointOut = "joint.joint_net.2.weight";
const std::string kJointOutBias = "joint.joint_net.2.bias";

std::vector<int64_t> dims(const GGUFLoader& loader, const std::string& name, size_t n) {
  std::vector<int64_t> s = loader.tensor_shape(name);
  if (s.size() < n) throw std::runtime_error("Invalid tensor shape for " + name);
  return s;
}

ggml_backend_t init_backend(bool use_gpu, int32_t gpu_index) {
  const std::string name = TdtDecoder::kName;
  if (!use_gpu) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ggml_backend_t b = dev ? ggml_backend_dev_init(dev, nullptr) : nullptr;
    if (!b) throw std::runtime_error("failed to init CPU backend");
    return b;
  }
  int32_t seen = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_GPU) continue;
    if (seen++ != gpu_index) continue;
    ggml_backend_t b = ggml_backend_dev_init(dev, nullptr);
    if (!b) throw std::runtime_error("failed to init GPU backend for " + name);
    return b;
  }
  throw std::runtime_error("failed to find GPU backend for " + name);
}

void build_graph(OneOpGraph& g, GGUFLoader& loader, const std::string& name, int32_t n_in, int32_t n_out,
                 bool lookup, ggml_backend_t backend) {
  g.name = name;
  g.n_in = n_in;
  g.n_out = n_out;
  g.backend = backend;
  ggml_init_params p{kOneOpContextBytes, nullptr, true};
  g.ctx = ggml_init(p);
  if (!g.ctx) throw std::runtime_error("ggml_init failed for " + name);
  const ggml_type type = loader.tensor_type(name);
  if (lookup) {
    // The embedding: W is [E, V + 1], the input one token id.
    g.weight = ggml_new_tensor_2d(g.ctx, type, n_out, n_in);
    g.input = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, 1);
    g.output = ggml_get_rows(g.ctx, g.weight, g.input);
  } else {
    g.weight = ggml_new_tensor_2d(g.ctx, type, n_in, n_out);
    g.input = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, n_in, 1);
    g.output = ggml_mul_mat(g.ctx, g.weight, g.input);
  }
  g.graph = ggml_new_graph_custom(g.ctx, kOneOpGraphNodes, false);
  ggml_build_forward_expand(g.graph, g.output);
  g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
  if (!g.buffer) throw std::runtime_error("failed to alloc backend buffer for " + name);
  const size_t bytes = ggml_nbytes(g.weight);
  if (loader.tensor_size(name) != bytes) throw std::runtime_error("tensor size mismatch for " + name);
  ggml_backend_tensor_set(g.weight, loader.read_tensor(name, bytes), 0, bytes);
}

std::vector<float> load_bias(GGUFLoader& loader, const std::string& name, size_t length) {
  const ggml_type type = loader.tensor_type(name);
  const size_t size = loader.tensor_size(name);
  std::vector<float> out(length);
  if (type == GGML_TYPE_F32) {
    if (size != 4 * length) throw std::runtime_error("F32 size mismatch: " + name);
    std::memcpy(out.data(), loader.read_tensor(name, size), size);
  } else if (type == GGML_TYPE_F16) {
    if (size != 2 * length) throw std::runtime_error("F16 size mismatch: " + name);
    const uint8_t* src = loader.read_tensor(name, size);
    for (size_t i = 0; i < length; ++i) {
      ggml_fp16_t h;
      std::memcpy(&h, src + 2 * i, 2);
      out[i] = ggml_fp16_to_fp32(h);
    }
  } else {
    throw std::runtime_error("Unsupported bias type for " + name + ": " + ggml_type_name(type));
  }
  return out;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Index of the first maximum (a later value must be strictly greater).
int32_t argmax(const float* v, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

}  // namespace

OneOpGraph::~OneOpGraph() {
  if (buffer) ggml_backend_buffer_free(buffer);
  if (ctx) ggml_free(ctx);
}

void OneOpGraph::compute() {
  if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS)
    throw std::runtime_error("decoder graph computation failed for " + name);
  ggml_backend_synchronize(backend);
}

void OneOpGraph::run(const float* in, float* out) {
  ggml_backend_tensor_set(input, in, 0, static_cast<size_t>(n_in) * sizeof(float));
  compute();
  ggml_backend_tensor_get(output, out, 0, static_cast<size_t>(n_out) * sizeof(float));
}

void OneOpGraph::run_lookup(int32_t id, float* out) {
  ggml_backend_tensor_set(input, &id, 0, sizeof(id));
  compute();
  ggml_backend_tensor_get(output, out, 0, static_cast<size_t>(n_out) * sizeof(float));
}

TdtDecoder::TdtDecoder(GGUFLoader& loader, bool use_gpu, int32_t gpu_index)
    : backend_(init_backend(use_gpu, gpu_index)) {
  {
    const auto emb = dims(loader, kEmbed, 2);
    emb_dim_ = static_cast<int32_t>(emb[0]);
    vocab_ = static_cast<int32_t>(emb[1] - 1);
    hidden_ = static_cast<int32_t>(dims(loader, kL0Wh, 1)[0]);
    const int64_t h4 = 4 * static_cast<int64_t>(hidden_);
    if (dims(loader, kL0Wx, 2)[1] != h4) throw std::runtime_error("lstm.0.Wx shape mismatch");
    // The layer-0 input is the embedding row: a width other than E would
    // read past it.
    if (dims(loader, kL0Wx, 2)[0] != emb_dim_) throw std::runtime_error("lstm.0.Wx shape mismatch");
    if (dims(loader, kL0Wh, 2)[1] != h4) throw std::runtime_error("lstm.0.Wh shape mismatch");
    const auto l1x = dims(loader, kL1Wx, 2), l1h = dims(loader, kL1Wh, 2);
    if (l1x[0] != hidden_ || l1h[0] != hidden_ || l1x[1] != h4 || l1h[1] != h4)
      throw std::runtime_error("lstm.1 shape mismatch");
    const auto enc = dims(loader, kJointEnc, 2);
    enc_dim_ = static_cast<int32_t>(enc[0]);
    joint_ = static_cast<int32_t>(enc[1]);
    const auto out = dims(loader, kJointOut, 2);
    n_out_ = static_cast<int32_t>(out[1]);
    const auto pred = dims(loader, kJointPred, 2);
    if (pred[0] != hidden_ || pred[1] != joint_ || out[0] != joint_)
      throw std::runtime_error("joint shape mismatch");
    if (n_out_ - vocab_ - 1 <= 0) throw std::runtime_error("invalid num_durations inferred from GGUF");

    ggml_backend_t b = backend_.get();
    build_graph(embed_, loader, kEmbed, vocab_ + 1, emb_dim_, true, b);
    build_graph(l0_wx_, loader, kL0Wx, emb_dim_, 4 * hidden_, false, b);
    build_graph(l0_wh_, loader, kL0Wh, hidden_, 4 * hidden_, false, b);
    build_graph(l1_wx_, loader, kL1Wx, hidden_, 4 * hidden_, false, b);
    build_graph(l1_wh_, loader, kL1Wh, hidden_, 4 * hidden_, false, b);
    build_graph(enc_proj_, loader, kJointEnc, enc_dim_, joint_, false, b);
    build_graph(pred_proj_, loader, kJointPred, hidden_, joint_, false, b);
    build_graph(out_proj_, loader, kJointOut, joint_, n_out_, false, b);

    l0_bias_ = load_bias(loader, kL0Bias, static_cast<size_t>(4 * hidden_));
    l1_bias_ = load_bias(loader, kL1Bias, static_cast<size_t>(4 * hidden_));
    enc_bias_ = load_bias(loader, kJointEncBias, static_cast<size_t>(joint_));
    pred_bias_ = load_bias(loader, kJointPredBias, static_cast<size_t>(joint_));
    out_bias_ = load_bias(loader, kJointOutBias, static_cast<size_t>(n_out_));
  }

  const size_t h = static_cast<size_t>(hidden_);
  for (auto* v : {&h0_, &c0_, &h1_, &c1_, &h0s_, &c0s_, &h1s_, &c1s_, &pred_out_}) v->assign(h, 0.0f);
  gates_x_.assign(4 * h, 0.0f);
  gates_h_.assign(4 * h, 0.0f);
  enc_out_.assign(static_cast<size_t>(joint_), 0.0f);
  pred_proj_out_.assign(static_cast<size_t>(joint_), 0.0f);
  joint_hidden_.assign(static_cast<size_t>(joint_), 0.0f);
  logits_.assign(static_cast<size_t>(n_out_), 0.0f);
  emb_.assign(static_cast<size_t>(emb_dim_), 0.0f);
  last_token_ = -1;
}

TdtDecoder::~TdtDecoder() = default;

void TdtDecoder::lstm_step(OneOpGraph& wx, OneOpGraph& wh, const std::vector<float>& bias, const float* input,
                           std::vector<float>& h, std::vector<float>& c) {
  wx.run(input, gates_x_.data());
  wh.run(h.data(), gates_h_.data());
  const size_t n = h.size();
  for (size_t j = 0; j < 4 * n; ++j) gates_x_[j] += gates_h_[j] + bias[j];
  for (size_t j = 0; j < n; ++j) {
    const float i = sigmoid(gates_x_[j]);
    const float f = sigmoid(gates_x_[n + j]);
    const float g = std::tanh(gates_x_[2 * n + j]);
    const float o = sigmoid(gates_x_[3 * n + j]);
    c[j] = f * c[j] + i * g;
    h[j] = o * std::tanh(c[j]);
  }
}

std::vector<std::pair<int32_t, int32_t>> TdtDecoder::greedy_decode(const float* frames, int32_t n_frames,
                                                                   int32_t dim, const pkt_hotword_boost* boost) {
  if (dim != enc_dim_) throw std::runtime_error("encoder feature dim mismatch");
  for (auto* v : {&h0_, &c0_, &h1_, &c1_}) std::fill(v->begin(), v->end(), 0.0f);
  last_token_ = -1;
  int32_t state = 0;
  int32_t t = 0;
  int32_t stall = 0;
  std::vector<std::pair<int32_t, int32_t>> out;
  if (n_frames <= 0) return out;
  const bool boosted = hotword_boost_active(boost);
  const int32_t n_dur = num_durations();

  while (t < n_frames) {
    h0s_ = h0_;
    c0s_ = c0_;
    h1s_ = h1_;
    c1s_ = c1_;

    if (last_token_ < 0)
      std::fill(emb_.begin(), emb_.end(), 0.0f);
    else
      embed_.run_lookup(last_token_, emb_.data());
    lstm_step(l0_wx_, l0_wh_, l0_bias_, emb_.data(), h0_, c0_);
    lstm_step(l1_wx_, l1_wh_, l1_bias_, h0_.data(), h1_, c1_);
    pred_out_ = h1_;

    enc_proj_.run(frames + static_cast<size_t>(t) * static_cast<size_t>(dim), enc_out_.data());
    pred_proj_.run(pred_out_.data(), pred_proj_out_.data());
    for (int32_t j = 0; j < joint_; ++j) {
      const float z = enc_out_[j] + enc_bias_[j] + pred_proj_out_[j] + pred_bias_[j];
      joint_hidden_[j] = z > 0.0f ? z : 0.0f;
    }
    out_proj_.run(joint_hidden_.data(), logits_.data());
    for (int32_t j = 0; j < n_out_; ++j) logits_[j] += out_bias_[j];

    HotwordBias hb;
    if (boosted) {
      hb = hotword_boost_bias(*boost, state);
      const int32_t n = std::min<int32_t>(vocab_, static_cast<int32_t>(hb.bias.size()));
      for (int32_t j = 0; j < n; ++j) logits_[j] += boost->boosting_alpha * hb.bias[static_cast<size_t>(j)];
    }

    const int32_t k = argmax(logits_.data(), vocab_ + 1);
    const int32_t d = n_dur > 1 ? argmax(logits_.data() + vocab_ + 1, n_dur) : 0;

    if (k == blank_id()) {
      h0_ = h0s_;
      c0_ = c0s_;
      h1_ = h1s_;
      c1_ = c1s_;
    } else {
      out.emplace_back(k, t);
      last_token_ = k;
      if (boosted && k < static_cast<int32_t>(hb.next.size())) state = hb.next[static_cast<size_t>(k)];
    }

    if (d > 0) {
      t += d;
      stall = 0;
    } else if (stall > kMaxStall) {
      t += 1;
      stall = 0;
    } else {
      ++stall;
    }
  }
  return out;
}

std::vector<int32_t> tdt_decode_tokens(DecoderHolder& holder, const float* frames, int32_t n_frames, int32_t dim,
                                       const pkt_hotword_boost* boost) {
  if (!holder.decoder) throw std::runtime_error("Decoder not initialized");
  const auto pairs = holder.decoder->greedy_decode(frames, n_frames, dim, boost);
  std::vector<int32_t> ids;
  ids.reserve(pairs.size());
  for (const auto& p : pairs) ids.push_back(p.first);
  return ids;
}

}  // namespace parakeet
