// The HAL on a PulseAudio server. The pulse thread (a threaded main loop)
// keeps a snapshot of the server's sinks, sources, streams and defaults up
// to date from subscription events; property reads answer from that
// snapshot and never wait for the server. Changes are queued to a
// notification thread that calls the listeners.
#include "kavlo/platform/pulse_hal.hpp"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>

namespace kavlo::platform::coreaudio {

namespace {

// The host clock of this HAL. host_timebase() reports 1/1, so host ticks are nanoseconds, and the
// monotonic clock does not jump when the wall clock is set.
uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// A missing key and an empty value read the same, which lets the callers compare without a
// separate test.
std::string prop(const std::map<std::string, std::string>& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

std::map<std::string, std::string> proplist_map(const pa_proplist* pl) {
  std::map<std::string, std::string> out;
  if (!pl) return out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(pl, &state)) {
    // pa_proplist_gets returns null for a value that is not valid text; such keys are left out of
    // the map.
    if (const char* v = pa_proplist_gets(pl, key)) out[key] = v;
  }
  return out;
}

// Has to agree with the sample spec in device_start(), since that is the data the IOProc receives.
// Samples are interleaved 32-bit floats, so a packet is one frame: with 2 channels, for instance,
// both byte counts would be 2 * 4 = 8.
AudioStreamBasicDescription tap_format() {
  AudioStreamBasicDescription f;
  f.mSampleRate = kPulseTapRate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerFrame = kPulseTapChannels * sizeof(float);
  f.mBytesPerPacket = f.mBytesPerFrame;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = kPulseTapChannels;
  f.mBitsPerChannel = 32;
  return f;
}

constexpr size_t kBlockBytes = size_t(kPulseBlockFrames) * kPulseTapChannels * sizeof(float);

// io_size carries the buffer's capacity in and the written size out. When the buffer is too small
// or null, neither it nor the buffer is touched.
OSStatus copy_out(const void* src, uint32_t size, uint32_t& io_size, void* out) {
  if (io_size < size || !out) return kAudioHardwareBadPropertySizeError;
  std::memcpy(out, src, size);
  io_size = size;
  return kAudioHardwareNoError;
}

}  // namespace

// The first match wins, so the order of the tests matters. A sink with bus "pci" and port
// "hdmi-output-0" is HDMI, because ports are looked at before the built-in buses; a device with
// bus "usb" is USB whatever its port is called.
uint32_t pulse_transport_type(const std::map<std::string, std::string>& p) {
  const std::string api = prop(p, "device.api"), bus = prop(p, "device.bus"), cls = prop(p, "device.class");
  if (api == "bluez" || bus == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
  if (bus == "usb") return kAudioDeviceTransportTypeUSB;
  const std::string port = prop(p, "port"), profile = prop(p, "device.profile.name");
  if (contains(port, "hdmi") || contains(profile, "hdmi")) return kAudioDeviceTransportTypeHDMI;
  if (contains(port, "displayport") || contains(profile, "displayport")) return kAudioDeviceTransportTypeDisplayPort;
  if (api == "raop" || p.count("raop.ip")) return kAudioDeviceTransportTypeAirPlay;
  if (bus == "pci" || bus == "isa" || bus == "platform") return kAudioDeviceTransportTypeBuiltIn;
  // A device that names no API counts as virtual. One with an API but no bus known here, such as
  // api "alsa" with an empty bus and class, falls through to unknown.
  if (cls == "abstract" || cls == "filter" || api.empty()) return kAudioDeviceTransportTypeVirtual;
  return kAudioDeviceTransportTypeUnknown;
}

namespace {

// Three locks divide the state: the main loop's lock covers the streams and the query count, mu_
// the snapshot and object tables, nmu_ the listeners and their queue. Pulse callbacks run under
// the main loop's lock and take mu_ or nmu_ inside it, so other threads must not take the main
// loop's lock while holding either of those. mu_ is also released before a notification is queued.
class PulseHal final : public Hal {
 public:
  PulseHal() = default;
  ~PulseHal() override;

  // Connects and loads the first snapshot; false with the reason in `error`.
  bool connect(const std::optional<std::string>& server, std::chrono::milliseconds timeout, std::string& error);

  OSStatus get_property_u32(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t& out) override;
  OSStatus add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 AudioObjectPropertyListenerProc proc, void* client_data) override;
  OSStatus remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    AudioObjectPropertyListenerProc proc, void* client_data) override;
  OSStatus get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  uint32_t& size) override;
  OSStatus get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t& io_size,
                             void* out) override;
  OSStatus get_property_string(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::optional<std::string>& out) override;
  // A fixed answer; it does not describe the machine the code runs on.
  OperatingSystemVersion operating_system_version() override { return {15, 0, 0}; }
  void host_timebase(uint32_t& numer, uint32_t& denom) override { numer = denom = 1; }
  OSStatus create_process_tap(const CATapDescription& description, AudioObjectID& out_tap) override;
  OSStatus destroy_process_tap(AudioObjectID tap) override;
  OSStatus create_aggregate_device(const CFDictionary& description, AudioObjectID& out_device) override;
  OSStatus destroy_aggregate_device(AudioObjectID device) override;
  OSStatus create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                             AudioDeviceIOProcID& out_id) override;
  OSStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) override;
  OSStatus device_start(AudioObjectID device, AudioDeviceIOProcID id) override;
  OSStatus device_stop(AudioObjectID device, AudioDeviceIOProcID id) override;

 private:
  // `name` is the server's name for the sink or source. It doubles as the device UID, as the key
  // that default_device() matches, and as the main sub-device of an aggregate.
  struct Device {
    bool sink = false;
    uint32_t index = 0;
    std::string name, description;
    uint32_t rate = 0;
    uint32_t transport = kAudioDeviceTransportTypeUnknown;
  };
  struct Stream {
    bool playback = false;
    // -1 when the client gave no usable pid; such a stream is kept but belongs to no process
    // object.
    int32_t pid = -1;
    bool corked = false;
  };
  struct Aggregate {
    std::string uid, name, main_uid;
  };
  // One IOProc; its record stream exists while it runs. Touched by the
  // pulse thread only under the main loop's lock.
  struct IoProc {
    // The read callback receives only the IoProc, so it finds its way back to the HAL through this
    // pointer.
    PulseHal* hal = nullptr;
    AudioObjectID device = 0;
    AudioDeviceIOProcID id = 0;
    AudioDeviceIOProc proc = nullptr;
    void* client_data = nullptr;
    std::string source;
    pa_stream* stream = nullptr;
    // Captured bytes that do not yet fill a block; the rest of one read waits here for the next.
    std::vector<uint8_t> pending;
    // Frames handed to the IOProc since the start, which is also the sample time of the next
    // block.
    uint64_t frames = 0;
    std::optional<uint64_t> anchor_ns;  // host time of frame 0
  };
  // Scope and element are not kept, so listeners are matched by object and selector alone.
  struct Listener {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyListenerProc proc;
    void* client_data;
  };
  using Key = std::pair<AudioObjectID, AudioObjectPropertySelector>;

  // ---- pulse thread -------------------------------------------------------
  static void on_context_state(pa_context* c, void* self);
  static void on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* self);
  static void on_server_info(pa_context* c, const pa_server_info* i, void* self);
  static void on_sink_info(pa_context* c, const pa_sink_info* i, int eol, void* self);
  static void on_source_info(pa_context* c, const pa_source_info* i, int eol, void* self);
  static void on_sink_input_info(pa_context* c, const pa_sink_input_info* i, int eol, void* self);
  static void on_source_output_info(pa_context* c, const pa_source_output_info* i, int eol, void* self);
  static void on_read(pa_stream* s, size_t nbytes, void* io);
  void track(pa_operation* op);  // counts a snapshot query until its last callback
  void query_done(int eol);
  void device_seen(bool sink, uint32_t index, const char* name, const char* description, uint32_t rate,
                   const pa_proplist* pl, const char* port, bool monitor);
  void device_gone(bool sink, uint32_t index);
  void stream_seen(bool playback, uint32_t index, const pa_proplist* pl, bool corked);
  void stream_gone(bool playback, uint32_t index);
  void deliver_blocks(IoProc& io);

  // ---- notification thread --------------------------------------------------
  void queue_notification(AudioObjectID object, AudioObjectPropertySelector selector);
  void notify_loop();

  // Calls with the main loop's lock held (from any thread but the pulse thread).
  bool wait_locked(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
  void stop_locked(IoProc& io);
  void stop_io(const std::shared_ptr<IoProc>& io);
  // The IOProc `id` of `device` (taken out of the table when `take`), or nullptr.
  std::shared_ptr<IoProc> io_proc(AudioObjectID device, AudioDeviceIOProcID id, bool take);

  // Object ids of the server's things: (kind, pulse index or pid).
  enum Kind : uint32_t { kSource = 0, kSink = 1, kProcess = 2 };
  using ObjectKey = std::pair<uint32_t, uint32_t>;
  AudioObjectID id_for(const ObjectKey& key);  // mu_ held
  std::optional<AudioObjectID> default_device(bool sink) const;  // mu_ held
  std::vector<AudioObjectID> device_ids() const;  // mu_ held
  std::vector<AudioObjectID> process_ids();  // mu_ held; gives new pids their ids

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  // Raised by track() and lowered by query_done(); connect() takes zero to mean that the first
  // snapshot is in.
  int pending_queries_ = 0;  // under the main loop's lock

  // The snapshot, the objects and the ids (mu_).
  mutable std::mutex mu_;
  // Set once the first snapshot has loaded and cleared when the connection fails. Nothing sets it
  // again, so a lost server needs a new PulseHal.
  bool connected_ = false;
  // One counter serves devices, processes, taps and aggregates, so an id found in one of the maps
  // cannot also mean something in another. It starts above kAudioObjectUnknown and
  // kAudioObjectSystemObject, which are 0 and 1.
  AudioObjectID next_id_ = 16;
  // Entries stay after their object is gone, so an id is not handed to a different object later.
  std::map<ObjectKey, AudioObjectID> ids_;
  std::map<AudioObjectID, Device> devices_;
  std::map<std::pair<bool, uint32_t>, Stream> streams_;  // (playback, pulse index)
  // Entries stay when a process's last stream ends: its object still answers for its pid and then
  // reports that it is not running.
  std::map<int32_t, AudioObjectID> process_objects_;
  std::string default_sink_, default_source_;
  std::map<AudioObjectID, CATapDescription> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  // Shared ownership lets an IoProc be taken out of the table under mu_ and stopped afterwards
  // under the main loop's lock.
  std::map<AudioDeviceIOProcID, std::shared_ptr<IoProc>> io_procs_;
  AudioDeviceIOProcID next_io_proc_id_ = 1;

  // Listeners and the notification queue (nmu_).
  std::mutex nmu_;
  std::condition_variable ncv_;
  std::vector<Listener> listeners_;
  std::deque<Key> queue_;
  bool quit_ = false;
  bool notifying_ = false;  // from the end of the first snapshot on
  std::optional<Listener> calling_;  // the listener the notification thread is calling
  std::thread notifier_;
};

// Also cleans up after a connect() that failed halfway, so the loop, the context and the notifier
// may each be missing. It joins the notification thread and therefore must not run on it.
PulseHal::~PulseHal() {
  {
    std::lock_guard lk(nmu_);
    quit_ = true;
  }
  ncv_.notify_all();
  // Joined before anything else is torn down, so no listener runs against a half-destroyed HAL. A
  // call in progress is waited for; notifications still queued are dropped.
  if (notifier_.joinable()) notifier_.join();
  if (!loop_) return;
  std::vector<std::shared_ptr<IoProc>> procs;
  {
    std::lock_guard lk(mu_);
    // Copied out so that mu_ is free again before the main loop's lock is taken; the pulse thread
    // takes the two in the opposite order.
    for (auto& [id, io] : io_procs_) procs.push_back(io);
  }
  pa_threaded_mainloop_lock(loop_);
  for (auto& io : procs) stop_locked(*io);
  if (ctx_) {
    // Disconnecting changes the context's state, which would otherwise call on_context_state() on
    // an object that is being destroyed.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
  }
  // The lock has to be released before the stop, which waits for the loop thread, and that thread
  // needs the lock to finish.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  // The context goes only after the loop thread has ended, and before the loop whose API it uses.
  if (ctx_) pa_context_unref(ctx_);
  pa_threaded_mainloop_free(loop_);
}

// Polls every 2 ms, because pa_threaded_mainloop_wait takes no deadline. `done` is evaluated with
// the lock held, and the lock is released during the sleep so that the pulse thread can run the
// callbacks that make it true. The lock is held again on return, whatever the result. The
// condition is tested before the clock, so one that is already met succeeds even past the
// deadline.
bool PulseHal::wait_locked(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pa_threaded_mainloop_unlock(loop_);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(loop_);
  }
  return true;
}

// Returns early on failure without undoing its steps; the destructor releases whatever exists by
// then. Meant to be called once per object, before it is shared.
bool PulseHal::connect(const std::optional<std::string>& server, std::chrono::milliseconds timeout,
                       std::string& error) {
  // One deadline covers both waits: with a timeout of 500 ms, a connection that takes 300 ms
  // leaves 200 ms for the snapshot.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) {
    error = "pa_threaded_mainloop_new failed";
    return false;
  }
  pa_threaded_mainloop_set_name(loop_, "pulse-hal");
  ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "kavlo");
  if (!ctx_) {
    error = "pa_context_new failed";
    return false;
  }
  pa_context_set_state_callback(ctx_, on_context_state, this);
  pa_context_set_subscribe_callback(ctx_, on_event, this);
  // Without a server name the library picks its default. NOAUTOSPAWN makes a missing server an
  // error instead of starting one.
  if (pa_context_connect(ctx_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = pa_strerror(pa_context_errno(ctx_));
    return false;
  }
  // Until here no loop thread exists, so the context could be set up without the lock. From now on
  // each use of it needs the lock.
  if (pa_threaded_mainloop_start(loop_) < 0) {
    error = "pa_threaded_mainloop_start failed";
    return false;
  }
  pa_threaded_mainloop_lock(loop_);
  auto state = [&] { return pa_context_get_state(ctx_); };
  // A failed state ends the wait as well, so a refused connection is reported at once and not
  // after the whole timeout.
  bool settled = wait_locked([&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); }, deadline);
  if (!settled || state() != PA_CONTEXT_READY) {
    error = settled ? pa_strerror(pa_context_errno(ctx_)) : "timed out connecting to the sound server";
    pa_threaded_mainloop_unlock(loop_);
    return false;
  }
  // Subscribe first, so that no change between the snapshot and the
  // subscription is missed (a change seen twice only refreshes twice).
  track(pa_context_subscribe(ctx_,
                             pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                    PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER),
                             [](pa_context*, int, void* self) { static_cast<PulseHal*>(self)->query_done(1); }, this));
  // The lock is held from the first track() until the wait below, so no reply can be handled
  // before the six queries are counted. The subscription and the server info end with a single
  // callback, the four lists with their end-of-list call.
  track(pa_context_get_server_info(ctx_, on_server_info, this));
  track(pa_context_get_sink_info_list(ctx_, on_sink_info, this));
  track(pa_context_get_source_info_list(ctx_, on_source_info, this));
  track(pa_context_get_sink_input_info_list(ctx_, on_sink_input_info, this));
  track(pa_context_get_source_output_info_list(ctx_, on_source_output_info, this));
  // A lost connection also ends the wait, since the remaining replies might never come. The state
  // is therefore read again below before the snapshot is accepted.
  const bool loaded = wait_locked([&] { return pending_queries_ == 0 || state() != PA_CONTEXT_READY; }, deadline);
  const bool ready = loaded && state() == PA_CONTEXT_READY;
  pa_threaded_mainloop_unlock(loop_);
  if (!ready) {
    error = loaded ? "the sound server connection failed" : "timed out reading the sound server's devices";
    return false;
  }
  {
    std::lock_guard lk(mu_);
    connected_ = true;
  }
  {
    std::lock_guard lk(nmu_);
    notifying_ = true;  // the first snapshot is no change
  }
  // The thread starts last, so the failure paths above leave no notifier to join.
  notifier_ = std::thread([this] { notify_loop(); });
  return true;
}

// ---- pulse thread -------------------------------------------------------------

void PulseHal::track(pa_operation* op) {
  // No operation means no callback, so counting it would keep connect() waiting until its
  // deadline.
  if (!op) return;
  ++pending_queries_;
  // Gives up only this reference; the query goes on and still calls back.
  pa_operation_unref(op);
}

void PulseHal::query_done(int eol) {
  // A positive eol marks the end of a list, a negative one an error; both finish a query, while 0
  // comes with an item. Queries begun by on_event() end here too without having been counted, so
  // the count is kept from going below zero.
  if (eol != 0 && pending_queries_ > 0) --pending_queries_;
}

void PulseHal::on_context_state(pa_context* c, void* self) {
  auto* h = static_cast<PulseHal*>(self);
  const pa_context_state_t st = pa_context_get_state(c);
  // The states on the way to a connection count as good, so this goes on only after a failure or a
  // disconnect.
  if (PA_CONTEXT_IS_GOOD(st)) return;
  // The server went away: every device with it.
  bool was = false;
  {
    // Taps, aggregates and ids are left in place, so their owners can still destroy them. System
    // object reads fail from here on because connected_ is false.
    std::lock_guard lk(h->mu_);
    was = h->connected_;
    h->connected_ = false;
    h->devices_.clear();
    h->streams_.clear();
    h->default_sink_.clear();
    h->default_source_.clear();
  }
  // A connection that never became usable showed nobody any devices, so there is no change to
  // report. The flag is read before it is cleared, which also keeps a second bad state from
  // reporting again.
  if (!was) return;
  for (auto sel : {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice,
                   kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultSystemOutputDevice})
    h->queue_notification(kAudioObjectSystemObject, sel);
}

// A new or changed object is queried again and its reply runs the same callback as the first
// snapshot. A removed one can no longer be queried, so it is dropped from the snapshot by its
// index. Nothing waits here: the reply arrives later on this same thread.
void PulseHal::on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* self) {
  auto* h = static_cast<PulseHal*>(self);
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool removed = (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
  pa_operation* op = nullptr;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SERVER: op = pa_context_get_server_info(c, on_server_info, h); break;
    case PA_SUBSCRIPTION_EVENT_SINK:
      if (removed) h->device_gone(true, index);
      else op = pa_context_get_sink_info_by_index(c, index, on_sink_info, h);
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      if (removed) h->device_gone(false, index);
      else op = pa_context_get_source_info_by_index(c, index, on_source_info, h);
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      if (removed) h->stream_gone(true, index);
      else op = pa_context_get_sink_input_info(c, index, on_sink_input_info, h);
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
      if (removed) h->stream_gone(false, index);
      else op = pa_context_get_source_output_info(c, index, on_source_output_info, h);
      break;
    default: break;
  }
  // The operation runs on without this reference; its callback updates the snapshot.
  if (op) pa_operation_unref(op);
}

void PulseHal::on_server_info(pa_context*, const pa_server_info* i, void* self) {
  auto* h = static_cast<PulseHal*>(self);
  // This reply has no end-of-list call, so its one callback finishes the query. It is counted
  // before the null test, because a failed query has finished too.
  h->query_done(1);
  if (!i) return;
  bool sink_changed = false, source_changed = false;
  {
    std::lock_guard lk(h->mu_);
    // Only names are stored. default_device() turns them into ids at each read, so it does not
    // matter whether the default or the device itself is reported first.
    const std::string sink = i->default_sink_name ? i->default_sink_name : "";
    const std::string source = i->default_source_name ? i->default_source_name : "";
    // Server events also come for other reasons; comparing with the stored names keeps those from
    // notifying listeners.
    sink_changed = sink != h->default_sink_;
    source_changed = source != h->default_source_;
    h->default_sink_ = sink;
    h->default_source_ = source;
  }
  if (sink_changed) {
    // PulseAudio has a single default sink, so it stands for both the output and the system output
    // default.
    h->queue_notification(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    h->queue_notification(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultSystemOutputDevice);
  }
  if (source_changed) h->queue_notification(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
}

void PulseHal::on_sink_info(pa_context*, const pa_sink_info* i, int eol, void* self) {
  auto* h = static_cast<PulseHal*>(self);
  // On the closing call, or on an error, there is no item behind `i`, so it must not be read.
  if (eol) return h->query_done(eol);
  h->device_seen(true, i->index, i->name, i->description, i->sample_spec.rate, i->proplist,
                 i->active_port ? i->active_port->name : nullptr, false);
}

void PulseHal::on_source_info(pa_context*, const pa_source_info* i, int eol, void* self) {
  auto* h = static_cast<PulseHal*>(self);
  if (eol) return h->query_done(eol);
  // For an ordinary source monitor_of_sink is PA_INVALID_INDEX; another value marks the monitor
  // that device_seen() leaves out.
  h->device_seen(false, i->index, i->name, i->description, i->sample_spec.rate, i->proplist,
                 i->active_port ? i->active_port->name : nullptr, i->monitor_of_sink != PA_INVALID_INDEX);
}

void PulseHal::on_sink_input_info(pa_context*, const pa_sink_input_info* i, int eol, void* self) {
  auto* h = static_cast<PulseHal*>(self);
  if (eol) return h->query_done(eol);
  h->stream_seen(true, i->index, i->proplist, i->corked != 0);
}

void PulseHal::on_source_output_info(pa_context*, const pa_source_output_info* i, int eol, void* self) {
  auto* h = static_cast<PulseHal*>(self);
  if (eol) return h->query_done(eol);
  h->stream_seen(false, i->index, i->proplist, i->corked != 0);
}

// Gives a key the same id each time. If {kSink, 0} is the first key seen, it gets 16, the next new
// key gets 17, and {kSink, 0} still yields 16 afterwards.
AudioObjectID PulseHal::id_for(const ObjectKey& key) {
  auto [it, fresh] = ids_.try_emplace(key, 0);
  if (fresh) it->second = next_id_++;
  return it->second;
}

// Handles first sightings and changes alike: the entry is replaced as a whole, and the difference
// from the old one decides what is announced. While the first snapshot loads, queue_notification()
// discards these announcements.
void PulseHal::device_seen(bool sink, uint32_t index, const char* name, const char* description, uint32_t rate,
                           const pa_proplist* pl, const char* port, bool monitor) {
  if (monitor) return;  // a sink's monitor is that sink's loopback, not an input device
  auto props = proplist_map(pl);
  // The active port is not a property of its own in the list, so it is added under the key that
  // pulse_transport_type() looks up.
  if (port) props["port"] = port;
  Device d{sink, index, name ? name : "", description ? description : "", rate, pulse_transport_type(props)};
  bool fresh = false, rate_changed = false;
  AudioObjectID id;
  {
    std::lock_guard lk(mu_);
    id = id_for({sink ? kSink : kSource, index});
    auto it = devices_.find(id);
    fresh = it == devices_.end();
    // Compared before the entry is overwritten. A change from 44100 to 48000 announces both the
    // nominal rate and the virtual format; a changed description alone announces nothing.
    rate_changed = !fresh && it->second.rate != rate;
    devices_[id] = std::move(d);
  }
  if (fresh) queue_notification(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  if (rate_changed) {
    queue_notification(id, kAudioDevicePropertyNominalSampleRate);
    queue_notification(id, kAudioStreamPropertyVirtualFormat);
  }
}

void PulseHal::device_gone(bool sink, uint32_t index) {
  bool gone = false;
  {
    std::lock_guard lk(mu_);
    // Looks the key up without creating an id. Monitor sources were never recorded, so their
    // removal finds nothing and announces nothing.
    auto it = ids_.find({sink ? kSink : kSource, index});
    gone = it != ids_.end() && devices_.erase(it->second) > 0;
  }
  if (gone) queue_notification(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
}

void PulseHal::stream_seen(bool playback, uint32_t index, const pa_proplist* pl, bool corked) {
  int32_t pid = -1;
  if (const char* p = pl ? pa_proplist_gets(pl, PA_PROP_APPLICATION_PROCESS_ID) : nullptr) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    // Takes only a whole, positive decimal number that fits an int32_t: "1234" gives 1234, while
    // "12ab", "", "0" and "-5" leave -1.
    if (end != p && *end == '\0' && v > 0 && v <= INT32_MAX) pid = int32_t(v);
  }
  bool list_changed = false;
  {
    std::lock_guard lk(mu_);
    // Listing the processes before and after shows whether the set itself changed. A second stream
    // from a pid that is already listed leaves both lists equal, so nothing is announced.
    auto before = process_ids();
    streams_[{playback, index}] = Stream{playback, pid, corked};
    list_changed = process_ids() != before;
  }
  if (list_changed) queue_notification(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

void PulseHal::stream_gone(bool playback, uint32_t index) {
  bool list_changed = false;
  {
    std::lock_guard lk(mu_);
    auto before = process_ids();
    streams_.erase({playback, index});
    // The list shrinks only when the last stream of a pid goes, so ending one of two streams is
    // not announced.
    list_changed = process_ids() != before;
  }
  if (list_changed) queue_notification(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

// Runs on the pulse thread. It moves what the server has sent into `pending`, then lets
// deliver_blocks() cut it into blocks of the size the IOProc expects.
void PulseHal::on_read(pa_stream* s, size_t, void* user) {
  auto& io = *static_cast<IoProc*>(user);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t n = 0;
    // Zero bytes mean the buffer is empty, in which case there is nothing to drop either.
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
    // Done once per start, before the first bytes go into `pending`, so deliver_blocks() can rely
    // on the anchor whenever it has a block. Later times follow from the frame count and do not
    // pick up the jitter of individual callbacks.
    if (!io.anchor_ns) {
      // The first sample's capture time: now, less what has been captured
      // since (this fragment, or the stream's latency when that is longer).
      pa_usec_t latency = 0;
      int negative = 0;
      // The fragment's duration in nanoseconds: at 48000 frames a second, for example, 480 frames
      // give 480 * 1e9 / 48000 = 10,000,000, or 10 ms.
      uint64_t back = uint64_t(double(n / (kPulseTapChannels * sizeof(float))) * 1e9 / kPulseTapRate);
      // pa_usec_t is in microseconds, hence the factor 1000. With a 10 ms fragment and a latency
      // of 25 ms, the anchor lies 25 ms back.
      if (pa_stream_get_latency(s, &latency, &negative) == 0 && !negative) back = std::max<uint64_t>(back, latency * 1000);
      const uint64_t now = monotonic_ns();
      // Unsigned subtraction would wrap to a huge time if `back` exceeded the clock, so the anchor
      // stops at 0.
      io.anchor_ns = now > back ? now - back : 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes)
      io.pending.insert(io.pending.end(), bytes, bytes + n);
    else
      io.pending.insert(io.pending.end(), n, 0);  // a hole in the stream: silence keeps the count
    // A hole has to be dropped like real data, otherwise the next peek would return it again.
    pa_stream_drop(s);
  }
  io.hal->deliver_blocks(io);
}

// Calls the IOProc once for each whole block and keeps the remainder: two and a half blocks
// pending make two calls and leave half a block. The IOProc runs on the pulse thread under the
// main loop's lock, so while it runs no other callback of this HAL's connection can.
void PulseHal::deliver_blocks(IoProc& io) {
  size_t at = 0;
  while (io.pending.size() - at >= kBlockBytes) {
    // Points straight into `pending`, so the data is valid only during the call; the bytes are
    // erased once the loop is over.
    AudioBuffer buffer{kPulseTapChannels, uint32_t(kBlockBytes), io.pending.data() + at};
    AudioBufferList list{1, &buffer};
    AudioBufferList output{};
    constexpr uint32_t flags =
        kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
    // Computed from frame 0 each time, not by adding up block lengths, so rounding errors do not
    // accumulate over a long run.
    auto host = [&](uint64_t frames) { return *io.anchor_ns + uint64_t(double(frames) * 1e9 / kPulseTapRate); };
    AudioTimeStamp input{double(io.frames), host(io.frames), 1.0, 0, flags};
    // The input time is that of the block's first frame, and "now" is the moment its last frame
    // was complete. The first block is stamped 0 and kPulseBlockFrames, the second
    // kPulseBlockFrames and twice that.
    const uint64_t end = io.frames + kPulseBlockFrames;
    AudioTimeStamp now{double(end), host(end), 1.0, 0, flags};
    io.proc(io.device, &now, &list, &input, &output, nullptr, io.client_data);
    io.frames = end;
    at += kBlockBytes;
  }
  io.pending.erase(io.pending.begin(), io.pending.begin() + long(at));
}

// ---- notification thread -------------------------------------------------------

void PulseHal::queue_notification(AudioObjectID object, AudioObjectPropertySelector selector) {
  {
    std::lock_guard lk(nmu_);
    // Changes seen while the first snapshot loads are discarded here.
    if (!notifying_) return;
    // Equal entries are not merged, so two changes in quick succession call a listener twice.
    queue_.push_back({object, selector});
  }
  // remove_property_listener() waits on the same condition variable, so waking a single waiter
  // could miss the notification thread.
  ncv_.notify_all();
}

// Takes one change at a time and calls its listeners in the order they were added. nmu_ is
// released during each call, so a listener can add or remove listeners and read properties. It is
// told only what changed, not the value, and so reads whatever is current by then.
void PulseHal::notify_loop() {
  pthread_setname_np(pthread_self(), "pulse-notify");
  std::unique_lock lk(nmu_);
  for (;;) {
    ncv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
    // Tested before the queue, so shutting down does not work through what is still waiting.
    if (quit_) return;
    const Key k = queue_.front();
    queue_.pop_front();
    // Each listener is looked up again before its call, so that one removed
    // meanwhile is not called.
    std::vector<Listener> targets;
    for (const auto& l : listeners_)
      if (l.object == k.first && l.selector == k.second) targets.push_back(l);
    for (const auto& t : targets) {
      auto still = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
        return l.object == t.object && l.selector == t.selector && l.proc == t.proc && l.client_data == t.client_data;
      });
      if (still == listeners_.end()) continue;
      // Set before the lock is released, so a concurrent removal can see that this listener is
      // being called and wait for it.
      calling_ = t;
      lk.unlock();
      // Carries the global scope and main element, whatever address the listener registered with.
      AudioObjectPropertyAddress address{t.selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
      t.proc(t.object, 1, &address, t.client_data);
      lk.lock();
      calling_.reset();
      // Wakes removals that are waiting for this call to end.
      ncv_.notify_all();
    }
  }
}

// Neither the object nor the selector is checked, so a listener for something that never changes
// is accepted. Adding the same one twice means two calls for each change.
OSStatus PulseHal::add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         AudioObjectPropertyListenerProc proc, void* client_data) {
  if (!proc) return kAudio_ParamError;
  std::lock_guard lk(nmu_);
  listeners_.push_back({object, address.mSelector, proc, client_data});
  return kAudioHardwareNoError;
}

// After a removal on an ordinary thread the caller can free client_data, provided no equal
// listener is still registered. Because this may block until a listener returns, the caller must
// not hold a lock which that listener needs. The wait compares only proc and client_data, so it
// also covers a call made for another object.
OSStatus PulseHal::remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            AudioObjectPropertyListenerProc proc, void* client_data) {
  std::unique_lock lk(nmu_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.object == object && l.selector == address.mSelector && l.proc == proc && l.client_data == client_data;
  });
  if (it == listeners_.end()) return kAudioHardwareUnknownPropertyError;
  listeners_.erase(it);
  // Once removed it is never called again: wait out a call in progress
  // (unless this is that call removing its own listener).
  if (std::this_thread::get_id() != notifier_.get_id())
    ncv_.wait(lk, [&] { return !calling_ || calling_->proc != proc || calling_->client_data != client_data; });
  return kAudioHardwareNoError;
}

// ---- properties ---------------------------------------------------------------------

std::optional<AudioObjectID> PulseHal::default_device(bool sink) const {
  // Yields nothing when the server has no default or when the named device is not in the snapshot.
  // That is the case for a default source that is a sink's monitor, since monitors are not
  // recorded.
  const std::string& name = sink ? default_sink_ : default_source_;
  for (const auto& [id, d] : devices_)
    if (d.sink == sink && d.name == name) return id;
  return std::nullopt;
}

// Lists the server's devices in ascending id order. Aggregates have ids as well but do not appear
// here.
std::vector<AudioObjectID> PulseHal::device_ids() const {
  std::vector<AudioObjectID> out;
  for (const auto& [id, d] : devices_) out.push_back(id);
  return out;
}

std::vector<AudioObjectID> PulseHal::process_ids() {
  // A process may own several streams; the set makes it count once.
  std::set<int32_t> pids;
  for (const auto& [k, s] : streams_)
    if (s.pid > 0) pids.insert(s.pid);
  std::vector<AudioObjectID> out;
  for (int32_t pid : pids) {
    auto [it, fresh] = process_objects_.try_emplace(pid, 0);
    if (fresh) it->second = id_for({kProcess, uint32_t(pid)});
    out.push_back(it->second);
  }
  // Ids follow the order of discovery, not of pids. If pid 900 got id 20 and pid 100 later got 21,
  // the loop yields 21, 20 and the sort makes it 20, 21.
  std::sort(out.begin(), out.end());
  return out;
}

// Tries the id as the system object, a device, an aggregate and a process in turn. A known object
// with a selector not handled here gives an unknown-property error, an id found nowhere a
// bad-object error. Taps are not looked up, so theirs give the latter.
OSStatus PulseHal::get_property_u32(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t& out) {
  std::lock_guard lk(mu_);
  const auto sel = address.mSelector;
  if (object == kAudioObjectSystemObject) {
    if (!connected_) return kAudioHardwareBadObjectError;
    if (sel == kAudioHardwarePropertyDefaultOutputDevice || sel == kAudioHardwarePropertyDefaultSystemOutputDevice) {
      // Having no default device is a valid answer, not an error: the read succeeds with
      // kAudioObjectUnknown.
      out = default_device(true).value_or(kAudioObjectUnknown);
      return kAudioHardwareNoError;
    }
    if (sel == kAudioHardwarePropertyDefaultInputDevice) {
      out = default_device(false).value_or(kAudioObjectUnknown);
      return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
  }
  if (auto d = devices_.find(object); d != devices_.end()) {
    if (sel != kAudioDevicePropertyTransportType) return kAudioHardwareUnknownPropertyError;
    out = d->second.transport;
    return kAudioHardwareNoError;
  }
  if (aggregates_.count(object)) {
    if (sel != kAudioDevicePropertyTransportType) return kAudioHardwareUnknownPropertyError;
    out = kAudioDeviceTransportTypeAggregate;
    return kAudioHardwareNoError;
  }
  // The map is keyed by pid, so finding an object by id means walking it.
  for (const auto& [pid, id] : process_objects_) {
    if (id != object) continue;
    if (sel == kAudioProcessPropertyPID) {
      out = uint32_t(pid);
      return kAudioHardwareNoError;
    }
    if (sel != kAudioProcessPropertyIsRunningInput && sel != kAudioProcessPropertyIsRunningOutput)
      return kAudioHardwareUnknownPropertyError;
    const bool playback = sel == kAudioProcessPropertyIsRunningOutput;
    // One uncorked stream in the asked direction is enough. A process whose streams are all paused
    // or gone reads as 0.
    out = 0;
    for (const auto& [k, s] : streams_)
      if (s.pid == pid && s.playback == playback && !s.corked) out = 1;
    return kAudioHardwareNoError;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus PulseHal::get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          uint32_t& size) {
  const auto sel = address.mSelector;
  {
    // The lock ends with this block, because get_property_u32() below takes mu_ itself and the
    // mutex is not recursive. When disconnected, a list request also ends up there and gets its
    // bad-object error.
    std::lock_guard lk(mu_);
    if (object == kAudioObjectSystemObject && connected_) {
      if (sel == kAudioHardwarePropertyDevices) {
        size = uint32_t(device_ids().size() * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
      }
      if (sel == kAudioHardwarePropertyProcessObjectList) {
        size = uint32_t(process_ids().size() * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
      }
    }
    if (taps_.count(object) && sel == kAudioTapPropertyFormat) {
      size = sizeof(AudioStreamBasicDescription);
      return kAudioHardwareNoError;
    }
    const bool device = devices_.count(object) || aggregates_.count(object);
    if (device && (sel == kAudioDevicePropertyNominalSampleRate || sel == kAudioDevicePropertyActualSampleRate)) {
      size = sizeof(double);
      return kAudioHardwareNoError;
    }
  }
  // What remains is a 32-bit value; actually reading it checks that the object and the property
  // exist.
  uint32_t v;
  if (OSStatus st = get_property_u32(object, address, v)) return st;
  size = sizeof v;
  return kAudioHardwareNoError;
}

OSStatus PulseHal::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     uint32_t& io_size, void* out) {
  const auto sel = address.mSelector;
  {
    std::lock_guard lk(mu_);
    if (object == kAudioObjectSystemObject && connected_ &&
        (sel == kAudioHardwarePropertyDevices || sel == kAudioHardwarePropertyProcessObjectList)) {
      // As many ids as fit: the list may have grown since its size was read.
      auto ids = sel == kAudioHardwarePropertyDevices ? device_ids() : process_ids();
      // Rounds down to whole ids: with three ids and 10 bytes of room, 10 / 4 = 2 are written and
      // io_size becomes 8.
      const size_t n = std::min<size_t>(ids.size(), io_size / sizeof(AudioObjectID));
      // A null buffer is accepted when no id would be written, as for an empty list.
      if (n && !out) return kAudio_ParamError;
      if (n) std::memcpy(out, ids.data(), n * sizeof(AudioObjectID));
      io_size = uint32_t(n * sizeof(AudioObjectID));
      return kAudioHardwareNoError;
    }
    if (taps_.count(object) && sel == kAudioTapPropertyFormat) {
      const auto f = tap_format();
      return copy_out(&f, sizeof f, io_size, out);
    }
    // The nominal and the actual rate get the same answer, because the snapshot holds only the one
    // rate the server reports.
    if (sel == kAudioDevicePropertyNominalSampleRate || sel == kAudioDevicePropertyActualSampleRate) {
      double rate = 0;
      if (auto d = devices_.find(object); d != devices_.end())
        rate = d->second.rate;
      else if (aggregates_.count(object))
        rate = kPulseTapRate;  // the server resamples the monitor to the tap's rate
      else
        return kAudioHardwareBadObjectError;
      return copy_out(&rate, sizeof rate, io_size, out);
    }
  }
  uint32_t v;
  if (OSStatus st = get_property_u32(object, address, v)) return st;
  return copy_out(&v, sizeof v, io_size, out);
}

// The UID of a device is its PulseAudio name and its display name the server's description. The
// UID is therefore what create_aggregate_device() accepts as the main sub-device.
OSStatus PulseHal::get_property_string(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::optional<std::string>& out) {
  std::lock_guard lk(mu_);
  const auto sel = address.mSelector;
  if (sel != kAudioDevicePropertyDeviceUID && sel != kAudioObjectPropertyName) return kAudioHardwareUnknownPropertyError;
  if (auto d = devices_.find(object); d != devices_.end()) {
    out = sel == kAudioDevicePropertyDeviceUID ? d->second.name : d->second.description;
    return kAudioHardwareNoError;
  }
  if (auto a = aggregates_.find(object); a != aggregates_.end()) {
    out = sel == kAudioDevicePropertyDeviceUID ? a->second.uid : a->second.name;
    return kAudioHardwareNoError;
  }
  return kAudioHardwareBadObjectError;
}

// ---- taps, aggregate devices, IOProcs ---------------------------------------------

OSStatus PulseHal::create_process_tap(const CATapDescription& description, AudioObjectID& out_tap) {
  std::lock_guard lk(mu_);
  if (!connected_) return kAudioHardwareUnspecifiedError;
  out_tap = next_id_++;
  taps_[out_tap] = description;
  return kAudioHardwareNoError;
}

OSStatus PulseHal::destroy_process_tap(AudioObjectID tap) {
  std::lock_guard lk(mu_);
  return taps_.erase(tap) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus PulseHal::create_aggregate_device(const CFDictionary& description, AudioObjectID& out_device) {
  auto text = [&](const char* key) {
    const CFValue* v = cf_dictionary_get(description, key);
    // A missing key and a value that is not a string both become an empty string.
    return v && v->string() ? *v->string() : std::string();
  };
  Aggregate a{text(kAudioAggregateDeviceUIDKey), text(kAudioAggregateDeviceNameKey),
              text(kAudioAggregateDeviceMainSubDeviceKey)};
  std::lock_guard lk(mu_);
  if (!connected_) return kAudioHardwareUnspecifiedError;
  // The main sub-device must be one of the server's sinks.
  const bool known = std::any_of(devices_.begin(), devices_.end(),
                                 [&](const auto& d) { return d.second.sink && d.second.name == a.main_uid; });
  if (!known) return kAudioHardwareBadDeviceError;
  out_device = next_id_++;
  aggregates_[out_device] = std::move(a);
  return kAudioHardwareNoError;
}

// Also ends the IOProcs created on the device, so their ids are no longer valid afterwards.
OSStatus PulseHal::destroy_aggregate_device(AudioObjectID device) {
  std::vector<std::shared_ptr<IoProc>> procs;
  {
    std::lock_guard lk(mu_);
    if (!aggregates_.erase(device)) return kAudioHardwareBadDeviceError;
    // Only taken out of the table here and stopped after mu_ is released. stop_io() needs the main
    // loop's lock, and a pulse callback holding that lock may be waiting for mu_.
    std::erase_if(io_procs_, [&](const auto& entry) {
      if (entry.second->device == device) procs.push_back(entry.second);
      return entry.second->device == device;
    });
  }
  for (auto& io : procs) stop_io(io);
  return kAudioHardwareNoError;
}

// Accepts aggregates only; a plain sink or source gives a bad-device error. Nothing is recorded
// until device_start().
OSStatus PulseHal::create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                     AudioDeviceIOProcID& out_id) {
  std::lock_guard lk(mu_);
  auto a = aggregates_.find(device);
  if (a == aggregates_.end() || !proc) return kAudioHardwareBadDeviceError;
  auto io = std::make_shared<IoProc>();
  io->hal = this;
  io->device = device;
  io->id = next_io_proc_id_++;
  io->proc = proc;
  io->client_data = client_data;
  // PulseAudio names a sink's loopback source after the sink: "speakers" is recorded from
  // "speakers.monitor".
  io->source = a->second.main_uid + ".monitor";
  io_procs_[io->id] = io;
  out_id = io->id;
  return kAudioHardwareNoError;
}

std::shared_ptr<PulseHal::IoProc> PulseHal::io_proc(AudioObjectID device, AudioDeviceIOProcID id, bool take) {
  std::lock_guard lk(mu_);
  auto it = io_procs_.find(id);
  // The id has to belong to the given device; one from another aggregate is treated as unknown.
  if (it == io_procs_.end() || it->second->device != device) return nullptr;
  auto io = it->second;
  if (take) io_procs_.erase(it);
  return io;
}

OSStatus PulseHal::destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) {
  // Taken out of the table first, so a later start or stop no longer finds it.
  auto io = io_proc(device, id, true);
  if (!io) return kAudioHardwareBadObjectError;
  stop_io(io);
  return kAudioHardwareNoError;
}

// Connects a record stream to the sink's monitor and waits up to two seconds for it to become
// ready. The lock is released between polls, so the IOProc may be called before this returns;
// whatever it uses has to be set up beforehand.
OSStatus PulseHal::device_start(AudioObjectID device, AudioDeviceIOProcID id) {
  auto io = io_proc(device, id, false);
  if (!io) return kAudioHardwareBadObjectError;
  // The wait below depends on callbacks of the pulse thread, so on that thread it could never be
  // satisfied.
  if (pa_threaded_mainloop_in_thread(loop_)) return kAudioHardwareIllegalOperationError;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  pa_threaded_mainloop_lock(loop_);
  if (io->stream) {
    pa_threaded_mainloop_unlock(loop_);
    return kAudioHardwareNoError;  // already running
  }
  // The server converts the monitor's audio to this format, whatever the sink itself runs at.
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kPulseTapRate, uint8_t(kPulseTapChannels)};
  pa_stream* s = pa_stream_new(ctx_, "system audio tap", &spec, nullptr);
  if (!s) {
    pa_threaded_mainloop_unlock(loop_);
    return kAudioHardwareUnspecifiedError;
  }
  // A restart begins at frame 0 with a new anchor; bytes left from the previous run would shift
  // the sample times.
  io->pending.clear();
  io->frames = 0;
  io->anchor_ns.reset();
  pa_stream_set_read_callback(s, on_read, io.get());
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  // Asks for fragments of one block. With ADJUST_LATENCY the server sets the source's latency to
  // suit, where the default could bring larger and rarer fragments.
  attr.fragsize = uint32_t(kBlockBytes);
  // DONT_MOVE ties the stream to this monitor, so it cannot be moved to another source such as a
  // microphone. The two timing flags keep the latency estimate up to date for on_read().
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_INTERPOLATE_TIMING);
  OSStatus st = kAudioHardwareNoError;
  if (pa_stream_connect_record(s, io->source.c_str(), &attr, flags) < 0) {
    st = kAudioHardwareUnspecifiedError;
  } else {
    auto state = [&] { return pa_stream_get_state(s); };
    const bool settled =
        wait_locked([&] { return state() == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state()); }, deadline);
    // PA_ERR_NOENTITY means that the monitor does not exist, for instance because the sink went
    // away after the aggregate was created.
    if (!settled || state() != PA_STREAM_READY)
      st = pa_context_errno(ctx_) == PA_ERR_NOENTITY ? kAudioHardwareBadDeviceError : kAudioHardwareUnspecifiedError;
  }
  if (st != kAudioHardwareNoError) {
    // The IoProc outlives this failed stream, so the callback is detached before the stream is
    // given up. Only a stream in a good state can be disconnected.
    pa_stream_set_read_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
  } else {
    // Stored only once the stream is ready, so a failed start leaves it null and can be tried
    // again.
    io->stream = s;
  }
  pa_threaded_mainloop_unlock(loop_);
  return st;
}

// Does nothing without a stream, so stopping twice is harmless. Resetting the pointer is what lets
// device_start() create a new stream.
void PulseHal::stop_locked(IoProc& io) {
  if (!io.stream) return;
  pa_stream_set_read_callback(io.stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(io.stream))) pa_stream_disconnect(io.stream);
  pa_stream_unref(io.stream);
  io.stream = nullptr;
}

// The read callback runs with the main loop's lock held: once the lock is
// taken here no call of the IOProc is in progress, and none follows.
void PulseHal::stop_io(const std::shared_ptr<IoProc>& io) {
  // The pulse thread already runs its callbacks under the lock, and pa_threaded_mainloop_lock must
  // not be called from it.
  if (pa_threaded_mainloop_in_thread(loop_)) {
    stop_locked(*io);
    return;
  }
  pa_threaded_mainloop_lock(loop_);
  stop_locked(*io);
  pa_threaded_mainloop_unlock(loop_);
}

// Leaves the IOProc in the table, so it can be started again. Stopping one that is not running
// succeeds.
OSStatus PulseHal::device_stop(AudioObjectID device, AudioDeviceIOProcID id) {
  auto io = io_proc(device, id, false);
  if (!io) return kAudioHardwareBadObjectError;
  stop_io(io);
  return kAudioHardwareNoError;
}

}  // namespace

std::shared_ptr<Hal> connect_pulse_hal(const std::optional<std::string>& server, std::chrono::milliseconds timeout,
                                       std::string* error) {
  auto h = std::make_shared<PulseHal>();
  std::string why;
  // On failure the only reference to `h` goes out of scope, and the destructor takes down whatever
  // part of the connection was made.
  if (!h->connect(server, timeout, why)) {
    if (error) *error = why;
    return nullptr;
  }
  return h;
}

// The attempt is made once per process. Concurrent callers wait for it, and later ones get the
// stored result with their own timeout and error ignored.
bool use_pulse_hal_when_reachable(std::chrono::milliseconds timeout, std::string* error) {
  static std::once_flag once;
  static std::atomic<bool> in_use{false};
  std::call_once(once, [&] {
    // The result can be false although the server answered, when replace_initial_hal() refuses;
    // `error` is not written then, and the new connection is closed again.
    if (auto h = connect_pulse_hal(std::nullopt, timeout, error)) in_use = replace_initial_hal(std::move(h));
  });
  return in_use;
}

}  // namespace kavlo::platform::coreaudio
