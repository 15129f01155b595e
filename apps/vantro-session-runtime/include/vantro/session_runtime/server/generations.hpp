// Session generations: every start of a session id gets a larger number
// than the one before, even across runtimes when a checkpoint names it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "vantro/session_runtime/state/guarded.hpp"

namespace vantro::session_runtime {

// Session id -> the next generation to hand out; lives as long as the runtime.
using GenerationTable = Guarded<std::unordered_map<std::string, uint64_t>>;

// The generation after the one in the folder's metadata.json (saturating),
// or none when it cannot be read.
std::optional<uint64_t> next_generation_from_checkpoint(const std::filesystem::path& folder);

// max(next stored for the id (1 when none), requested); the table then holds
// that plus one (saturating).
uint64_t allocate_session_generation(GenerationTable& table, const std::string& session_id,
                                     std::optional<uint64_t> requested);

}  // namespace vantro::session_runtime
