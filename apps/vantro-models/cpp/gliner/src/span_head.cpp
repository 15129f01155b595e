// The span head: a bidirectional LSTM over the word representations, a
// representation for every span of up to W words from its start and end
// words, one for every label from its marker token, and the sigmoid of their
// dot products.
//
// The LSTM recurrence runs in one operation of our own for the whole batch
// (both directions, every sequence at its own length, the sequences split
// between the threads): as a graph it would be a dozen nodes per word and
// direction, each too small to be worth a thread hand-off. The input
// projections of all steps are one matrix product before it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gliner_internal.h"
#include "vx_common/gru_cell.hpp"
#include "vx_common/context.hpp"
#include "vx_common/scheduler.hpp"
#include "vx_common/compute.hpp"

namespace gliner {

namespace {

// Types that loader.check accepts, one set per use of a tensor. The matrices under kMatrix go only
// through ggml_mul_mat, so they take the wider shared set. The recurrent matrices are read by
// transposed_floats through w->data and keep to float types. Biases must be F32 because bilstm_op
// reads them as plain const float*.
const vx_common::TypeSet& kMatrix = vx_common::kWeightMatrixTypes;
const vx_common::TypeSet kRecurrent{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16};
const vx_common::TypeSet kDense{GGML_TYPE_F32};

// Node capacity shared by the scheduler, the metadata context and the graph that forward_batch
// builds. The three must agree: the context is sized for exactly this many tensors plus one graph
// of this capacity.
constexpr size_t kGraphNodes = 65536;

// A weight matrix [in, out] as floats, transposed to out-fastest rows:
// t[k * out + o] = w(k, o).
void transposed_floats(const ggml_tensor* w, std::vector<float>* t) {
  const int64_t in = w->ne[0], out = w->ne[1];
  std::vector<float> row(static_cast<size_t>(in));
  t->resize(static_cast<size_t>(in * out));
  const ggml_to_float_t to_float = ggml_get_type_traits(w->type)->to_float;
  // Out-fastest order lets bilstm_op add column k, scaled by h[k], to all gates in one contiguous
  // inner loop instead of striding through the matrix.
  for (int64_t o = 0; o < out; ++o) {
    const char* src = static_cast<const char*>(w->data) + o * w->nb[1];
    // F32 rows are copied as they are, since the to_float trait converts from the other types. The
    // source step is nb[1] bytes, so rows are found by their stride and not by an assumed element
    // size.
    if (w->type == GGML_TYPE_F32) std::memcpy(row.data(), src, static_cast<size_t>(in) * sizeof(float));
    else to_float(src, row.data(), in);
    for (int64_t k = 0; k < in; ++k) (*t)[static_cast<size_t>(k * out + o)] = row[static_cast<size_t>(k)];
  }
}

// dst [2Hh, N_max, B]: rows 0..Hh-1 the forward states, Hh..2Hh-1 the
// backward states, each word at its own position; positions past a
// sequence's length are zero. Sources: forward and backward input
// projections [4Hh, N_max, B] (input bias included), their recurrent weights
// [Hh, 4Hh] and biases [4Hh], and the lengths [B].
void bilstm_op(ggml_tensor* dst, int ith, int nth, void*) {
  const int64_t Hh = dst->ne[0] / 2, G = 4 * Hh, N_max = dst->ne[1], B = dst->ne[2];
  const auto* lengths = static_cast<const int32_t*>(dst->src[6]->data);
  // Scratch kept per thread between calls. Contents survive from earlier calls and from the other
  // direction, so wt has to be rebuilt before use and h and c cleared for each sequence.
  thread_local std::vector<float> wt, gates, h, c, tmp;
  gates.resize(static_cast<size_t>(G));
  h.resize(static_cast<size_t>(Hh));
  c.resize(static_cast<size_t>(Hh));
  tmp.resize(static_cast<size_t>(Hh));
  for (int dir = 0; dir < 2; ++dir) {
    const ggml_tensor* proj = dst->src[dir == 0 ? 0 : 1];
    const ggml_tensor* w = dst->src[dir == 0 ? 2 : 4];
    const auto* bias = static_cast<const float*>(dst->src[dir == 0 ? 3 : 5]->data);
    // The matrix is converted on the first sequence this thread takes in this direction, so a
    // thread with no work here skips the conversion.
    bool have_w = false;
    for (int64_t b = 0; b < B; ++b) {
      // The unit of work is one sequence in one direction, numbered b * 2 + dir. With B = 2 and
      // nth = 3, units 0 to 3 go to threads 0, 1, 2 and 0. Each unit belongs to exactly one thread
      // and writes only its own half rows, so no locking is needed.
      if ((b * 2 + dir) % nth != ith) continue;
      if (!have_w) {
        transposed_floats(w, &wt);
        have_w = true;
      }
      // Clamping to 0..N_max keeps the word loop inside both the projections and the result,
      // whatever the lengths tensor holds.
      const int64_t N = std::min<int64_t>(std::max(lengths[b], 0), N_max);
      for (int64_t t = 0; t < N_max; ++t) {
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + b * dst->nb[2]) +
                     dir * Hh;
        // Clears this direction's half of the row; the other half may be in use by another thread
        // at the same moment. The positions past the length get no other write, so without this
        // they would hold whatever the buffer had before.
        std::memset(out, 0, static_cast<size_t>(Hh) * sizeof(float));
      }
      // Every sequence starts from zero states. Without the reset the last state of the previous
      // sequence on this thread would leak into this one.
      std::fill(h.begin(), h.end(), 0.0f);
      std::fill(c.begin(), c.end(), 0.0f);
      for (int64_t s = 0; s < N; ++s) {
        // The backward pass starts at the sequence's own last word and not at the padded end: with
        // N = 3 it visits 2, 1, 0. This is what makes a short sequence score the same alone and in
        // a batch with longer ones.
        const int64_t t = dir == 0 ? s : N - 1 - s;
        const auto* x = reinterpret_cast<const float*>(static_cast<const char*>(proj->data) + t * proj->nb[1] +
                                                       b * proj->nb[2]);
        float* g = gates.data();
        // The input bias is already in the projection, so this adds the recurrent bias alone.
        for (int64_t o = 0; o < G; ++o) g[o] = x[o] + bias[o];
        // Matrix times previous state, summed column by column. h must still hold the previous
        // step here; it is overwritten only at the end of the step.
        for (int64_t k = 0; k < Hh; ++k) {
          const float hk = h[static_cast<size_t>(k)];
          const float* wk = wt.data() + k * G;
          for (int64_t o = 0; o < G; ++o) g[o] += wk[o] * hk;
        }
        // Gate blocks: input, forget, cell, output.
        const int n = static_cast<int>(Hh);
        vx_common::sigmoid_n(n, g, g);
        vx_common::sigmoid_n(n, g + Hh, g + Hh);
        vx_common::tanh_n(n, g + 2 * Hh, g + 2 * Hh);
        vx_common::sigmoid_n(n, g + 3 * Hh, g + 3 * Hh);
        // New cell state: forget gate times the old cell plus input gate times the candidate. With
        // Hh = 8 the blocks start at g[0], g[8], g[16] and g[24].
        for (int64_t k = 0; k < Hh; ++k) c[k] = g[Hh + k] * c[k] + g[k] * g[2 * Hh + k];
        // The squashed cell goes to tmp because the next step needs c itself, before tanh.
        vx_common::tanh_n(n, c.data(), tmp.data());
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + b * dst->nb[2]) +
                     dir * Hh;
        // One assignment stores the output gate's product both as the word's result and as the
        // state fed to the next step.
        for (int64_t k = 0; k < Hh; ++k) h[k] = out[k] = g[3 * Hh + k] * tmp[k];
      }
    }
  }
}

// Two linear layers with a relu between them and none after the second. p holds w1, b1, w2, b2 in
// that order. Callers that need a final relu add it themselves: the start and end representations
// do, the labels do not. The casts are there because ggml's builders take non-const tensors.
ggml_tensor* mlp(ggml_context* ctx, const ggml_tensor* const* p, ggml_tensor* x) {
  ggml_tensor* y = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, const_cast<ggml_tensor*>(p[0]), x),
                                           const_cast<ggml_tensor*>(p[1])));
  return ggml_add(ctx, ggml_mul_mat(ctx, const_cast<ggml_tensor*>(p[2]), y), const_cast<ggml_tensor*>(p[3]));
}

int64_t micros_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Each pointer is tested because init may have failed before creating it. The weight tensors come
// from the loader and are not released here.
SpanHead::~SpanHead() {
  if (sched_) ggml_backend_sched_free(sched_);
  if (ctx_) vx_common::free_context(ctx_);
}

// Checks all weights before creating the scheduler and the context. The object keeps a pointer to
// the loader's hyperparameters and the loader's tensors, so the loader must outlive it. In the
// return statements the comma operator sets the message and then yields false.
bool SpanHead::init(const GgufLoader& loader, ggml_backend_t primary, ggml_backend_t fallback, std::string* error) {
  if (primary == nullptr || fallback == nullptr) return *error = "SpanHead::init called with null backend", false;
  if (sched_) return *error = "SpanHead::init called on an already-initialized instance", false;
  hp_ = &loader.hparams();
  const int64_t D = hp_->d_proj, Hh = hp_->lstm_hidden;
  error->clear();
  std::string bad;
  // Looks up one tensor and checks its type and shape. After the first failure the later calls do
  // nothing, so the message reported is the first one. A missing name goes to error, a failed
  // check to bad.
  auto get = [&](const std::string& name, const vx_common::TypeSet& types, const std::vector<int64_t>& shape) {
    if (!error->empty() || !bad.empty()) return static_cast<ggml_tensor*>(nullptr);
    ggml_tensor* t = loader.tensor(name);
    if (t == nullptr) *error = "missing tensor: " + name;
    else bad = loader.check(name, types, shape);
    return t;
  };
  auto lstm = [&](const std::string& p, Lstm& l) {
    l.ih_w = get(p + "_ih.weight", kMatrix, {D, 4 * Hh});
    l.ih_b = get(p + "_ih.bias", kDense, {4 * Hh});
    l.hh_w = get(p + "_hh.weight", kRecurrent, {Hh, 4 * Hh});
    l.hh_b = get(p + "_hh.bias", kDense, {4 * Hh});
  };
  auto mlp_of = [&](const std::string& p, int64_t in, Mlp& m) {
    ggml_tensor* w1 = loader.tensor(p + ".fc1.weight");
    // The inner width is taken from the file itself, not from a hyperparameter. When the tensor is
    // missing, 1 merely stands in, and the get call below reports the missing name.
    const int64_t inner = w1 ? w1->ne[1] : 1;
    m.w1 = get(p + ".fc1.weight", kMatrix, {in, inner});
    m.b1 = get(p + ".fc1.bias", kDense, {inner});
    m.w2 = get(p + ".fc2.weight", kMatrix, {inner, D});
    m.b2 = get(p + ".fc2.bias", kDense, {D});
  };
  lstm("gliner.lstm.fwd", fwd_);
  lstm("gliner.lstm.bwd", bwd_);
  mlp_of("gliner.prompt_mlp", D, prompt_);
  mlp_of("gliner.span.start", D, start_);
  mlp_of("gliner.span.end", D, end_);
  // Twice D inputs: the start word's representation followed by the end word's.
  mlp_of("gliner.span.out", 2 * D, out_);
  if (!error->empty()) return false;
  if (!bad.empty()) return *error = bad, false;
  // The output MLP's first layer is applied in two halves of D inputs.
  if (D % ggml_blck_size(out_.w1->type) != 0)
    return *error = "gliner.span.out.fc1.weight: half rows are not whole blocks of its type", false;
  ggml_backend_t backends[2] = {primary, fallback};
  // When both backends are the same one, only the first array entry is counted, so it is not
  // registered twice.
  sched_ = vx_common::new_scheduler(backends, nullptr, primary == fallback ? 1 : 2, kGraphNodes, false, true);
  if (sched_ == nullptr) return *error = "ggml_backend_sched_new failed (span head)", false;
  // The final true is no_alloc: this context holds tensor and graph descriptions, while the data
  // of the graph's tensors is placed by the scheduler.
  ggml_init_params p{ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false), nullptr,
                     true};
  ctx_ = vx_common::new_context(p);
  if (ctx_ == nullptr) return *error = "ggml_init failed (span head persistent ctx)", false;
  return true;
}

// Scores a batch of word and prompt representations. Calls on one object share ctx_ and sched_ and
// must not overlap. On success out has one entry per input, in input order; on a refused argument
// it has that many default entries.
bool SpanHead::forward_batch(const std::vector<BatchedInput>& inputs, int D, int K, std::vector<SpanOutput>* out,
                             std::string* error) {
  if (sched_ == nullptr || ctx_ == nullptr) return *error = "SpanHead not initialized", false;
  out->assign(inputs.size(), SpanOutput{});
  // An empty batch succeeds with an empty result, and does so before K and D are looked at.
  if (inputs.empty()) return true;
  if (K < 1) return *error = "forward_batch: K must be > 0", false;
  const int Hh = static_cast<int>(hp_->lstm_hidden);
  // The two LSTM directions of Hh values fill one row of D, and the weights were checked against
  // the same d_proj, so both equalities have to hold.
  if (D != 2 * Hh || static_cast<uint32_t>(D) != hp_->d_proj) return *error = "D_proj != 2*lstm_hidden", false;
  const size_t Dz = static_cast<size_t>(D), Kz = static_cast<size_t>(K);
  int N_max = 0, sum_N = 0;
  for (size_t b = 0; b < inputs.size(); ++b) {
    const BatchedInput& in = inputs[b];
    const std::string at = std::to_string(b);
    if (in.words == nullptr || in.prompts == nullptr)
      return *error = "forward_batch: null pointer in BatchedInput[" + at + "]", false;
    // Tested before the size comparison, so a negative count is refused before it is converted to
    // an unsigned value. It also guarantees that word 0 and word N - 1 exist for the index
    // clamping below.
    if (in.n_words < 1) return *error = "forward_batch: N==0 at b=" + at, false;
    if (in.words->size() != static_cast<size_t>(in.n_words) * Dz)
      return *error = "forward_batch: words size mismatch at b=" + at, false;
    if (in.prompts->size() != Kz * Dz) return *error = "forward_batch: prompts size mismatch at b=" + at, false;
    N_max = std::max(N_max, in.n_words);
    sum_N += in.n_words;
  }
  const bool profile = std::getenv("GLINER_SPAN_PROFILE") != nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  // S is the number of span slots per sequence, padding included: N_max = 7 and W = 4 give 28,
  // even for a sequence of three words.
  const int64_t B = static_cast<int64_t>(inputs.size()), W = hp_->max_width, S = N_max * W;

  // Drops the tensors of the previous call and its backend assignments, so the same context memory
  // serves each batch. Tensor pointers from an earlier call are invalid from here on.
  ggml_reset(ctx_);
  ggml_backend_sched_reset(sched_);
  ggml_context* ctx = ctx_;
  ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, N_max, B);
  ggml_set_name(x, "x_L");
  ggml_set_input(x);
  ggml_tensor* prompts = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, K, B);
  ggml_set_name(prompts, "prompts_pkd");
  ggml_set_input(prompts);
  ggml_tensor* lengths = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B);
  ggml_set_name(lengths, "lengths");
  ggml_set_input(lengths);
  ggml_tensor* idx_s = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, S * B);
  ggml_set_name(idx_s, "span_start_idx");
  ggml_set_input(idx_s);
  ggml_tensor* idx_e = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, S * B);
  ggml_set_name(idx_e, "span_end_idx");
  ggml_set_input(idx_e);

  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
  ggml_tensor* pf = ggml_add(ctx, ggml_mul_mat(ctx, fwd_.ih_w, x), fwd_.ih_b);  // [4Hh, N_max, B]
  ggml_tensor* pb = ggml_add(ctx, ggml_mul_mat(ctx, bwd_.ih_w, x), bwd_.ih_b);
  // The order is the contract with bilstm_op, which finds its sources by index: projections at 0
  // and 1, forward weight and bias at 2 and 3, backward at 4 and 5, lengths at 6.
  ggml_tensor* args[] = {pf, pb, fwd_.hh_w, fwd_.hh_b, bwd_.hh_w, bwd_.hh_b, lengths};
  ggml_tensor* words = ggml_custom_4d(ctx, GGML_TYPE_F32, D, N_max, B, 1, args, 7, &bilstm_op, GGML_N_TASKS_MAX,
                                      nullptr);
  ggml_set_name(words, "word_rep");
  // Flattened, word j of sequence b becomes row b * N_max + j, which is the numbering the span
  // indices use.
  words = ggml_reshape_2d(ctx, words, D, N_max * B);
  const ggml_tensor* start_p[] = {start_.w1, start_.b1, start_.w2, start_.b2};
  const ggml_tensor* end_p[] = {end_.w1, end_.b1, end_.w2, end_.b2};
  const ggml_tensor* prompt_p[] = {prompt_.w1, prompt_.b1, prompt_.w2, prompt_.b2};
  // The output MLP's first layer on relu([start_j; end_e]) is W_a relu(start_j)
  // + W_b relu(end_e): both halves are applied once per word, then summed per
  // span, instead of once per span (W times fewer products).
  ggml_tensor* starts = ggml_relu(ctx, mlp(ctx, start_p, words));  // [D, N_max B]
  ggml_tensor* ends = ggml_relu(ctx, mlp(ctx, end_p, words));
  const int64_t inner = out_.w1->ne[1];
  ggml_tensor* w_a = ggml_view_2d(ctx, out_.w1, D, inner, out_.w1->nb[1], 0);
  // The second half of each row starts after D inputs. The offset is in bytes and is meaningful
  // for block types because init has checked that D is a whole number of blocks.
  ggml_tensor* w_b = ggml_view_2d(ctx, out_.w1, D, inner, out_.w1->nb[1], ggml_row_size(out_.w1->type, D));
  ggml_tensor* h = ggml_add(ctx, ggml_get_rows(ctx, ggml_mul_mat(ctx, w_a, starts), idx_s),
                            ggml_get_rows(ctx, ggml_mul_mat(ctx, w_b, ends), idx_e));  // [inner, S B]
  // The bias belongs to the whole layer, so it is added once after the two halves are summed, not
  // in each half.
  h = ggml_relu(ctx, ggml_add(ctx, h, out_.b1));
  ggml_tensor* spans = ggml_add(ctx, ggml_mul_mat(ctx, out_.w2, h), out_.b2);
  spans = ggml_reshape_3d(ctx, spans, D, S, B);
  ggml_tensor* labels = ggml_reshape_3d(ctx, mlp(ctx, prompt_p, ggml_reshape_2d(ctx, prompts, D, K * B)), D, K, B);
  ggml_tensor* scores = ggml_sigmoid(ctx, ggml_mul_mat(ctx, labels, spans));  // [K, S, B]
  ggml_set_name(scores, "span_scores");
  ggml_set_output(scores);
  ggml_build_forward_expand(gf, scores);
  const int64_t t_build = micros_since(t0);

  const auto t1 = std::chrono::steady_clock::now();
  // Allocation has to come before the uploads: the input tensors have no memory until the
  // scheduler has placed the graph.
  if (!ggml_backend_sched_alloc_graph(sched_, gf)) return *error = "ggml_backend_sched_alloc_graph failed (span head batch)", false;
  const int64_t t_alloc = micros_since(t1);

  const auto t2 = std::chrono::steady_clock::now();
  // xs starts at zero because shorter sequences fill only the front of their N_max rows. Every
  // prompt block is full, so ps needs no padding.
  std::vector<float> xs(Dz * N_max * B, 0.0f), ps(Dz * Kz * B);
  std::vector<int32_t> lens(static_cast<size_t>(B)), is(static_cast<size_t>(S * B)), ie(static_cast<size_t>(S * B));
  for (int64_t b = 0; b < B; ++b) {
    const BatchedInput& in = inputs[static_cast<size_t>(b)];
    const int64_t N = in.n_words;
    std::copy(in.words->begin(), in.words->end(), xs.begin() + b * N_max * D);
    std::copy(in.prompts->begin(), in.prompts->end(), ps.begin() + b * K * D);
    lens[static_cast<size_t>(b)] = static_cast<int32_t>(N);
    for (int64_t j = 0; j < N_max; ++j)
      for (int64_t w = 0; w < W; ++w) {
        // Slots run by sequence, then start word, then width less one, the order in which the
        // scores are read back. For b = 1, N_max = 7, N = 3, j = 1 and w = 3 the start row is 7 +
        // 1 = 8 and the end row is 7 + min(4, 2) = 9.
        const size_t s = static_cast<size_t>(b * S + j * W + w);
        // Spans past the last word are clamped here and dropped by decoding;
        // padding spans read the sequence's first word.
        is[s] = static_cast<int32_t>(b * N_max + (j < N ? j : 0));
        ie[s] = static_cast<int32_t>(b * N_max + (j < N ? std::min(j + w, N - 1) : 0));
      }
  }
  ggml_backend_tensor_set(x, xs.data(), 0, xs.size() * sizeof(float));
  ggml_backend_tensor_set(prompts, ps.data(), 0, ps.size() * sizeof(float));
  ggml_backend_tensor_set(lengths, lens.data(), 0, lens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(idx_s, is.data(), 0, is.size() * sizeof(int32_t));
  ggml_backend_tensor_set(idx_e, ie.data(), 0, ie.size() * sizeof(int32_t));
  const int64_t t_upload = micros_since(t2);

  const auto t3 = std::chrono::steady_clock::now();
  if (!vx_common::compute_sched(sched_, gf))
    return *error = "ggml_backend_sched_graph_compute failed (span head batch)", false;
  const int64_t t_compute = micros_since(t3);

  const auto t4 = std::chrono::steady_clock::now();
  for (int64_t b = 0; b < B; ++b) {
    SpanOutput& o = (*out)[static_cast<size_t>(b)];
    o.n_words = inputs[static_cast<size_t>(b)].n_words;
    o.max_width = static_cast<int32_t>(W);
    o.n_labels = K;
    o.scores.resize(static_cast<size_t>(o.n_words) * W * K);
    // Labels vary fastest, then widths, then start words, so the real words' spans are a
    // contiguous front part of the sequence's block. With N_max = 7, W = 4 and K = 2 a three-word
    // sequence reads 24 of its 56 floats, and the padding spans are left behind.
    ggml_backend_tensor_get(scores, o.scores.data(), static_cast<size_t>(b * S * K) * sizeof(float),
                            o.scores.size() * sizeof(float));
  }
  const int64_t t_get = micros_since(t4);
  if (profile)
    std::fprintf(stderr, "[span-batch] B=%d N_max=%d sum_N=%d  build=%lld alloc=%lld upload=%lld compute=%lld get=%lld μs\n",
                 static_cast<int>(B), N_max, sum_N, static_cast<long long>(t_build), static_cast<long long>(t_alloc),
                 static_cast<long long>(t_upload), static_cast<long long>(t_compute), static_cast<long long>(t_get));
  return true;
}

}  // namespace gliner
