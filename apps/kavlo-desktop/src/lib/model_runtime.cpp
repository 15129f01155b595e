// The addon's end of the model runtime: releasing the process-wide models at
// shutdown, in their fixed order.
#include "kavlo/desktop/server_seam.hpp"
#include "vantro/models/global_model/global_model.hpp"

namespace kavlo::desktop {

void shutdown_global_models() { vantro::models::shutdown_global_models(); }

}  // namespace kavlo::desktop
