// Spans: timed, named units of work with attributes and events.
//
// A span has a target and a level like a log event, and the installed
// Subscriber decides whether it is recorded (the same filter as events).
// A recorded span gets W3C trace and span ids; its parent is, in this order,
// the parent given in SpanOptions (for example one read from a
// "traceparent" header), the innermost span entered on the calling thread,
// or none (a new trace).
//
//   auto span = kavlo::trace::start_span(Level::Info, "vantro_session_runtime::server",
//                                        "start_session", {{"session_id", id}});
//   auto scope = span.enter();           // events logged here belong to the span
//   span.set_attribute({"route", "local"});
//   span.add_event("first_chunk");
//   std::string header = span.traceparent();   // pass the trace on
//   // ends when `span` is dropped, or at span.end()
//
// A span that the filter turns off is a cheap no-op: every call does
// nothing and traceparent() is "".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavlo/base/log.hpp"

namespace kavlo::trace {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t flags = 0;     // W3C trace flags; bit 0 = sampled
  bool remote = false;   // read from a carrier rather than started here

  // Both ids non-zero.
  bool valid() const;
  bool sampled() const { return (flags & 0x01) != 0; }
  std::string trace_id_hex() const;
  std::string span_id_hex() const;
};

// Parses a W3C "traceparent" value ("00-<32 hex>-<16 hex>-<2 hex>"); the
// result is marked remote. nullopt when malformed, when an id is all zeros
// or when the version is "ff". Later versions are read by their first four
// fields, as the format allows.
std::optional<SpanContext> parse_traceparent(std::string_view text);
// "00-<trace id>-<span id>-<flags>"; "" for an invalid context.
std::string format_traceparent(const SpanContext& ctx);

enum class SpanStatus : uint8_t { Unset, Ok, Error };

struct SpanEvent {
  std::string name;
  int64_t unix_nanos = 0;
  std::vector<log::Field> fields;
};

// The shared record of one recorded span. Subscribers read it; code that
// opens spans goes through Span. Members under "guarded" change while the
// span runs and are read under `mu`.
struct SpanData {
  std::string target;
  log::Level level = log::Level::Info;
  std::string name;
  SpanContext context;
  SpanId parent_span_id{};     // all zeros for a root span
  bool parent_remote = false;
  int64_t start_unix_nanos = 0;
  std::string thread_name;
  std::shared_ptr<log::Subscriber> subscriber;   // the one that recorded it

  mutable std::mutex mu;
  // guarded:
  std::vector<log::Field> fields;            // given at start and set later
  std::vector<log::Field> extra_attributes;  // added by the subscriber; exported, never printed
  std::vector<SpanEvent> events;
  SpanStatus status = SpanStatus::Unset;
  std::string status_message;
  int64_t end_unix_nanos = 0;
  bool ended = false;

  bool has_parent() const;
};

struct SpanOptions {
  // Parent to use instead of the current span (ignored when invalid).
  std::optional<SpanContext> parent;
  // Start a new trace even inside an entered span.
  bool root = false;
};

class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<SpanData> data) : data_(std::move(data)) {}
  Span(Span&&) noexcept = default;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span() { end(); }

  // False for a span the filter turned off (or a default-constructed one).
  bool is_recording() const { return data_ != nullptr; }
  void set_attribute(log::Field field);   // replaces a field of the same name
  void add_event(std::string name, std::vector<log::Field> fields = {});
  void set_error(std::string message);
  void set_ok();
  SpanContext context() const;
  std::string traceparent() const { return format_traceparent(context()); }
  // Ends the span once; later calls and calls on an ended span do nothing.
  void end();

  // While the returned scope lives, this span is the current span of the
  // calling thread: new spans become its children and log events carry it.
  class [[nodiscard]] Scope {
   public:
    Scope() = default;
    explicit Scope(std::shared_ptr<SpanData> d);
    Scope(Scope&& o) noexcept : data_(std::move(o.data_)) {}
    Scope& operator=(Scope&&) = delete;
    Scope(const Scope&) = delete;
    ~Scope();

   private:
    std::shared_ptr<SpanData> data_;
  };
  Scope enter() const { return Scope(data_); }

  const std::shared_ptr<SpanData>& data() const { return data_; }

 private:
  std::shared_ptr<SpanData> data_;
};

Span start_span(log::Level level, std::string_view target, std::string name,
                std::vector<log::Field> fields = {}, SpanOptions options = {});

// Context of the innermost span entered on this thread (invalid when none).
SpanContext current_context();
// Entered spans of this thread, outermost first.
std::vector<std::shared_ptr<SpanData>> current_spans();

// Random non-zero ids.
TraceId new_trace_id();
SpanId new_span_id();

}  // namespace kavlo::trace
