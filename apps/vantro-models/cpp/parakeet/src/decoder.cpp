/*
 * Loads the prediction and joint weights from the GGUF file, builds fixed ggml graphs over them
 * and runs a greedy transducer search on encoder frames. The constructor derives the sizes from
 * tensor shapes, uploads the weights, computes the layer-0 table and only then builds the step
 * graphs, as the prediction graph reads that table. For an utterance, greedy_decode projects the
 * frames in one go and then loops, choosing between the prediction graph and the cheaper joint
 * graph. LSTM state, prediction and logits live in host vectors between steps and are copied to
 * and from the backend, so one decoder can serve only one decoding at a time.
 */
#include "decoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <ggml-cpu.h>

#include "gguf_loader.h"
#include "hotword_boost.h"
#include "vx_common/context.hpp"
#include "vx_common/compute.hpp"
#include "vx_common/lstm_cell.hpp"

namespace parakeet {

namespace {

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

// Matrix products and row lookups take these weight types; biases are
// made F32 from F32 or F16.
const vx_common::TypeSet kMatrixTypes{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0};
const vx_common::TypeSet kBiasTypes{GGML_TYPE_F32, GGML_TYPE_F16};

// Guarantees at least n entries, so callers may index up to n - 1. It does not compare sizes; that
// is left to the constructor's checks and to loader.expect.
std::vector<int64_t> dims(const GGUFLoader& loader, const std::string& name, size_t n) {
  std::vector<int64_t> s = loader.tensor_shape(name);
  if (s.size() < n) throw std::runtime_error("Invalid tensor shape for " + name);
  return s;
}

// There is no fallback between device kinds: a GPU request that finds no match throws instead of
// running on the CPU.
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
    // The index counts GPU-type devices only. With devices GPU, CPU, GPU, index 1 picks the third
    // entry; a negative or too large index matches nothing and ends in the throw below.
    if (seen++ != gpu_index) continue;
    ggml_backend_t b = ggml_backend_dev_init(dev, nullptr);
    if (!b) throw std::runtime_error("failed to init GPU backend for " + name);
    return b;
  }
  throw std::runtime_error("failed to find GPU backend for " + name);
}

// The context holds only tensor and graph records (no_alloc is true), so data memory must come
// from a backend buffer or allocator later. n_tensors has to cover the results of operations as
// well as the declared inputs, and the graph part allows for 256 nodes.
ggml_context* new_context(size_t n_tensors, const char* what) {
  ggml_init_params p{ggml_tensor_overhead() * n_tensors + ggml_graph_overhead_custom(256, false), nullptr, true};
  ggml_context* ctx = vx_common::new_context(p);
  if (!ctx) throw std::runtime_error(std::string("ggml_init failed for ") + what);
  return ctx;
}

// Call this after the last tensor of g.ctx is created and before any data is set. Tensors get
// their own place in the buffer, so several results of one run can be read back afterwards.
void allocate(StaticGraph& g, ggml_backend_t backend, const char* what) {
  g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
  if (!g.buffer) throw std::runtime_error(std::string("failed to alloc backend buffer for ") + what);
}

// A stored weight of the expected shape and type, uploaded as stored.
struct PendingUpload {
  // Entries are collected while the weight tensors are declared and worked off after allocate,
  // because a tensor has no memory to write to before that.
  std::string name;
  vx_common::TensorInfo info;
  ggml_tensor* tensor;
  bool to_f32;  // an F16 bias made F32
};

// Index of the first maximum (a later value must be strictly greater).
int32_t argmax(const float* v, int32_t n) {
  // For {1, 3, 3} the result is 1. In the token choice the blank has the highest index, so a token
  // with an equal score wins over it.
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

// One LSTM layer inside a graph (gate order input, forget, cell, output),
// given the input's product gx = W_x * x; on the CPU backend its gate
// arithmetic is one operation.
void lstm(ggml_context* ctx, ggml_tensor* gx, ggml_tensor* wh, ggml_tensor* b, ggml_tensor* h, ggml_tensor* c,
          bool cpu, ggml_tensor** h_out, ggml_tensor** c_out) {
  // Only the recurrent product is formed here. Taking gx ready-made lets layer 0 use a table
  // column where layer 1 passes a real matrix product.
  const vx_common::LstmStep step = vx_common::lstm_cell(ctx, gx, ggml_mul_mat(ctx, wh, h), b, c, cpu);
  *h_out = step.h;
  *c_out = step.c;
}

}  // namespace

void StaticGraph::reset() {
  // The graph lies in the context's memory and needs no release of its own. Clearing the pointers
  // makes a second reset harmless, and project_frames relies on the null graph to know that it
  // must rebuild.
  if (buffer) ggml_backend_buffer_free(buffer);
  if (ctx) vx_common::free_context(ctx);
  buffer = nullptr;
  ctx = nullptr;
  graph = nullptr;
}

TdtDecoder::TdtDecoder(GGUFLoader& loader, bool use_gpu, int32_t gpu_index)
    : backend_(init_backend(use_gpu, gpu_index)) {
  // Steps follow one another without a pause: the workers poll.
  pool_.attach(backend_.get(), kStepThreads, vx_common::PoolWait::Poll);
  const auto emb = dims(loader, kEmbed, 2);
  emb_dim_ = static_cast<int32_t>(emb[0]);
  // The embedding has one row more than there are tokens, the last being the blank's. With 1025
  // rows, vocab_ is 1024 and the blank id is 1024 too.
  vocab_ = static_cast<int32_t>(emb[1] - 1);
  hidden_ = static_cast<int32_t>(dims(loader, kL0Wh, 1)[0]);
  // The four gates are stacked in one matrix, so a hidden size of 640 needs 2560 outputs.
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
  // This width is what greedy_decode later demands of the encoder's frames.
  enc_dim_ = static_cast<int32_t>(enc[0]);
  joint_ = static_cast<int32_t>(enc[1]);
  const auto out = dims(loader, kJointOut, 2);
  n_out_ = static_cast<int32_t>(out[1]);
  const auto pred = dims(loader, kJointPred, 2);
  if (pred[0] != hidden_ || pred[1] != joint_ || out[0] != joint_) throw std::runtime_error("joint shape mismatch");
  // The output layer holds V tokens, one blank and then the durations. With V = 1024 and 1030
  // outputs there are 5 durations; at least one must remain.
  if (n_out_ - vocab_ - 1 <= 0) throw std::runtime_error("invalid num_durations inferred from GGUF");

  // Every weight checked for its exact shape and type, then created as stored.
  const int64_t E = emb_dim_, V1 = vocab_ + 1, H = hidden_, D = enc_dim_, J = joint_, N = n_out_;
  // Room for 16 tensors covers the 8 matrices and 5 biases declared below; raise it when adding
  // more weights than that.
  weights_.ctx = new_context(16, "decoder weights");
  std::vector<PendingUpload> uploads;
  auto matrix = [&](const std::string& name, int64_t ne0, int64_t ne1) {
    const vx_common::TensorInfo info = loader.expect(name, kMatrixTypes, {ne0, ne1});
    ggml_tensor* t = ggml_new_tensor_2d(weights_.ctx, info.type, ne0, ne1);
    uploads.push_back({name, info, t, false});
    return t;
  };
  auto bias = [&](const std::string& name, int64_t n) {
    const vx_common::TensorInfo info = loader.expect(name, kBiasTypes, {n}, vx_common::ShapeMatch::Squeezed);
    ggml_tensor* t = ggml_new_tensor_1d(weights_.ctx, GGML_TYPE_F32, n);
    // An F16 bias has half the bytes of its F32 tensor, so it cannot be copied directly and is
    // marked for conversion.
    uploads.push_back({name, info, t, info.type != GGML_TYPE_F32});
    return t;
  };
  embed_ = matrix(kEmbed, E, V1);
  l0_wx_ = matrix(kL0Wx, E, 4 * H);
  l0_wh_ = matrix(kL0Wh, H, 4 * H);
  l1_wx_ = matrix(kL1Wx, H, 4 * H);
  l1_wh_ = matrix(kL1Wh, H, 4 * H);
  enc_w_ = matrix(kJointEnc, D, J);
  pred_w_ = matrix(kJointPred, H, J);
  out_w_ = matrix(kJointOut, J, N);
  l0_b_ = bias(kL0Bias, 4 * H);
  l1_b_ = bias(kL1Bias, 4 * H);
  enc_b_ = bias(kJointEncBias, J);
  pred_b_ = bias(kJointPredBias, J);
  out_b_ = bias(kJointOutBias, N);
  // All weights must be declared by now: the buffer is sized from the tensors present in the
  // context.
  allocate(weights_, backend_.get(), "decoder weights");
  std::vector<float> f32;
  for (const PendingUpload& u : uploads) {
    const uint8_t* src = loader.read(u.name, u.info);
    if (!u.to_f32) {
      // Type and shape of the tensor were taken from the stored entry, so the stored byte count
      // fits it exactly, quantized types included.
      ggml_backend_tensor_set(u.tensor, src, 0, u.info.nbytes);
      continue;
    }
    f32.resize(static_cast<size_t>(ggml_nelements(u.tensor)));
    for (size_t i = 0; i < f32.size(); ++i) {
      ggml_fp16_t h;
      // Copying the two bytes avoids relying on the alignment of the file data.
      std::memcpy(&h, src + 2 * i, 2);
      f32[i] = ggml_fp16_to_fp32(h);
    }
    ggml_backend_tensor_set(u.tensor, f32.data(), 0, f32.size() * sizeof(float));
  }

  // This call computes with the weights at once, so it must follow the uploads. It also sets
  // l0_table_, which build_predict refers to; the two builders after it only lay out graphs.
  build_input_table();
  build_predict();
  build_joint();
  // Sizes are fixed here once. Decoding refills, swaps or overwrites these vectors without
  // resizing them.
  for (int k = 0; k < 4; ++k) {
    state_[k].assign(static_cast<size_t>(H), 0.0f);
    next_state_[k].assign(static_cast<size_t>(H), 0.0f);
  }
  pred_.assign(static_cast<size_t>(J), 0.0f);
  joint_in_.assign(static_cast<size_t>(J), 0.0f);
  logits_.assign(static_cast<size_t>(N), 0.0f);
}

TdtDecoder::~TdtDecoder() = default;

// The products are computed in a temporary graph and carried over host memory into input_table_,
// so the ids, scales and intermediate rows are released when g goes out of scope.
void TdtDecoder::build_input_table() {
  // Column k: W_x of layer 0 times embedding row k scaled by 1, for every
  // token; column V + 1: times row 0 scaled by 0, the input before the first
  // token. The same products, of the same operands, as a step would compute.
  const int64_t V2 = static_cast<int64_t>(vocab_) + 2, G = 4 * static_cast<int64_t>(hidden_);
  StaticGraph g;
  g.ctx = new_context(16, "the layer-0 input table");
  ggml_tensor* ids = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, V2);
  ggml_tensor* scale = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, 1, V2);
  // The scale has shape [1, V + 2] and is broadcast over the embedding width, giving one factor
  // per row.
  ggml_tensor* products = ggml_mul_mat(g.ctx, l0_wx_, ggml_mul(g.ctx, ggml_get_rows(g.ctx, embed_, ids), scale));
  g.graph = ggml_new_graph_custom(g.ctx, 256, false);
  ggml_build_forward_expand(g.graph, products);
  allocate(g, backend_.get(), "the layer-0 input table");
  std::vector<int32_t> id(static_cast<size_t>(V2));
  std::vector<float> sc(static_cast<size_t>(V2), 1.0f);
  // The loop stops one short of the end. For V = 1024 there are 1026 columns: ids 0 to 1024 map to
  // themselves, and column 1025 is filled in separately below.
  for (int64_t k = 0; k + 1 < V2; ++k) id[static_cast<size_t>(k)] = static_cast<int32_t>(k);
  id.back() = 0;
  sc.back() = 0.0f;
  ggml_backend_tensor_set(ids, id.data(), 0, id.size() * sizeof(int32_t));
  ggml_backend_tensor_set(scale, sc.data(), 0, sc.size() * sizeof(float));
  compute(g.graph, "the layer-0 input table");
  std::vector<float> host(static_cast<size_t>(G * V2));
  ggml_backend_tensor_get(products, host.data(), 0, host.size() * sizeof(float));

  input_table_.ctx = new_context(1, "the layer-0 input table");
  l0_table_ = ggml_new_tensor_2d(input_table_.ctx, GGML_TYPE_F32, G, V2);
  allocate(input_table_, backend_.get(), "the layer-0 input table");
  ggml_backend_tensor_set(l0_table_, host.data(), 0, host.size() * sizeof(float));
}

void TdtDecoder::build_predict() {
  const int64_t H = hidden_;
  predict_.ctx = new_context(96, "the prediction graph");
  ggml_context* ctx = predict_.ctx;
  p_token_ = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  // The order is h0, c0, h1, c1, the same as in state_ and next_state_, which are copied by index.
  for (auto*& t : p_state_in_) t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
  // The lookup yields a [4H, 1] matrix; the reshape turns it into the plain vector form of the
  // state tensors.
  ggml_tensor* gx = ggml_reshape_1d(ctx, ggml_get_rows(ctx, l0_table_, p_token_), 4 * H);
  const bool cpu = ggml_backend_is_cpu(backend_.get());
  lstm(ctx, gx, l0_wh_, l0_b_, p_state_in_[0], p_state_in_[1], cpu, &p_state_out_[0], &p_state_out_[1]);
  lstm(ctx, ggml_mul_mat(ctx, l1_wx_, p_state_out_[0]), l1_wh_, l1_b_, p_state_in_[2], p_state_in_[3], cpu,
       &p_state_out_[2], &p_state_out_[3]);
  p_pred_ = ggml_add(ctx, ggml_mul_mat(ctx, pred_w_, p_state_out_[2]), pred_b_);
  // The joint for the step that needed the prediction, in the same pass.
  p_enc_ = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, joint_);
  p_logits_ = joint_output(ctx, ggml_add(ctx, p_enc_, p_pred_));
  predict_.graph = ggml_new_graph_custom(ctx, 256, false);
  // Each tensor that is read back is made a root of the graph, so it is computed even where the
  // logits do not depend on it.
  for (ggml_tensor* t : p_state_out_) ggml_build_forward_expand(predict_.graph, t);
  ggml_build_forward_expand(predict_.graph, p_pred_);
  ggml_build_forward_expand(predict_.graph, p_logits_);
  allocate(predict_, backend_.get(), "the prediction graph");
}

void TdtDecoder::build_joint() {
  joint_graph_.ctx = new_context(8, "the joint graph");
  ggml_context* ctx = joint_graph_.ctx;
  // The input is the finished sum of both sides. The host adds them in greedy_decode, as pred_ is
  // already there from the last prediction run.
  j_in_ = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, joint_);
  j_out_ = joint_output(ctx, j_in_);
  joint_graph_.graph = ggml_new_graph_custom(ctx, 256, false);
  ggml_build_forward_expand(joint_graph_.graph, j_out_);
  allocate(joint_graph_, backend_.get(), "the joint graph");
}

// Both step graphs get their output layer from here, which keeps the logits' layout and formula
// the same whether or not a prediction was needed.
ggml_tensor* TdtDecoder::joint_output(ggml_context* ctx, ggml_tensor* joint_in) const {
  return ggml_add(ctx, ggml_mul_mat(ctx, out_w_, ggml_relu(ctx, joint_in)), out_b_);
}

void TdtDecoder::compute(ggml_cgraph* graph, const char* what) {
  ++counts_.computes;
  if (!vx_common::compute_graph(backend_.get(), graph))
    throw std::runtime_error(std::string("decoder graph computation failed for ") + what);
  // Backends may compute asynchronously; callers read results right after this returns, so it
  // waits for completion.
  ggml_backend_synchronize(backend_.get());
}

void TdtDecoder::project_frames(const float* frames, int32_t n_frames) {
  // The graph is reused only for exactly the same frame count, since the count is part of the
  // tensor shapes.
  if (!project_.graph || project_frames_ != n_frames) {
    project_.reset();
    // Cleared before rebuilding, so a throw halfway cannot leave a count that belongs to no graph.
    project_frames_ = 0;
    project_.ctx = new_context(8, "the joint projection");
    e_in_ = ggml_new_tensor_2d(project_.ctx, GGML_TYPE_F32, enc_dim_, n_frames);
    // The input and output marks keep the graph allocator from giving these tensors' memory to
    // other results of the run.
    ggml_set_input(e_in_);
    e_out_ = ggml_add(project_.ctx, ggml_mul_mat(project_.ctx, enc_w_, e_in_), enc_b_);  // [J, T']
    ggml_set_output(e_out_);
    project_.graph = ggml_new_graph_custom(project_.ctx, 256, false);
    ggml_build_forward_expand(project_.graph, e_out_);
    if (!project_alloc_)
      project_alloc_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_.get())));
    if (!project_alloc_ || !ggml_gallocr_alloc_graph(project_alloc_.get(), project_.graph)) {
      // Both are dropped on failure, so the next call starts with a new allocator and graph.
      project_.reset();
      project_alloc_.reset();
      throw std::runtime_error("failed to alloc backend buffer for the joint projection");
    }
    project_frames_ = n_frames;
  }
  // Widened before multiplying, so a long utterance does not overflow 32 bits.
  const size_t in = static_cast<size_t>(n_frames) * static_cast<size_t>(enc_dim_);
  ggml_backend_tensor_set(e_in_, frames, 0, in * sizeof(float));
  compute(project_.graph, "the joint projection");
  enc_proj_.resize(static_cast<size_t>(n_frames) * static_cast<size_t>(joint_));
  ggml_backend_tensor_get(e_out_, enc_proj_.data(), 0, enc_proj_.size() * sizeof(float));
}

// Each round scores one frame, may emit one token and then moves t by the chosen duration. A frame
// can therefore yield several tokens, and frames can be skipped. Without an error, a non-empty
// input costs one computation per step plus one for the projection.
std::vector<std::pair<int32_t, int32_t>> TdtDecoder::greedy_decode(const float* frames, int32_t n_frames,
                                                                   int32_t dim, const pkt_hotword_boost* boost) {
  if (dim != enc_dim_) throw std::runtime_error("encoder feature dim mismatch");
  counts_ = Counts{};
  std::vector<std::pair<int32_t, int32_t>> out;
  // An empty input returns before any graph runs, with all counts at zero.
  if (n_frames <= 0) return out;
  // Nothing carries over from the previous utterance; together with last_token = -1 this selects
  // the start column V + 1.
  for (auto& s : state_) std::fill(s.begin(), s.end(), 0.0f);
  int32_t last_token = -1;
  bool have_prediction = false;  // pred_ and next_state_ follow from state_ and last_token
  int32_t state = 0;
  int32_t t = 0;
  int32_t stall = 0;
  const bool boosted = hotword_boost_active(boost);
  const int32_t n_dur = num_durations();
  const size_t hbytes = static_cast<size_t>(hidden_) * sizeof(float);
  const size_t jbytes = static_cast<size_t>(joint_) * sizeof(float);

  project_frames(frames, n_frames);
  while (t < n_frames) {
    ++counts_.steps;
    const float* e = enc_proj_.data() + static_cast<size_t>(t) * static_cast<size_t>(joint_);
    if (!have_prediction) {
      // The prediction and this step's joint in one pass.
      const int32_t id = last_token < 0 ? vocab_ + 1 : last_token;
      ggml_backend_tensor_set(p_token_, &id, 0, sizeof(id));
      for (int k = 0; k < 4; ++k) ggml_backend_tensor_set(p_state_in_[k], state_[k].data(), 0, hbytes);
      ggml_backend_tensor_set(p_enc_, e, 0, jbytes);
      compute(predict_.graph, "the prediction network");
      // The new state is held apart from state_ because it counts only if this prediction leads to
      // a token. While blanks follow, state_ stays as it was and pred_ is reused for later frames.
      for (int k = 0; k < 4; ++k) ggml_backend_tensor_get(p_state_out_[k], next_state_[k].data(), 0, hbytes);
      ggml_backend_tensor_get(p_pred_, pred_.data(), 0, jbytes);
      ggml_backend_tensor_get(p_logits_, logits_.data(), 0, logits_.size() * sizeof(float));
      ++counts_.predictions;
      have_prediction = true;
    } else {
      // This is the same sum that the prediction graph forms from p_enc_ and p_pred_.
      for (int32_t j = 0; j < joint_; ++j) joint_in_[static_cast<size_t>(j)] = e[j] + pred_[static_cast<size_t>(j)];
      ggml_backend_tensor_set(j_in_, joint_in_.data(), 0, jbytes);
      compute(joint_graph_.graph, "the joint network");
      ggml_backend_tensor_get(j_out_, logits_.data(), 0, logits_.size() * sizeof(float));
    }

    HotwordBias hb;
    if (boosted) {
      hb = hotword_boost_bias(*boost, state);
      // The bound keeps the bias on real tokens: the blank at index V and the durations behind it
      // are left as the network scored them.
      const int32_t n = std::min<int32_t>(vocab_, static_cast<int32_t>(hb.bias.size()));
      for (int32_t j = 0; j < n; ++j) logits_[j] += boost->boosting_alpha * hb.bias[static_cast<size_t>(j)];
    }

    const int32_t k = argmax(logits_.data(), vocab_ + 1);
    // The position within the duration part is itself the number of frames to move. With V = 1024,
    // a maximum at logit 1029 gives d = 4. With a single duration output there is nothing to
    // choose and d is 0.
    const int32_t d = n_dur > 1 ? argmax(logits_.data() + vocab_ + 1, n_dur) : 0;

    // A blank keeps the state (and with it the prediction); a token moves
    // the state on.
    if (k != blank_id()) {
      // The frame is recorded before t moves, so it is the one on which the token was scored.
      out.emplace_back(k, t);
      last_token = k;
      // Swapping commits the new state without copying; the old values left in next_state_ are
      // overwritten by the next prediction.
      for (int s = 0; s < 4; ++s) state_[s].swap(next_state_[s]);
      have_prediction = false;
      // The hot-word state advances on emitted tokens only, so blanks between the tokens of a
      // phrase do not break its match.
      if (boosted && k < static_cast<int32_t>(hb.next.size())) state = hb.next[static_cast<size_t>(k)];
    }

    // A duration above zero may carry t past the end, which simply ends the loop. Without
    // movement, nine steps raise stall from 0 to 9 and the tenth pushes t on by one. This bound
    // guarantees an end: a blank with d = 0 leaves frame, prediction and hot-word state unchanged,
    // so the next step would score the same inputs again.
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

// Drops the frame of each pair and keeps the ids in emission order, repeats included; no frames
// give an empty list.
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
