// The server's table of sessions and the retirement of finished ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

#include "vantro/session_runtime/server/session_thread.hpp"
#include "vantro/session_runtime/state/guarded.hpp"
#include "vantro/session_runtime/worker_utils/command_channel.hpp"

namespace vantro::session_runtime {

// One session's entry in the sessions table.
struct SessionEntry {
  CommandSender commands;
  std::string session_id;
  // The session thread has ended.
  bool completed = false;
  // While running: a stop has been sent. After completion: the body ended
  // without error.
  bool terminal_ok = false;
  // The running session acknowledged a stop.
  bool stop_acknowledged = false;
  // Orders completed entries for eviction (meaningful once completed).
  uint64_t completion_sequence = 0;
  // Joined at shutdown; detached when the entry is dropped.
  SessionThread thread;
  uint64_t generation = 0;
  // Dictation sessions only; a manual_discard stop sets it.
  std::shared_ptr<std::atomic<bool>> cancel_token;
  // Keep the entry after the stop acknowledgement until the thread ends.
  bool keep_until_completion = true;
};

using SessionsTable = Guarded<std::unordered_map<std::string, SessionEntry>>;

// More completed entries than this are evicted, oldest completion first.
inline constexpr std::size_t kMaxCompletedSessions = 256;

// The end of a session thread in the table: an entry whose stop was already
// acknowledged (the server keeps it no longer) is removed, else it is marked
// completed with `succeeded` and `finish_seq`; then the oldest completed
// entries beyond 256 are evicted. Only the entry of `generation` is touched.
void retire_session(SessionsTable& sessions, const std::string& session_id, uint64_t generation, bool succeeded,
                    uint64_t finish_seq);

// The text of what ended a thread abnormally: the payload's text, else
// "<non-string panic payload>".
std::string thread_failure_message(std::exception_ptr failure);

}  // namespace vantro::session_runtime
