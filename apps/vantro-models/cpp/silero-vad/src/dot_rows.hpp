// Products of a weight matrix with a set of columns, summed in the order the
// CPU backend's matrix product sums them (8-lane AVX2 kernels), so the
// network's outputs keep their bits whichever way the columns are grouped.
#pragma once

#include <cstddef>

namespace silero_vad {

// How the products of one output are added up.
enum class SumOrder {
  // The backend's dot product: four 8-lane chains over steps of 32 values
  // (chain j takes values 32 t + 8 j .. + 7), folded (c0 + c2) + (c1 + c3),
  // its lanes folded lo + hi, then (l0 + l1) + (l2 + l3); the values past
  // the last whole step are then multiply-added one by one.
  kFourChains,
  // The backend's tiled matrix kernel: one 8-lane chain over steps of 8
  // values, folded hi + lo, then (l0 + l2) + (l1 + l3). The length must be a
  // multiple of 8.
  kOneChain,
};

// The order the backend's matrix product uses for `rows` outputs, `n`
// columns in one product and rows of `len` values: its tiled kernel when
// there are at least two columns, the rows come in fours and the length in
// eights; its dot product otherwise.
SumOrder backend_order(int rows, int n, int len);

// y[c * ldy + r] = sum over i < len of w[r * ldw + i] * x[c * ldx + i], for
// r < rows and c < cols, each sum in `order`.
void dot_rows(SumOrder order, int len, const float* w, size_t ldw, int rows, const float* x, size_t ldx, int cols,
              float* y, size_t ldy);

}  // namespace silero_vad
