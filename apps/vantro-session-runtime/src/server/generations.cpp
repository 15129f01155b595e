/*
 * Hands out a number for each run of a session id, continuing from a checkpoint when one is given.
 */
#include "vantro/session_runtime/server/generations.hpp"

#include <algorithm>
#include <limits>

#include "vantro/session_runtime/checkpoint/checkpoint.hpp"

namespace vantro::session_runtime {

namespace {
uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }
}  // namespace

std::optional<uint64_t> next_generation_from_checkpoint(const std::filesystem::path& folder) {
  auto meta = read_checkpoint_metadata(checkpoint_file_paths(folder));
  if (!meta) return std::nullopt;
  return saturating_inc(meta->generation);
}

uint64_t allocate_session_generation(GenerationTable& table, const std::string& session_id,
                                     std::optional<uint64_t> requested) {
  return table.with([&](auto& map) {
    auto it = map.find(session_id);
    uint64_t next = it == map.end() ? 1 : it->second;
    // The table stores the next number to give. With 3 stored, a request for 7 returns 7 and
    // stores 8, while a request for 2 returns 3 and stores 4.
    uint64_t generation = requested ? std::max(next, *requested) : next;
    map[session_id] = saturating_inc(generation);
    return generation;
  });
}

}  // namespace vantro::session_runtime
