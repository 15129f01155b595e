/*
 * Cuts long text into chunks of at most `max_chars` characters, each with its half-open character
 * range in the source. Paragraphs that fit stay whole, longer ones are packed line by line, and a
 * line too long by itself goes to the character cuts. Offsets are carried down as bases, so they
 * refer to the whole text.
 */
#include "vantro/screen/text_chunks.hpp"

#include "kavlo/base/utf8.hpp"

namespace vantro::screen {

std::vector<TextPiece> split_text_on(std::u32string_view text, std::u32string_view separator) {
  std::vector<TextPiece> out;
  // An empty separator would be found at `from` again and again and the loop would never advance.
  if (separator.empty()) {
    if (!text.empty()) out.push_back({std::u32string(text), 0});
    return out;
  }
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    const size_t end = at == std::u32string_view::npos ? text.size() : at;
    if (end > from) out.push_back({std::u32string(text.substr(from, end - from)), from});
    if (at == std::u32string_view::npos) break;
    from = at + separator.size();
  }
  return out;
}

std::vector<ScreenTextChunk> chunk_text_chars(std::u32string_view text, size_t base, size_t max_chars) {
  std::vector<ScreenTextChunk> out;
  if (max_chars == 0) return out;
  const size_t n = text.size();
  size_t f = 0;
  while (f < n) {
    size_t h;
    if (f + max_chars >= n) {
      h = n;
    } else {
      h = f + max_chars;
      // Only the last quarter is searched for white space: with f = 0 and a maximum of 800, c runs
      // from 800 down to 601. The space stays with the chunk it ends.
      const size_t lowest = f + 3 * max_chars / 4 + 1;
      for (size_t c = f + max_chars; c >= lowest && c > f; --c) {
        if (kavlo::is_unicode_space(text[c - 1])) {
          h = c;
          break;
        }
      }
    }
    out.push_back({kavlo::utf8_from_scalars(text.substr(f, h - f)), base + f, base + h});
    f = h;
  }
  return out;
}

std::vector<ScreenTextChunk> chunk_long_text(std::u32string_view text, size_t max_chars) {
  std::vector<ScreenTextChunk> out;
  for (const TextPiece& para : split_text_on(text, U"\n\n")) {
    if (para.text.size() <= max_chars) {
      out.push_back({kavlo::utf8_from_scalars(para.text), para.char_start, para.char_start + para.text.size()});
      continue;
    }
    const auto lines = split_text_on(para.text, U"\n");
    if (lines.size() < 2) {
      auto c = chunk_text_chars(para.text, para.char_start, max_chars);
      out.insert(out.end(), std::make_move_iterator(c.begin()), std::make_move_iterator(c.end()));
      continue;
    }
    std::u32string acc;
    size_t acc_start = 0;
    auto flush = [&] {
      if (acc.empty()) return;
      out.push_back({kavlo::utf8_from_scalars(acc), acc_start, acc_start + acc.size()});
      acc.clear();
    };
    for (const TextPiece& line : lines) {
      const size_t start = para.char_start + line.char_start;
      if (line.text.size() > max_chars) {
        // Packed lines go out first, so that chunks stay in text order.
        flush();
        auto c = chunk_text_chars(line.text, start, max_chars);
        out.insert(out.end(), std::make_move_iterator(c.begin()), std::make_move_iterator(c.end()));
        continue;
      }
      // The 1 is the joining line break: 300 + 1 + 300 = 601 fits into 800, a third line of 300
      // would make 902.
      if (!acc.empty() && acc.size() + 1 + line.text.size() > max_chars) flush();
      if (acc.empty()) {
        acc_start = start;
      } else {
        // Lines of one paragraph lie exactly one break apart, so the packed length equals the
        // source span and acc_start + acc.size() is a true end offset.
        acc.push_back(U'\n');
      }
      acc += line.text;
    }
    flush();
  }
  return out;
}

}  // namespace vantro::screen
