// Picking the chunks of long nodes by their viewport signal, and the whole
// pass over a snapshot.
#include "vantro/screen/ner_viewport.hpp"

#include <gtest/gtest.h>

#include "kavlo/testing/log_capture.hpp"

namespace vantro::screen {
namespace {

// n chunks of 100 characters each, 2 characters apart (as paragraphs are).
std::vector<ScreenTextChunk> chunks_of(size_t n) {
  std::vector<ScreenTextChunk> c;
  for (size_t i = 0; i < n; ++i) c.push_back({"c" + std::to_string(i), i * 102, i * 102 + 100});
  return c;
}

TEST(ViewportPick, SignalsInOrderOfPrecedence) {
  using V = std::vector<size_t>;
  const auto ten = chunks_of(10);
  AxNode node;
  // Visible lines over chunks 3 and 4, more of 4; a line off screen counts nothing.
  node.line_spans = std::vector<LineSpan>{{0, 0.2f, 1, 0.1f, 3 * 102 + 80, 20}, {0, 0.3f, 1, 0.1f, 4 * 102, 90},
                                          {0, 1.2f, 1, 0.1f, 0, 100}};
  node.text_viewport = ViewportHint{std::pair<uint32_t, uint32_t>{0, 50}, std::nullopt, 0.5f};
  auto p = pick_node_chunks(ten, node, 8);
  EXPECT_EQ(p.source, ChunkPickSource::LineSpans);
  EXPECT_EQ(p.indices, (V{4, 3}));
  // Lines that show none of the text fall through to the scroll position:
  // (10 - 1) * 0.5 = 4.5 rounds to 5.
  node.line_spans = std::vector<LineSpan>{{0, -0.5f, 1, 0.2f, 0, 100}};
  p = pick_node_chunks(ten, node, 8);
  EXPECT_EQ(p.source, ChunkPickSource::ScrollPosition);
  EXPECT_EQ(p.indices, (V{5, 4, 6, 3, 7, 2, 8, 1}));
  // Then the visible range, then the cursor.
  node.line_spans.reset();
  node.text_viewport = ViewportHint{std::pair<uint32_t, uint32_t>{150, 200}, std::pair<uint32_t, uint32_t>{0, 0}, std::nullopt};
  p = pick_node_chunks(ten, node, 8);
  EXPECT_EQ(p.source, ChunkPickSource::VisibleRange);
  EXPECT_EQ(p.indices, (V{2, 1, 3}));  // 100 in chunk 2, 52 in 1, 44 in 3
  node.text_viewport = ViewportHint{std::pair<uint32_t, uint32_t>{5, 0}, std::pair<uint32_t, uint32_t>{5000, 0}, std::nullopt};
  p = pick_node_chunks(ten, node, 3);
  EXPECT_EQ(p.source, ChunkPickSource::Cursor);
  EXPECT_EQ(p.indices, (V{9, 8, 7}));  // beyond the last chunk: anchor n - 1
  node.text_viewport->selected = std::pair<uint32_t, uint32_t>{101, 0};  // on a separator
  EXPECT_EQ(pick_node_chunks(ten, node, 3).indices, (V{0, 1, 2}));
  node.text_viewport->selected = std::pair<uint32_t, uint32_t>{310, 4};
  EXPECT_EQ(pick_node_chunks(ten, node, 3).indices, (V{3, 2, 4}));
  // No signal: head and tail.
  AxNode plain;
  EXPECT_EQ(pick_node_chunks(chunks_of(20), plain, 8).indices, (V{0, 1, 2, 3, 19, 18, 17, 16}));
  EXPECT_EQ(pick_node_chunks(chunks_of(20), plain, 7).indices, (V{0, 1, 2, 3, 19, 18, 17}));
  EXPECT_EQ(pick_node_chunks(chunks_of(5), plain, 8).indices, (V{0, 1, 2, 3, 4}));
  EXPECT_TRUE(pick_node_chunks(chunks_of(5), plain, 0).indices.empty());
}

TEST(ViewportPick, WholePass) {
  ScreenSnapshot snap;
  AxNode a, b, empty, big;
  a.text = "  Short line ";
  b.text = "Another";
  empty.text = " \n ";
  std::string long_text;
  for (int i = 0; i < 20; ++i) long_text += std::string(700, char('a' + i)) + "\n\n";
  big.text = long_text;
  big.role = "AXTextArea";
  big.text_viewport = ViewportHint{std::nullopt, std::nullopt, 1.0f};  // at the bottom
  snap.nodes = {a, empty, b};
  snap.url = "https://example.com/page";
  snap.document_path = "/tmp/doc.txt";
  {
    kavlo::testing::LogCapture logs;
    EXPECT_EQ(ner_viewport_pick(snap, {}),
              (std::vector<std::string>{"Short line", "Another", "https://example.com/page", "/tmp/doc.txt"}));
    auto done = logs.find("NER chunking pass complete");
    ASSERT_TRUE(done);
    EXPECT_EQ(kavlo::testing::LogCapture::field(*done, "long_nodes"), "0");
  }
  snap.nodes = {a, big};
  snap.url.reset();
  snap.document_path.reset();
  kavlo::testing::LogCapture logs;
  const auto texts = ner_viewport_pick(snap, {});
  ASSERT_EQ(texts.size(), 9u);
  EXPECT_EQ(texts[0], "Short line");
  EXPECT_EQ(texts[1], std::string(700, 't'));  // the last paragraph first
  EXPECT_EQ(texts[2], std::string(700, 's'));
  auto chunked = logs.find("NER long-node chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(kavlo::testing::LogCapture::field(*chunked, "source"), "scroll_position");
  EXPECT_EQ(kavlo::testing::LogCapture::field(*chunked, "total_chunks"), "20");
  // Info lines carry lengths, never the screen text itself.
  for (const auto& e : logs.events())
    if (e.level == kavlo::log::Level::Info)
      for (const auto& f : e.fields) EXPECT_EQ(kavlo::testing::LogCapture::field(e, f.name).find("aaaa"), std::string::npos);
}

}  // namespace
}  // namespace vantro::screen
