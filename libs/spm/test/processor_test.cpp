// SentencePiece through libkavlo_spm, in a program that has libprotobuf
// loaded first, as the addon does: with libsentencepiece linked directly,
// loading a model there failed the protobuf version check and crashed.
#include "kavlo/spm/processor.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <google/protobuf/stubs/common.h>

#include <string>
#include <vector>

#include "kavlo/spm/proto_writer.hpp"

namespace {

const char* const kSpace = "\xe2\x96\x81";  // U+2581, the library's word-start mark

// A BPE model: <unk> <s> </s> ▁ a b ▁a ▁ab (ids 0..7).
std::string tiny_model() {
  using namespace kavlo::spm;
  const std::string s = kSpace;
  ModelProtoBuilder b;
  b.add_piece("<unk>", 0, kUnknown);
  b.add_piece("<s>", 0, kControl);
  b.add_piece("</s>", 0, kControl);
  b.add_piece(s, -1, kNormal);
  b.add_piece("a", -1, kNormal);
  b.add_piece("b", -1, kNormal);
  b.add_piece(s + "a", -0.5f, kNormal);
  b.add_piece(s + "ab", -0.1f, kNormal);
  b.set_trainer(kBpe, 8, /*byte_fallback=*/false);
  b.set_normalizer("identity", /*add_dummy_prefix=*/true, /*remove_extra_whitespaces=*/true,
                   /*escape_whitespaces=*/true);
  return b.str();
}

TEST(SpmProcessor, RunsBesideLibprotobuf) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  ASSERT_NE(dlopen("libprotobuf.so.32", RTLD_NOW | RTLD_NOLOAD), nullptr) << "libprotobuf is not loaded";
  auto sp = kavlo::spm::Processor::load(tiny_model());
  ASSERT_TRUE(sp) << sp.error().display();
  EXPECT_EQ(sp->piece_size(), 8);

  auto ids = sp->encode_ids("ab  b");
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(*ids, (std::vector<int>{7, 3, 5}));
  auto pieces = sp->encode_pieces("ab b");
  ASSERT_TRUE(pieces) << pieces.error().display();
  EXPECT_EQ(*pieces, (std::vector<std::string>{std::string(kSpace) + "ab", kSpace, "b"}));
  EXPECT_EQ(sp->encode_ids("")->size(), 0u);

  auto text = sp->decode_ids({7, 3, 5});
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "ab b");
  auto bad = sp->decode_ids({7, 99});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Out of range: Invalid id: 99");
}

TEST(SpmProcessor, IdToPieceChecksTheId) {
  auto sp = kavlo::spm::Processor::load(tiny_model());
  ASSERT_TRUE(sp) << sp.error().display();
  struct Case {
    int id;
    std::string piece;  // empty: an error
  } cases[] = {{0, "<unk>"}, {7, std::string(kSpace) + "ab"}, {8, ""}, {-1, ""}, {1 << 30, ""}};
  for (const Case& c : cases) {
    auto p = sp->id_to_piece(c.id);
    if (c.piece.empty()) {
      ASSERT_FALSE(p) << c.id;
      EXPECT_EQ(p.error().display(), "Out of range: Invalid id: " + std::to_string(c.id));
    } else {
      ASSERT_TRUE(p) << c.id << ": " << p.error().display();
      EXPECT_EQ(*p, c.piece);
    }
  }
}

TEST(SpmProcessor, BadModelsAreErrors) {
  for (const std::string& bytes : {std::string("junk"), std::string(), tiny_model().substr(0, 20)}) {
    auto sp = kavlo::spm::Processor::load(bytes);
    ASSERT_FALSE(sp) << bytes.size();
    EXPECT_EQ(sp.error().display().rfind("Internal: ", 0), 0u) << sp.error().display();
  }
}

TEST(SpmProcessor, AMovedFromProcessorFailsCleanly) {
  auto sp = kavlo::spm::Processor::load(tiny_model());
  ASSERT_TRUE(sp) << sp.error().display();
  kavlo::spm::Processor taken = std::move(*sp);
  EXPECT_EQ(taken.piece_size(), 8);
  EXPECT_EQ(sp->piece_size(), 0);
  EXPECT_FALSE(sp->encode_ids("ab"));
  EXPECT_FALSE(sp->decode_ids({1}));
  EXPECT_FALSE(sp->id_to_piece(0));
}

}  // namespace
