// Variant names (as logs print them) and wire names (as JS sees them) of the
// enumerations of the request records.
#pragma once

#include "vantro/session_runtime/types/shared_enums.hpp"

namespace vantro::session_runtime {

VSR_ENUM_NAMES(StopReason, ("ManualStop", "manual_stop"), ("ManualDiscard", "manual_discard"),
               ("MeetingEndedTimeout", "meeting_ended_timeout"), ("SystemSuspend", "system_suspend"),
               ("RecorderError", "recorder_error"))
VSR_ENUM_NAMES(StopWaitFor, ("Checkpoint", "checkpoint"), ("Transcription", "transcription"))
VSR_ENUM_NAMES(ReplayWorkflowIntent, ("ManualRerun", "manual_rerun"),
               ("MissingSnapshotRecovery", "missing_snapshot_recovery"))
VSR_ENUM_NAMES(ResetWorkflowIntent,
               ("ManualDeleteBeforeRegenerate", "manual_delete_before_regenerate"))
VSR_ENUM_NAMES(LlmMode, ("Cleanup", "cleanup"), ("OpenUrl", "open_url"))
VSR_ENUM_NAMES(InferenceBackend, ("Server", "server"), ("Local", "local"))
VSR_ENUM_NAMES(MeetingAnalysisMode, ("Accessibility", "accessibility"), ("Ocr", "ocr"))
VSR_ENUM_NAMES(PreloadModel, ("Asr", "asr"), ("Unassigned", "unassigned"), ("Llm", "llm"), ("Vad", "vad"),
               ("Aec", "aec"), ("Ns", "ns"), ("TurnDetector", "turn_detector"), ("LangId", "lang_id"),
               ("DiarizationSortformer", "diarization_sortformer"), ("Deim", "deim"), ("Surya", "surya"))

}  // namespace vantro::session_runtime
