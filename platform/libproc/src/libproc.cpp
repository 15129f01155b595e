#include "kavlo/platform/libproc.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavlo::platform::libproc {

namespace {
std::mutex g_mu;
std::shared_ptr<ProcessInfo>& slot() {
  // Never destroyed: detached threads may still use it while the process exits.
  static auto* p = new std::shared_ptr<ProcessInfo>(std::make_shared<InMemoryProcessInfo>());
  return *p;
}
}  // namespace

std::shared_ptr<ProcessInfo> process_info() {
  std::lock_guard lk(g_mu);
  return slot();
}
void set_process_info(std::shared_ptr<ProcessInfo> p) {
  std::lock_guard lk(g_mu);
  slot() = p ? std::move(p) : std::make_shared<InMemoryProcessInfo>();
}

void set_comm(ProcBsdInfo& info, std::string_view comm) {
  std::memset(info.pbi_comm, 0, sizeof info.pbi_comm);
  std::memcpy(info.pbi_comm, comm.data(), std::min<size_t>(comm.size(), sizeof info.pbi_comm));
}

int InMemoryProcessInfo::list_all_pids(std::vector<int32_t>& out) {
  std::lock_guard lk(mu_);
  if (list_errno_ != 0) {
    errno = list_errno_;
    return -1;
  }
  out.clear();
  for (const auto& p : procs_) out.push_back(p.pid);
  return int(out.size() * sizeof(int32_t));
}

int InMemoryProcessInfo::pid_bsd_info(int32_t pid, ProcBsdInfo& out) {
  std::lock_guard lk(mu_);
  ++info_reads_;
  for (const auto& p : procs_)
    if (p.pid == pid && !p.hidden) {
      out = {};
      out.pbi_pid = uint32_t(p.pid);
      out.pbi_ppid = uint32_t(p.ppid);
      set_comm(out, p.comm);
      return 136;  // sizeof(struct proc_bsdinfo)
    }
  errno = ESRCH;
  return 0;
}

int InMemoryProcessInfo::name(int32_t pid, std::string& out, uint32_t size) {
  std::lock_guard lk(mu_);
  for (const auto& p : procs_)
    if (p.pid == pid && p.name && !p.hidden) {
      out = p.name->substr(0, size);
      return int(out.size());
    }
  errno = ESRCH;
  return 0;
}

void InMemoryProcessInfo::add_process(int32_t pid, int32_t ppid, std::string comm, std::optional<std::string> name) {
  std::lock_guard lk(mu_);
  procs_.push_back({pid, ppid, std::move(comm), std::move(name)});
}
void InMemoryProcessInfo::remove_process(int32_t pid) {
  std::lock_guard lk(mu_);
  std::erase_if(procs_, [&](const Proc& p) { return p.pid == pid; });
}
void InMemoryProcessInfo::fail_listing(int err) {
  std::lock_guard lk(mu_);
  list_errno_ = err;
}
void InMemoryProcessInfo::hide_info(int32_t pid) {
  std::lock_guard lk(mu_);
  for (auto& p : procs_)
    if (p.pid == pid) p.hidden = true;
}
int InMemoryProcessInfo::info_reads() const {
  std::lock_guard lk(mu_);
  return info_reads_;
}

}  // namespace kavlo::platform::libproc
