// Opening the microphone: a bounded cascade of candidate configurations, and
// the process-wide cache of the last configuration that worked.
#include <mutex>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "vantro/voice_engine/record/microphone.hpp"

namespace vantro::voice_engine::record {

namespace {

// Gives "Fixed(512)" for a fixed size of 512 frames and "Default" otherwise. The same text goes
// into the cached config's debug line and into the buffer_size string of MicrophoneStreamConfig,
// so changing it alters both logs and error messages.
std::string buffer_size_text(const ad::BufferSize& b) {
  return b.fixed ? fmt::format("Fixed({})", b.frames) : std::string("Default");
}

std::string configs_debug(const std::vector<MicrophoneStreamConfig>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += v[i].debug();
  }
  return s + "]";
}

std::vector<MicrophoneStreamConfig> to_stream_configs(const std::vector<CachedMicrophoneConfig>& v) {
  std::vector<MicrophoneStreamConfig> out;
  for (const auto& c : v) out.push_back(MicrophoneStreamConfig::from(c));
  return out;
}

// Guards g_cache. The accessors hold it just long enough to copy, assign or reset the value, so no
// device call runs under the lock.
std::mutex g_cache_mu;
// Empty until a config has been stored, and empty again after a clear. The cascade then has no
// cached candidate and begins with the device default.
std::optional<CachedMicrophoneConfig> g_cache;

}  // namespace

std::string CachedMicrophoneConfig::debug() const {
  return fmt::format(
      "CachedMicrophoneConfig {{ config: StreamConfig {{ channels: {}, sample_rate: {}, buffer_size: {} }}, "
      "sample_format: {} }}",
      config.channels, config.sample_rate, buffer_size_text(config.buffer_size), ad::sample_format_name(sample_format));
}

// Flattens a config into plain values and text for error reports. The buffer size and sample
// format become strings here, so the result is for display and cannot be used to open a stream.
MicrophoneStreamConfig MicrophoneStreamConfig::from(const CachedMicrophoneConfig& c) {
  return {c.config.channels, c.config.sample_rate, buffer_size_text(c.config.buffer_size),
          std::string(ad::sample_format_name(c.sample_format))};
}

std::string MicrophoneStreamConfig::debug() const {
  return fmt::format(
      "MicrophoneStreamConfig {{ channels: {}, sample_rate: {}, buffer_size: \"{}\", sample_format: \"{}\" }}",
      channels, sample_rate, buffer_size, sample_format);
}

const char* device_selection_text(DeviceSelection s) {
  return s == DeviceSelection::SystemDefault ? "system_default" : "selected";
}

// Adds each part only when it is present. The error for a single candidate carries
// attempted_config and an empty list, while the one that ends the cascade carries both, so its
// text also lists the whole sequence of rejected configs.
std::string UnsupportedStreamConfiguration::message() const {
  std::string m = fmt::format("unsupported microphone stream configuration for {} device",
                              device_selection_text(device_selection));
  if (attempted_config) m += ": attempted " + attempted_config->debug();
  if (!attempted_configs.empty()) m += "; attempted configs: " + configs_debug(attempted_configs);
  return m;
}

std::string UnsupportedStreamConfiguration::debug() const {
  return fmt::format(
      "UnsupportedStreamConfiguration {{ device_selection: {}, attempted_config: {}, attempted_configs: {} }}",
      device_selection == DeviceSelection::SystemDefault ? "SystemDefault" : "Selected",
      attempted_config ? "Some(" + attempted_config->debug() + ")" : std::string("None"),
      configs_debug(attempted_configs));
}

// Walks from the error down its chain of causes, so a match is still found when the
// unsupported-configuration error has been wrapped in another one.
bool is_unsupported_stream_configuration(const kavlo::Error& e) {
  for (const kavlo::Error* p = &e; p; p = p->cause())
    if (p->code() == kUnsupportedStreamConfigurationCode) return true;
  return false;
}

kavlo::Error no_input_device_error() { return kavlo::Error("No input device available", kNoInputDeviceCode); }

// Takes channels, sample rate and sample format from the device but sets the buffer size to
// Default, as the enumerated candidates do. Two configs that differ in nothing else therefore
// compare equal, and the duplicate checks in the cascade rely on that.
kavlo::Result<CachedMicrophoneConfig> query_default_input_config(const ad::Device& device) {
  auto c = device.default_input_config();
  if (!c) {
    KLOG_ERROR(kMicrophoneTarget, "Error while querying microphone configs",
               {{"error_type", "query_configs_failed"}, {"error_message", c.error().display()}});
    return kavlo::fail(kavlo::Error::msg("Error while querying microphone configs").caused_by(c.error()));
  }
  return CachedMicrophoneConfig{{c->channels, c->sample_rate, ad::BufferSize::Default()}, c->sample_format};
}

namespace {

// Rejected means the configuration does not suit the device and the next candidate may be tried.
// Failed means some other error, which ends the cascade unless the candidate came from the cache.
enum class Outcome { Opened, Rejected, Failed };
struct Attempt {
  Outcome outcome;
  std::unique_ptr<ad::Stream> stream;
  kavlo::Error error;
};

// State shared by the attempts of one cascade. Apart from selection and attempted it holds
// references to the caller's arguments, so it must not outlive that call. The attempted list holds
// rejected configs in the order they were tried.
struct CascadeContext {
  ad::Device& device;
  DeviceSelection selection;
  const kavlo::Sender<MicrophoneMessage>& tx;
  const std::shared_ptr<std::atomic<bool>>& running;
  std::vector<CachedMicrophoneConfig> attempted;
};

// Tries one candidate: builds the stream, starts it, and sorts the result into an Outcome. A
// config already in ctx.attempted is reported as Rejected without touching the device. A cached
// config that failed for another reason is not in that list, so it is tried again if the device
// default turns out to be the same.
Attempt open_microphone_stream(CascadeContext& ctx, const CachedMicrophoneConfig& cand, const char* source) {
  for (const auto& a : ctx.attempted)
    if (a == cand) return {Outcome::Rejected, nullptr, {}};
  if (cand.config.channels == 0)
    return {Outcome::Failed, nullptr, kavlo::Error("Microphone config has zero channels")};
  if (ad::is_dsd(cand.sample_format))
    return {Outcome::Failed, nullptr,
            kavlo::Error(fmt::format("Unsupported microphone sample format: {}",
                                     ad::sample_format_name(cand.sample_format)))};

  // Each attempt gets its own callback state, because the state is moved into the callback. The
  // channels and rate must be those of this candidate, and the callback is made for the same
  // sample format that the stream is built with.
  MicrophoneCallbackState st;
  st.tx = ctx.tx;
  st.running = ctx.running;
  st.channels = cand.config.channels;
  st.sample_rate = cand.config.sample_rate;
  auto built = ctx.device.build_input_stream(cand.config, cand.sample_format,
                                             make_microphone_input_callback(cand.sample_format, std::move(st)),
                                             on_microphone_stream_error);
  // Building and starting can both fail, so both paths leave their error in err, and the check
  // after them decides between Rejected and Failed.
  kavlo::Error err;
  if (!built) {
    if (built.error().code() == ad::kStreamConfigNotSupported) {
      KLOG_WARN(kMicrophoneTarget, "Microphone stream configuration is not supported by the device",
                {{"error_type", "unsupported_stream_configuration"},
                 {"device_selection", device_selection_text(ctx.selection)},
                 {"attempted_config", cand.debug()}});
      err = UnsupportedStreamConfiguration{ctx.selection, MicrophoneStreamConfig::from(cand), {}}.to_error();
    } else {
      err = std::move(built.error());
    }
  } else {
    auto stream = std::move(*built);
    auto played = stream->play();
    if (played) {
      KLOG_INFO(kMicrophoneTarget, "Microphone config candidate opened and started",
                {{"config_source", source}, {"attempted_config", cand.debug()}, {"result", "success"}});
      return {Outcome::Opened, std::move(stream), {}};
    }
    // The stream was built but did not start, so it is released here. The error is held in played,
    // not in the stream, and can still be moved out afterwards.
    stream.reset();
    err = std::move(played.error());
  }
  if (is_unsupported_stream_configuration(err)) {
    KLOG_WARN(kMicrophoneTarget, "Microphone config candidate rejected as unsupported",
              {{"config_source", source}, {"attempted_config", cand.debug()}, {"result", "rejected_unsupported"}});
    // Recording the config keeps later steps from trying it again and supplies the list for the
    // final error.
    ctx.attempted.push_back(cand);
    return {Outcome::Rejected, nullptr, {}};
  }
  return {Outcome::Failed, nullptr, std::move(err)};
}

}  // namespace

// Tries the cached config first, then the device default, then the configs built from the
// supported ranges, and returns the first stream that starts together with its config. The cache
// is only read through the cached argument; storing the winner or clearing a stale entry is left
// to the caller.
kavlo::Result<OpenedMicrophoneStream> open_microphone_stream_cascade(
    ad::Device& device, DeviceSelection selection, const kavlo::Sender<MicrophoneMessage>& tx,
    const std::shared_ptr<std::atomic<bool>>& running, const std::optional<CachedMicrophoneConfig>& cached) {
  CascadeContext ctx{device, selection, tx, running, {}};

  // No failure of the cached config is final, since it may date from another device or another
  // state of this one. Both outcomes are logged, and the search goes on with the default.
  if (cached) {
    auto a = open_microphone_stream(ctx, *cached, "cached");
    if (a.outcome == Outcome::Opened) return OpenedMicrophoneStream{std::move(a.stream), *cached};
    if (a.outcome == Outcome::Rejected)
      KLOG_WARN(kMicrophoneTarget, "Cached microphone config failed, rebuilding from default",
                {{"error_type", "cached_config_failed"}});
    else
      KLOG_WARN(kMicrophoneTarget, "Cached microphone config failed, rebuilding from default",
                {{"error_type", "cached_config_failed"}, {"error", a.error.display()}});
  }

  auto def = query_default_input_config(device);
  if (!def) return kavlo::fail(std::move(def.error()));
  {
    // From here on, only a rejection leads to the next candidate. Another error is returned at
    // once, so it is not hidden behind further attempts.
    auto a = open_microphone_stream(ctx, *def, "device_default");
    if (a.outcome == Outcome::Opened) return OpenedMicrophoneStream{std::move(a.stream), *def};
    if (a.outcome == Outcome::Failed) return kavlo::fail(std::move(a.error));
  }

  auto ranges = device.supported_input_configs();
  if (!ranges)
    return kavlo::fail(kavlo::Error::msg("Failed to query supported microphone configs").caused_by(ranges.error()));

  std::vector<CachedMicrophoneConfig> candidates;
  for (const auto& r : *ranges) {
    // The fixed rates come first, in order of preference, then the ends of the range, which cover
    // devices that support none of them. A range of 8000 to 48000 gives 48000, 44100, 32000, 16000
    // and 8000, with the maximum dropped as a duplicate. A range of just 96000 gives that one
    // rate. Each range adds at most six candidates, which bounds the search.
    for (uint32_t rate : {48000u, 44100u, 32000u, 16000u, r.max_sample_rate, r.min_sample_rate}) {
      if (rate < r.min_sample_rate || rate > r.max_sample_rate) continue;
      CachedMicrophoneConfig c{{r.channels, rate, ad::BufferSize::Default()}, r.sample_format};
      bool dup = false;
      for (const auto& e : candidates) dup = dup || e == c;
      if (!dup) candidates.push_back(c);
    }
  }
  // The list may contain the cached or default config again. If that one was rejected earlier,
  // open_microphone_stream skips it, so it is neither opened nor recorded twice.
  for (const auto& c : candidates) {
    auto a = open_microphone_stream(ctx, c, "supported_enumeration");
    if (a.outcome == Outcome::Opened) return OpenedMicrophoneStream{std::move(a.stream), c};
    if (a.outcome == Outcome::Failed) return kavlo::fail(std::move(a.error));
  }

  auto attempted = to_stream_configs(ctx.attempted);
  KLOG_WARN(kMicrophoneTarget, "All microphone config candidates rejected; bounded fallback giving up",
            {{"error_type", "unsupported_stream_configuration"},
             {"device_selection", device_selection_text(selection)},
             {"attempted_configs", configs_debug(attempted)},
             {"result", "all_candidates_rejected"}});
  // The error names the last rejected config as the attempted one and carries the full list, in
  // order, beside it.
  UnsupportedStreamConfiguration usc{selection, std::nullopt, attempted};
  if (!attempted.empty()) usc.attempted_config = attempted.back();
  return kavlo::fail(usc.to_error());
}

// Returns a copy made under the lock, so the caller can go on using it while another thread stores
// or clears the cache.
std::optional<CachedMicrophoneConfig> microphone_config_cache_get() {
  std::lock_guard lk(g_cache_mu);
  return g_cache;
}
void microphone_config_cache_store(const CachedMicrophoneConfig& c) {
  std::lock_guard lk(g_cache_mu);
  g_cache = c;
}
void microphone_config_cache_clear() {
  std::lock_guard lk(g_cache_mu);
  g_cache.reset();
}

// Clears the cache before asking the device, so that a missing device or a failed query leaves it
// empty and not filled with an older config. The stored config has been reported by the device but
// not yet opened. The cascade tries it as the cached candidate and moves on if it fails.
void warm_up_microphone_device_cache() {
  KLOG_DEBUG(kMicrophoneTarget, "Warming up microphone device cache");
  microphone_config_cache_clear();
  auto device = ad::shared_host()->default_input_device();
  if (!device) return;
  auto c = query_default_input_config(*device);
  if (!c) return;
  microphone_config_cache_store(*c);
  KLOG_DEBUG(kMicrophoneTarget, "Microphone device cache warmed up");
}

}  // namespace vantro::voice_engine::record
