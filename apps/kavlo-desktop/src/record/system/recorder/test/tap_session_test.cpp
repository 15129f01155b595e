/*
 * Drives TapSession through preparation and teardown against an in-memory CoreAudio HAL, and
 * checks the error texts and the conversion of key constants on their own. A test scripts the HAL
 * first, then calls prepare, and compares the HAL's ordered call log and its remaining objects
 * with what it expects. Preparation makes the tap before the aggregate device, and cleanup goes
 * the other way. The use count of the shared IOProc state serves as the measure of ownership, so a
 * test that keeps an extra reference changes the numbers it asserts.
 */
#include "kavlo/desktop/record/system/tap_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kavlo/testing/log_capture.hpp"
#include "scripted_hal.hpp"

namespace kavlo::desktop::record::system {
namespace {

using testing::ScriptedHalTest;
using ::testing::ElementsAre;
using Call = ca::InMemoryHal::Call;

// The receiver is a local that ends with this call, so the returned state carries just the sender.
// The state starts with a use count of 1, which the ownership checks in the tests build on.
std::shared_ptr<IoProcShared> make_shared_state() {
  auto [tx, rx] = kavlo::make_channel<IoProcMessage>(kChunkChannelUnbounded);
  return std::make_shared<IoProcShared>(tx, 1, 1);
}

class TapSessionTest : public ScriptedHalTest {};

TEST(PrepareErrorTest, DisplayAndDebugForms) {
  // With a status and no detail, the display text ends after the OSStatus, while the debug text
  // still spells out the absent detail as None.
  PrepareError aggregate{PrepareStage::CreateAggregateDevice, -50, std::nullopt};
  EXPECT_EQ(aggregate.display(), "Failed to create aggregate device (OSStatus -50)");
  EXPECT_EQ(aggregate.debug(), "PrepareError { stage: CreateAggregateDevice, status: Some(-50), detail: None }");

  // A detail follows the status after a colon, and the debug form puts it in quotes inside Some.
  PrepareError size{PrepareStage::ReadTapStreamFormat, 2003332927, "AudioObjectGetPropertyDataSize"};
  EXPECT_EQ(size.display(),
            "Failed to read tap stream format (kAudioTapPropertyFormat) (OSStatus 2003332927): "
            "AudioObjectGetPropertyDataSize");
  EXPECT_EQ(size.debug(),
            "PrepareError { stage: ReadTapStreamFormat, status: Some(2003332927), detail: "
            "Some(\"AudioObjectGetPropertyDataSize\") }");

  // With neither status nor detail the text is the stage's sentence alone. The converted error
  // must carry the same text as display().
  PrepareError start{PrepareStage::StartDevice, std::nullopt, std::nullopt};
  EXPECT_EQ(start.display(), "Failed to start aggregate device");
  EXPECT_EQ(start.to_error().message(), start.display());
}

TEST_F(TapSessionTest, OperatingSystemVersionGate) {
  struct Case {
    ca::OperatingSystemVersion v;
    bool ok;
  };
  // Major and minor have to be compared together: 13.6 is refused although 6 is above 2, and 15.0
  // is accepted although 0 is below 2. 14.2.0 itself is the lowest version that passes.
  for (auto c : {Case{{14, 1, 0}, false}, Case{{13, 6, 7}, false}, Case{{14, 2, 0}, true}, Case{{15, 0, 0}, true}}) {
    SCOPED_TRACE(::testing::Message() << c.v.major << "." << c.v.minor);
    hal->set_operating_system_version(c.v);
    // The HAL's log keeps growing across the loop, so a refusal is checked against the count just
    // before its own prepare call rather than against zero.
    auto calls_before = hal->calls().size();
    auto s = TapSession::prepare(make_shared_state());
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().stage, PrepareStage::MacOsVersion);
      EXPECT_EQ(s.error().status, std::nullopt);
      EXPECT_EQ(hal->calls().size(), calls_before) << "no tap may be created";
    }
  }
  // The loop ended on 15.0.0, so the version has to be lowered again before the refusal's text can
  // be read.
  hal->set_operating_system_version({14, 1, 0});
  EXPECT_EQ(TapSession::prepare(make_shared_state()).error().display(),
            "Failed to check macOS version (>= 14.2 required for process tap): system audio tap requires macOS "
            "14.2+, detected 14.1.0");
}

// Each failing step, with what must have been destroyed before returning.
TEST_F(TapSessionTest, EveryPreparationFailureCleansUp) {
  const ca::OSStatus kStatus = 1852797029;  // 'nope'
  // Four bytes short of the 40 the tap's format takes, which makes the size check fail before the
  // bytes are read as a format.
  std::vector<uint8_t> short_format(36, 0);
  // One row scripts a single fault. The calls field is the complete expected log in order, from
  // the first creation to the last cleanup; property reads do not show up in it, so a row for a
  // failed read lists just creations and destructions.
  struct Case {
    const char* name;
    std::function<void(ca::InMemoryHal&)> script;
    PrepareStage stage;
    std::optional<int32_t> status;
    std::optional<std::string> detail;
    std::vector<std::string> calls;
  };
  const std::string create_tap = "AudioHardwareCreateProcessTap", destroy_tap = "AudioHardwareDestroyProcessTap",
                    create_agg = "AudioHardwareCreateAggregateDevice",
                    destroy_agg = "AudioHardwareDestroyAggregateDevice";
  // Rows follow the order of the preparation steps, so the cleanup lists grow from top to bottom.
  // A creation that fails is still logged but has nothing to undo: the aggregate creation row has
  // a create call for the device and a destroy call for the tap alone. The format rows address
  // object 83, the id the first tap gets from a fresh HAL. The lambdas capture locals by
  // reference, so those must outlive the table.
  const std::vector<Case> cases = {
      {"tap creation", [&](auto& h) { h.fail_call(Call::CreateProcessTap, kStatus); }, PrepareStage::CreateProcessTap,
       kStatus, std::nullopt, {create_tap}},
      {"system output read",
       [&](auto& h) {
         h.fail_property(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultSystemOutputDevice, kStatus);
       },
       PrepareStage::ReadDefaultSystemOutputDevice, kStatus, std::nullopt, {create_tap, destroy_tap}},
      {"no system output",
       [&](auto& h) {
         h.set_property_u32(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultSystemOutputDevice, 0);
       },
       PrepareStage::ReadDefaultSystemOutputDevice, std::nullopt, "no default system output device",
       {create_tap, destroy_tap}},
      {"uid read", [&](auto& h) { h.fail_property(testing::kOutputDevice, ca::kAudioDevicePropertyDeviceUID, kStatus); },
       PrepareStage::ReadDefaultOutputDeviceUID, kStatus, std::nullopt, {create_tap, destroy_tap}},
      {"null uid",
       [&](auto& h) { h.set_property_string(testing::kOutputDevice, ca::kAudioDevicePropertyDeviceUID, std::nullopt); },
       PrepareStage::ReadDefaultOutputDeviceUID, std::nullopt, "HAL returned a null CFStringRef",
       {create_tap, destroy_tap}},
      {"aggregate uid", [&](auto& h) { h.fail_uuid_creation(true); }, PrepareStage::BuildAggregateDescription,
       std::nullopt, "CFUUIDCreateString returned null", {create_tap, destroy_tap}},
      {"aggregate creation", [&](auto& h) { h.fail_call(Call::CreateAggregateDevice, -50); },
       PrepareStage::CreateAggregateDevice, -50, std::nullopt, {create_tap, create_agg, destroy_tap}},
      {"format size query", [&](auto& h) { h.fail_property_size(83, ca::kAudioTapPropertyFormat, kStatus); },
       PrepareStage::ReadTapStreamFormat, kStatus, "AudioObjectGetPropertyDataSize",
       {create_tap, create_agg, destroy_agg, destroy_tap}},
      {"format size", [&](auto& h) { h.set_tap_format_bytes(short_format); }, PrepareStage::ReadTapStreamFormat,
       std::nullopt, "unexpected kAudioTapPropertyFormat size: 36 (expected 40)",
       {create_tap, create_agg, destroy_agg, destroy_tap}},
      {"format read", [&](auto& h) { h.fail_property(83, ca::kAudioTapPropertyFormat, kStatus); },
       PrepareStage::ReadTapStreamFormat, kStatus, std::nullopt, {create_tap, create_agg, destroy_agg, destroy_tap}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest runs SetUp once before the test body, which is not enough here: a row needs an
    // empty call log, no leftover script and ids that start again at 83. TearDown at the end of
    // the loop pairs with this call.
    SetUp();
    c.script(*hal);
    auto shared = make_shared_state();
    auto s = TapSession::prepare(shared);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), (PrepareError{c.stage, c.status, c.detail}));
    // Compares order as well as content, so destroying the tap before the aggregate device that
    // refers to it would fail here.
    EXPECT_EQ(hal->calls(), c.calls);
    EXPECT_TRUE(hal->process_taps().empty());
    EXPECT_TRUE(hal->aggregate_devices().empty());
    // The count of 1 is the local variable itself; a higher number would mean the failed
    // preparation left a reference behind.
    EXPECT_EQ(shared.use_count(), 1) << "the shared state is released on failure";
    TearDown();
  }
}

TEST_F(TapSessionTest, PreparesTapAndPrivateAggregateDevice) {
  kavlo::testing::LogCapture logs;
  auto format = testing::float_format(44100);
  // Must come before prepare, which reads the format from the tap and stores it in the session.
  hal->set_tap_format(format);
  auto shared = make_shared_state();
  auto s = TapSession::prepare(shared);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  // The tap is created first and takes id 83, then the aggregate device takes 84.
  EXPECT_EQ(s->tap_id, 83u);
  EXPECT_EQ(s->aggregate_id, 84u);
  EXPECT_EQ(s->output_device_id, testing::kOutputDevice);
  // Preparation stops short of installing an IOProc. The teardown tests further down install one
  // by hand.
  EXPECT_FALSE(s->io_proc_id.has_value());
  EXPECT_EQ(s->format.mSampleRate, 44100);
  EXPECT_EQ(s->shared, shared);

  auto tap = hal->process_taps().at(83);
  // A global tap with an empty exclusion list covers the output of the whole system, and the
  // unmuted behavior lets that audio go on playing while it is tapped.
  EXPECT_TRUE(tap.stereo && tap.global && tap.is_private);
  EXPECT_TRUE(tap.excluded_processes.empty());
  EXPECT_FALSE(tap.mono);
  EXPECT_EQ(tap.mute_behavior, ca::CATapUnmuted);

  // Held by value, because the UID and the other entries are compared again after a second prepare
  // has added another device.
  const auto d = hal->aggregate_devices().at(84);
  std::vector<std::string> keys;
  for (const auto& e : d) keys.push_back(e.key);
  // ElementsAre pins the order of the keys too, so reordering the description breaks this check
  // even when the entries stay the same.
  EXPECT_THAT(keys, ElementsAre("name", "uid", "master", "private", "stacked", "tapautostart", "subdevices", "taps"));
  EXPECT_EQ(*ca::cf_dictionary_get(d, "name")->string(), "Tap-83");
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(ca::cf_dictionary_get(d, "uid")->string()->size(), 36u);
  // The default output device appears twice, as the master here and as the sole entry of the
  // subdevices list below.
  EXPECT_EQ(*ca::cf_dictionary_get(d, "master")->string(), testing::kOutputUid);
  EXPECT_TRUE(*ca::cf_dictionary_get(d, "private")->boolean());
  EXPECT_FALSE(*ca::cf_dictionary_get(d, "stacked")->boolean());
  EXPECT_TRUE(*ca::cf_dictionary_get(d, "tapautostart")->boolean());
  const auto& subs = *ca::cf_dictionary_get(d, "subdevices")->array();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(*ca::cf_dictionary_get(*subs[0].dictionary(), "uid")->string(), testing::kOutputUid);
  const auto& taps = *ca::cf_dictionary_get(d, "taps")->array();
  ASSERT_EQ(taps.size(), 1u);
  const auto& sub_tap = *taps[0].dictionary();
  ASSERT_EQ(sub_tap.size(), 2u);
  EXPECT_EQ(sub_tap[0].key, "drift");
  EXPECT_TRUE(*sub_tap[0].value.boolean());
  // This UID is what ties the aggregate device to the tap, so it has to be the UUID of the tap
  // created just before.
  EXPECT_EQ(*ca::cf_dictionary_get(sub_tap, "uid")->string(), tap.uuid);

  auto resolved = logs.find("Tap stream format resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->target, kTapTarget);
  // The flags are logged in hexadecimal: float (0x1) together with packed (0x8) gives 0x9.
  EXPECT_EQ(kavlo::testing::LogCapture::field(*resolved, "format_flags"), "0x9");
  EXPECT_EQ(kavlo::testing::LogCapture::field(*resolved, "channels"), "2");
  EXPECT_EQ(logs.count("Created CoreAudio process tap"), 1u);
  EXPECT_EQ(kavlo::testing::LogCapture::field(*logs.find("Created private aggregate device"), "aggregate_id"), "84");

  // Every preparation makes a new aggregate device with a new UID.
  auto second = TapSession::prepare(make_shared_state());
  ASSERT_TRUE(second.has_value());
  const auto d2 = hal->aggregate_devices().at(second->aggregate_id);
  EXPECT_NE(*ca::cf_dictionary_get(d2, "uid")->string(), *ca::cf_dictionary_get(d, "uid")->string());
  EXPECT_EQ(*ca::cf_dictionary_get(d2, "name")->string(), "Tap-" + std::to_string(second->tap_id));
}

TEST_F(TapSessionTest, TeardownWithoutIoProcDestroysAggregateThenTapOnce) {
  auto shared = make_shared_state();
  auto s = TapSession::prepare(shared);
  ASSERT_TRUE(s.has_value());
  // prepare has already logged the two creations, so the comparison below starts after them.
  const auto before = hal->calls().size();
  kavlo::testing::LogCapture logs;
  s->teardown();
  auto calls = hal->calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + long(before), calls.end()),
              ElementsAre("AudioHardwareDestroyAggregateDevice", "AudioHardwareDestroyProcessTap"));
  // The stop flag is set even though no IOProc was ever installed.
  EXPECT_TRUE(shared->stopped.load());
  EXPECT_TRUE(logs.events().empty());
  s->teardown();
  EXPECT_EQ(hal->calls().size(), calls.size()) << "a second teardown has nothing left to destroy";
}

TEST_F(TapSessionTest, TeardownStopsAndDestroysIoProcAndGoesOnPastFailures) {
  auto shared = make_shared_state();
  auto s = TapSession::prepare(shared);
  ASSERT_TRUE(s.has_value());
  // The IOProc gets a raw pointer to this heap-held shared_ptr, which counts as a reference of its
  // own.
  auto client = std::make_unique<std::shared_ptr<IoProcShared>>(shared);
  ca::AudioDeviceIOProcID id = 0;
  ASSERT_EQ(hal->create_io_proc_id(s->aggregate_id, system_audio_ioproc, client.get(), id), 0);
  ASSERT_EQ(hal->device_start(s->aggregate_id, id), 0);
  s->io_proc_id = id;
  // Moving the unique_ptr leaves the pointed-to object where it is, so the address already given
  // to the HAL stays valid.
  s->io_proc_client = std::move(client);
  // The three references are the local variable, the session and the client.
  EXPECT_EQ(shared.use_count(), 3);

  // Three of the four teardown calls fail, and destroying the IOProc is the one that succeeds. The
  // later steps must still run, and the client can be released because that one step worked.
  hal->fail_call(Call::DeviceStop, -1);
  hal->fail_call(Call::DestroyAggregateDevice, -2);
  hal->fail_call(Call::DestroyProcessTap, -3);
  const auto before = hal->calls().size();
  kavlo::testing::LogCapture logs;
  s->teardown();
  auto calls = hal->calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + long(before), calls.end()),
              ElementsAre("AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
                          "AudioHardwareDestroyProcessTap"));
  EXPECT_EQ(kavlo::testing::LogCapture::field(*logs.find("AudioDeviceStop failed during Drop"), "status"), "-1");
  auto agg = logs.find("AudioHardwareDestroyAggregateDevice failed during Drop");
  ASSERT_TRUE(agg);
  EXPECT_EQ(kavlo::testing::LogCapture::field(*agg, "aggregate_id"), "84");
  EXPECT_EQ(kavlo::testing::LogCapture::field(*logs.find("AudioHardwareDestroyProcessTap failed during Drop"), "tap_id"),
            "83");
  EXPECT_EQ(logs.count("AudioDeviceDestroyIOProcID failed during Drop"), 0u);
  // The ids are cleared although both destroy calls failed.
  EXPECT_EQ(s->tap_id, 0u);
  EXPECT_EQ(s->aggregate_id, 0u);
  EXPECT_FALSE(s->io_proc_id.has_value());
  EXPECT_EQ(shared.use_count(), 2) << "the IOProc's client reference is released once it is destroyed";
}

TEST_F(TapSessionTest, IoProcReferenceIsKeptWhenItCannotBeDestroyed) {
  auto shared = make_shared_state();
  auto s = TapSession::prepare(shared);
  ASSERT_TRUE(s.has_value());
  auto client = std::make_unique<std::shared_ptr<IoProcShared>>(shared);
  ca::AudioDeviceIOProcID id = 0;
  ASSERT_EQ(hal->create_io_proc_id(s->aggregate_id, system_audio_ioproc, client.get(), id), 0);
  s->io_proc_id = id;
  s->io_proc_client = std::move(client);
  // Until the IOProc is destroyed the HAL still holds the client pointer, so freeing the client
  // here would leave that pointer dangling. The count therefore stays at 3 instead of dropping to
  // 2.
  hal->fail_call(Call::DestroyIOProcID, -7);
  kavlo::testing::LogCapture logs;
  s->teardown();
  EXPECT_EQ(logs.count("AudioDeviceDestroyIOProcID failed during Drop"), 1u);
  EXPECT_EQ(shared.use_count(), 3) << "CoreAudio may still call the IOProc with it";
}

TEST(CoreAudioKeyTest, ConvertsKeyConstants) {
  EXPECT_EQ(cfstring_from_coreaudio_key(ca::kAudioAggregateDeviceTapAutoStartKey), "tapautostart");
  // The two bytes after "cl" form one UTF-8 character and have to come through unchanged.
  static const char utf8[] = "cl\xc3\xa9";
  EXPECT_EQ(cfstring_from_coreaudio_key(utf8), "cl\xc3\xa9");
}

TEST(CoreAudioKeyDeathTest, MalformedKeyConstantsAbort) {
  // The threadsafe style runs the test binary anew for the death check instead of going on from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The final NUL is the proper terminator; the one after "na" is what must be rejected, as
  // reading up to it would silently shorten the key.
  static const char interior[] = {'n', 'a', '\0', 'm', '\0'};
  static const char unterminated[] = {'u', 'i', 'd'};
  // Properly terminated, so it gets past the NUL checks, but the byte 0xff cannot occur in UTF-8.
  static const char not_utf8[] = {'\xff', 'x', '\0'};
  EXPECT_DEATH(cfstring_from_coreaudio_key(interior), "NUL");
  EXPECT_DEATH(cfstring_from_coreaudio_key(unterminated), "NUL");
  EXPECT_DEATH(cfstring_from_coreaudio_key(not_utf8), "UTF-8");
}

}  // namespace
}  // namespace kavlo::desktop::record::system
