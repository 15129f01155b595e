// An LSTM cell step as one operation, for recurrent networks that step one
// state at a time (a transducer's prediction network): ggml would run its
// gate arithmetic as about a dozen operations, each with a barrier of the
// whole thread team, which costs more than the arithmetic at these widths.
// Each value is computed as ggml's separate operations compute it (libm's
// expf and tanhf, no fused multiply-adds): the same floats.
#pragma once

#include <ggml.h>

namespace vx_common {

// The gates of n units, pre-activation, in the blocks input, forget, cell,
// output (gi, gf, gg, go); c holds the cell state and becomes the new one,
// h gets the new output:
//   c' = sigmoid(gf) * c + sigmoid(gi) * tanh(gg), h' = sigmoid(go) * tanh(c').
void lstm_cell_row(int n, const float* gi, const float* gf, const float* gg, const float* go, float* c, float* h);

struct LstmStep {
  ggml_tensor* h;  // [H]
  ggml_tensor* c;  // [H]
};

// One step of an LSTM of H units: gates gx + (gh + b), gx = W_x x and
// gh = W_h h the input's and the recurrent products [4H], b [4H], the cell
// state c [H]. With `cpu` (a CPU backend) and F32 vectors, one operation
// whose result holds h' and then c' (the two are views of it); otherwise
// ggml's own operations.
LstmStep lstm_cell(ggml_context* ctx, ggml_tensor* gx, ggml_tensor* gh, ggml_tensor* b, ggml_tensor* c, bool cpu);

}  // namespace vx_common
