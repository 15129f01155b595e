// Focused-text hot words: the pool merge table, the extension by entities,
// the oneshot retrieval pool with its fallbacks, and the worker's context
// and delivery rules, over scripted services.
#include "vantro/session_runtime/dictation_session/focused_hotwords.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kavlo/testing/log_capture.hpp"

namespace vantro::session_runtime {
namespace {

using kavlo::testing::LogCapture;
using Words = std::vector<std::string>;

Words words_of(const FocusedHotwordsUpdate& u) {
  if (const auto* h = std::get_if<FocusedHotWords>(&u)) return h->words;
  return {};
}
bool unchanged(const FocusedHotwordsUpdate& u) { return std::holds_alternative<FocusedHotwordsUnchanged>(u); }
std::shared_ptr<const HotwordRetrievalPool> pool_of(const FocusedHotwordsUpdate& u) {
  if (const auto* p = std::get_if<std::shared_ptr<const HotwordRetrievalPool>>(&u)) return *p;
  return nullptr;
}

TEST(FocusedPoolMerge, Table) {
  Words sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back("Entry" + std::to_string(i));
  Words first50(sixty.begin(), sixty.begin() + 50);
  const struct {
    const char* name;
    Words hot, pool, expected;  // expected empty: Unchanged
  } cases[] = {
      {"trim_case_dupes_blank", {"Alpha"}, {"  alpha ", "Beta", "beta", "   "}, {"Alpha", "Beta"}},
      {"addition_limit", {}, sixty, first50},
      {"all_known", {"Zürich", "Kavlo"}, {" ZÜRICH", "kavlo\t"}, {}},
      {"hot_words_kept_as_given", {" Spaced "}, {"New"}, {" Spaced ", "New"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto u = merge_focused_pool_hot_words("s", c.hot, c.pool);
    if (c.expected.empty()) {
      EXPECT_TRUE(unchanged(u));
      EXPECT_FALSE(logs.find("Merged focused-window pool entries into dictation hot_words"));
    } else {
      EXPECT_EQ(words_of(u), c.expected);
      auto info = logs.find("Merged focused-window pool entries into dictation hot_words");
      ASSERT_TRUE(info);
      EXPECT_EQ(LogCapture::field(*info, "added"), std::to_string(c.expected.size() - c.hot.size()));
      EXPECT_EQ(LogCapture::field(*info, "total"), std::to_string(c.expected.size()));
    }
  }
}

TEST(FocusedNerExtension, ComparesWithTheListAsItWasOnEntry) {
  std::vector<FocusedNerEntity> entities{{"Kavlo", "app", 0.9f}, {"kavlo", "brand", 0.2f}, {"  ", "app", 0.9f},
                                         {"alpha", "app", 0.9f}};
  Words hot{"Alpha"};
  extend_hot_words_from_ner("s", hot, entities, 42);
  EXPECT_EQ(hot, (Words{"Alpha", "Kavlo", "kavlo"}));
  LogCapture logs;
  EXPECT_TRUE(unchanged(ner_direct_hot_words("s", {"Alpha"}, {{"ALPHA", "app", 1.0f}}, 7)));
  auto d = logs.find("Focused-text NER yielded no new hot_words entities");
  ASSERT_TRUE(d);
  EXPECT_EQ(LogCapture::field(*d, "ner_input_chars"), "7");
}

// Scripted screen, recogniser and retrieval model.
struct Scripted {
  std::optional<std::string> screen_error;
  Words screen{"Visible line about Oskar"};
  std::vector<FocusedNerEntity> entities;
  bool retrieval_available = true;
  std::optional<std::string> encode_error;
  int ner_calls = 0, retrieval_calls = 0;
  size_t ner_cap = 0;
  Words ner_texts, encoded;

  struct Encoder final : HotwordPoolEncoder {
    Scripted* s;
    explicit Encoder(Scripted* s) : s(s) {}
    kavlo::Result<HotwordRetrievalPool> encode_pool(const std::vector<std::string>& texts) override {
      s->encoded = texts;
      if (s->encode_error) return kavlo::fail(*s->encode_error);
      return HotwordRetrievalPool{texts, std::vector<float>(texts.size() * 3, 0.5f), 3};
    }
  };

  void install() {
    FocusedHotwordsServices svc;
    svc.screen_texts = [this]() -> kavlo::Result<Words> {
      if (screen_error) return kavlo::fail(*screen_error);
      return screen;
    };
    svc.entities = [this](Words texts, size_t cap) {
      ++ner_calls;
      ner_cap = cap;
      ner_texts = std::move(texts);
      return entities;
    };
    svc.retrieval = [this]() -> kavlo::Result<std::shared_ptr<HotwordPoolEncoder>> {
      ++retrieval_calls;
      if (!retrieval_available) return kavlo::fail("Hotword Retrieval model not found");
      return std::shared_ptr<HotwordPoolEncoder>(std::make_shared<Encoder>(this));
    };
    set_focused_hotwords_services(std::move(svc));
  }
};

class FocusedUpdate : public ::testing::Test {
 protected:
  void SetUp() override { s.install(); }
  void TearDown() override { set_focused_hotwords_services({}); }
  FocusedHotwordsRequest request(FocusedRouteKind route, Words hot, Words pool) {
    FocusedHotwordsRequest r;
    r.session_id = "s";
    r.hot_words = std::move(hot);
    r.pool = std::move(pool);
    r.route = route;
    return r;
  }
  Scripted s;
};

TEST_F(FocusedUpdate, OneshotPoolIsEncodedWithFallbacks) {
  Words big;
  for (int i = 0; i < 2000; ++i) big.push_back("Name " + std::to_string(i));
  {
    LogCapture logs;
    auto p = pool_of(focused_hotwords_update(request(FocusedRouteKind::Oneshot, {}, big), std::nullopt));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->texts.size(), 1024u);
    EXPECT_EQ(p->dim, 3u);
    auto info = logs.find(
        "Retrieval pool encoded from background snapshot; awaiting oneshot finalize for top-K retrieval");
    ASSERT_TRUE(info);
    EXPECT_EQ(LogCapture::field(*info, "candidates"), "1024");
  }
  // Entries that are all hot words already: nothing, and no model consulted.
  const int calls = s.retrieval_calls;
  EXPECT_TRUE(unchanged(focused_hotwords_update(request(FocusedRouteKind::Oneshot, {"Kavlo"}, {" kavlo ", ""}), std::nullopt)));
  EXPECT_EQ(s.retrieval_calls, calls);
  // No model, or a failing encoding: the pool merged directly.
  s.retrieval_available = false;
  {
    LogCapture logs;
    EXPECT_EQ(words_of(focused_hotwords_update(request(FocusedRouteKind::Oneshot, {"A1"}, {"B2"}), std::nullopt)),
              (Words{"A1", "B2"}));
    EXPECT_TRUE(logs.find("Retrieval pool: hotword retriever unavailable; falling back to direct pool hot_words"));
  }
  s.retrieval_available = true;
  s.encode_error = "hr_encode_text failed: B2 (-3)";
  LogCapture logs;
  EXPECT_EQ(words_of(focused_hotwords_update(request(FocusedRouteKind::Oneshot, {"A1"}, {"B2"}), std::nullopt)),
            (Words{"A1", "B2"}));
  EXPECT_TRUE(logs.find("Retrieval pool: encode_pool failed; falling back to direct pool hot_words"));
  // A pool, even one that adds nothing: entity recognition never runs.
  EXPECT_EQ(s.ner_calls, 0);
  EXPECT_TRUE(unchanged(focused_hotwords_update(request(FocusedRouteKind::Streaming, {"x1"}, {"X1"}), std::nullopt)));
  EXPECT_EQ(s.ner_calls, 0);
}

TEST_F(FocusedUpdate, EntitiesByRoute) {
  DictationContext ctx;
  ctx.text = DictationTextContext{"  Dear Oskar,  ", std::nullopt};
  s.entities = {{"Oskar", "person", 0.6f}, {"Kavlo", "app", 0.9f}, {"Lisbon", "place", 0.59f}};
  // Streaming: 50 asked, all appended directly; the field's text comes first.
  auto u = focused_hotwords_update(request(FocusedRouteKind::Streaming, {}, {}), ctx);
  EXPECT_EQ(words_of(u), (Words{"Oskar", "Kavlo", "Lisbon"}));
  EXPECT_EQ(s.ner_cap, 50u);
  EXPECT_EQ(s.ner_texts, (Words{"Dear Oskar,", "Visible line about Oskar"}));
  // Oneshot: 1024 asked; 0.6 is a candidate, 0.59 is not, hot words are not.
  {
    LogCapture logs;
    auto p = pool_of(focused_hotwords_update(request(FocusedRouteKind::Oneshot, {"kavlo"}, {}), ctx));
    ASSERT_TRUE(p);
    EXPECT_EQ(s.ner_cap, 1024u);
    EXPECT_EQ(p->texts, (Words{"Oskar"}));
    auto info = logs.find("Retrieval pool encoded; awaiting oneshot finalize for top-K retrieval");
    ASSERT_TRUE(info);
    EXPECT_EQ(LogCapture::field(*info, "pre_filtered_low_score"), "1");
    EXPECT_EQ(LogCapture::field(*info, "pre_filtered_user_hotword"), "1");
  }
  // All below the score: direct hot words, with no score test.
  s.entities = {{"Oskar", "person", 0.1f}, {"Lisbon", "place", 0.2f}};
  {
    LogCapture logs;
    EXPECT_EQ(words_of(focused_hotwords_update(request(FocusedRouteKind::Oneshot, {}, {}), ctx)),
              (Words{"Oskar", "Lisbon"}));
    auto info = logs.find("Retrieval pool: all NER entities pre-filtered, skipping encode");
    ASSERT_TRUE(info);
    EXPECT_EQ(LogCapture::field(*info, "pre_filtered_low_score"), "2");
  }
  // No entities: nothing, and no model consulted; no screen and no field: no texts at all.
  s.entities.clear();
  const int calls = s.retrieval_calls;
  EXPECT_TRUE(unchanged(focused_hotwords_update(request(FocusedRouteKind::Oneshot, {}, {}), ctx)));
  EXPECT_EQ(s.retrieval_calls, calls);
  s.screen_error = "AX walk skipped: excluded app";
  const int ner = s.ner_calls;
  LogCapture logs;
  EXPECT_TRUE(unchanged(focused_hotwords_update(request(FocusedRouteKind::Streaming, {}, {}), std::nullopt)));
  EXPECT_TRUE(logs.find("vantro-screen snapshot failed; NER input limited to current_value"));
  EXPECT_EQ(s.ner_calls, ner);
}

class CaptureHook final : public FocusedTextHook {
 public:
  std::optional<FocusedTextContext> capture_focused_text() override {
    ++calls;
    return answer;
  }
  std::optional<FocusedTextContext> answer;
  int calls = 0;
};

TEST_F(FocusedUpdate, WorkerContextAndDelivery) {
  auto hook = std::make_shared<CaptureHook>();
  hook->answer = FocusedTextContext{"Hello Oskar", "Oskar", std::nullopt};
  auto platform = std::make_shared<PlatformServices>();
  platform->focused_text = hook;
  auto start = [&](std::optional<DictationContext> ctx) {
    return spawn_focused_hotwords_worker(FocusedHotwordsStart{"w1", std::move(ctx), {}, {"Pooled"}, platform,
                                                              FocusedRouteKind::Streaming});
  };
  auto wait = [](FocusedHotwordsSlot& slot) -> std::optional<FocusedHotwordsResult> {
    for (int i = 0; i < 2000; ++i) {
      bool gone = false;
      if (auto r = poll_focused_hotwords(slot, "w1", gone)) return r;
      if (gone) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  };
  // No context from the front end: the captured one is delivered.
  auto slot = start(std::nullopt);
  ASSERT_TRUE(slot);
  auto r = wait(*slot);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->context && r->context->text);
  EXPECT_EQ(r->context->text->current_value, "Hello Oskar");
  EXPECT_EQ(r->context->text->selection->selected_text, "Oskar");
  EXPECT_EQ(words_of(r->update), (Words{"Pooled"}));
  // A front-end context: no capture, that context delivered.
  DictationContext given;
  given.text = DictationTextContext{"From the app", std::nullopt};
  {
    LogCapture logs;
    slot = start(given);
    r = wait(*slot);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->context, given);
    EXPECT_EQ(hook->calls, 1);
    EXPECT_TRUE(logs.find("Dictation context already set; skip focused text capture"));
  }
  // Abandoned before it finishes: the result is dropped, the worker ends.
  FocusedHotwordsRequest req;
  auto [tx, rx] = kavlo::make_channel<FocusedHotwordsResult>(1);
  req.session_id = "w2";
  req.results = std::move(tx);
  req.abandoned = std::make_shared<std::atomic<bool>>(true);
  capture_focused_text_context(std::move(req));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace vantro::session_runtime
