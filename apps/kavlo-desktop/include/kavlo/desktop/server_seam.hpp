// The seam between the addon shell and the session runtime: the runtime's
// types and entry points under the names the shell uses, plus what the
// addon itself supplies (the platform hooks record, the JS form of events).
#pragma once

#include <node_api.h>

#include <functional>
#include <memory>

#include "kavlo/base/channel.hpp"
#include "kavlo/base/error.hpp"
#include "vantro/session_runtime/async_runtime/app_runtime.hpp"
#include "vantro/session_runtime/platform_services/platform_services.hpp"
#include "vantro/session_runtime/server/server.hpp"
#include "vantro/session_runtime/types/state.hpp"

namespace kavlo::desktop {

using vantro::session_runtime::PlatformServices;
using vantro::session_runtime::RuntimeEvent;
using vantro::session_runtime::Server;
using vantro::session_runtime::ServerHandle;
using vantro::session_runtime::ShutdownSignal;
using RecorderContextCell = vantro::session_runtime::RecorderContextSlot;

using vantro::session_runtime::init_app_runtime;
using vantro::session_runtime::rpc_server_run;
using vantro::session_runtime::rpc_server_tick_loop;

// A new record of platform hooks; the meeting-analysis hook only when enabled.
std::shared_ptr<const PlatformServices> build_platform_services(bool enable_meeting_analysis);

#ifdef KAVLO_TEST_HOOKS
// Test builds: later runtimes take their record from `builder` (given the
// meeting-analysis flag); an empty builder restores the real record.
using PlatformServicesBuilder = std::function<std::shared_ptr<const PlatformServices>(bool)>;
void set_platform_services_builder(PlatformServicesBuilder builder);
#endif

// Releases the process-wide models in their fixed order.
void shutdown_global_models();
// Lets the released models load again (a new runtime after a shutdown).
void reopen_global_models();

// The JS form of one event: an object with one property named after the
// event kind, e.g. { state: {...} }. Throws js::ConvError when a Node-API
// call fails.
napi_value event_to_js(napi_env env, const RuntimeEvent& event);

}  // namespace kavlo::desktop
