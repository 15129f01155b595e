// Teams and Slack run as a main process with helpers. These routines turn
// the pid of an audio client into the pid of its application's main
// process, and a main process into its whole process tree (root first,
// then descendants depth-first in pre-order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavlo/desktop/meeting_analyzer/meeting_analyzer.hpp"

namespace kavlo::desktop::meeting_analyzer {

// The lower-cased 16-byte command name of `pid`; "" when it cannot be read
// or is not UTF-8. `readable` tells the two apart.
std::string process_short_name(int32_t pid, bool* readable = nullptr);

bool is_main_teams_process(int32_t pid);
bool is_main_slack_process(int32_t pid);

kavlo::Result<int32_t> resolve_teams_main_pid(int32_t pid);
kavlo::Result<int32_t> resolve_slack_main_pid(int32_t pid);

kavlo::Result<std::vector<int32_t>> collect_teams_process_tree(int32_t root);
kavlo::Result<std::vector<int32_t>> collect_slack_process_tree(int32_t root);

}  // namespace kavlo::desktop::meeting_analyzer
