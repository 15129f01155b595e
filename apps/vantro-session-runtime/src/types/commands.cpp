#include "vantro/session_runtime/types/commands.hpp"

namespace vantro::session_runtime {

void append_debug(std::string& out, const SessionCommand& c) {
  std::visit([&](const auto& p) { append_debug(out, p); }, c.payload);
}

}  // namespace vantro::session_runtime
