// Named threads.
//
// Linux keeps at most 15 bytes of a thread's name; the full name is kept in
// a thread-local so logs show it whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace kavlo {

// Starts a thread that runs `fn` under `name`.
std::thread spawn_named(std::string name, std::function<void()> fn);

// Names the calling thread (OS name truncated to 15 bytes, full name kept).
void set_current_thread_name(std::string_view name);
// The full name given to the calling thread, or "" if it has none.
const std::string& current_thread_name();

// Joins `t` if joinable and not the calling thread.
void join_quietly(std::thread& t);

}  // namespace kavlo
