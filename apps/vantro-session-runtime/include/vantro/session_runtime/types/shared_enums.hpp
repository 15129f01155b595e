// Enumerations that both the JS records and the runtime's state carry.
#pragma once

#include <cstdint>

#include "vantro/session_runtime/types/reflect.hpp"

namespace vantro::session_runtime {

// Why a session stops.
enum class StopReason : uint8_t { ManualStop, ManualDiscard, MeetingEndedTimeout, SystemSuspend, RecorderError };
// What a stop may ask the session to finish before it acknowledges.
enum class StopWaitFor : uint8_t { Checkpoint = 0, Transcription = 1 };
enum class ReplayWorkflowIntent : uint8_t { ManualRerun, MissingSnapshotRecovery };
enum class MeetingUploadResetIntent : uint8_t { ManualDeleteBeforeRegenerate };
enum class LlmMode : uint8_t { Cleanup, OpenUrl };
enum class InferenceBackend : uint8_t { Server = 0, Local = 1 };
enum class MeetingAnalysisMode : uint8_t { Accessibility, Ocr };
// Models the front end can warm up (1 is unassigned).
enum class PreloadModel : uint8_t {
  Asr = 0, Llm = 2, Vad = 3, Aec = 4, Ns = 5, TurnDetector = 6, LangId = 7,
  DiarizationSortformer = 8, Deim = 9, Surya = 10,
};

}  // namespace vantro::session_runtime
