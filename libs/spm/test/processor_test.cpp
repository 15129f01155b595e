// SentencePiece through libkavlo_spm, in a program that has libprotobuf
// loaded first, as the addon does: with libsentencepiece linked directly,
// loading a model there failed the protobuf version check and crashed.
#include "kavlo/spm/processor.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <google/protobuf/stubs/common.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kavlo/spm/proto_writer.hpp"

namespace {

const char* const kSpace = "\xe2\x96\x81";  // U+2581, the library's word-start mark

// A BPE model: <unk> <s> </s> ▁ a b ▁a ▁ab (ids 0..7), normalised by
// `charsmap` when one is given.
std::string tiny_model(const std::string& charsmap = {}) {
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
  b.set_normalizer(charsmap.empty() ? "identity" : "custom", /*add_dummy_prefix=*/true,
                   /*remove_extra_whitespaces=*/true, /*escape_whitespaces=*/true, charsmap);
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

// A precompiled character map: a trie of 256 double-array units (unit 0 as
// given, the rest empty), then the replacement texts.
std::string charsmap(uint32_t root, const std::string& texts, uint32_t trie_bytes = 256 * 4) {
  std::vector<uint32_t> units(256, 0);
  units[0] = root;
  std::string blob(4 + units.size() * 4, '\0');
  std::memcpy(blob.data(), &trie_bytes, 4);
  std::memcpy(blob.data() + 4, units.data(), units.size() * 4);
  return blob + texts;
}

// The library walks a map's trie without bounds checks: a damaged map in a
// model file crashed the process at the first text it normalised.
TEST(SpmProcessor, DamagedCharacterMapsAreRefused) {
  const std::string damaged = "Internal: the model's precompiled character map is damaged";
  struct Case {
    const char* what;
    std::string map;
    bool loads;
  } cases[] = {
      {"a trie that maps nothing", charsmap(0, std::string(1, '\0')), true},
      {"a step out of the trie", charsmap(1000u << 10, std::string(1, '\0')), false},
      {"a leaf value past the texts", charsmap(1u << 8, std::string(1, '\0')), false},
      {"texts without their terminator", charsmap(0, "x"), false},
      {"a trie longer than the map", charsmap(0, std::string(1, '\0'), 1u << 20), false},
  };
  for (const Case& c : cases) {
    auto sp = kavlo::spm::Processor::load(tiny_model(c.map));
    if (c.loads) {
      ASSERT_TRUE(sp) << c.what << ": " << sp.error().display();
      auto ids = sp->encode_ids("ab b");
      ASSERT_TRUE(ids) << c.what << ": " << ids.error().display();
      EXPECT_EQ(*ids, (std::vector<int>{7, 3, 5})) << c.what;
    } else {
      ASSERT_FALSE(sp) << c.what;
      EXPECT_EQ(sp.error().display(), damaged) << c.what;
    }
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
