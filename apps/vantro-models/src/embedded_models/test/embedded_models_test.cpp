/*
 * Checks the embedded model images against the GGUF files they stand for, then how the inflation
 * behind them is shared and how it fails. The images are compared byte for byte with files under
 * VM_MODEL_IMAGE_DIR and parsed with gguf. Threads racing for one image must end up with one
 * address, and detail::inflate_image is also called directly with hand-made input to reach its
 * empty results.
 */
#include "vantro/models/embedded_models/embedded_models.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gguf.h>
#include <gtest/gtest.h>

namespace {

using vantro::models::ModelImage;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(EmbeddedModels, ImagesAreTheGeneratedGgufFiles) {
  struct Case {
    const char* file;
    ModelImage (*get)();
    const char* arch;
    int64_t tensors;
  };
  const Case cases[] = {
      {"silero_vad", &vantro::models::embedded_silero_vad_gguf, "silero-vad", 15},
      {"nkf", &vantro::models::embedded_nkf_gguf, "kgnet", 22},
      {"gtcrn", &vantro::models::embedded_gtcrn_gguf, "gtcrn", 161},
      {"lang_id", &vantro::models::embedded_lang_id_gguf, "whisper-classifier", 102},
      {"smart_turn", &vantro::models::embedded_smart_turn_gguf, "whisper-classifier", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ModelImage img = c.get();
    ASSERT_FALSE(img.empty());
    // A file that cannot be opened reads as an empty vector; the size check then fails, because
    // the image is known to be non-empty here.
    const auto want = read_file(std::string(VM_MODEL_IMAGE_DIR) + "/" + c.file + ".gguf");
    // This has to stop the test on a mismatch, since the three-iterator std::equal below reads as
    // many bytes from want as img has.
    ASSERT_EQ(img.size(), want.size());
    EXPECT_TRUE(std::equal(img.begin(), img.end(), want.begin()));
    gguf_init_params p{};
    p.no_alloc = true;
    gguf_context* g = gguf_init_from_buffer(img.data(), img.size(), p);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(gguf_get_version(g), 3u);
    EXPECT_STREQ(gguf_get_val_str(g, gguf_find_key(g, "general.architecture")), c.arch);
    EXPECT_EQ(gguf_get_n_tensors(g), c.tensors);
    gguf_free(g);
    // Later calls hand out the same bytes.
    EXPECT_EQ(c.get().data(), img.data());
  }
}

TEST(EmbeddedModels, RacingThreadsShareOneInflation) {
  std::vector<const uint8_t*> seen(6, nullptr);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < seen.size(); ++i)
    ts.emplace_back([&, i] { seen[i] = vantro::models::embedded_smart_turn_gguf().data(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

TEST(EmbeddedModels, CorruptImageInflatesToNothing) {
  const std::vector<uint8_t> junk(64, 0xff);
  // 0xff sets the final-block bit and block type 3, which DEFLATE reserves, so inflate fails on
  // the first byte.
  EXPECT_TRUE(vantro::models::detail::inflate_image("junk", junk.data(), junk.size(), 1000).empty());
  // Right data, wrong expected size.
  const uint8_t stored_abc[] = {0x01, 0x03, 0x00, 0xfc, 0xff, 'a', 'b', 'c'};  // one stored block "abc"
  const auto ok = vantro::models::detail::inflate_image("abc", stored_abc, sizeof stored_abc, 3);
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(std::string(ok.begin(), ok.end()), "abc");
  // The stream ends after 3 bytes, so total_out is 3 rather than 4 and the result is empty
  // although the data itself is valid.
  EXPECT_TRUE(vantro::models::detail::inflate_image("abc", stored_abc, sizeof stored_abc, 4).empty());
}

}  // namespace
