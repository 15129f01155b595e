/*
 * Records how a session's run ended in the shared table, and turns the exception that ended a
 * thread into text.
 */
#include "vantro/session_runtime/server/session_table.hpp"

#include <vector>

namespace vantro::session_runtime {

void retire_session(SessionsTable& sessions, const std::string& session_id, uint64_t generation, bool succeeded,
                    uint64_t finish_seq) {
  std::vector<SessionEntry> dropped;  // released after the lock
  sessions.with([&](auto& table) {
    auto it = table.find(session_id);
    // If the entry is gone or belongs to a newer run, nothing is marked, but the trimming below
    // still happens.
    if (it != table.end() && it->second.generation == generation) {
      SessionEntry& e = it->second;
      // With the stop acknowledged, no later request needs this outcome.
      if (!e.completed && e.stop_acknowledged) {
        dropped.push_back(std::move(e));
        table.erase(it);
      } else {
        e.completed = true;
        e.terminal_ok = succeeded;
        e.completion_sequence = finish_seq;
      }
    }
    // Evicts the earliest finished sessions, by completion_sequence, until the limit holds.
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

std::string thread_failure_message(std::exception_ptr failure) {
  // rethrow_exception must not be called with a null pointer.
  if (!failure) return "<non-string panic payload>";
  try {
    std::rethrow_exception(failure);
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A thrown null char pointer would be undefined behaviour as a std::string source.
    return s ? s : "<non-string panic payload>";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<non-string panic payload>";
  }
}

}  // namespace vantro::session_runtime
