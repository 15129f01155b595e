// Bodies for exports whose implementation is not part of this build yet:
// they keep the calling conventions (arguments converted first, then the
// runtime slot consulted) and then throw "<name> is not available in this build".
#pragma once

#include "kavlo/desktop/exports.hpp"
#include "kavlo/desktop/runtime.hpp"

namespace kavlo::desktop {

// A runtime-dependent export: the not-initialised Error while the slot is empty.
inline Napi::Value pending_runtime_export(const Napi::CallbackInfo& info, std::string_view name) {
  if (!runtime_present()) return not_initialized(info.Env());
  not_available(name);
}

}  // namespace kavlo::desktop
