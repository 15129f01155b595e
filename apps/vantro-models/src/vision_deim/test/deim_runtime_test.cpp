// The detector runtime on the tiny test model: loading, vector results and
// the refusals the library answers NULL for.
#include "vantro/models/vision/deim.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kavlo/testing/gguf_writer.hpp>

#include "deim_internal.h"
#include "test_model.h"

namespace {

using vantro::models::DeimDetector;

TEST(DeimRuntime, LoadsDetectsAndRefuses) {
  // Process-wide setting that fits the tiny model; it is put back to null at the end.
  deim::set_tap_blocks_for_testing(&deim_test::kTinyTaps);
  kavlo::testing::TempDir dir;
  const std::string path = (dir.path() / "deim.gguf").string();
  deim_test::write_model(deim_test::ModelSpec{}, path);

  auto missing = DeimDetector::load((dir.path() / "none.gguf").string(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "deim_init failed for " + (dir.path() / "none.gguf").string());
  // The explicit length keeps the embedded null byte, which would otherwise end the string at "a".
  EXPECT_FALSE(DeimDetector::load(std::string("a\0b", 3), 1));

  auto d = DeimDetector::load(path, 1);
  ASSERT_TRUE(d) << d.error().display();
  std::vector<uint8_t> rgb(24 * 18 * 3, 128);
  // A threshold below zero lets all ten candidates of the tiny model through.
  auto all = (*d)->detect_rgb(rgb.data(), 24, 18, -1.0f);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 10u);
  auto none = (*d)->detect_rgb(rgb.data(), 24, 18, 1.0f);
  // Finding nothing is still a success: an empty vector, not nullopt.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE((*d)->detect_rgb(rgb.data(), 0, 18, 0.4f).has_value());
  // One above the int32 maximum, so the wrapper refuses it before the small pixel buffer is
  // touched.
  EXPECT_FALSE((*d)->detect_rgb(rgb.data(), 0x80000000u, 1, 0.4f).has_value());
  deim::set_tap_blocks_for_testing(nullptr);
}

}  // namespace
