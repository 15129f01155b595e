/*
 * Supplies the steps around a session's life: who is recording, which generation the run gets, how
 * its end is stored, and how it is described in spans and replay errors. A checkpoint's generation
 * serves as a hint for the per-session counter. The resulting generation then guards the
 * completion step, so the late end of an old run cannot change the entry of a newer one.
 */
#include "vantro/session_runtime/server/session_support.hpp"

#include <algorithm>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "vantro/session_runtime/types/backend_errors.hpp"
#include "vantro/session_runtime/types/text.hpp"

namespace vantro::session_runtime {

namespace {
// Stays at the maximum instead of wrapping to 0, so the counter cannot go backwards.
uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

}  // namespace

std::expected<RecorderIdentity, SessionError> check_recorder_auth_context(RecorderContextSlot& slot,
                                                                          const std::string& session_id,
                                                                          const RecorderAuthContext& auth) {
  RecorderContext ctx = slot.copy();
  // Blanks around the id are dropped, and an id with nothing else in it is an error.
  std::string user(trim_whitespace(auth.app_user_id));
  if (user.empty()) return std::unexpected(session_error_recorder_user_id_required(session_id));
  return RecorderIdentity{std::move(user), std::move(ctx)};
}

// A stored generation of 4 gives 5. A missing file, broken JSON, an absent key, or a negative,
// fractional or text value gives nullopt, and the caller goes on without a hint.
std::optional<uint64_t> checkpoint_generation_hint(const std::filesystem::path& folder) {
  std::ifstream in(folder / "metadata.json");
  if (!in) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(in);
    const auto& g = j.at("generation");
    if (!g.is_number_unsigned()) return std::nullopt;
    return saturating_inc(g.get<uint64_t>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

uint64_t next_session_generation(GenerationTable& table, const std::string& session_id,
                                 std::optional<uint64_t> hint) {
  return table.with([&](auto& map) {
    uint64_t result;
    auto it = map.find(session_id);
    if (it != map.end()) {
      // A hint can raise the counter but not lower it: with 6 stored, a hint of 9 gives 9 and a
      // hint of 4 gives 6.
      result = hint && *hint >= it->second ? *hint : it->second;
    } else {
      // Numbering starts at 1, so for a new id a hint of 0 counts as no hint.
      result = hint && *hint != 0 ? *hint : 1;
    }
    // Holds the number for the next run: after 9 is handed out it becomes 10.
    map[session_id] = saturating_inc(result);
    return result;
  });
}

void mark_session_completed(SessionsTable& sessions, const std::string& session_id, uint64_t generation,
                            bool ended_ok, uint64_t completion_sequence) {
  std::vector<SessionEntry> dropped;  // released after the lock
  sessions.with([&](auto& table) {
    auto it = table.find(session_id);
    if (it != table.end() && it->second.generation == generation) {
      SessionEntry& e = it->second;
      // The stop has been answered already, so nobody needs the outcome and the entry goes now.
      // Otherwise it stays, marked as completed, for a stop that comes later.
      if (!e.completed && e.stop_acknowledged) {
        dropped.push_back(std::move(e));
        table.erase(it);
      } else {
        e.completed = true;
        e.terminal_ok = ended_ok;
        e.completion_sequence = completion_sequence;
      }
    }
    // Each pass drops the completed entry with the lowest completion_sequence until no more than
    // kMaxCompletedSessions are left. If the limit were 2 and the sequences 5, 3 and 8, the entry
    // with 3 would go. Running sessions neither count nor get dropped.
    for (;;) {
      std::size_t completed = 0;
      auto oldest = table.end();
      for (auto i = table.begin(); i != table.end(); ++i) {
        if (!i->second.completed) continue;
        ++completed;
        if (oldest == table.end() || i->second.completion_sequence < oldest->second.completion_sequence) oldest = i;
      }
      if (completed <= kMaxCompletedSessions) break;
      dropped.push_back(std::move(oldest->second));
      table.erase(oldest);
    }
  });
}

bool plugin_audio_input_is_valid_and_exclusive(const Start& start) {
  if (!start.plugin_audio_input) return true;
  const auto& p = *start.plugin_audio_input;
  static constexpr uint32_t kRates[] = {8000, 16000, 24000, 44100, 48000};
  bool valid = p.port != 0 && std::find(std::begin(kRates), std::end(kRates), p.sample_rate) != std::end(kRates) &&
               p.token.size() == 64 && std::all_of(p.token.begin(), p.token.end(), [](char c) {
                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
               });
  // Refuses the request if any second audio source or a meeting configuration comes with the
  // plugin input.
  bool exclusive = start.dictation_config && !start.dictation_config->audio_input_wav &&
                   !start.audio_input_device_name && !start.meeting_config;
  return valid && exclusive;
}

std::vector<SpanAttribute> recorder_context_attributes(const std::string& session_id,
                                                       const RecorderIdentity& identity) {
  std::vector<SpanAttribute> out;
  out.push_back({"session_id", session_id});
  // Comes from the identity itself, not from the context inside it.
  out.push_back({"user_id", identity.user_id});
  const RecorderContext& c = identity.context;
  // An unset field adds no attribute at all, so readers must expect missing keys.
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (v) out.push_back({key, *v});
  };
  add("device_id", c.device_id);
  add("app_version", c.app_version);
  add("app_build", c.app_build);
  add("app_commit", c.app_commit);
  add("deployment_environment", c.deployment_environment);
  add("device_platform", c.device_platform);
  return out;
}

ReplayFailure classify_replay_failure(const kavlo::Error& error) {
  // Tested before the checkpoint kinds, so it wins even if the chain also holds one of those.
  if (find_error_code(error, error_kind::kInitialMicrophoneChunkUnavailable))
    return {SessionErrorCode::MicrophoneSyncUnavailable, RecorderErrorCode::MicrophoneSyncUnavailable,
            error.display()};
  struct Kind {
    std::string_view code;
    SessionErrorCode session;
    RecorderErrorCode recorder;
  };
  // The metadata rows map to Internal but are still needed, since a match ends the walk and
  // supplies that error's own text. Invalid metadata caused by missing audio therefore gives
  // Internal, not CheckpointAudioMissing.
  static constexpr Kind kKinds[] = {
      {error_kind::kCheckpointFolderMissing, SessionErrorCode::CheckpointFolderMissing,
       RecorderErrorCode::CheckpointFolderMissing},
      {error_kind::kCheckpointAudioMissing, SessionErrorCode::CheckpointAudioMissing,
       RecorderErrorCode::CheckpointAudioMissing},
      {error_kind::kCheckpointMetadataMissing, SessionErrorCode::Internal, RecorderErrorCode::Internal},
      {error_kind::kCheckpointMetadataInvalid, SessionErrorCode::Internal, RecorderErrorCode::Internal},
      {error_kind::kCheckpointAudioInvalid, SessionErrorCode::CheckpointAudioInvalid,
       RecorderErrorCode::CheckpointAudioInvalid},
  };
  // The outermost checkpoint error of the chain decides.
  for (const kavlo::Error* e = &error; e; e = e->cause())
    for (const auto& k : kKinds)
      if (e->code() == k.code) return {k.session, k.recorder, e->display()};
  // Nothing in the chain matched, so the outer error's text is reported.
  return {SessionErrorCode::Internal, RecorderErrorCode::Internal, error.display()};
}

}  // namespace vantro::session_runtime
