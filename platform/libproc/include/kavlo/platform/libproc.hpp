// Stand-in for libproc: proc_listpids(PROC_ALL_PIDS), proc_pidinfo with
// PROC_PIDTBSDINFO and proc_name. Return values follow libproc: a byte or
// character count when positive, 0 or -1 with errno set on failure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavlo::platform::libproc {

constexpr uint32_t PROC_ALL_PIDS = 1;
constexpr int PROC_PIDTBSDINFO = 3;
constexpr int MAXCOMLEN = 16;

// The fields of the BSD process record the system reads: the parent pid
// and the 16-byte command name (NUL-padded, not necessarily terminated).
struct ProcBsdInfo {
  uint32_t pbi_pid = 0;
  uint32_t pbi_ppid = 0;
  char pbi_comm[MAXCOMLEN] = {};
};

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // proc_listpids(PROC_ALL_PIDS, 0, ...): every pid into `out`; the number
  // of bytes the pids fill (4 per pid), or -1 with errno set.
  virtual int list_all_pids(std::vector<int32_t>& out) = 0;
  // proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info): the record's
  // size when filled, otherwise 0 or -1 with errno set.
  virtual int pid_bsd_info(int32_t pid, ProcBsdInfo& out) = 0;
  // proc_name(pid, buffer, size): the name's length in bytes (at most
  // `size`), 0 when unknown.
  virtual int name(int32_t pid, std::string& out, uint32_t size) = 0;
};

// Process-wide instance: an InMemoryProcessInfo (no processes) until replaced.
std::shared_ptr<ProcessInfo> process_info();
void set_process_info(std::shared_ptr<ProcessInfo> p);

// The bytes of a command name as proc_pidinfo reports it: cut to 16 bytes.
void set_comm(ProcBsdInfo& info, std::string_view comm);

class InMemoryProcessInfo : public ProcessInfo {
 public:
  int list_all_pids(std::vector<int32_t>& out) override;
  int pid_bsd_info(int32_t pid, ProcBsdInfo& out) override;
  int name(int32_t pid, std::string& out, uint32_t size) override;

  // A process with its parent, its 16-byte command name and its full name
  // (proc_name; nullopt: unknown). Listing keeps insertion order.
  void add_process(int32_t pid, int32_t ppid, std::string comm, std::optional<std::string> name = std::nullopt);
  void remove_process(int32_t pid);
  // Listing fails with this errno (0: succeeds).
  void fail_listing(int err);
  // The pid's information cannot be read (it stays listed).
  void hide_info(int32_t pid);
  int info_reads() const;

 private:
  struct Proc {
    int32_t pid;
    int32_t ppid;
    std::string comm;
    std::optional<std::string> name;
    bool hidden = false;
  };
  mutable std::mutex mu_;
  std::vector<Proc> procs_;
  int list_errno_ = 0;
  int info_reads_ = 0;
};

}  // namespace kavlo::platform::libproc
