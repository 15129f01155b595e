// The in-memory HAL's process taps, aggregate devices and IOProcs, with a
// scripted IO thread per running IOProc.
#include <uuid/uuid.h>

#include <cstring>

#include "kavlo/platform/coreaudio.hpp"

namespace kavlo::platform::coreaudio {

namespace {

// Returns a freshly generated UUID in upper case. The buffer holds 37 characters because the text
// form is 36 characters (32 hex digits and 4 hyphens) plus the terminating NUL.
std::string new_uuid_text() {
  uuid_t u;
  uuid_generate(u);
  char text[37];
  uuid_unparse_upper(u, text);
  return text;
}

// Copies the raw object representation of a value, so the property store can hand it back with a
// plain memcpy. The result does not refer to `p` afterwards, which lets callers pass the address
// of a local.
std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Interleaved stereo float at 48 kHz, used when no tap format was scripted. The sizes depend on
// each other: 2 channels of 32 bits make 8 bytes per frame, and 1 frame per packet makes 8 bytes
// per packet, so a change to channels or bits must be carried through to both byte counts.
AudioStreamBasicDescription default_tap_format() {
  AudioStreamBasicDescription f;
  f.mSampleRate = 48000;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 8;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 8;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = 32;
  return f;
}

}  // namespace

CATapDescription CATapDescription::stereo_global_tap_excluding(std::vector<AudioObjectID> excluded) {
  CATapDescription d;
  d.stereo = true;
  d.global = true;
  d.excluded_processes = std::move(excluded);
  d.uuid = new_uuid_text();
  return d;
}

// Linear search; with duplicate keys the first entry wins. The returned pointer points into `d`,
// so it lasts only as long as the dictionary lives and its entries are not moved. A missing key
// gives nullptr.
const CFValue* cf_dictionary_get(const CFDictionary& d, const std::string& key) {
  for (const auto& e : d)
    if (e.key == key) return &e.value;
  return nullptr;
}

// ---- Hal defaults: a HAL without system audio capture ----------------------

OSStatus Hal::get_property_data_size(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t&) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus Hal::get_property_data(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t&, void*) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus Hal::get_property_string(AudioObjectID, const AudioObjectPropertyAddress&, std::optional<std::string>&) {
  return kAudioHardwareUnsupportedOperationError;
}
OperatingSystemVersion Hal::operating_system_version() { return {}; }
// A ratio of 1/1 makes one host tick count as one nanosecond.
void Hal::host_timebase(uint32_t& numer, uint32_t& denom) { numer = denom = 1; }
std::optional<std::string> Hal::create_uuid_string() { return new_uuid_text(); }
OSStatus Hal::create_process_tap(const CATapDescription&, AudioObjectID&) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus Hal::destroy_process_tap(AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }
OSStatus Hal::create_aggregate_device(const CFDictionary&, AudioObjectID&) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus Hal::destroy_aggregate_device(AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }
OSStatus Hal::create_io_proc_id(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID&) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus Hal::destroy_io_proc_id(AudioObjectID, AudioDeviceIOProcID) { return kAudioHardwareUnsupportedOperationError; }
OSStatus Hal::device_start(AudioObjectID, AudioDeviceIOProcID) { return kAudioHardwareUnsupportedOperationError; }
OSStatus Hal::device_stop(AudioObjectID, AudioDeviceIOProcID) { return kAudioHardwareUnsupportedOperationError; }

// ---- InMemoryHal ------------------------------------------------------------

struct InMemoryHal::IoProcEntry {
  AudioObjectID device = 0;
  AudioDeviceIOProcID id = 0;
  AudioDeviceIOProc proc = nullptr;
  void* client_data = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  // True from the moment a delivery leaves the queue until its callback has returned. An empty
  // queue alone would not tell a waiter that the last callback is finished.
  bool in_call = false;
  std::deque<ScriptedDelivery> queue;
  std::thread thread;

  // Body of the IO thread. It sleeps until there is a delivery or a stop, and a stop takes
  // precedence over deliveries still queued.
  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !running || !queue.empty(); });
      if (!running) return;
      ScriptedDelivery d = std::move(queue.front());
      queue.pop_front();
      // Set under the same lock as the pop, so wait_delivered cannot see an empty queue while this
      // delivery has yet to run.
      in_call = true;
      // The callback runs unlocked, so that deliver, io_procs and stop_entry can take `mu` in the
      // meantime.
      lk.unlock();
      call(d);
      lk.lock();
      in_call = false;
      // Wakes wait_delivered, whose condition depends on in_call and the queue. The same condition
      // variable serves both sides, hence notify_all.
      cv.notify_all();
    }
  }

  // Turns a scripted delivery into the arguments of an IOProc. The pointers handed over refer to
  // `d` and to locals here, so they are valid only during the callback. Absent time stamps, and an
  // input marked null_input, arrive as null pointers.
  void call(ScriptedDelivery& d) {
    std::vector<AudioBuffer> buffers;
    buffers.reserve(d.buffers.size());
    // A buffer with null_data keeps its byte size but loses its pointer, so a script can present,
    // say, 4096 bytes with no data behind them.
    for (auto& b : d.buffers)
      buffers.push_back({b.channels, uint32_t(b.bytes.size()), b.null_data ? nullptr : b.bytes.data()});
    AudioBufferList input{uint32_t(buffers.size()), buffers.data()};
    AudioBufferList output{};
    proc(device, d.now ? &*d.now : nullptr, d.null_input ? nullptr : &input, d.input ? &*d.input : nullptr, &output,
         d.output ? &*d.output : nullptr, client_data);
  }
};

InMemoryHal::~InMemoryHal() {
  std::vector<std::shared_ptr<IoProcEntry>> entries;
  {
    std::lock_guard lk(mu_);
    // The entries are copied out and stopped only after mu_ is released. Joining with mu_ held
    // would deadlock if a running callback were waiting for mu_ in a call to this HAL.
    for (auto& [id, e] : io_procs_) entries.push_back(e);
    io_procs_.clear();
  }
  for (auto& e : entries) stop_entry(e);
}

// Stops the IO thread and waits for it: queued deliveries are dropped, but a callback in progress
// runs to its end. Once this returns, that thread no longer touches client_data. Call it without
// e->mu held and not from the IOProc itself, since a thread cannot join itself. An entry that was
// never started, or is already stopped, passes through without a join.
void InMemoryHal::stop_entry(const std::shared_ptr<IoProcEntry>& e) {
  std::thread t;
  {
    std::lock_guard lk(e->mu);
    e->running = false;
    e->queue.clear();
    // Moved out so that the join happens without e->mu, which the IO thread needs in order to
    // leave its loop.
    t = std::move(e->thread);
  }
  e->cv.notify_all();
  if (t.joinable()) t.join();
}

const char* InMemoryHal::call_name(Call c) {
  switch (c) {
    case Call::CreateProcessTap: return "AudioHardwareCreateProcessTap";
    case Call::DestroyProcessTap: return "AudioHardwareDestroyProcessTap";
    case Call::CreateAggregateDevice: return "AudioHardwareCreateAggregateDevice";
    case Call::DestroyAggregateDevice: return "AudioHardwareDestroyAggregateDevice";
    case Call::CreateIOProcID: return "AudioDeviceCreateIOProcID";
    case Call::DestroyIOProcID: return "AudioDeviceDestroyIOProcID";
    case Call::DeviceStart: return "AudioDeviceStart";
    case Call::DeviceStop: return "AudioDeviceStop";
  }
  return "?";
}

// Needs mu_ held. The entry points record before they look for a scripted failure, so calls() also
// lists the calls that failed.
void InMemoryHal::record_call(Call c) { calls_.push_back(call_name(c)); }

// The scripted status for this call, or no error. Needs mu_ held. Callers test the result as a
// condition, which relies on kAudioHardwareNoError being zero.
OSStatus InMemoryHal::call_failure(Call c) const {
  auto it = call_failures_.find(c);
  return it == call_failures_.end() ? kAudioHardwareNoError : it->second;
}

OSStatus InMemoryHal::get_property_data_size(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             uint32_t& size) {
  std::lock_guard lk(mu_);
  // Only the object and the selector form the key; the rest of the address is ignored, so a
  // property reads the same in every scope.
  auto key = std::make_pair(object, address.mSelector);
  // A scripted size failure wins over any stored value and leaves `size` untouched.
  if (auto f = size_failures_.find(key); f != size_failures_.end()) return f->second;
  if (auto it = bytes_.find(key); it != bytes_.end()) {
    size = uint32_t(it->second.size());
    return kAudioHardwareNoError;
  }
  if (values_.count(key)) {
    size = sizeof(uint32_t);
    return kAudioHardwareNoError;
  }
  if (strings_.count(key)) {
    // A string property has the size of a reference, not of its text: 8 bytes on a 64-bit platform
    // however long the string is.
    size = sizeof(void*);
    return kAudioHardwareNoError;
  }
  return kAudioHardwareUnknownPropertyError;
}

// `io_size` is the capacity of `out` on entry and the number of bytes written on success. On
// failure neither is changed. Strings are not found here; they are read through
// get_property_string.
OSStatus InMemoryHal::get_property_data(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                        uint32_t& io_size, void* out) {
  std::lock_guard lk(mu_);
  auto key = std::make_pair(object, address.mSelector);
  if (auto f = read_failures_.find(key); f != read_failures_.end()) return f->second;
  const std::vector<uint8_t>* src = nullptr;
  std::vector<uint8_t> u32;
  if (auto it = bytes_.find(key); it != bytes_.end()) {
    src = &it->second;
  } else if (auto v = values_.find(key); v != values_.end()) {
    // `u32` is declared outside the branch so that `src` still points to live bytes at the copy
    // below.
    u32 = bytes_of(&v->second, sizeof(uint32_t));
    src = &u32;
  } else {
    return kAudioHardwareUnknownPropertyError;
  }
  // A larger buffer is accepted and io_size shrinks to the real size: a 4-byte value read into 16
  // bytes reports 4. A smaller one is refused rather than filled in part.
  if (io_size < src->size()) return kAudioHardwareBadPropertySizeError;
  // An empty vector may have a null data(), and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!src->empty()) std::memcpy(out, src->data(), src->size());
  io_size = uint32_t(src->size());
  return kAudioHardwareNoError;
}

OSStatus InMemoryHal::get_property_string(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          std::optional<std::string>& out) {
  std::lock_guard lk(mu_);
  auto key = std::make_pair(object, address.mSelector);
  if (auto f = read_failures_.find(key); f != read_failures_.end()) return f->second;
  auto it = strings_.find(key);
  if (it == strings_.end()) return kAudioHardwareUnknownPropertyError;
  // The stored optional may itself be empty, so a read can succeed and still yield no string.
  out = it->second;
  return kAudioHardwareNoError;
}

OperatingSystemVersion InMemoryHal::operating_system_version() {
  std::lock_guard lk(mu_);
  return os_version_;
}

void InMemoryHal::host_timebase(uint32_t& numer, uint32_t& denom) {
  std::lock_guard lk(mu_);
  numer = timebase_numer_;
  denom = timebase_denom_;
}

std::optional<std::string> InMemoryHal::create_uuid_string() {
  {
    std::lock_guard lk(mu_);
    if (uuid_fails_) return std::nullopt;
  }
  return new_uuid_text();
}

OSStatus InMemoryHal::create_process_tap(const CATapDescription& description, AudioObjectID& out_tap) {
  std::lock_guard lk(mu_);
  record_call(Call::CreateProcessTap);
  // A scripted failure returns before an id is taken, so failed creations leave no gap in the ids.
  if (OSStatus st = call_failure(Call::CreateProcessTap)) return st;
  AudioObjectID id = next_object_id_++;
  taps_[id] = description;
  if (tap_format_) {
    // The format is published as a property of the new tap and is read back through
    // get_property_data. It is copied at creation, so scripting another format later does not
    // change this tap.
    bytes_[{id, kAudioTapPropertyFormat}] = *tap_format_;
  } else {
    auto f = default_tap_format();
    bytes_[{id, kAudioTapPropertyFormat}] = bytes_of(&f, sizeof f);
  }
  out_tap = id;
  return kAudioHardwareNoError;
}

OSStatus InMemoryHal::destroy_process_tap(AudioObjectID tap) {
  std::lock_guard lk(mu_);
  record_call(Call::DestroyProcessTap);
  if (OSStatus st = call_failure(Call::DestroyProcessTap)) return st;
  if (!taps_.erase(tap)) return kAudioHardwareBadObjectError;
  bytes_.erase({tap, kAudioTapPropertyFormat});
  return kAudioHardwareNoError;
}

OSStatus InMemoryHal::create_aggregate_device(const CFDictionary& description, AudioObjectID& out_device) {
  std::lock_guard lk(mu_);
  record_call(Call::CreateAggregateDevice);
  if (OSStatus st = call_failure(Call::CreateAggregateDevice)) return st;
  AudioObjectID id = next_object_id_++;
  aggregates_[id] = description;
  // Without a scripted rate the property is not created, and reading it reports an unknown
  // property unless a test sets it.
  if (actual_rate_) bytes_[{id, kAudioDevicePropertyActualSampleRate}] = bytes_of(&*actual_rate_, sizeof(double));
  out_device = id;
  return kAudioHardwareNoError;
}

// Also removes and stops the IOProcs still registered on the device. Those implied stops are not
// recorded as calls. A scripted failure leaves the device and its IOProcs as they were.
OSStatus InMemoryHal::destroy_aggregate_device(AudioObjectID device) {
  std::vector<std::shared_ptr<IoProcEntry>> procs;
  {
    std::lock_guard lk(mu_);
    record_call(Call::DestroyAggregateDevice);
    if (OSStatus st = call_failure(Call::DestroyAggregateDevice)) return st;
    if (!aggregates_.erase(device)) return kAudioHardwareBadDeviceError;
    bytes_.erase({device, kAudioDevicePropertyActualSampleRate});
    for (auto it = io_procs_.begin(); it != io_procs_.end();) {
      if (it->second->device == device) {
        procs.push_back(it->second);
        it = io_procs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after mu_ is released, as in the destructor; `procs` keeps the entries alive until
  // their threads have ended.
  for (auto& e : procs) stop_entry(e);
  return kAudioHardwareNoError;
}

OSStatus InMemoryHal::create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                        AudioDeviceIOProcID& out_id) {
  std::lock_guard lk(mu_);
  record_call(Call::CreateIOProcID);
  if (OSStatus st = call_failure(Call::CreateIOProcID)) return st;
  // A null proc gets the same status as an unknown device. Only aggregate devices created here and
  // not yet destroyed can carry an IOProc.
  if (!aggregates_.count(device) || !proc) return kAudioHardwareBadDeviceError;
  auto e = std::make_shared<IoProcEntry>();
  e->device = device;
  e->id = next_io_proc_id_++;
  e->proc = proc;
  e->client_data = client_data;
  io_procs_[e->id] = e;
  out_id = e->id;
  return kAudioHardwareNoError;
}

OSStatus InMemoryHal::destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<IoProcEntry> e;
  {
    std::lock_guard lk(mu_);
    record_call(Call::DestroyIOProcID);
    if (OSStatus st = call_failure(Call::DestroyIOProcID)) return st;
    auto it = io_procs_.find(id);
    // An id that exists but belongs to another device is treated like an unknown one.
    if (it == io_procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    e = it->second;
    io_procs_.erase(it);
  }
  stop_entry(e);
  return kAudioHardwareNoError;
}

OSStatus InMemoryHal::device_start(AudioObjectID device, AudioDeviceIOProcID id) {
  std::lock_guard lk(mu_);
  record_call(Call::DeviceStart);
  if (OSStatus st = call_failure(Call::DeviceStart)) return st;
  auto it = io_procs_.find(id);
  if (it == io_procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
  auto& e = it->second;
  std::lock_guard elk(e->mu);
  // Starting a running IOProc succeeds without a second thread. Assigning over a joinable
  // std::thread would terminate the process.
  if (!e->running) {
    e->running = true;
    // The thread holds a plain pointer, not a share of the entry. Whoever removes the entry from
    // io_procs_ must therefore keep a shared_ptr until stop_entry has joined.
    e->thread = std::thread([raw = e.get()] { raw->run(); });
  }
  return kAudioHardwareNoError;
}

// Unlike destroy_io_proc_id, this leaves the entry registered, so the same id can be started again
// with an empty queue.
OSStatus InMemoryHal::device_stop(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<IoProcEntry> e;
  {
    std::lock_guard lk(mu_);
    record_call(Call::DeviceStop);
    if (OSStatus st = call_failure(Call::DeviceStop)) return st;
    auto it = io_procs_.find(id);
    if (it == io_procs_.end() || it->second->device != device) return kAudioHardwareBadObjectError;
    e = it->second;
  }
  stop_entry(e);
  return kAudioHardwareNoError;
}

void InMemoryHal::set_property_bytes(AudioObjectID object, AudioObjectPropertySelector selector,
                                     std::vector<uint8_t> bytes) {
  std::lock_guard lk(mu_);
  // Giving a property a value ends a scripted read failure for it. A failure set with
  // fail_property_size stays in force.
  read_failures_.erase({object, selector});
  bytes_[{object, selector}] = std::move(bytes);
}
void InMemoryHal::set_property_f64(AudioObjectID object, AudioObjectPropertySelector selector, double value) {
  set_property_bytes(object, selector, bytes_of(&value, sizeof value));
}
void InMemoryHal::set_property_asbd(AudioObjectID object, AudioObjectPropertySelector selector,
                                    const AudioStreamBasicDescription& value) {
  set_property_bytes(object, selector, bytes_of(&value, sizeof value));
}
// An empty optional is stored as such: the property exists, and its read succeeds with no string.
void InMemoryHal::set_property_string(AudioObjectID object, AudioObjectPropertySelector selector,
                                      std::optional<std::string> value) {
  std::lock_guard lk(mu_);
  read_failures_.erase({object, selector});
  strings_[{object, selector}] = std::move(value);
}
// Affects size queries only; reading the data of the same property still works.
void InMemoryHal::fail_property_size(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status) {
  std::lock_guard lk(mu_);
  size_failures_[{object, selector}] = status;
}
void InMemoryHal::set_operating_system_version(OperatingSystemVersion v) {
  std::lock_guard lk(mu_);
  os_version_ = v;
}
void InMemoryHal::set_host_timebase(uint32_t numer, uint32_t denom) {
  std::lock_guard lk(mu_);
  timebase_numer_ = numer;
  timebase_denom_ = denom;
}
void InMemoryHal::fail_uuid_creation(bool fail) {
  std::lock_guard lk(mu_);
  uuid_fails_ = fail;
}
void InMemoryHal::fail_call(Call c, OSStatus status) {
  std::lock_guard lk(mu_);
  // Passing kAudioHardwareNoError lifts the scripted failure. Any other status stays in force for
  // every later call of that kind, not just the next.
  if (status == kAudioHardwareNoError)
    call_failures_.erase(c);
  else
    call_failures_[c] = status;
}
void InMemoryHal::set_tap_format(const AudioStreamBasicDescription& f) { set_tap_format_bytes(bytes_of(&f, sizeof f)); }
// Takes raw bytes, so a test can publish a format of the wrong length. Applies to taps created
// afterwards.
void InMemoryHal::set_tap_format_bytes(std::vector<uint8_t> bytes) {
  std::lock_guard lk(mu_);
  tap_format_ = std::move(bytes);
}
void InMemoryHal::set_aggregate_actual_sample_rate(std::optional<double> rate) {
  std::lock_guard lk(mu_);
  actual_rate_ = rate;
}
// Taps and aggregate devices draw from this one counter. Choose a value clear of the ids in use,
// because a new object replaces an entry of its own kind with the same id.
void InMemoryHal::set_next_object_id(AudioObjectID id) {
  std::lock_guard lk(mu_);
  next_object_id_ = id;
}

std::vector<std::string> InMemoryHal::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}
std::map<AudioObjectID, CATapDescription> InMemoryHal::process_taps() const {
  std::lock_guard lk(mu_);
  return taps_;
}
std::map<AudioObjectID, CFDictionary> InMemoryHal::aggregate_devices() const {
  std::lock_guard lk(mu_);
  return aggregates_;
}
std::vector<InMemoryHal::IoProcInfo> InMemoryHal::io_procs() const {
  std::lock_guard lk(mu_);
  std::vector<IoProcInfo> out;
  for (const auto& [id, e] : io_procs_) {
    std::lock_guard elk(e->mu);
    out.push_back({e->device, e->id, e->client_data, e->running});
  }
  return out;
}

// Queues the delivery for one IOProc only, the first running one found on the device, and returns
// without waiting for the callback. False means none was running and the delivery was dropped.
bool InMemoryHal::deliver(AudioObjectID device, ScriptedDelivery delivery) {
  std::lock_guard lk(mu_);
  for (auto& [id, e] : io_procs_) {
    if (e->device != device) continue;
    std::lock_guard elk(e->mu);
    if (!e->running) continue;
    e->queue.push_back(std::move(delivery));
    e->cv.notify_all();
    return true;
  }
  return false;
}

// Waits until each IOProc on the device is idle or stopped; with none registered it returns true
// at once. A true result does not prove that the callbacks ran, since stopping an IOProc discards
// its queue.
bool InMemoryHal::wait_delivered(AudioObjectID device, std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<IoProcEntry>> entries;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : io_procs_)
      if (e->device == device) entries.push_back(e);
  }
  // One deadline shared by all entries: with a timeout of 100 ms, if the first takes 70 ms the
  // second has about 30 ms left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& e : entries) {
    std::unique_lock elk(e->mu);
    if (!e->cv.wait_until(elk, deadline, [&] { return !e->running || (e->queue.empty() && !e->in_call); }))
      return false;
  }
  return true;
}

}  // namespace kavlo::platform::coreaudio
