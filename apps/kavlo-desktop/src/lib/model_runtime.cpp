// The addon's end of the model runtime: releasing the process-wide models at
// shutdown, in their fixed order, and letting them load again for a new runtime.
#include "kavlo/desktop/server_seam.hpp"
#include "vantro/models/global_model/global_model.hpp"

namespace kavlo::desktop {

void shutdown_global_models() { vantro::models::shutdown_global_models(); }
void reopen_global_models() { vantro::models::reopen_global_models(); }

}  // namespace kavlo::desktop
