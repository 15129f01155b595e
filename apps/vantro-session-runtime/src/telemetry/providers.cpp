// Batching, secret scrubbing and the log and span providers.
#include <chrono>
#include <limits>

#include "kavlo/base/thread.hpp"
#include "vantro/session_runtime/telemetry/env.hpp"
#include "vantro/session_runtime/telemetry/otlp.hpp"

namespace vantro::session_runtime::telemetry {

namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_logs = opentelemetry::proto::logs::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;

namespace {

int64_t now_unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Raw bytes, not hex: the protobuf id fields are of type bytes.
template <size_t N>
std::string bytes_of(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

pb_logs::SeverityNumber severity(kavlo::log::Level l) {
  switch (l) {
    case kavlo::log::Level::Trace: return pb_logs::SEVERITY_NUMBER_TRACE;
    case kavlo::log::Level::Debug: return pb_logs::SEVERITY_NUMBER_DEBUG;
    case kavlo::log::Level::Info: return pb_logs::SEVERITY_NUMBER_INFO;
    case kavlo::log::Level::Warn: return pb_logs::SEVERITY_NUMBER_WARN;
    case kavlo::log::Level::Error: return pb_logs::SEVERITY_NUMBER_ERROR;
  }
  return pb_logs::SEVERITY_NUMBER_UNSPECIFIED;
}

// Expects a name made of capital letters alone, since every character is shifted without a check.
std::string lower_level(kavlo::log::Level l) {
  std::string s(kavlo::log::level_name(l));
  for (char& c : s) c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Spans are listed from the outermost to the innermost, so the search runs backwards; empty
// entries are passed over. Returns null when no span is open.
const kavlo::trace::SpanData* innermost(const kavlo::log::Event& e) {
  for (auto it = e.spans.rbegin(); it != e.spans.rend(); ++it)
    if (*it) return it->get();
  return nullptr;
}

}  // namespace

// --- conversions ---------------------------------------------------------

void set_any_value(pb_common::AnyValue* out, const kavlo::log::Value& v) {
  // One overload per type held by the value. Having both integer overloads matters because
  // unsigned numbers need the range check below.
  struct V {
    pb_common::AnyValue* out;
    void operator()(bool b) const { out->set_bool_value(b); }
    void operator()(int64_t i) const { out->set_int_value(i); }
    void operator()(uint64_t u) const {
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        out->set_int_value(static_cast<int64_t>(u));
      else
        out->set_string_value(std::to_string(u));
    }
    void operator()(double d) const { out->set_double_value(d); }
    void operator()(const std::string& s) const { out->set_string_value(to_valid_utf8(s)); }
  };
  std::visit(V{out}, v);
}

void add_attribute(google::protobuf::RepeatedPtrField<pb_common::KeyValue>* out, std::string_view key,
                   const kavlo::log::Value& v) {
  auto* kv = out->Add();
  kv->set_key(to_valid_utf8(key));
  set_any_value(kv->mutable_value(), v);
}

void fill_resource(opentelemetry::proto::resource::v1::Resource* out, const StringAttributes& attrs) {
  for (const auto& [k, v] : attrs) add_attribute(out->mutable_attributes(), k, kavlo::log::Value(v));
}

// --- batching ------------------------------------------------------------

template <typename Item>
BatchProcessor<Item>::BatchProcessor(std::string thread_name, BatchConfig config, ExportFn export_fn)
    : config_(config), export_fn_(std::move(export_fn)) {
  thread_ = kavlo::spawn_named(std::move(thread_name), [this] { run(); });
}

// Stopping takes precedence over queued work: an export in progress is finished, but what is still
// queued is not sent, so a caller who needs it calls force_flush first.
template <typename Item>
BatchProcessor<Item>::~BatchProcessor() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  kavlo::join_quietly(thread_);
}

template <typename Item>
void BatchProcessor<Item>::push(Item item) {
  {
    std::lock_guard lk(mu_);
    if (queue_.size() >= config_.max_queue_size) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(item));
    ++pushed_;
    // The worker is woken when a full batch is ready; smaller amounts wait for its timer. With a
    // batch size of 3 the first two pushes return here and the third notifies.
    if (queue_.size() < config_.max_export_batch_size) return;
  }
  cv_.notify_all();
}

template <typename Item>
void BatchProcessor<Item>::force_flush() {
  std::unique_lock lk(mu_);
  const uint64_t target = pushed_;
  if (exported_upto_ >= target) return;
  // The target only rises, so a flush that starts later cannot cancel an earlier one with a higher
  // mark.
  if (flush_target_ < target) flush_target_ = target;
  cv_.notify_all();
  done_cv_.wait_for(lk, config_.export_timeout, [&] { return exported_upto_ >= target || stop_; });
}

template <typename Item>
size_t BatchProcessor<Item>::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

template <typename Item>
void BatchProcessor<Item>::run() {
  // mu_ is held except while export_fn_ runs. The positions pushed_ and exported_upto_ count
  // accepted items, so they can be compared with flush_target_.
  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
  for (;;) {
    cv_.wait_until(lk, deadline, [&] {
      return stop_ || queue_.size() >= config_.max_export_batch_size || flush_target_ > exported_upto_;
    });
    if (stop_) return;
    const bool timer = std::chrono::steady_clock::now() >= deadline;
    const bool flushing = flush_target_ > exported_upto_;
    // Export full batches, and on the timer or a flush whatever is queued.
    while (!queue_.empty() && (queue_.size() >= config_.max_export_batch_size || timer || flushing)) {
      // With a batch size of 512 and 1200 items queued, a size wake-up sends 512 and 512 and
      // leaves 176 for later. On the timer or a flush the 176 go out as well.
      const size_t n = std::min(queue_.size(), config_.max_export_batch_size);
      std::vector<Item> batch;
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // The export can take as long as a network request; without the unlock each push would block
      // for that time.
      lk.unlock();
      export_fn_(batch);
      lk.lock();
      // Counted after the export, so force_flush also waits for a batch that has left the queue
      // but is still being sent.
      exported_upto_ += n;
    }
    // Nothing is queued or in flight at this point, so every accepted item has been handed over.
    if (queue_.empty()) exported_upto_ = pushed_;
    done_cv_.notify_all();
    // Moved on only when the timer fired. An export caused by size or a flush leaves the schedule
    // as it was.
    if (timer) deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
  }
}

// --- secrets -------------------------------------------------------------

SecretScrubber::SecretScrubber(std::vector<std::string> fixed_secrets) {
  // Secrets shorter than 6 characters are not masked, as they could match ordinary text. An empty
  // one would match at every position and scrub would not end.
  for (auto& s : fixed_secrets)
    if (s.size() >= 6) fixed_.push_back(std::move(s));
}

// The context token is fetched on every call, so one that is set or changed after the scrubber was
// built is covered. The same minimum length applies to it.
std::vector<std::string> SecretScrubber::secrets() const {
  std::vector<std::string> out = fixed_;
  if (auto token = telemetry_context_token(); token && token->size() >= 6) out.push_back(*token);
  return out;
}

bool SecretScrubber::contains_secret(std::string_view s) const {
  for (const auto& secret : secrets())
    if (s.find(secret) != std::string_view::npos) return true;
  return false;
}

// Masks every occurrence: with the secret "abcdef", "key=abcdef;" becomes "key=<redacted>;".
void SecretScrubber::scrub(std::string& s) const {
  for (const auto& secret : secrets()) {
    size_t pos = 0;
    while ((pos = s.find(secret, pos)) != std::string::npos) {
      s.replace(pos, secret.size(), "<redacted>");
      // 10 is the length of "<redacted>". Continuing behind the mask stops a secret that is itself
      // part of that word from being replaced over and over.
      pos += 10;
    }
  }
}

// Changes string values alone; names, numbers and booleans stay as they are.
void SecretScrubber::scrub(std::vector<kavlo::log::Field>& fields) const {
  for (auto& f : fields)
    if (auto* str = std::get_if<std::string>(&f.value)) scrub(*str);
}

// Returns a masked copy, or nullopt when the message and the string fields contain no secret, so
// the common case costs no copy and the caller uses the original event.
std::optional<kavlo::log::Event> SecretScrubber::scrubbed(const kavlo::log::Event& e) const {
  const auto all = secrets();
  if (all.empty()) return std::nullopt;
  auto has = [&](std::string_view s) {
    for (const auto& secret : all)
      if (s.find(secret) != std::string_view::npos) return true;
    return false;
  };
  bool found = has(e.message);
  for (const auto& f : e.fields)
    if (const auto* str = std::get_if<std::string>(&f.value); str && has(*str)) found = true;
  if (!found) return std::nullopt;
  kavlo::log::Event copy = e;
  scrub(copy.message);
  scrub(copy.fields);
  return copy;
}

// --- logs ----------------------------------------------------------------

LoggerProvider::LoggerProvider(std::unique_ptr<HttpExporter> exporter, StringAttributes resource, BatchConfig batch,
                               std::shared_ptr<const SecretScrubber> scrubber)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      scrubber_(std::move(scrubber)),
      batch_("otel-logs-batch", batch, [this](std::vector<Item>& items) { export_batch(items); }) {}

// Builds the record on the calling thread and leaves the sending to the batch thread. The event
// can be gone by then, so everything needed is copied here.
void LoggerProvider::emit(const kavlo::log::Event& e) {
  Item item;
  item.scope = e.target;
  auto& r = item.record;
  r.set_time_unix_nano(static_cast<uint64_t>(e.unix_nanos));
  r.set_observed_time_unix_nano(static_cast<uint64_t>(now_unix_nanos()));
  r.set_severity_number(severity(e.level));
  r.set_severity_text(std::string(kavlo::log::level_name(e.level)));
  std::string body = e.message;
  // Masked before the UTF-8 repair, because changed bytes could keep a secret from matching.
  if (scrubber_) scrubber_->scrub(body);
  r.mutable_body()->set_string_value(to_valid_utf8(body));
  for (const auto& f : e.fields) {
    kavlo::log::Value v = f.value;
    if (auto* s = std::get_if<std::string>(&v); s && scrubber_) scrubber_->scrub(*s);
    add_attribute(r.mutable_attributes(), f.name, v);
  }
  // The context processor runs before the batch processor.
  for (const auto& [k, v] : telemetry_context_attributes()) add_attribute(r.mutable_attributes(), k, v);
  // Ties the record to the innermost open span; outside a span the ids stay unset.
  if (const auto* span = innermost(e)) {
    r.set_trace_id(bytes_of(span->context.trace_id));
    r.set_span_id(bytes_of(span->context.span_id));
    r.set_flags(span->context.flags);
  }
  batch_.push(std::move(item));
}

void LoggerProvider::export_batch(std::vector<Item>& items) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  fill_resource(rl->mutable_resource(), resource_);
  // Groups the records by scope: targets A, B, A give two entries, A with two records and B with
  // one. The stored pointers stay valid while more scopes are added, since protobuf allocates
  // repeated messages separately.
  std::map<std::string, pb_logs::ScopeLogs*> scopes;
  for (auto& item : items) {
    auto& sl = scopes[item.scope];
    if (!sl) {
      sl = rl->add_scope_logs();
      sl->mutable_scope()->set_name(to_valid_utf8(item.scope));
    }
    *sl->add_log_records() = std::move(item.record);
  }
  std::string body;
  req.SerializeToString(&body);
  (void)exporter_->post(body);  // a failed batch is dropped
}

// --- traces --------------------------------------------------------------

TracerProvider::Settings TracerProvider::Settings::from_env() {
  Settings s;
  if (auto v = env_var_trimmed("OTEL_TRACES_SAMPLER")) {
    std::string name = *v;
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    s.parent_based = name.starts_with("parentbased_");
    // 12 is the length of "parentbased_", so "parentbased_traceidratio" leaves "traceidratio".
    if (s.parent_based) name = name.substr(12);
    if (name == "always_off") s.root_sampler = Sampler::AlwaysOff;
    else if (name == "traceidratio") s.root_sampler = Sampler::TraceIdRatio;
    else if (name == "always_on") s.root_sampler = Sampler::AlwaysOn;
    else s = Settings{};  // unknown sampler: the default
    if (s.root_sampler == Sampler::TraceIdRatio) {
      // Stands when the argument is missing, has trailing characters or lies outside 0 to 1; then
      // every trace is meant to be kept.
      s.ratio = 1.0;
      if (auto arg = env_var_trimmed("OTEL_TRACES_SAMPLER_ARG")) {
        try {
          size_t used = 0;
          const double r = std::stod(*arg, &used);
          if (used == arg->size() && r >= 0.0 && r <= 1.0) s.ratio = r;
        } catch (...) {
        }
      }
    }
  }
  // The number must take up the whole text. Anything unreadable or too large keeps the default, as
  // stoull throws and the exception is swallowed here.
  auto limit = [](const char* name, size_t def) -> size_t {
    if (auto v = env_var_trimmed(name)) {
      try {
        size_t used = 0;
        const unsigned long long n = std::stoull(*v, &used);
        if (used == v->size()) return static_cast<size_t>(n);
      } catch (...) {
      }
    }
    return def;
  };
  s.attribute_count_limit = limit("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", s.attribute_count_limit);
  s.event_count_limit = limit("OTEL_SPAN_EVENT_COUNT_LIMIT", s.event_count_limit);
  return s;
}

TracerProvider::TracerProvider(std::unique_ptr<HttpExporter> exporter, StringAttributes resource, BatchConfig batch,
                               Settings settings, std::shared_ptr<const SecretScrubber> scrubber)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      settings_(settings),
      scrubber_(std::move(scrubber)),
      batch_("otel-spans-batch", batch,
             [this](std::vector<pb_trace::Span>& spans) { export_batch(spans); }) {}

// Decides on sampling and stores the result in the span's flags, which on_event and on_end later
// rely on. It therefore has to run before them.
void TracerProvider::on_start(kavlo::trace::SpanData& span) {
  bool sampled;
  if (settings_.parent_based && span.has_parent()) {
    // The flag already in the span's context stands, so a trace is not cut apart halfway by a new
    // decision.
    sampled = span.context.sampled();
  } else {
    switch (settings_.root_sampler) {
      case Sampler::AlwaysOn: sampled = true; break;
      case Sampler::AlwaysOff: sampled = false; break;
      case Sampler::TraceIdRatio: {
        uint64_t low = 0;
        // Reads the last eight bytes of the trace id as a big-endian number; shifted right by one
        // it lies below 2^63. With a ratio of 0.25 the bound is 2^61, so ids whose last eight
        // bytes begin with 0x30 are sampled and those beginning with 0x40 are not. Depending on
        // the id alone, the decision is the same for all spans of a trace.
        for (int i = 8; i < 16; ++i) low = low << 8 | span.context.trace_id[i];
        const double bound = settings_.ratio * static_cast<double>(uint64_t{1} << 63);
        sampled = static_cast<double>(low >> 1) < bound;
        break;
      }
      default: sampled = true;
    }
  }
  // Changes the sampled bit and leaves the other flag bits alone.
  span.context.flags = sampled ? (span.context.flags | 0x01) : (span.context.flags & ~0x01);
  if (!sampled) return;
  // The context processor: attributes as of the moment the span starts.
  std::lock_guard lk(span.mu);
  for (auto& [k, v] : telemetry_context_attributes()) span.extra_attributes.emplace_back(k, v);
}

void TracerProvider::on_event(const kavlo::log::Event& e) {
  // Events inside a span become events of the innermost span; errors mark
  // it failed.
  for (auto it = e.spans.rbegin(); it != e.spans.rend(); ++it) {
    auto& span = *it;
    if (!span) continue;
    // An unsampled innermost span ends the search; the event is not moved to an outer span.
    if (!span->context.sampled()) return;
    std::lock_guard lk(span->mu);
    // on_end has read the events or is about to, so a late event is not added any more.
    if (span->ended) return;
    // Stored unmasked; on_end scrubs the name and the fields when it builds the exported span.
    kavlo::trace::SpanEvent ev{e.message, e.unix_nanos, e.fields};
    ev.fields.emplace_back("level", lower_level(e.level));
    ev.fields.emplace_back("target", e.target);
    span->events.push_back(std::move(ev));
    // Changes an unset status only, so an explicit Ok survives a later error event.
    if (e.level == kavlo::log::Level::Error && span->status == kavlo::trace::SpanStatus::Unset)
      span->status = kavlo::trace::SpanStatus::Error;
    return;
  }
}

// Converts the finished span into its protobuf form, masks secrets in its texts and queues it for
// the batch thread.
void TracerProvider::on_end(const kavlo::trace::SpanData& d) {
  if (!d.context.sampled()) return;
  pb_trace::Span s;
  s.set_trace_id(bytes_of(d.context.trace_id));
  s.set_span_id(bytes_of(d.context.span_id));
  if (d.has_parent()) s.set_parent_span_id(bytes_of(d.parent_span_id));
  // A sampled span with a local parent gets 0x101, one with a remote parent 0x301, provided no
  // other flag bits are set.
  uint32_t flags = d.context.flags | 0x100;  // "is remote" is known
  if (d.parent_remote) flags |= 0x200;
  s.set_flags(flags);
  std::string name = d.name;
  if (scrubber_) scrubber_->scrub(name);
  s.set_name(to_valid_utf8(name));
  s.set_kind(pb_trace::Span::SPAN_KIND_INTERNAL);
  s.set_start_time_unix_nano(static_cast<uint64_t>(d.start_unix_nanos));
  // Other threads may still add events to this span through on_event. The lock is held until the
  // function returns, so the order is the span's mutex first and the queue's second; the batch
  // worker does not take span mutexes.
  std::lock_guard lk(d.mu);
  s.set_end_time_unix_nano(static_cast<uint64_t>(d.end_unix_nanos));
  size_t dropped = 0;
  // Applies the limit in order of the calls below: the span's own fields come first, then the
  // namespace, the thread name and the context attributes. With a limit of 3 and three fields, the
  // later ones are counted as dropped and not sent.
  auto add = [&](const std::string& key, kavlo::log::Value v) {
    if (static_cast<size_t>(s.attributes_size()) >= settings_.attribute_count_limit) {
      ++dropped;
      return;
    }
    if (auto* str = std::get_if<std::string>(&v); str && scrubber_) scrubber_->scrub(*str);
    add_attribute(s.mutable_attributes(), key, v);
  };
  for (const auto& f : d.fields) add(f.name, f.value);
  add("code.namespace", d.target);
  if (!d.thread_name.empty()) add("thread.name", d.thread_name);
  for (const auto& f : d.extra_attributes) add(f.name, f.value);
  s.set_dropped_attributes_count(static_cast<uint32_t>(dropped));
  size_t dropped_events = 0;
  for (const auto& ev : d.events) {
    // The earliest events are kept and the rest are counted. Attributes of an event have no limit
    // here.
    if (static_cast<size_t>(s.events_size()) >= settings_.event_count_limit) {
      ++dropped_events;
      continue;
    }
    auto* pe = s.add_events();
    pe->set_time_unix_nano(static_cast<uint64_t>(ev.unix_nanos));
    std::string ev_name = ev.name;
    if (scrubber_) scrubber_->scrub(ev_name);
    pe->set_name(to_valid_utf8(ev_name));
    for (const auto& f : ev.fields) {
      kavlo::log::Value v = f.value;
      if (auto* str = std::get_if<std::string>(&v); str && scrubber_) scrubber_->scrub(*str);
      add_attribute(pe->mutable_attributes(), f.name, v);
    }
  }
  s.set_dropped_events_count(static_cast<uint32_t>(dropped_events));
  // An unset status is left out altogether, along with its message.
  if (d.status != kavlo::trace::SpanStatus::Unset) {
    auto* st = s.mutable_status();
    st->set_code(d.status == kavlo::trace::SpanStatus::Ok ? pb_trace::Status::STATUS_CODE_OK
                                                         : pb_trace::Status::STATUS_CODE_ERROR);
    std::string msg = d.status_message;
    if (scrubber_) scrubber_->scrub(msg);
    st->set_message(to_valid_utf8(msg));
  }
  batch_.push(std::move(s));
}

// Runs on the batch thread. All spans go under one scope, as their own target is already in
// code.namespace. The spans are moved from, and a failed post is not repeated.
void TracerProvider::export_batch(std::vector<pb_trace::Span>& spans) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  fill_resource(rs->mutable_resource(), resource_);
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(kServiceName);
  for (auto& s : spans) *ss->add_spans() = std::move(s);
  std::string body;
  req.SerializeToString(&body);
  (void)exporter_->post(body);
}

// The member functions are defined in this file and not in the header, so other files can link
// against these three item types alone. A new item type needs its own line here, below the
// definitions.
template class BatchProcessor<pb_trace::Span>;
template class BatchProcessor<LoggerProvider::Item>;
template class BatchProcessor<std::string>;

}  // namespace vantro::session_runtime::telemetry
