// The HAL on a PulseAudio sound server (libpulse, threaded main loop).
//
// Objects: every sink is an output device and every source that is not a
// sink's monitor an input device (UID = the sink or source name, name = its
// description); the server's default sink is the default (system) output
// device, its default source the default input. Each process with playback
// or record streams on the server (a sink-input or source-output carrying
// "application.process.id") is a process object. A process tap and a
// private aggregate device are bookkeeping; the aggregate's IOProc records
// the monitor of its main sub-device ("<sink>.monitor") as 48 kHz stereo
// float and is called with blocks of kPulseBlockFrames frames whose host
// times follow from the sample count (host ticks are nanoseconds on the
// monotonic clock). Listeners are fed from the server's subscription events
// and called on a notification thread of the HAL, never on the pulse thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kavlo/platform/coreaudio.hpp"

namespace kavlo::platform::coreaudio {

// Frames per IOProc call of a pulse-backed aggregate device (10 ms).
inline constexpr uint32_t kPulseBlockFrames = 480;
// The tap format's rate and channel count; the server resamples to them.
inline constexpr uint32_t kPulseTapRate = 48000;
inline constexpr uint32_t kPulseTapChannels = 2;

// The transport type of a sink or source from its property list; the
// active port's name, when it has one, comes under the key "port".
uint32_t pulse_transport_type(const std::map<std::string, std::string>& properties);

// A HAL on the server at `server` (a libpulse server string; nullopt: the
// server the environment names, PULSE_SERVER or the user's runtime
// directory). Never starts a server. nullptr, with the reason in `error`,
// when no server answered within `timeout`.
std::shared_ptr<Hal> connect_pulse_hal(const std::optional<std::string>& server, std::chrono::milliseconds timeout,
                                       std::string* error = nullptr);

// Once per process: makes the process-wide HAL a pulse one when a server is
// reachable and the HAL is still the initial in-memory one (a HAL someone
// installed stays). Returns whether the process HAL is a pulse one; the
// first call gives in `error` why no server could be used.
bool use_pulse_hal_when_reachable(std::chrono::milliseconds timeout, std::string* error = nullptr);

}  // namespace kavlo::platform::coreaudio
