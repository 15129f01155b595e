/*
 * Turns text into token ids and back with byte-pair merging, driven by a JSON tokenizer
 * description. from_json fills one Impl, and the public methods afterwards only read it. encode
 * cuts the text at added tokens first, then sends each stretch between them through normalize,
 * pre_tokenize and encode_word in that order. decode goes the other way through id_to_token, using
 * the same byte table that pre_tokenize used to spell bytes as characters. JSON exceptions are
 * caught in from_json and come back as failed results.
 */
#include "vantro/models/utils/bpe_tokenizer.hpp"

#include <algorithm>
#include <climits>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "vantro/models/utils/text.hpp"

namespace vantro::models {
namespace {

using nlohmann::json;
using icu::UnicodeString;

// The byte <-> character table of byte-level BPE: printable bytes stand for
// themselves, the others are moved to U+0100 and up.
struct ByteTable {
  // Both directions are filled in the same loop, so each byte has exactly one character and each
  // character leads back to that byte.
  std::string byte_to_char[256];  // UTF-8 of the character for each byte
  std::unordered_map<UChar32, uint8_t> char_to_byte;
  ByteTable() {
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // next advances only for moved bytes, in byte order: bytes 0 to 32 take U+0100 to U+0120, so
      // a space becomes U+0120, and the last moved byte, 173, takes U+0143.
      const UChar32 c = printable ? b : next++;
      UnicodeString(c).toUTF8String(byte_to_char[b]);
      char_to_byte[c] = static_cast<uint8_t>(b);
    }
  }
};

const ByteTable& byte_table() {
  // Built once, on the first call, and only read after that; C++ guarantees that concurrent first
  // calls still build it once.
  static const ByteTable t;
  return t;
}

// Alternatives are tried from left to right. The \s+(?!\S) branch leaves the last space of a run
// to the word that follows, so "a  b" splits into "a", " " and " b".
constexpr const char* kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Says where matched text goes. For "a-b" split on "-": Removed gives a, b; Isolated gives a, -,
// b; MergedWithPrevious gives a-, b; MergedWithNext gives a, -b. Contiguous is like Isolated but
// joins neighbouring matches.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// One stage of the splitting chain. A Split stage has a pattern by the time it is stored; in a
// ByteLevel stage a null pattern means that the text is not split.
struct PreTokenizer {
  enum class Kind { Split, ByteLevel } kind;
  // Split
  std::shared_ptr<icu::RegexPattern> pattern;
  // ByteLevel stages keep this default, since their parser never sets it, and so split into
  // isolated words.
  SplitBehavior behavior = SplitBehavior::Isolated;
  bool invert = false;
  // ByteLevel
  bool add_prefix_space = false;
};

struct Normalizer {
  enum class Kind { Nfc, Nfd, Nfkc, Nfkd, Lowercase } kind;
};

// The caller picks the reading of the pattern through flags: 0 for a regular expression,
// UREGEX_LITERAL for plain text. ICU hands over ownership of the compiled pattern, which the
// shared_ptr takes at once.
kavlo::Result<std::shared_ptr<icu::RegexPattern>> compile(const UnicodeString& pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError pe;
  std::shared_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(pattern, flags, pe, status));
  if (U_FAILURE(status) || !p) {
    std::string text;
    pattern.toUTF8String(text);
    return kavlo::failf("invalid pre-tokenizer pattern {}: {}", text, u_errorName(status));
  }
  return p;
}

kavlo::Result<SplitBehavior> parse_behavior(const json& j) {
  // A value that is not a string becomes "" here and falls through to the error, which prints the
  // JSON as it was given.
  const std::string b = j.is_string() ? j.get<std::string>() : "";
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  return kavlo::failf("unsupported split behavior {}", j.dump());
}

// Flattens nested Sequence entries into one list by recursion, keeping their order, which is the
// order pre_tokenize runs them in. Null adds no stage. On failure out may already hold earlier
// stages, so the caller has to discard it, as from_json does by dropping its Impl.
kavlo::Status parse_pre_tokenizer(const json& j, std::vector<PreTokenizer>& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return kavlo::fail("pre_tokenizer is not an object");
  const std::string type = j.value("type", "");
  if (type == "Sequence") {
    auto it = j.find("pretokenizers");
    if (it == j.end() || !it->is_array()) return kavlo::fail("Sequence pre_tokenizer without pretokenizers");
    for (const json& p : *it)
      if (auto s = parse_pre_tokenizer(p, out); !s) return s;
    return {};
  }
  if (type == "Split") {
    auto pat = j.find("pattern");
    if (pat == j.end() || !pat->is_object()) return kavlo::fail("Split pre_tokenizer without pattern");
    // Starts out as the error and is replaced only when one of the two branches below finds a
    // usable string.
    kavlo::Result<std::shared_ptr<icu::RegexPattern>> compiled = kavlo::fail("Split pattern is neither Regex nor String");
    // Regex wins when both keys are present. With String, a pattern of "." matches a full stop
    // only, not any character.
    if (pat->contains("Regex") && (*pat)["Regex"].is_string())
      compiled = compile(UnicodeString::fromUTF8((*pat)["Regex"].get<std::string>()), 0);
    else if (pat->contains("String") && (*pat)["String"].is_string())
      compiled = compile(UnicodeString::fromUTF8((*pat)["String"].get<std::string>()), UREGEX_LITERAL);
    if (!compiled) return kavlo::fail(compiled.error());
    PreTokenizer p{PreTokenizer::Kind::Split};
    p.pattern = *compiled;
    auto behavior = parse_behavior(j.value("behavior", json("Isolated")));
    if (!behavior) return kavlo::fail(behavior.error());
    p.behavior = *behavior;
    p.invert = j.value("invert", false);
    out.push_back(std::move(p));
    return {};
  }
  if (type == "ByteLevel") {
    PreTokenizer bl{PreTokenizer::Kind::ByteLevel};
    // Both options count as on when absent, so an entry with nothing but its type adds the prefix
    // space and splits by the GPT-2 pattern.
    bl.add_prefix_space = j.value("add_prefix_space", true);
    if (j.value("use_regex", true)) {
      auto compiled = compile(UnicodeString::fromUTF8(kGpt2Pattern), 0);
      if (!compiled) return kavlo::fail(compiled.error());
      bl.pattern = *compiled;
    }
    out.push_back(std::move(bl));
    return {};
  }
  // Digits is expressed as an isolating Split: "a12" gives "a" and "12", or "a", "1" and "2" with
  // individual_digits.
  if (type == "Digits") {
    auto compiled =
        compile(UnicodeString::fromUTF8(j.value("individual_digits", false) ? "\\p{Nd}" : "\\p{Nd}+"), 0);
    if (!compiled) return kavlo::fail(compiled.error());
    PreTokenizer p{PreTokenizer::Kind::Split};
    p.pattern = *compiled;
    p.behavior = SplitBehavior::Isolated;
    out.push_back(std::move(p));
    return {};
  }
  return kavlo::failf("unsupported pre_tokenizer type {}", type.empty() ? j.dump() : type);
}

// Flattens Sequence entries as parse_pre_tokenizer does. Their order matters, because normalize
// feeds the result of each step into the next.
kavlo::Status parse_normalizer(const json& j, std::vector<Normalizer>& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return kavlo::fail("normalizer is not an object");
  const std::string type = j.value("type", "");
  if (type == "Sequence") {
    auto it = j.find("normalizers");
    if (it == j.end() || !it->is_array()) return kavlo::fail("Sequence normalizer without normalizers");
    for (const json& n : *it)
      if (auto s = parse_normalizer(n, out); !s) return s;
    return {};
  }
  if (type == "NFC") out.push_back({Normalizer::Kind::Nfc});
  else if (type == "NFD") out.push_back({Normalizer::Kind::Nfd});
  else if (type == "NFKC") out.push_back({Normalizer::Kind::Nfkc});
  else if (type == "NFKD") out.push_back({Normalizer::Kind::Nfkd});
  else if (type == "Lowercase") out.push_back({Normalizer::Kind::Lowercase});
  else return kavlo::failf("unsupported normalizer type {}", type.empty() ? j.dump() : type);
  return {};
}

// Splits `in` by `pattern` into pieces according to `behavior`.
void split_piece(const UnicodeString& in, const PreTokenizer& p, std::vector<UnicodeString>& out) {
  // A half-open range of UTF-16 units in the input. The spans built below cover the input from
  // start to end without gaps, matched and unmatched text together.
  struct Span {
    int32_t start, end;
    bool match;
  };
  std::vector<Span> spans;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(p.pattern->matcher(in, status));
  int32_t last = 0;
  while (U_SUCCESS(status) && m->find(status)) {
    const int32_t s = m->start(status), e = m->end(status);
    if (U_FAILURE(status)) break;
    // An empty match has no text to give a span. ICU moves on from it by itself, so the loop still
    // ends.
    if (s == e) continue;
    if (s > last) spans.push_back({last, s, false});
    spans.push_back({s, e, true});
    last = e;
  }
  // Keeps the text after the last match. When nothing matched, last is still 0 and the whole input
  // becomes one unmatched span.
  if (last < in.length()) spans.push_back({last, in.length(), false});
  // Inverting makes the pattern describe the other side of the split: Removed with \d+ on "a1b"
  // then keeps "1" instead of "a" and "b".
  if (p.invert)
    for (Span& s : spans) s.match = !s.match;

  std::vector<Span> pieces;
  switch (p.behavior) {
    case SplitBehavior::Isolated:
      pieces = spans;
      break;
    case SplitBehavior::Removed:
      for (const Span& s : spans)
        if (!s.match) pieces.push_back(s);
      break;
    case SplitBehavior::MergedWithPrevious:
      // Marking the joined piece as a match closes it, so a second match in a row starts its own
      // piece: "a--b" split on "-" gives "a-", "-" and "b".
      for (const Span& s : spans) {
        if (s.match && !pieces.empty() && !pieces.back().match)
          pieces.back().end = s.end, pieces.back().match = true;
        else
          pieces.push_back(s);
      }
      break;
    case SplitBehavior::MergedWithNext: {
      // True while the last piece ends in a match that still waits for the text after it. If no
      // text follows, the match stays a piece of its own: "a-" gives "a" and "-".
      bool pending = false;
      for (const Span& s : spans) {
        if (pending) {
          pieces.back().end = s.end;
          pending = s.match;
        } else {
          pieces.push_back(s);
          pending = s.match;
        }
      }
      break;
    }
    case SplitBehavior::Contiguous:
      // Only neighbouring matches are joined, so "a--b" split on "-" gives "a", "--" and "b",
      // where Isolated would give four pieces.
      for (const Span& s : spans) {
        if (s.match && !pieces.empty() && pieces.back().match)
          pieces.back().end = s.end;
        else
          pieces.push_back(s);
      }
      break;
  }
  for (const Span& s : pieces)
    if (s.end > s.start) out.push_back(UnicodeString(in, s.start, s.end - s.start));
}

bool is_ws_char(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A token that encode finds in the raw text, before normalisation and merging, and turns straight
// into its id. lstrip and rstrip extend the match over neighbouring whitespace, which then gets no
// id.
struct AddedToken {
  int32_t id;
  std::string content;
  bool special;
  bool lstrip;
  bool rstrip;
};

}  // namespace

// Everything the tokenizer knows. Its methods for encoding are const and keep their working data
// in locals.
struct BpeTokenizer::Impl {
  std::unordered_map<std::string, int32_t> vocab;
  std::vector<std::string> id_to_token;  // "" where no token has the id
  // Runs parallel to id_to_token and must keep the same length, because decode checks an id
  // against that vector only and then indexes this one.
  std::vector<bool> id_special;
  // The zero byte keeps pairs apart that would otherwise join to the same text, such as "ab" + "c"
  // and "a" + "bc".
  std::unordered_map<std::string, int32_t> merge_ranks;  // "a\0b" -> rank
  // encode takes the first entry that matches, so this order is what makes the longest token win.
  std::vector<AddedToken> added;                          // longest content first
  std::vector<Normalizer> normalizers;
  std::vector<PreTokenizer> pre_tokenizers;
  std::optional<int32_t> unk_id;
  bool ignore_merges = false;
  bool byte_fallback = false;
  bool byte_level_decoder = false;

  // Grows both id tables together: id 5 on empty tables makes them 6 long, with "" in slots 0 to
  // 4. A later token with the same id replaces the text, so added tokens override vocab entries,
  // while a special flag once set stays set. Negative ids get no slot.
  void add_id(int32_t id, const std::string& token, bool special) {
    if (id < 0) return;
    if (static_cast<size_t>(id) >= id_to_token.size()) {
      id_to_token.resize(static_cast<size_t>(id) + 1);
      id_special.resize(static_cast<size_t>(id) + 1, false);
    }
    id_to_token[static_cast<size_t>(id)] = token;
    if (special) id_special[static_cast<size_t>(id)] = true;
  }

  UnicodeString normalize(UnicodeString s) const {
    for (const Normalizer& n : normalizers) {
      UErrorCode status = U_ZERO_ERROR;
      // Points to a shared instance that ICU owns, so it must not be deleted.
      const icu::Normalizer2* norm = nullptr;
      switch (n.kind) {
        case Normalizer::Kind::Nfc: norm = icu::Normalizer2::getNFCInstance(status); break;
        case Normalizer::Kind::Nfd: norm = icu::Normalizer2::getNFDInstance(status); break;
        case Normalizer::Kind::Nfkc: norm = icu::Normalizer2::getNFKCInstance(status); break;
        case Normalizer::Kind::Nfkd: norm = icu::Normalizer2::getNFKDInstance(status); break;
        // The continue belongs to the for loop, not the switch: it goes on to the next normalizer
        // and passes over the Normalizer2 step below.
        case Normalizer::Kind::Lowercase: s.toLower(); continue;
      }
      // If ICU reports a failure, this step is left out and the text goes on unchanged.
      if (norm && U_SUCCESS(status)) {
        UnicodeString r = norm->normalize(s, status);
        if (U_SUCCESS(status)) s = r;
      }
    }
    return s;
  }

  // Pre-tokenizes one normalised segment into the UTF-8 words the model sees.
  std::vector<std::string> pre_tokenize(const UnicodeString& segment) const {
    // Each stage reads all pieces of the stage before it and replaces them with its own output,
    // starting from the whole segment.
    std::vector<UnicodeString> pieces{segment};
    // Only noted here. Bytes are mapped to table characters after the last stage, so every pattern
    // works on the real text.
    bool byte_level = false;
    for (const PreTokenizer& p : pre_tokenizers) {
      std::vector<UnicodeString> next;
      if (p.kind == PreTokenizer::Kind::Split) {
        for (const UnicodeString& piece : pieces) split_piece(piece, p, next);
      } else {
        // Taken by copy because the prefix space is inserted into it.
        for (UnicodeString piece : pieces) {
          // Gives a word at the start the same form as one after a space: "hello" becomes " hello"
          // and is later spelled with U+0120 in front.
          if (p.add_prefix_space && !piece.startsWith(UnicodeString(u' '))) piece.insert(0, u' ');
          if (p.pattern) {
            split_piece(piece, p, next);  // isolated GPT-2 style words
          } else {
            next.push_back(piece);
          }
        }
        byte_level = true;
      }
      pieces = std::move(next);
    }
    std::vector<std::string> words;
    words.reserve(pieces.size());
    const ByteTable& table = byte_table();
    for (const UnicodeString& piece : pieces) {
      std::string utf8;
      piece.toUTF8String(utf8);
      if (byte_level) {
        std::string mapped;
        // Each UTF-8 byte becomes one character, so "é", the bytes C3 A9, turns into the two
        // characters U+00C3 and U+00A9.
        for (unsigned char c : utf8) mapped += table.byte_to_char[c];
        words.push_back(std::move(mapped));
      } else {
        words.push_back(std::move(utf8));
      }
    }
    return words;
  }

  // Splits the word into characters, then keeps applying the merge with the lowest rank until no
  // neighbouring pair has one. With ranks "b c" = 0 and "a b" = 1, "abc" ends as "a" and "bc",
  // because the lower rank goes first even though it lies further right.
  void encode_word(const std::string& word, std::vector<int32_t>& ids) const {
    if (word.empty()) return;
    // A word that is in the vocabulary as a whole skips merging; any other word still goes through
    // the merges below.
    if (ignore_merges) {
      if (auto it = vocab.find(word); it != vocab.end()) {
        ids.push_back(it->second);
        return;
      }
    }
    // Start from single characters.
    std::vector<std::string> syms;
    const UnicodeString u = UnicodeString::fromUTF8(word);
    for (int32_t i = 0; i < u.length();) {
      const UChar32 c = u.char32At(i);
      std::string s;
      UnicodeString(c).toUTF8String(s);
      syms.push_back(std::move(s));
      // Characters above U+FFFF take two UTF-16 units, and stepping by that length keeps their
      // surrogate pairs whole.
      i += U16_LENGTH(c);
    }
    std::string key;
    while (syms.size() > 1) {
      // INT_MAX stands for "no pair found" and ends the loop below.
      int best = INT_MAX;
      size_t best_i = 0;
      for (size_t i = 0; i + 1 < syms.size(); ++i) {
        // Has to be built exactly like the keys in from_json, or no merge is ever found.
        key.assign(syms[i]).push_back('\0');
        key.append(syms[i + 1]);
        auto it = merge_ranks.find(key);
        if (it != merge_ranks.end() && it->second < best) best = it->second, best_i = i;
      }
      if (best == INT_MAX) break;
      // Copies, not references: the loop below moves strings out of syms while it still compares
      // against a and b.
      const std::string a = syms[best_i], b = syms[best_i + 1];
      std::vector<std::string> merged;
      merged.reserve(syms.size());
      // Merges every occurrence of the pair in one pass from left to right without overlap, so "a
      // a a" with the merge "a a" becomes "aa" and "a".
      for (size_t i = 0; i < syms.size();) {
        if (i + 1 < syms.size() && syms[i] == a && syms[i + 1] == b) {
          merged.push_back(a + b);
          i += 2;
        } else {
          merged.push_back(std::move(syms[i]));
          ++i;
        }
      }
      syms = std::move(merged);
    }
    for (const std::string& s : syms) {
      if (auto it = vocab.find(s); it != vocab.end()) {
        ids.push_back(it->second);
        continue;
      }
      if (byte_fallback) {
        // The byte ids are collected apart and added only when every byte has a token, so a symbol
        // never leaves half of its bytes in ids.
        bool all = true;
        std::vector<int32_t> bytes;
        for (unsigned char c : s) {
          // Byte tokens are looked up with two uppercase hex digits: "é" needs both <0xC3> and
          // <0xA9>.
          auto bt = vocab.find(fmt::format("<0x{:02X}>", c));
          if (bt == vocab.end()) {
            all = false;
            break;
          }
          bytes.push_back(bt->second);
        }
        if (all) {
          ids.insert(ids.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (unk_id) ids.push_back(*unk_id);
      // Without an unknown token a symbol outside the vocabulary is dropped.
    }
  }

  void encode_segment(std::string_view text, std::vector<int32_t>& ids) const {
    // Without this return, add_prefix_space would turn an empty stretch, such as the one between
    // two adjacent added tokens, into a space and produce ids for it.
    if (text.empty()) return;
    const UnicodeString normalized = normalize(UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
    for (const std::string& w : pre_tokenize(normalized)) encode_word(w, ids);
  }
};

BpeTokenizer::BpeTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined after Impl is complete, because unique_ptr needs the
// full type to delete it. A moved-from tokenizer has a null impl_ and may only be assigned to or
// destroyed.
BpeTokenizer::BpeTokenizer(BpeTokenizer&&) noexcept = default;
BpeTokenizer& BpeTokenizer::operator=(BpeTokenizer&&) noexcept = default;
BpeTokenizer::~BpeTokenizer() = default;

// Anything unsupported ends in an error instead of being ignored, and the partly filled Impl is
// then dropped. Missing required keys make at() throw, which the second catch turns into a failed
// result.
kavlo::Result<BpeTokenizer> BpeTokenizer::from_json(std::string_view json_text) {
  json root;
  try {
    root = json::parse(json_text.begin(), json_text.end());
  } catch (const json::exception& e) {
    return kavlo::fail(e.what());
  }
  if (!root.is_object()) return kavlo::fail("tokenizer description is not an object");
  auto impl = std::make_unique<Impl>();
  try {
    const json& model = root.at("model");
    if (!model.is_object()) return kavlo::fail("model is not an object");
    const std::string type = model.value("type", "BPE");
    if (type != "BPE") return kavlo::failf("unsupported model type {}", type);
    // These options are accepted only when absent, null or empty, since encode_word adds no prefix
    // or suffix to its symbols.
    for (const char* k : {"continuing_subword_prefix", "end_of_word_suffix"}) {
      auto it = model.find(k);
      if (it != model.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty()))
        return kavlo::failf("unsupported BPE option {}", k);
    }
    impl->ignore_merges = model.value("ignore_merges", false);
    impl->byte_fallback = model.value("byte_fallback", false);

    const json& vocab = model.at("vocab");
    if (!vocab.is_object()) return kavlo::fail("vocab is not an object");
    impl->vocab.reserve(vocab.size());
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
      const int32_t id = it.value().get<int32_t>();
      impl->vocab.emplace(it.key(), id);
      impl->add_id(id, it.key(), false);
    }

    const json& merges = model.at("merges");
    if (!merges.is_array()) return kavlo::fail("merges is not an array");
    // The rank is the position in the list, so earlier merges are applied first.
    int rank = 0;
    for (const json& m : merges) {
      std::string a, b;
      if (m.is_string()) {
        const std::string line = m.get<std::string>();
        const size_t sp = line.find(' ');
        // The string form needs exactly one space: "a b" is accepted, "ab" and "a b c" are
        // refused. The array form below can also hold symbols that contain spaces.
        if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos)
          return kavlo::failf("invalid merge {}", m.dump());
        a = line.substr(0, sp);
        b = line.substr(sp + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        return kavlo::failf("invalid merge {}", m.dump());
      }
      // emplace keeps the first rank of a repeated pair, while the counter still moves on for the
      // entries after it.
      impl->merge_ranks.emplace(a + std::string(1, '\0') + b, rank++);
    }

    // Only vocab is searched, as the added tokens are not read yet. If the name is not found,
    // unk_id stays empty.
    if (auto unk = model.find("unk_token"); unk != model.end() && unk->is_string()) {
      auto it = impl->vocab.find(unk->get<std::string>());
      if (it != impl->vocab.end()) impl->unk_id = it->second;
    }

    if (auto added = root.find("added_tokens"); added != root.end() && !added->is_null()) {
      for (const json& t : *added) {
        AddedToken a{t.at("id").get<int32_t>(), t.at("content").get<std::string>(), t.value("special", false),
                     t.value("lstrip", false), t.value("rstrip", false)};
        // An empty token would match at every position without moving encode forward, and its loop
        // would never end.
        if (a.content.empty()) continue;
        impl->add_id(a.id, a.content, a.special);
        impl->added.push_back(std::move(a));
      }
      // The stable sort keeps tokens of equal length in the order of the description.
      std::stable_sort(impl->added.begin(), impl->added.end(),
                       [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });
    }

    // A missing key is read as null here and for the pre_tokenizer, and null adds no steps.
    if (auto s = parse_normalizer(root.value("normalizer", json()), impl->normalizers); !s)
      return kavlo::fail(s.error());
    if (auto s = parse_pre_tokenizer(root.value("pre_tokenizer", json()), impl->pre_tokenizers); !s)
      return kavlo::fail(s.error());

    const json decoder = root.value("decoder", json());
    // With no decoder, decode joins the token texts as they are.
    if (!decoder.is_null()) {
      const std::string dt = decoder.value("type", "");
      if (dt == "ByteLevel")
        impl->byte_level_decoder = true;
      else
        return kavlo::failf("unsupported decoder type {}", dt.empty() ? decoder.dump() : dt);
    }
  } catch (const json::exception& e) {
    return kavlo::fail(e.what());
  }
  return BpeTokenizer(std::move(impl));
}

// Looks for an added token at each byte position; the text since the last one is encoded only when
// the next is found or the input ends, so ids come out in text order.
kavlo::Result<std::vector<int32_t>> BpeTokenizer::encode(std::string_view text) const {
  std::vector<int32_t> ids;
  const Impl& m = *impl_;
  size_t seg_start = 0, i = 0;
  while (i < text.size()) {
    const AddedToken* hit = nullptr;
    for (const AddedToken& a : m.added) {
      // compare shortens the range at the end of the text, so a token longer than what is left
      // simply does not match.
      if (text.compare(i, a.content.size(), a.content) == 0) {
        hit = &a;
        break;
      }
    }
    if (!hit) {
      ++i;
      continue;
    }
    size_t seg_end = i;
    if (hit->lstrip)
      while (seg_end > seg_start && is_ws_char(static_cast<unsigned char>(text[seg_end - 1]))) --seg_end;
    m.encode_segment(text.substr(seg_start, seg_end - seg_start), ids);
    ids.push_back(hit->id);
    i += hit->content.size();
    if (hit->rstrip)
      while (i < text.size() && is_ws_char(static_cast<unsigned char>(text[i]))) ++i;
    seg_start = i;
  }
  // The rest after the last added token, or the whole text when none was found.
  m.encode_segment(text.substr(seg_start), ids);
  return ids;
}

// One id that is out of range or has no token fails the whole call. This check comes before
// skip_special, so unknown ids are not skipped silently.
kavlo::Result<std::string> BpeTokenizer::decode(const std::vector<int32_t>& ids, bool skip_special) const {
  const Impl& m = *impl_;
  const ByteTable& table = byte_table();
  std::string bytes;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= m.id_to_token.size() || m.id_to_token[static_cast<size_t>(id)].empty())
      return kavlo::failf("token id {} is not in the vocabulary", id);
    if (skip_special && m.id_special[static_cast<size_t>(id)]) continue;
    const std::string& tok = m.id_to_token[static_cast<size_t>(id)];
    if (!m.byte_level_decoder) {
      bytes += tok;
      continue;
    }
    // A token whose characters are all in the byte table stands for bytes;
    // any other token is kept as its own text.
    std::string decoded;
    // The reverse of the mapping in pre_tokenize: U+0120 gives back a space. An added token such
    // as "<a b>" holds a real space, which is not in the table, so it is kept as text.
    bool all = true;
    const UnicodeString u = UnicodeString::fromUTF8(tok);
    for (int32_t k = 0; k < u.length();) {
      const UChar32 c = u.char32At(k);
      auto it = table.char_to_byte.find(c);
      if (it == table.char_to_byte.end()) {
        all = false;
        break;
      }
      decoded.push_back(static_cast<char>(it->second));
      k += U16_LENGTH(c);
    }
    bytes += all ? decoded : tok;
  }
  // Done once over all bytes, because a character can be spread over tokens: C3 from one and A9
  // from the next form "é" only when joined.
  return kavlo::lossy_utf8(bytes);
}

// Added tokens are searched first, so their id wins when vocab holds the same text under another
// one.
std::optional<int32_t> BpeTokenizer::token_to_id(std::string_view token) const {
  for (const AddedToken& a : impl_->added)
    if (a.content == token) return a.id;
  auto it = impl_->vocab.find(std::string(token));
  if (it == impl_->vocab.end()) return std::nullopt;
  return it->second;
}

// Returns the stored spelling, so byte-level tokens still show table characters such as U+0120;
// decode is what turns them into text.
std::optional<std::string> BpeTokenizer::id_to_token(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= impl_->id_to_token.size()) return std::nullopt;
  const std::string& t = impl_->id_to_token[static_cast<size_t>(id)];
  if (t.empty()) return std::nullopt;
  return t;
}

// The highest id plus one, not the number of tokens: ids 0 and 9 alone give 10.
size_t BpeTokenizer::vocab_size() const { return impl_->id_to_token.size(); }

}  // namespace vantro::models
