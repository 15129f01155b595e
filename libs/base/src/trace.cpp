/*
 * Creates trace spans, tracks the open ones in a stack per thread, and reads and writes W3C
 * traceparent text. start_span() finds the parent, fills in the span's data and reports the start;
 * a Scope puts the span on the stack, and end() reports it finished. A span keeps the subscriber
 * it started with, so both reports go to the same one. The mutex in SpanData guards what may
 * change after the start, and once a span has ended its setters change nothing.
 */
#include "kavlo/base/trace.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "kavlo/base/thread.hpp"

namespace kavlo::trace {

namespace {

int64_t now_unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::mt19937_64& rng() {
  // One generator per thread needs no lock. Thread id and time are mixed into the seed so that
  // threads differ even where random_device gives little variation.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(),
                      static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())),
                      static_cast<unsigned>(now_unix_nanos())};
    return std::mt19937_64(seq);
  }());
  return gen;
}

// An id of zeros means "none" here: it marks an invalid context and a span without a parent.
template <size_t N>
bool all_zero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& a) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[a[i] >> 4];
    out[2 * i + 1] = kDigits[a[i] & 0x0f];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed by the format
}

// After a bad digit `out` may already hold some decoded bytes, so use it only when the result is
// true.
template <size_t N>
bool from_hex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The innermost span is last. The shared pointers keep a span's data alive while its scope is
// open, even after end(). A new thread starts with an empty stack, so a parent from another thread
// has to be passed in SpanOptions.
thread_local std::vector<std::shared_ptr<SpanData>> t_stack;

}  // namespace

bool SpanContext::valid() const { return !all_zero(trace_id) && !all_zero(span_id); }
std::string SpanContext::trace_id_hex() const { return to_hex(trace_id); }
std::string SpanContext::span_id_hex() const { return to_hex(span_id); }

bool SpanData::has_parent() const { return !all_zero(parent_span_id); }

std::optional<SpanContext> parse_traceparent(std::string_view text) {
  // version "-" trace-id "-" parent-id "-" flags
  if (text.size() < 55) return std::nullopt;
  // The offsets follow from the field widths: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55, with dashes at 2,
  // 35 and 52.
  if (text[2] != '-' || text[35] != '-' || text[52] != '-') return std::nullopt;
  std::array<uint8_t, 1> version{};
  // The format reserves version ff as invalid.
  if (!from_hex(text.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 is exactly 55 characters; later versions may append "-...".
  if (version[0] == 0 && text.size() != 55) return std::nullopt;
  if (version[0] != 0 && text.size() > 55 && text[55] != '-') return std::nullopt;
  SpanContext ctx;
  std::array<uint8_t, 1> flags{};
  if (!from_hex(text.substr(3, 32), ctx.trace_id) || !from_hex(text.substr(36, 16), ctx.span_id) ||
      !from_hex(text.substr(53, 2), flags))
    return std::nullopt;
  if (!ctx.valid()) return std::nullopt;
  // The whole flags byte is kept, so format_traceparent() passes on bits that this code does not
  // interpret.
  ctx.flags = flags[0];
  ctx.remote = true;
  return ctx;
}

std::string format_traceparent(const SpanContext& ctx) {
  if (!ctx.valid()) return {};
  std::array<uint8_t, 1> flags{ctx.flags};
  return "00-" + to_hex(ctx.trace_id) + "-" + to_hex(ctx.span_id) + "-" + to_hex(flags);
}

TraceId new_trace_id() {
  TraceId id{};
  // Draws again in the rare case of all zeros, which would read as no id.
  do {
    uint64_t a = rng()(), b = rng()();
    for (int i = 0; i < 8; ++i) {
      id[i] = static_cast<uint8_t>(a >> (8 * i));
      id[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
  } while (all_zero(id));
  return id;
}

SpanId new_span_id() {
  SpanId id{};
  do {
    uint64_t a = rng()();
    for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(a >> (8 * i));
  } while (all_zero(id));
  return id;
}

Span start_span(log::Level level, std::string_view target, std::string name,
                std::vector<log::Field> fields, SpanOptions options) {
  auto sub = log::subscriber();
  // The empty Span accepts every call and does nothing. Its Scope pushes nothing either, so spans
  // started inside attach to the nearest enclosing span that is enabled.
  if (!sub->enabled(target, level)) return Span();
  auto d = std::make_shared<SpanData>();
  d->target.assign(target);
  d->level = level;
  d->name = std::move(name);
  d->fields = std::move(fields);
  d->start_unix_nanos = now_unix_nanos();
  d->thread_name = current_thread_name();
  d->subscriber = sub;

  SpanContext parent;
  // A valid explicit parent wins even when root is set. An invalid one is ignored, and the choice
  // falls to root or to the current span of this thread.
  if (options.parent && options.parent->valid())
    parent = *options.parent;
  else if (!options.root)
    parent = current_context();
  if (parent.valid()) {
    d->context.trace_id = parent.trace_id;
    // Inherited, so the sampling decision made at the start of the trace holds for its children.
    d->context.flags = parent.flags;
    d->parent_span_id = parent.span_id;
    d->parent_remote = parent.remote;
  } else {
    d->context.trace_id = new_trace_id();
    d->context.flags = 0x01;  // a new trace is sampled
  }
  d->context.span_id = new_span_id();
  sub->on_span_start(*d);
  return Span(std::move(d));
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span held so far is ended first; otherwise its data would be replaced without a report
    // to the subscriber.
    end();
    data_ = std::move(other.data_);
  }
  return *this;
}

void Span::set_attribute(log::Field field) {
  if (!data_) return;
  std::lock_guard lk(data_->mu);
  if (data_->ended) return;
  // A name occurs once per lookup: setting "n" to 1 and then to 2 leaves the one field n=2 in its
  // old place.
  for (auto& f : data_->fields)
    if (f.name == field.name) {
      f.value = std::move(field.value);
      return;
    }
  data_->fields.push_back(std::move(field));
}

void Span::add_event(std::string name, std::vector<log::Field> fields) {
  if (!data_) return;
  std::lock_guard lk(data_->mu);
  if (data_->ended) return;
  data_->events.push_back(SpanEvent{std::move(name), now_unix_nanos(), std::move(fields)});
}

void Span::set_error(std::string message) {
  if (!data_) return;
  std::lock_guard lk(data_->mu);
  if (data_->ended) return;
  data_->status = SpanStatus::Error;
  data_->status_message = std::move(message);
}

void Span::set_ok() {
  if (!data_) return;
  std::lock_guard lk(data_->mu);
  if (data_->ended) return;
  data_->status = SpanStatus::Ok;
  // Removes the text left by an earlier set_error().
  data_->status_message.clear();
}

SpanContext Span::context() const { return data_ ? data_->context : SpanContext{}; }

void Span::end() {
  if (!data_) return;
  // Emptying data_ first makes a second end() return at once, and context() is empty from here on.
  // The ended flag is still needed for others that share the data.
  auto d = std::move(data_);
  {
    std::lock_guard lk(d->mu);
    if (d->ended) return;
    d->ended = true;
    d->end_unix_nanos = now_unix_nanos();
  }
  // Called after the lock is released, so the subscriber can take the span's mutex itself, as
  // format_event() does when a line is logged inside the span.
  if (d->subscriber) d->subscriber->on_span_end(*d);
}

Span::Scope::Scope(std::shared_ptr<SpanData> d) : data_(std::move(d)) {
  if (data_) t_stack.push_back(data_);
}

Span::Scope::~Scope() {
  if (!data_) return;
  // Scopes normally close in reverse order; take the innermost entry of
  // this span wherever it is so an out-of-order close does not unbalance
  // the stack.
  for (auto it = t_stack.rbegin(); it != t_stack.rend(); ++it)
    if (*it == data_) {
      // base() of a reverse iterator points one past its element, so stepping on by one first
      // gives the forward iterator to the match itself.
      t_stack.erase(std::next(it).base());
      break;
    }
}

SpanContext current_context() { return t_stack.empty() ? SpanContext{} : t_stack.back()->context; }

// Returns a copy, so an event keeps its spans alive after their scopes close.
std::vector<std::shared_ptr<SpanData>> current_spans() { return t_stack; }

}  // namespace kavlo::trace
