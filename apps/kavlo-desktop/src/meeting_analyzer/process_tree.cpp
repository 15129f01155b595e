// Main-process resolution and process trees of Teams and Slack.
#include "kavlo/desktop/meeting_analyzer/process_tree.hpp"

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "kavlo/base/log.hpp"
#include "kavlo/base/utf8.hpp"

namespace kavlo::desktop::meeting_analyzer {

namespace {
namespace lp = kavlo::platform::libproc;

constexpr int kMaxAncestorLevels = 10;
// Bounds the recursion of visit_children. The root's children are found at depth 0, so a process
// 64 levels below the root is still listed, but its own children are not.
constexpr int kMaxTreeDepth = 64;

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

kavlo::Result<std::vector<int32_t>> all_pids() {
  std::vector<int32_t> pids;
  // A count of 0 is a failure only if errno is set, so an old value must be cleared first.
  errno = 0;
  const int rc = lp::process_info()->list_all_pids(pids);
  if (rc < 0 || (rc == 0 && errno != 0)) return kavlo::fail(list_all_pids_error(rc, errno));
  return pids;
}

// Empty when the process cannot be read, for instance because it has exited since it was listed.
std::optional<int32_t> parent_of(int32_t pid) {
  auto info = proc_bsd_info(pid);
  if (!info) return std::nullopt;
  return int32_t(info->pbi_ppid);
}

// The application's family members: every listed pid whose short name
// contains `mark`, with that name.
kavlo::Result<std::vector<std::pair<int32_t, std::string>>> family(const char* mark) {
  // Failing to list the pids fails the call, but a single unreadable process is only left out.
  // Names arrive in lower case, so `mark` must be lower case too.
  auto pids = all_pids();
  if (!pids) return kavlo::fail(std::move(pids.error()));
  std::vector<std::pair<int32_t, std::string>> out;
  for (int32_t pid : *pids) {
    bool readable = false;
    std::string name = process_short_name(pid, &readable);
    if (readable && contains(name, mark)) out.emplace_back(pid, std::move(name));
  }
  return out;
}

// Up at most 10 levels from `pid` to the first ancestor that passes
// `is_main`; `pid` itself when there is none.
int32_t ancestor_walk(int32_t pid, bool (*is_main)(int32_t)) {
  std::set<int32_t> visited{pid};
  int32_t current = pid;
  for (int level = 0; level < kMaxAncestorLevels; ++level) {
    auto parent = parent_of(current);
    // Pids 0 and 1 end the walk. The visited set stops a loop, which could appear because parents
    // are read one at a time while pids may be reused.
    if (!parent || *parent == 0 || *parent == 1 || visited.count(*parent)) break;
    visited.insert(*parent);
    if (is_main(*parent)) return *parent;
    current = *parent;
  }
  return pid;
}

// Expects a lower-case name; a higher rank is preferred, and 0 still qualifies.
int teams_rank(const std::string& name) {
  if (name.size() < 7) return 0;
  if (name.starts_with("msteams")) return 2;
  if (name == "microsoft teams") return 1;
  return 0;
}

// Appends each child followed by its descendants, before the next sibling. The pid list is a fixed
// snapshot, but parents are read live, so processes started later are absent and ones that have
// exited are passed over. Every level scans the whole snapshot again.
void visit_children(int32_t parent, int depth, const std::vector<int32_t>& snapshot, std::set<int32_t>& visited,
                    std::vector<int32_t>& tree, const char* app) {
  if (depth >= kMaxTreeDepth) {
    KLOG_WARN(kTarget, fmt::format("{} process tree depth limit reached: parent_pid={}, depth={}", app, parent, depth));
    return;
  }
  for (int32_t pid : snapshot) {
    if (visited.count(pid)) continue;
    auto p = parent_of(pid);
    if (!p || *p != parent) continue;
    visited.insert(pid);
    tree.push_back(pid);
    visit_children(pid, depth + 1, snapshot, visited, tree, app);
  }
}

kavlo::Result<std::vector<int32_t>> collect_tree(int32_t root, const char* app) {
  std::vector<int32_t> tree{root};
  // Holding the root here from the start keeps it from being added a second time.
  std::set<int32_t> visited{root};
  auto snapshot = all_pids();
  if (!snapshot) return kavlo::fail(std::move(snapshot.error()));
  visit_children(root, 0, *snapshot, visited, tree, app);
  return tree;
}

}  // namespace

// `readable` tells a process that could not be read from one with an unusable name: invalid UTF-8
// gives an empty name with `readable` true.
std::string process_short_name(int32_t pid, bool* readable) {
  if (readable) *readable = false;
  auto info = proc_bsd_info(pid);
  if (!info) return {};
  if (readable) *readable = true;
  // The view spans the whole fixed-size field, so a name that fills it without a terminator is not
  // overrun; the padding NULs are then stripped.
  std::string_view comm(info->pbi_comm, sizeof info->pbi_comm);
  while (!comm.empty() && comm.back() == '\0') comm.remove_suffix(1);
  if (!kavlo::is_valid_utf8(comm)) return {};
  return unicode_lower(comm);
}

bool is_main_teams_process(int32_t pid) {
  bool readable = false;
  const std::string n = process_short_name(pid, &readable);
  return readable && contains(n, "teams") && !contains(n, "helper") && !contains(n, "modulehost");
}

bool is_main_slack_process(int32_t pid) {
  bool readable = false;
  const std::string n = process_short_name(pid, &readable);
  return readable && contains(n, "slack") && !contains(n, "helper");
}

// Looks at all Teams processes before `pid` itself, so the result need not be related to `pid`.
// Among "teams", "microsoft teams" and "msteams" the ranks are 0, 1 and 2, and "msteams" wins.
// Only when no member qualifies are `pid` and then its ancestors tried.
kavlo::Result<int32_t> resolve_teams_main_pid(int32_t pid) {
  auto members = family("teams");
  if (!members) return kavlo::fail(std::move(members.error()));
  std::optional<int32_t> best;
  // Starts below 0 so that a member of rank 0 can still be chosen.
  int best_rank = -1;
  for (const auto& [p, name] : *members) {
    if (contains(name, "helper") || contains(name, "modulehost")) continue;
    const int rank = teams_rank(name);
    if (rank >= best_rank) best = p, best_rank = rank;  // ties: the later one
  }
  if (best) return *best;
  if (is_main_teams_process(pid)) return pid;
  return ancestor_walk(pid, &is_main_teams_process);
}

// Here `pid` is tested first and returned without listing processes if it qualifies. Otherwise the
// lowest pid among the non-helpers wins, whatever order they are listed in, and the ancestors come
// last.
kavlo::Result<int32_t> resolve_slack_main_pid(int32_t pid) {
  if (is_main_slack_process(pid)) return pid;
  auto members = family("slack");
  if (!members) return kavlo::fail(std::move(members.error()));
  std::optional<int32_t> lowest;
  for (const auto& [p, name] : *members)
    if (!contains(name, "helper") && (!lowest || p < *lowest)) lowest = p;
  if (lowest) return *lowest;
  return ancestor_walk(pid, &is_main_slack_process);
}

// The root comes first in the result, even when it has no children; the label is used only in the
// depth warning.
kavlo::Result<std::vector<int32_t>> collect_teams_process_tree(int32_t root) { return collect_tree(root, "Teams"); }
kavlo::Result<std::vector<int32_t>> collect_slack_process_tree(int32_t root) { return collect_tree(root, "Slack"); }

}  // namespace kavlo::desktop::meeting_analyzer
