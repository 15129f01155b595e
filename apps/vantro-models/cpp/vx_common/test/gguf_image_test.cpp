// The checked tensor lookup of GgufImage on a small file written by the test
// GGUF writer: what it hands back when the tensor is sound, and the status
// and text for each way it can be wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavlo/testing/gguf_writer.hpp"
#include "vx_common/gguf_image.hpp"

namespace {

using vx_common::GgufImage;
using vx_common::ShapeMatch;
using vx_common::TensorCheck;
using vx_common::TensorStatus;
using vx_common::TypeSet;

// w: a 4x3 half matrix; b: a float vector of 3; v: a float vector of 3
// stored as a 1x3 matrix.
std::vector<uint8_t> small_model() {
  kavlo::testing::GgufWriter w;
  w.set_str("general.architecture", "test");
  w.add_seeded("w", GGML_TYPE_F16, {4, 3}, 1);
  w.add_seeded("b", GGML_TYPE_F32, {3}, 2);
  w.add_seeded("v", GGML_TYPE_F32, {1, 3}, 3);
  return w.bytes();
}

class ExpectTensor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(image_.open(bytes_.data(), bytes_.size()));
    ASSERT_TRUE(image_.parse()) << image_.error();
  }
  std::vector<uint8_t> bytes_ = small_model();
  GgufImage image_;
};

// A sound tensor comes back with its description in the metadata; each
// fault has its status and text, and no tensor.
TEST_F(ExpectTensor, SoundTensorOrWhatIsWrong) {
  struct Case {
    const char* name;
    TypeSet types;
    std::vector<int64_t> shape;
    ShapeMatch match;
    TensorStatus status;
    std::string error;
  };
  const Case cases[] = {
      {"w", {GGML_TYPE_F32, GGML_TYPE_F16}, {4, 3}, ShapeMatch::Exact, TensorStatus::Ok, ""},
      {"w", {GGML_TYPE_F16}, {4, vx_common::kAnyDim}, ShapeMatch::Exact, TensorStatus::Ok, ""},
      {"b", {GGML_TYPE_F32}, {3, 1}, ShapeMatch::Exact, TensorStatus::Ok, ""},
      {"v", {GGML_TYPE_F32}, {3}, ShapeMatch::Squeezed, TensorStatus::Ok, ""},
      {"w", {GGML_TYPE_F16}, {12}, ShapeMatch::Flat, TensorStatus::Ok, ""},
      {"nope", {GGML_TYPE_F32}, {3}, ShapeMatch::Exact, TensorStatus::NotFound, "tensor not found: nope"},
      {"b", {GGML_TYPE_F16, GGML_TYPE_BF16}, {3}, ShapeMatch::Exact, TensorStatus::WrongType,
       "tensor b has type f32, expected f16, bf16"},
      {"w", {GGML_TYPE_F16}, {3, 4}, ShapeMatch::Exact, TensorStatus::WrongShape,
       "tensor w has shape 4x3, expected 3x4"},
      // Unit dimensions count where the shape must match exactly.
      {"v", {GGML_TYPE_F32}, {3}, ShapeMatch::Exact, TensorStatus::WrongShape, "tensor v has shape 1x3, expected 3"},
      {"w", {GGML_TYPE_F16}, {13}, ShapeMatch::Flat, TensorStatus::WrongShape, "tensor w has shape 4x3, expected 13"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + std::string(" ") + k.error);
    const TensorCheck c = image_.expect_tensor(k.name, k.types, k.shape, k.match);
    EXPECT_EQ(c.status, k.status);
    EXPECT_EQ(c.error, k.error);
    EXPECT_EQ(c.missing(), k.status == TensorStatus::NotFound);
    if (!c.ok()) {
      EXPECT_EQ(c.tensor, nullptr);
      continue;
    }
    ASSERT_NE(c.tensor, nullptr);
    EXPECT_EQ(c.tensor, ggml_get_tensor(image_.meta(), k.name));
    EXPECT_EQ(c.tensor->type, c.info.type);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) EXPECT_EQ(c.tensor->ne[i], c.info.ne[i]);
  }
}

// Once the descriptions are handed on, a tensor still in the directory is
// reported missing, not returned.
TEST_F(ExpectTensor, TensorWithoutDescriptionIsMissing) {
  ggml_context* meta = image_.take_meta();
  ASSERT_NE(meta, nullptr);
  const TensorCheck c = image_.expect_tensor("b", {GGML_TYPE_F32}, {3});
  ggml_free(meta);
  EXPECT_EQ(c.status, TensorStatus::MetaNotFound);
  EXPECT_TRUE(c.missing());
  EXPECT_EQ(c.tensor, nullptr);
}

}  // namespace
