// Contexts over memory allocated here: a context that cannot have its memory
// comes back null instead of ending the process inside ggml_init, and each
// kind of context is freed with the memory that belongs to it.
#include <gtest/gtest.h>

#include <vector>

#include "kavlo/testing/gguf_writer.hpp"
#include "vx_common/context.hpp"
#include "vx_common/gguf_image.hpp"
#include "vx_test/address_limit.hpp"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(Context, OutOfMemoryIsNullNotAnAbort) {
  // 1 GiB with 64 MiB to spare: ggml_init itself would abort here.
  const int code = vx_test::run_with_address_limit(64 * kMiB, [] {
    ggml_context* big = vx_common::new_context(1024 * kMiB, false);
    if (big != nullptr) return 1;
    ggml_context* small = vx_common::new_context(kMiB, false);
    if (small == nullptr) return 2;
    vx_common::free_context(small);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Context, HoldsTensorsAndFreesEveryKind) {
  vx_common::ContextPtr ctx(vx_common::new_context(ggml_tensor_overhead() + 64 * sizeof(float), false));
  ASSERT_NE(ctx, nullptr);
  ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 64);
  ASSERT_NE(t, nullptr);
  static_cast<float*>(t->data)[63] = 1.0f;

  // A context of ggml's own (the GGUF reader's) is freed as ggml_free does.
  kavlo::testing::GgufWriter w;
  w.add_seeded("w", GGML_TYPE_F32, {4}, 1);
  const std::vector<uint8_t> bytes = w.bytes();
  vx_common::GgufImage image;
  ASSERT_TRUE(image.open(bytes.data(), bytes.size()));
  ASSERT_TRUE(image.parse()) << image.error();
  vx_common::free_context(image.take_meta());
  vx_common::free_context(nullptr);
  // A caller's own buffer stays the caller's.
  std::vector<uint8_t> own(ggml_tensor_overhead() * 2);
  vx_common::free_context(vx_common::new_context({own.size(), own.data(), true}));
}

TEST(Context, TestHookFailsTheNextContexts) {
  vx_common::fail_next_contexts_for_testing(2);
  EXPECT_EQ(vx_common::new_context(kMiB, true), nullptr);
  EXPECT_EQ(vx_common::new_context(kMiB, true), nullptr);
  vx_common::ContextPtr ok(vx_common::new_context(kMiB, true));
  EXPECT_NE(ok, nullptr);
}

}  // namespace
