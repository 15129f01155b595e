// The messages of the backend speech service (generated from
// proto/vantro/ostrel/v1/ostrel.proto) and their link to the session
// records: building requests, encoding and decoding with errors that name
// the message and field, and reading the service's enum values.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "kavlo/base/error.hpp"
#include "vantro/ostrel/v1/ostrel.pb.h"
#include "vantro/session_runtime/records/dictation.hpp"
#include "vantro/session_runtime/records/meeting.hpp"
#include "vantro/session_runtime/records/session.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace vantro::session_runtime::backend {

namespace v1 = ::vantro::ostrel::v1;

// proto3 bytes of `m` (map entries, as in Struct, in ascending key order).
std::string encode_message(const google::protobuf::Message& m);

// Parses `bytes` into `out`; the error names the message and the field path
// of the first problem (e.g. "failed to decode vantro.ostrel.v1.StreamState:
// field transcripts[0].text: invalid UTF-8").
kavlo::Status decode_message(std::string_view bytes, google::protobuf::Message& out);

// --- requests from the session records ---------------------------------------

// One string entry per carrier entry, in ascending key order.
google::protobuf::Struct metadata_struct(const TextMap& otel_carrier);
v1::UserContext user_context_to_wire(const UserContext& c);
v1::DictationContext dictation_context_to_wire(const DictationContext& c);
// 1 for "dictation" (and when unset), 2 for "quick_edit".
int32_t dictation_mode_to_wire(std::optional<DictationMode> mode);

// `resume` is dropped when resumption is off or streaming is set to false.
v1::DictationStart dictation_start(const std::string& session_id, const DictationConfig& config,
                                   const TextMap& otel_carrier, bool resume);
v1::MeetingStart meeting_start(const std::string& session_id, std::string_view app_user_id,
                               const MeetingConfig& config, const TextMap& otel_carrier, bool resume);
v1::OneshotDictationStart oneshot_dictation_start(const std::string& session_id, const DictationConfig& config,
                                                  const TextMap& otel_carrier, bool force_rerun,
                                                  uint64_t total_bytes, bool fast_path, uint64_t total_samples);
v1::OneshotMeetingStart oneshot_meeting_start(const std::string& session_id, std::string_view app_user_id,
                                              const MeetingConfig& config, const TextMap& otel_carrier,
                                              bool force_rerun, uint64_t total_bytes);
// The user id is trimmed here; callers refuse a blank one before.
v1::LabelPeopleRequest label_people_request(const LabelPeople& call);
v1::PingRequest ping_request();

// --- enum values as the client reads them -----------------------------------------

enum class JobStatus : uint8_t { Unspecified = 0, Queued, Running, Succeeded, Failed, Canceled };
JobStatus job_status_from_wire(int32_t v);  // unknown values read as Unspecified
bool job_finished(JobStatus s);             // Succeeded, Failed or Canceled

enum class CompletionStatus : uint8_t { Unspecified = 0, Complete, Incomplete };
CompletionStatus completion_status_from_wire(int32_t v);

// The session's track of a transcript (any other value, negative ones too,
// reads as Unspecified).
TranscriptTrack track_from_wire(int32_t v);

// The largest end time of the transcripts, skipping negative, infinite and
// NaN values; 0 for none.
double latest_transcript_end_time(const std::vector<Transcript>& transcripts);

// From `pos` on, the next entry that, trimmed, is not empty and whose lower
// case is not in `known`; returns the trimmed text in its own case and moves
// `pos` past it.
std::optional<std::string> next_new_hot_word(const std::vector<std::string>& words, std::size_t& pos,
                                             const std::set<std::string>& known);

// The two keys a failed resumed dictation stream reads from the status
// metadata; a value with bytes other than tab and 0x20-0x7E counts as absent.
struct ResumeStatusMetadata {
  bool resume_state_missing = false;   // dictation-resume-state: "missing"
  bool fresh_replay_allowed = false;   // x-vantro-fresh-replay-allowed: "true" (after "missing")
};
ResumeStatusMetadata read_resume_status_metadata(const std::multimap<std::string, std::string>& trailers);

// The result text of a DictationResult, whichever content member is set.
std::optional<std::string> dictation_result_text(const v1::DictationResult& r);

}  // namespace vantro::session_runtime::backend
