// gRPC serves the callback API (client reactors and callback servers) of a
// process from one shared completion queue with its own threads, counted by
// its users and shut down and deleted when the last one lets go. A channel
// dropped while the next call starts (short sessions against a backend that
// never answers, the reachability monitor's probes, tests that stop their
// server between cases) races that teardown, and gRPC then aborts the
// process ("assertion failed: prior > 0" in the queue's unref).
//
// hold_callback_queue() makes the process one user of that queue for its
// whole life, so the teardown never runs. Call it before the first callback
// call or server; later calls do nothing.
#pragma once

namespace vantro::session_runtime::backend {

void hold_callback_queue();

}  // namespace vantro::session_runtime::backend
