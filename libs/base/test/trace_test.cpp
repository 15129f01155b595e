/*
 * Checks traceparent parsing, how a new span finds its parent, what spans report to the log
 * subscriber, and that metrics without a provider do nothing. WithSubscriber installs a
 * SpanRecorder for the length of one test, and the recorder notes span starts, span ends and
 * events. A span becomes current only through enter(), and the spans entered at that moment are
 * the ones a KLOG_INFO event carries.
 */
#include "kavlo/base/trace.hpp"

#include <gtest/gtest.h>

#include "kavlo/base/metrics.hpp"

namespace klog = kavlo::log;
namespace ktrace = kavlo::trace;

namespace {

// Records span starts and ends; enables targets starting with "on".
struct SpanRecorder : klog::Subscriber {
  std::vector<std::string> started, ended;
  std::vector<std::vector<std::string>> event_spans;  // names of the enclosing spans per event
  std::vector<std::string> lines;                     // formatted at a fixed time, without thread
  // The level is ignored, so a test turns a span off by its target alone, as with "other::x".
  bool enabled(std::string_view target, klog::Level) const override { return target.starts_with("on"); }
  void on_event(const klog::Event& e) override {
    // Keep no span references: spans hold their subscriber.
    std::vector<std::string> names;
    for (const auto& s : e.spans) names.push_back(s->name);
    event_spans.push_back(names);
    // The event is const and its time differs on each run; a copy with a fixed time lets a test
    // compare the whole line.
    klog::Event copy = e;
    copy.unix_nanos = 1'765'903'483'123'456'789LL;
    copy.thread_name = "worker";
    lines.push_back(klog::format_event(copy, false, false));
  }
  void on_span_start(ktrace::SpanData& s) override {
    started.push_back(s.name);
    // Stored apart from the span's own fields, so tests can tell what a subscriber added from what
    // the caller set.
    s.extra_attributes.push_back({"added", "yes"});
  }
  void on_span_end(const ktrace::SpanData& s) override { ended.push_back(s.name); }
};

// Members are initialised before the constructor body runs, so prev holds the old subscriber
// before rec replaces it. The destructor restores it even when a failed ASSERT returns early from
// the test.
struct WithSubscriber {
  std::shared_ptr<klog::Subscriber> prev = klog::subscriber();
  std::shared_ptr<SpanRecorder> rec = std::make_shared<SpanRecorder>();
  WithSubscriber() { klog::set_subscriber(rec); }
  ~WithSubscriber() { klog::set_subscriber(prev); }
};

}  // namespace

TEST(Trace, ParsesAndFormatsTraceparent) {
  const std::string good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  auto ctx = ktrace::parse_traceparent(good);
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->remote);
  EXPECT_TRUE(ctx->sampled());
  EXPECT_EQ(ctx->trace_id_hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(ctx->span_id_hex(), "00f067aa0ba902b7");
  EXPECT_EQ(ktrace::format_traceparent(*ctx), good);
  // A later version may carry more fields after the four known ones.
  EXPECT_TRUE(ktrace::parse_traceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00-extra"));

  // After the empty string, the cases are in order: a fifth field, version ff, an all-zero trace
  // id, an all-zero span id, upper-case hex, a wrong separator, a dash one place early with the
  // total length unchanged, and a flag digit that is not hex.
  for (const char* bad : {
           "",
           "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra",  // 00 has exactly four fields
           "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
           "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
           "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
           "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
           "00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
           "00-4bf92f3577b34da6a3ce929d0e0e473-600f067aa0ba902b7-01",
           "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0g",
       })
    EXPECT_FALSE(ktrace::parse_traceparent(bad)) << bad;
  // A default context has no ids to send, so it formats as an empty string and not as a header
  // full of zeros.
  EXPECT_EQ(ktrace::format_traceparent({}), "");
}

TEST(Trace, ParentComesFromOptionsThenCurrentSpanElseNewTrace) {
  WithSubscriber w;
  auto outer = ktrace::start_span(klog::Level::Info, "on::a", "outer");
  ASSERT_TRUE(outer.is_recording());
  EXPECT_FALSE(outer.data()->has_parent());
  EXPECT_TRUE(outer.context().sampled());
  {
    auto scope = outer.enter();
    // Started while outer is current, so it joins outer's trace and takes outer's span id as its
    // parent, but gets a span id of its own.
    auto inner = ktrace::start_span(klog::Level::Info, "on::a", "inner");
    EXPECT_EQ(inner.context().trace_id, outer.context().trace_id);
    EXPECT_EQ(inner.data()->parent_span_id, outer.context().span_id);
    EXPECT_NE(inner.context().span_id, outer.context().span_id);

    auto remote = ktrace::parse_traceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
    // An explicit parent wins over the current span. Its flags are 00, so the child is unsampled
    // too, although outer is sampled.
    auto adopted = ktrace::start_span(klog::Level::Info, "on::a", "adopted", {}, {remote, false});
    EXPECT_EQ(adopted.context().trace_id_hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_TRUE(adopted.data()->parent_remote);
    EXPECT_FALSE(adopted.context().sampled());  // the caller's decision is kept

    // The second option asks for a new root, which must hold even though outer is still current.
    auto fresh = ktrace::start_span(klog::Level::Info, "on::a", "fresh", {}, {std::nullopt, true});
    EXPECT_FALSE(fresh.data()->has_parent());
    EXPECT_NE(fresh.context().trace_id, outer.context().trace_id);

    KLOG_INFO("on::a", "inside");
  }
  KLOG_INFO("on::a", "outside");
  // The scope ended with the block, so nothing is current here, although outer itself has not
  // ended.
  EXPECT_FALSE(ktrace::current_context().valid());
  ASSERT_EQ(w.rec->event_spans.size(), 2u);
  // The spans inner, adopted and fresh were started but not entered, so the event lists outer
  // alone.
  EXPECT_EQ(w.rec->event_spans[0], std::vector<std::string>{"outer"});
  EXPECT_TRUE(w.rec->event_spans[1].empty());
}

TEST(Trace, DisabledSpanIsANoOpAndEndsReachTheSubscriberOnce) {
  WithSubscriber w;
  {
    auto off = ktrace::start_span(klog::Level::Info, "other::x", "off");
    // The recorder refuses this target, yet the caller can use the span as usual: setting an
    // attribute or entering it has no effect and leaves no current context.
    EXPECT_FALSE(off.is_recording());
    off.set_attribute({"k", 1});
    EXPECT_EQ(off.traceparent(), "");
    auto scope = off.enter();
    EXPECT_FALSE(ktrace::current_context().valid());
  }
  auto span = ktrace::start_span(klog::Level::Info, "on::x", "work", {{"a", 1}});
  // Setting an existing key overwrites it in place, so fields ends as a=2, b="two": two entries,
  // with a still first.
  span.set_attribute({"a", 2});
  span.set_attribute({"b", "two"});
  span.add_event("step", {{"n", 3}});
  span.set_error("broke");
  auto data = span.data();
  span.end();
  // The second end must not reach the subscriber again, and the attribute set after it is dropped,
  // which is why fields still has two entries below.
  span.end();
  span.set_attribute({"late", true});
  EXPECT_EQ(w.rec->started, std::vector<std::string>{"work"});
  EXPECT_EQ(w.rec->ended, std::vector<std::string>{"work"});
  ASSERT_EQ(data->fields.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(data->fields[0].value), 2);
  EXPECT_EQ(data->extra_attributes.size(), 1u);
  EXPECT_EQ(data->events.size(), 1u);
  EXPECT_EQ(data->status, ktrace::SpanStatus::Error);
  EXPECT_GE(data->end_unix_nanos, data->start_unix_nanos);
}

TEST(Trace, ConsoleLineShowsEnclosingSpansButNotSubscriberAttributes) {
  WithSubscriber w;
  auto outer = ktrace::start_span(klog::Level::Info, "on::a", "session", {{"id", "s 1"}});
  auto s1 = outer.enter();
  auto inner = ktrace::start_span(klog::Level::Info, "on::a", "step");
  // Locals are destroyed in reverse order, so inner stops being current before outer does, and
  // both before w restores the old subscriber.
  auto s2 = inner.enter();
  KLOG_INFO("on::a", "hello", {{"k", 1}});
  ASSERT_EQ(w.rec->lines.size(), 1u);
  // Spans print outermost first with their fields in braces; step has none, so it gets no braces.
  // The added=yes that on_span_start gave both spans must not appear.
  EXPECT_EQ(w.rec->lines[0], "2025-12-16T16:44:43.123456Z  INFO session{id=\"s 1\"}: step: on::a: hello k=1\n");
}

TEST(Metrics, MeterIsANoOpWithoutProvider) {
  kavlo::metrics::set_meter_provider(nullptr);
  auto m = kavlo::metrics::meter("x");
  EXPECT_TRUE(m.is_noop());
  m.u64_counter("c").add(1);
  m.f64_histogram("h").record(1.0);
  bool called = false;
  // With no provider nothing collects the gauge, so registering it must not run the callback.
  m.f64_observable_gauge("g", "", "1", [&](kavlo::metrics::F64Observer&) { called = true; });
  EXPECT_FALSE(called);
}
