// Enumerations carried by the request records. Each is declared with its
// names once (VSR_RECORD_ENUM): the variant names logs print and the
// snake_case texts JS names it by. EnumTraits<E>::texts lists those texts in
// declaration order (the order of the enum's values, and of "unknown
// variant" messages).
//
//   to_text(StopReason::ManualStop) == "manual_stop"
//   enum_from_text<StopReason>("manual_stop") == StopReason::ManualStop
//   variant_name(StopReason::ManualStop) == "ManualStop"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vantro/session_runtime/types/reflect.hpp"  // EnumNames, VSR_ENUM_NAMES

namespace vantro::session_runtime {

template <typename E>
struct EnumTraits;  // name (the type name) and texts (in declaration order)

// The names of a request-record enumeration, in value order; EnumTraits
// reads its texts from the same table.
#define VSR_RECORD_ENUM(Enum, ...)                                  \
  VSR_ENUM_NAMES(Enum, __VA_ARGS__)                                 \
  template <>                                                       \
  struct EnumTraits<Enum> {                                         \
    static constexpr std::string_view name = #Enum;                 \
    static constexpr const auto& texts = EnumNames<Enum>::wire;     \
  };

enum class StopReason : uint8_t { ManualStop, ManualDiscard, MeetingEndedTimeout, SystemSuspend, RecorderError };
VSR_RECORD_ENUM(StopReason, ("ManualStop", "manual_stop"), ("ManualDiscard", "manual_discard"),
                ("MeetingEndedTimeout", "meeting_ended_timeout"), ("SystemSuspend", "system_suspend"),
                ("RecorderError", "recorder_error"))

// The completion stage a stop asks to have confirmed.
enum class StopWaitFor : uint8_t { Checkpoint, Transcription };
VSR_RECORD_ENUM(StopWaitFor, ("Checkpoint", "checkpoint"), ("Transcription", "transcription"))

enum class ReplayWorkflowIntent : uint8_t { ManualRerun, MissingSnapshotRecovery };
VSR_RECORD_ENUM(ReplayWorkflowIntent, ("ManualRerun", "manual_rerun"),
                ("MissingSnapshotRecovery", "missing_snapshot_recovery"))

enum class ResetWorkflowIntent : uint8_t { ManualDeleteBeforeRegenerate };
VSR_RECORD_ENUM(ResetWorkflowIntent, ("ManualDeleteBeforeRegenerate", "manual_delete_before_regenerate"))

enum class LlmMode : uint8_t { Cleanup, OpenUrl };
VSR_RECORD_ENUM(LlmMode, ("Cleanup", "cleanup"), ("OpenUrl", "open_url"))

enum class DictationMode : uint8_t { Dictation, QuickEdit };
VSR_RECORD_ENUM(DictationMode, ("Dictation", "dictation"), ("QuickEdit", "quick_edit"))

enum class LocalAsrModel : uint8_t { ParakeetTdt, Qwen3Asr, Cohere };
VSR_RECORD_ENUM(LocalAsrModel, ("ParakeetTdt", "parakeet_tdt"), ("Qwen3Asr", "qwen3_asr"), ("Cohere", "cohere"))

enum class InferenceBackend : uint8_t { Server, Local };
VSR_RECORD_ENUM(InferenceBackend, ("Server", "server"), ("Local", "local"))

// Absent counts as Ocr: only an explicit Accessibility takes that path.
enum class MeetingAnalysisMode : uint8_t { Accessibility, Ocr };
VSR_RECORD_ENUM(MeetingAnalysisMode, ("Accessibility", "accessibility"), ("Ocr", "ocr"))

enum class DictationContextType : uint8_t { Text, ActionItem };
VSR_RECORD_ENUM(DictationContextType, ("Text", "text"), ("ActionItem", "action_item"))

// The models of run_model_benchmark, named "vad", "aec", "ns" from JS (the
// variant names are the members of the JS enumeration object).
enum class BenchmarkModel : uint8_t { Vad, Aec, Ns };
VSR_RECORD_ENUM(BenchmarkModel, ("Vad", "vad"), ("Aec", "aec"), ("Ns", "ns"))

// Profile of the local dictation LLM.
enum class LocalLlmProfile : uint8_t { Quality, Efficient };
VSR_RECORD_ENUM(LocalLlmProfile, ("Quality", "quality"), ("Efficient", "efficient"))

template <typename E>
constexpr std::string_view to_text(E e) {
  return EnumTraits<E>::texts[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive lookup of a variant text.
template <typename E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  const auto& texts = EnumTraits<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Models that can be warmed up, identified from JS by their number (1 is
// no model). The names are those of warm-up status events.
enum class PreloadModel : int32_t {
  Asr = 0,
  Llm = 2,
  Vad = 3,
  Aec = 4,
  Ns = 5,
  TurnDetector = 6,
  LangId = 7,
  DiarizationSortformer = 8,
  Deim = 9,
  Surya = 10,
};

struct PreloadModelInfo {
  PreloadModel model;
  std::string_view member;  // member of the JS enumeration object, e.g. "TurnDetector"
  std::string_view name;    // snake_case name, e.g. "turn_detector"
};

inline constexpr std::array<PreloadModelInfo, 10> kPreloadModels{{
    {PreloadModel::Asr, "Asr", "asr"},
    {PreloadModel::Llm, "Llm", "llm"},
    {PreloadModel::Vad, "Vad", "vad"},
    {PreloadModel::Aec, "Aec", "aec"},
    {PreloadModel::Ns, "Ns", "ns"},
    {PreloadModel::TurnDetector, "TurnDetector", "turn_detector"},
    {PreloadModel::LangId, "LangId", "lang_id"},
    {PreloadModel::DiarizationSortformer, "DiarizationSortformer", "diarization_sortformer"},
    {PreloadModel::Deim, "Deim", "deim"},
    {PreloadModel::Surya, "Surya", "surya"},
}};

constexpr std::optional<PreloadModel> preload_model_from_number(int32_t n) {
  for (const auto& m : kPreloadModels)
    if (static_cast<int32_t>(m.model) == n) return m.model;
  return std::nullopt;
}

constexpr std::string_view preload_model_name(PreloadModel model) {
  for (const auto& m : kPreloadModels)
    if (m.model == model) return m.name;
  return "unknown";
}

// PreloadModel's numbers have a gap, so its names come from kPreloadModels
// rather than an EnumNames table indexed by value.
constexpr std::string_view variant_name(PreloadModel model) {
  for (const auto& m : kPreloadModels)
    if (m.model == model) return m.member;
  return "Unknown";
}
constexpr std::string_view wire_name(PreloadModel model) { return preload_model_name(model); }

}  // namespace vantro::session_runtime
