/*
 * Checks the lookup of a metadata key in GGUF files, some made by a writer and some assembled byte
 * by byte to be old, odd or damaged. A helper folds the outcome of a lookup into one string, so a
 * found value, another type, an absent key and an error are all checked by plain comparison. The
 * lookup walks the entries in file order, so what stands before the wanted key decides whether it
 * can be reached.
 */
#include "vantro/models/utils/gguf_meta.hpp"

#include <gtest/gtest.h>

#include "gguf_bytes.hpp"
#include "kavlo/testing/gguf_writer.hpp"

using namespace vantro::models;
using vantro::models::test_support::GgufBytes;

namespace {

std::string find_string(const std::filesystem::path& p, const std::string& key) {
  auto hit = find_gguf_key(p, key);
  // The outer result fails when the file cannot be read as GGUF, and the inner value is empty when
  // the key is absent. On a hit the reader stands at the value, so the string is read from there.
  if (!hit) return "error: " + hit.error().display();
  if (!*hit) return "not found";
  if ((*hit)->value_type != kGgufString) return "type " + std::to_string((*hit)->value_type);
  auto s = read_gguf_string(*(*hit)->reader);
  return s ? *s : "error: " + s.error().display();
}

}  // namespace

TEST(GgufMeta, FindsAKeyPastValuesOfEveryKind) {
  kavlo::testing::TempDir dir;
  kavlo::testing::GgufWriter w;
  w.set_u8("a.u8", 1);
  w.set_u32("a.u32", 2);
  w.set_u64("a.u64", 3);
  w.set_f32("a.f32", 4);
  w.set_bool("a.bool", true);
  w.set_str("a.str", "skipped");
  // Entries of different widths stand before "wanted"; skipping any by the wrong number of bytes
  // would misread all that follows.
  w.set_arr_str("a.strings", {"x", "yy", ""});
  w.set_arr_f32("a.floats", std::vector<float>(1000, 1.0f));
  w.set_str("wanted", "h\xC3\xA9llo");
  w.set_str("after", "z");
  w.add_seeded("t", GGML_TYPE_F32, {64, 64}, 1);
  w.write(dir / "m.gguf");

  EXPECT_EQ(find_string(dir / "m.gguf", "wanted"), "h\xC3\xA9llo");
  EXPECT_EQ(find_string(dir / "m.gguf", "after"), "z");
  EXPECT_EQ(find_string(dir / "m.gguf", "absent"), "not found");
  EXPECT_EQ(find_string(dir / "m.gguf", "a.u32"), "type 4");
}

TEST(GgufMeta, HeaderErrors) {
  kavlo::testing::TempDir dir;
  GgufBytes ggml;
  // Only the magic is wrong here, so no other field can cause the error.
  ggml.raw("ggml").u32(3).u64(0).u64(0);
  ggml.write(dir / "old.bin");
  EXPECT_EQ(find_string(dir / "old.bin", "k"), "error: not a GGUF file (bad magic)");

  GgufBytes::header(1, 0).write(dir / "v1.gguf");
  EXPECT_EQ(find_string(dir / "v1.gguf", "k"), "error: unsupported GGUF version 1");
  // Version 1 is refused, but there is no upper limit: 7 is read with the same layout as 2 and 3.
  for (uint32_t v : {2u, 3u, 7u}) {
    GgufBytes g = GgufBytes::header(v, 1);
    g.str("k").u32(kGgufString).str("v");
    g.write(dir / "v.gguf");
    EXPECT_EQ(find_string(dir / "v.gguf", "k"), "v") << v;
  }

  auto missing = find_gguf_key(dir / "none.gguf", "k");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open GGUF: " + (dir / "none.gguf").string());
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory");

  // Two bytes are fewer than the four of the magic, so the end of the file is reported and not a
  // bad magic.
  GgufBytes{"GG"}.write(dir / "tiny.gguf");
  EXPECT_NE(find_string(dir / "tiny.gguf", "k").find("unexpected end of file"), std::string::npos);
}

TEST(GgufMeta, KeysAreComparedAfterLenientDecoding) {
  kavlo::testing::TempDir dir;
  GgufBytes g = GgufBytes::header(3, 3);
  // The stray byte 0xFF is decoded to U+FFFD, the bytes EF BF BD. Only a search for that character
  // matches; the raw byte does not, as the searched key is compared undecoded.
  g.str("key\xFF").u32(kGgufString).str("first");
  g.str("dup").u32(kGgufString).str("one");
  g.str("dup").u32(kGgufString).str("two");
  g.write(dir / "k.gguf");
  EXPECT_EQ(find_string(dir / "k.gguf", "key?"), "not found");
  EXPECT_EQ(find_string(dir / "k.gguf", "key\xFF"), "not found");
  EXPECT_EQ(find_string(dir / "k.gguf", "key\xEF\xBF\xBD"), "first");
  // The walk stops at the first match, so the earlier of two equal keys wins.
  EXPECT_EQ(find_string(dir / "k.gguf", "dup"), "one");
}

TEST(GgufMeta, ValueTypesAndArrays) {
  kavlo::testing::TempDir dir;
  {
    // An empty array of an unknown element type is passed over; nested
    // arrays of strings are walked element by element.
    GgufBytes g = GgufBytes::header(3, 3);
    g.str("empty").u32(kGgufArray).u32(99).u64(0);
    // The outer array holds two arrays: the strings "a" and "bc", then three 16-bit numbers, which
    // take the six zero bytes.
    g.str("nested").u32(kGgufArray).u32(kGgufArray).u64(2);
    g.u32(kGgufString).u64(2).str("a").str("bc");
    g.u32(kGgufUint16).u64(3).raw(std::string(6, '\0'));
    g.str("k").u32(kGgufString).str("found");
    g.write(dir / "a.gguf");
    EXPECT_EQ(find_string(dir / "a.gguf", "k"), "found");
  }
  {
    GgufBytes g = GgufBytes::header(3, 2);
    // With one element the size of type 99 is needed to get past it, unlike in the empty array
    // above, so "k" cannot be reached.
    g.str("bad").u32(kGgufArray).u32(99).u64(1).u32(0);
    g.str("k").u32(kGgufString).str("v");
    g.write(dir / "b.gguf");
    EXPECT_EQ(find_string(dir / "b.gguf", "k"), "error: unknown GGUF value type 99");
    EXPECT_EQ(find_string(dir / "b.gguf", "bad"), "type 9");  // found before its value is read
  }
  {
    GgufBytes g = GgufBytes::header(3, 2);
    g.str("odd").u32(42).u32(0);
    g.str("k").u32(kGgufString).str("v");
    g.write(dir / "c.gguf");
    EXPECT_EQ(find_string(dir / "c.gguf", "k"), "error: unknown GGUF value type 42");
  }
}

TEST(GgufMeta, DamagedLengthsFailWithoutAllocating) {
  kavlo::testing::TempDir dir;
  // A key before the damage is still found; one after it fails with the
  // read error. The lengths below would need exabytes if trusted.
  const std::pair<const char*, GgufBytes> cases[] = {
      {"string", [] {
         GgufBytes g = GgufBytes::header(3, 3);
         g.str("before").u32(kGgufString).str("ok");
         g.str("huge").u32(kGgufString).u64(uint64_t(1) << 62);
         return g;
       }()},
      {"array", [] {
         GgufBytes g = GgufBytes::header(3, 3);
         g.str("before").u32(kGgufString).str("ok");
         // 2^61 elements of 8 bytes make 2^64, which wraps to 0 in 64 bits. A plain product would
         // take the array for empty.
         g.str("huge").u32(kGgufArray).u32(kGgufFloat64).u64(uint64_t(1) << 61);
         return g;
       }()},
      {"strings", [] {
         GgufBytes g = GgufBytes::header(3, 3);
         g.str("before").u32(kGgufString).str("ok");
         g.str("huge").u32(kGgufArray).u32(kGgufString).u64(UINT64_MAX);
         return g;
       }()},
      {"key", [] {
         GgufBytes g = GgufBytes::header(3, 3);
         g.str("before").u32(kGgufString).str("ok");
         // Here the damaged length is that of the key itself, so no entry named "huge" exists in
         // this file.
         g.u64(UINT64_MAX);
         return g;
       }()},
  };
  for (const auto& [name, bytes] : cases) {
    bytes.write(dir / "d.gguf");
    EXPECT_EQ(find_string(dir / "d.gguf", "before"), "ok") << name;
    EXPECT_NE(find_string(dir / "d.gguf", "after").find("unexpected end of file"), std::string::npos) << name;
    // Only the "string" case gets to the read: the two array cases have another type, and in the
    // "key" case the lookup itself fails.
    auto hit = find_gguf_key(dir / "d.gguf", "huge");
    if (hit && *hit && (*hit)->value_type == kGgufString)
      EXPECT_FALSE(read_gguf_string(*(*hit)->reader)) << name;
  }
}
