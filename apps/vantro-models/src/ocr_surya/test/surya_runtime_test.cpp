// The OCR call on a small model: the pixel-count check before the model,
// the token limit, and the conversion of library results.
#include "vantro/models/ocr/surya.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "test_model.h"

namespace {

using namespace vantro::models;

TEST(SuryaOcrCall, ChecksThePixelCountThenReadsUpToTheLimit) {
  kavlo::testing::TempDir dir;
  surya_test::ModelSpec spec;
  spec.eos_bias = -100.0f;  // never ends by itself: the limit does
  const std::string path = (dir.path() / "surya.gguf").string();
  surya_test::write_model(spec, path);
  SuryaHandle h(surya_init(path.c_str(), 1, 0));
  ASSERT_TRUE(h);
  std::vector<uint8_t> rgb(300, 128);
  auto short_buf = ocr_rgb_with_surya(h.get(), rgb.data(), 299, 10, 10);
  ASSERT_FALSE(short_buf);
  EXPECT_EQ(short_buf.error().display(), "pixel buffer too small for 10x10 image");
  auto ok = ocr_rgb_with_surya(h.get(), rgb.data(), 300, 10, 10);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->len, kSuryaOcrMaxTokens);  // one byte per token of this vocabulary
  EXPECT_EQ(ok->text.size(), size_t(ok->len));

  auto null_model = ocr_rgb_with_surya(nullptr, rgb.data(), 300, 10, 10);
  ASSERT_FALSE(null_model);
  EXPECT_EQ(null_model.error().display(), "surya OCR failed (null result)");
  // Sides whose product does not fit in 32 bits are still checked.
  auto huge = ocr_rgb_with_surya(h.get(), rgb.data(), 300, 70000, 70000);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(), "pixel buffer too small for 70000x70000 image");
}

TEST(SuryaOcrCall, ResultText) {
  char bad[] = "Ann\xff";
  EXPECT_EQ(surya_result_text(SuryaResult{bad, 4}).text, "Ann\xef\xbf\xbd");
  EXPECT_EQ(surya_result_text(SuryaResult{bad, 4}).len, 4);
  const auto none = surya_result_text(SuryaResult{nullptr, 0});
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.len, 0);
}

}  // namespace
