// Words and prompts: a text becomes words with byte ranges (by the model's
// word and whitespace bitmaps), and words plus labels become the token
// sequence the encoder reads: [CLS] ([ENT] label)... [SEP] word... [TEXT_SEP].

#include "gliner_internal.h"
#include "kavlo/spm/processor.hpp"

namespace gliner {

namespace {

// Tests bit c of a bitmap, lowest bit first: code point 45 is bit 5 of byte 5. Code points above
// 0xFFFF and bytes past the end of the bitmap count as unset.
bool bit(const std::vector<uint8_t>& bmp, uint32_t c) {
  return c <= 0xFFFF && c / 8 < bmp.size() && (bmp[c / 8] >> (c % 8) & 1) != 0;
}

bool cont(const std::string& s, size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; }

}  // namespace

// Decodes the code point at p and stores its byte length. A stray or truncated sequence yields its
// first byte as the value with length 1, so a caller's loop still advances. The bytes C3 BC give 3
// << 6 | 0x3C = 0xFC with length 2.
uint32_t decode_code_point(const std::string& s, size_t p, size_t* len) {
  const size_t n = s.size();
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  const uint32_t c = b(p);
  *len = 1;
  if (c < 0x80) return c;
  if ((c & 0xE0) == 0xC0 && p + 1 < n && cont(s, p + 1)) {
    *len = 2;
    return (c & 0x1F) << 6 | (b(p + 1) & 0x3F);
  }
  if ((c & 0xF0) == 0xE0 && p + 2 < n && cont(s, p + 1) && cont(s, p + 2)) {
    *len = 3;
    return (c & 0x0F) << 12 | (b(p + 1) & 0x3F) << 6 | (b(p + 2) & 0x3F);
  }
  if ((c & 0xF8) == 0xF0 && p + 3 < n && cont(s, p + 1) && cont(s, p + 2) && cont(s, p + 3)) {
    *len = 4;
    return (c & 0x07) << 18 | (b(p + 1) & 0x3F) << 12 | (b(p + 2) & 0x3F) << 6 | (b(p + 3) & 0x3F);
  }
  return c;
}

// Whitespace separates words and belongs to none. A character in neither bitmap becomes a word by
// itself, so punctuation keeps its own byte range. words and offsets are parallel, and the ranges
// are half open.
WordList split_words(const std::string& text, const std::vector<uint8_t>& word_bmp,
                     const std::vector<uint8_t>& ws_bmp) {
  WordList out;
  const size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    size_t len = 0;
    const uint32_t c = decode_code_point(text, p, &len);
    const size_t start = p;
    size_t end = p + len;
    // Whitespace is tested first, so at the start of a word it wins over the word bitmap.
    if (c <= 0xFFFF && bit(ws_bmp, c)) {
      p = end;
      continue;
    }
    if (c <= 0xFFFF && bit(word_bmp, c)) {
      // A run of word characters, joined across single hyphens that are
      // followed by another word character.
      for (;;) {
        while (end < n) {
          size_t l = 0;
          const uint32_t d = decode_code_point(text, end, &l);
          if (!bit(word_bmp, d)) break;
          end += l;
        }
        // If the hyphen is in neither bitmap, "e-mail" stays one word, while "a--b" gives four: a
        // second hyphen is no word character, so the run ends before the first one.
        if (end < n && text[end] == '-' && end + 1 < n) {
          size_t l = 0;
          const uint32_t d = decode_code_point(text, end + 1, &l);
          if (bit(word_bmp, d)) {
            end += 1;
            continue;
          }
        }
        break;
      }
    }
    out.words.push_back(text.substr(start, end - start));
    out.offsets.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(end));
    p = end;
  }
  return out;
}

Tokenizer::Tokenizer() = default;
Tokenizer::~Tokenizer() = default;

WordList Tokenizer::split_words(const std::string& text) const {
  return gliner::split_words(text, *word_bmp_, *ws_bmp_);
}

// ok_ implies that sp_ is set; after a failed load sp_ may be null.
int Tokenizer::piece_count() const { return ok_ ? sp_->piece_size() : 0; }

std::vector<int32_t> Tokenizer::encode(const std::string& s) const {
  // A failed encoding contributes no ids.
  auto ids = sp_->encode_ids(s);
  if (!ids) return {};
  return std::vector<int32_t>(ids->begin(), ids->end());
}

// Records where each label marker and each word's first piece land. Two labels of one piece each
// give markers at 1 and 3, the separator at 5 and the first word at 6. Nothing is cut to a maximum
// length here, and word_offsets stays empty.
EncoderInput Tokenizer::build_encoder_input(const std::vector<std::string>& words,
                                            const std::vector<std::string>& labels) const {
  EncoderInput in;
  in.input_ids.push_back(hp_->cls_token);
  for (const std::string& label : labels) {
    in.ent_positions.push_back(static_cast<int32_t>(in.input_ids.size()));
    in.input_ids.push_back(hp_->ent_token);
    const auto ids = encode(label);
    in.input_ids.insert(in.input_ids.end(), ids.begin(), ids.end());
  }
  in.input_ids.push_back(hp_->sep_token);
  for (const std::string& word : words) {
    // Taken before the pieces are appended, so it is the index of the word's first piece.
    in.word_starts.push_back(static_cast<int32_t>(in.input_ids.size()));
    const auto ids = encode(word);
    in.input_ids.insert(in.input_ids.end(), ids.begin(), ids.end());
  }
  in.input_ids.push_back(hp_->text_sep_token);
  in.words = words;
  return in;
}

EncoderInput Tokenizer::tokenize_text(const std::string& text, const std::vector<std::string>& labels) const {
  WordList wl = split_words(text);
  EncoderInput in = build_encoder_input(wl.words, labels);
  in.word_offsets = std::move(wl.offsets);
  return in;
}

// The result is non-null even on failure, with ok_ false and error_ set. The tokenizer keeps
// pointers to hp and both bitmaps, so those must outlive it.
std::unique_ptr<Tokenizer> gliner_tokenizer_load(const Hparams& hp, const std::vector<uint8_t>& spm,
                                                 const std::vector<uint8_t>& word_bmp,
                                                 const std::vector<uint8_t>& ws_bmp) {
  auto t = std::make_unique<Tokenizer>();
  t->hp_ = &hp;
  t->word_bmp_ = &word_bmp;
  t->ws_bmp_ = &ws_bmp;
  auto sp = kavlo::spm::Processor::load(std::string_view(reinterpret_cast<const char*>(spm.data()), spm.size()));
  if (!sp) {
    t->error_ = "SentencePiece LoadFromSerializedProto failed: " + sp.error().display();
    return t;
  }
  t->sp_ = std::make_unique<kavlo::spm::Processor>(std::move(*sp));
  if (word_bmp.size() != kBitmapBytes || ws_bmp.size() != kBitmapBytes) {
    t->error_ = "BMP bitmaps wrong size (expected 8192 bytes each)";
    return t;
  }
  t->ok_ = true;
  return t;
}

}  // namespace gliner
