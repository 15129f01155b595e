/*
 * Writes a small GGUF file and reads it back with ggml's own reader, and checks that seeded values
 * repeat and stay in range.
 */
#include "kavlo/testing/gguf_writer.hpp"

#include <gguf.h>

#include <gtest/gtest.h>

using kavlo::testing::GgufWriter;
using kavlo::testing::TempDir;

TEST(GgufWriter, RoundTripsKeysAndTensorsThroughGgmlsReader) {
  TempDir dir;
  GgufWriter w;
  w.set_str("general.architecture", "test");
  w.set_u32("test.n", 7);
  w.set_f32("test.eps", 1e-5f);
  w.set_arr_str("tokens", {"a", "b"});
  auto vals = w.add_seeded("w", GGML_TYPE_F32, {4, 3}, 42);
  w.add_seeded("h", GGML_TYPE_F16, {32, 2}, 1);
  // Rows of 64 hold two whole Q8_0 blocks of 32 values.
  w.add_seeded("q", GGML_TYPE_Q8_0, {64, 2}, 2);
  w.write(dir / "m.gguf");

  ggml_context* data = nullptr;
  // Passing &data with no_alloc off makes the reader create a ggml context and load the tensors
  // into it.
  gguf_init_params p{/*no_alloc=*/false, &data};
  gguf_context* g = gguf_init_from_file((dir / "m.gguf").c_str(), p);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "general.architecture")), "test");
  EXPECT_EQ(gguf_get_val_u32(g, gguf_find_key(g, "test.n")), 7u);
  EXPECT_EQ(gguf_get_arr_n(g, gguf_find_key(g, "tokens")), 2u);
  ggml_tensor* t = ggml_get_tensor(data, "w");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ne[0], 4);
  EXPECT_EQ(t->ne[1], 3);
  // Exact comparison works because F32 values are stored without conversion.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<float*>(t->data)[i], vals[i]);
  EXPECT_EQ(ggml_get_tensor(data, "q")->type, GGML_TYPE_Q8_0);
  // The two contexts are owned separately, so each needs its own free.
  gguf_free(g);
  ggml_free(data);
}

TEST(GgufWriter, SeededValuesAreDeterministicAndBounded) {
  auto a = kavlo::testing::seeded_values(5, 1000, 0.5f);
  auto b = kavlo::testing::seeded_values(5, 1000, 0.5f);
  EXPECT_EQ(a, b);
  // Both bounds are inclusive, since rounding to float can reach the scale itself.
  for (float v : a) {
    EXPECT_LE(v, 0.5f);
    EXPECT_GE(v, -0.5f);
  }
  EXPECT_NE(a, kavlo::testing::seeded_values(6, 1000, 0.5f));
}
