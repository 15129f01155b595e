// What the server sends to one running session, and the reply channels on
// which sessions answer.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kavlo/base/channel.hpp"
#include "vantro/session_runtime/records/dictation.hpp"
#include "vantro/session_runtime/records/meeting.hpp"
#include "vantro/session_runtime/types/debug_text.hpp"
#include "vantro/session_runtime/types/shared_enums.hpp"
#include "vantro/session_runtime/types/session_error.hpp"

namespace vantro::session_runtime {

VSR_REFLECT(PeopleCandidate, name, uuid)
VSR_REFLECT(TranscriptSpeakerCue, uuid, timestamps)
VSR_REFLECT(MeetingConfigUpdate, session_id, people, speaker_cues)
VSR_REFLECT(DictationConfigUpdate, session_id, llm_mode, llm_system_prompt, llm_user_prompt, llm_prompt_revision)

// The payloads of SessionCommand.
namespace command {
struct Pause {};
struct Resume {};
struct Stop {
  StopReason reason = StopReason::ManualStop;
  std::optional<StopWaitFor> wait_for;
};
struct SetAudioInputDevice {
  std::optional<std::string> audio_input_device_name;  // absent: the system default device
};
struct MeetingConfigUpdate {
  vantro::session_runtime::MeetingConfigUpdate update;
};
struct DictationConfigUpdate {
  vantro::session_runtime::DictationConfigUpdate update;
};
}  // namespace command

VSR_REFLECT_EMPTY(command::Pause, "Pause")
VSR_REFLECT_EMPTY(command::Resume, "Resume")
VSR_REFLECT_NAMED(command::Stop, "Stop", reason, wait_for)
VSR_REFLECT_NAMED(command::SetAudioInputDevice, "SetAudioInputDevice", audio_input_device_name)
VSR_REFLECT_NAMED(command::MeetingConfigUpdate, "MeetingConfigUpdate", update)
VSR_REFLECT_NAMED(command::DictationConfigUpdate, "DictationConfigUpdate", update)

using ReplySender = kavlo::Sender<SessionReply>;
using ReplyReceiver = kavlo::Receiver<SessionReply>;

struct SessionCommand {
  std::variant<command::Pause, command::Resume, command::Stop, command::SetAudioInputDevice,
               command::MeetingConfigUpdate, command::DictationConfigUpdate>
      payload;
  // Capacity-1 channel on which the session answers exactly once. Dropping
  // the command without answering tells the waiter the worker exited.
  ReplySender reply;
};

// Logs show the variant and its payload only, never the reply channel.
void append_debug(std::string& out, const SessionCommand& c);

using CommandSender = kavlo::Sender<SessionCommand>;
using CommandReceiver = kavlo::Receiver<SessionCommand>;

// The acknowledgement of a start or replay: answered once by the session
// body; the thread frame can tell afterwards whether it was.
class AckSender {
 public:
  AckSender() = default;
  explicit AckSender(ReplySender tx)
      : tx_(std::move(tx)), answered_(std::make_shared<std::atomic<bool>>(false)) {}
  // Sends the acknowledgement (the first call only; later ones are ignored).
  void send(SessionReply reply) {
    if (!answered_ || answered_->exchange(true)) return;
    (void)tx_.try_send(std::move(reply));
  }
  bool answered() const { return answered_ && answered_->load(); }
  // Drops the sending end (a waiter that got nothing sees the worker exit).
  void reset() { tx_ = ReplySender(); }

 private:
  ReplySender tx_;
  std::shared_ptr<std::atomic<bool>> answered_;
};

}  // namespace vantro::session_runtime
