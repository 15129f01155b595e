// Enumerations carried by the request records. Each is named from JS by a
// snake_case text; EnumTraits<E>::texts lists those texts in declaration
// order (the order of the enum's values, and of "unknown variant" messages).
//
//   to_text(StopReason::ManualStop) == "manual_stop"
//   enum_from_text<StopReason>("manual_stop") == StopReason::ManualStop
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantro::session_runtime {

template <typename E>
struct EnumTraits;  // name (the type name) and texts (in declaration order)

enum class StopReason : uint8_t { ManualStop, ManualDiscard, MeetingEndedTimeout, SystemSuspend, RecorderError };
template <>
struct EnumTraits<StopReason> {
  static constexpr std::string_view name = "StopReason";
  static constexpr std::array<std::string_view, 5> texts{
      "manual_stop", "manual_discard", "meeting_ended_timeout", "system_suspend", "recorder_error"};
};

// The completion stage a stop asks to have confirmed.
enum class StopWaitFor : uint8_t { Checkpoint, Transcription };
template <>
struct EnumTraits<StopWaitFor> {
  static constexpr std::string_view name = "StopWaitFor";
  static constexpr std::array<std::string_view, 2> texts{"checkpoint", "transcription"};
};

enum class ReplayWorkflowIntent : uint8_t { ManualRerun, MissingSnapshotRecovery };
template <>
struct EnumTraits<ReplayWorkflowIntent> {
  static constexpr std::string_view name = "ReplayWorkflowIntent";
  static constexpr std::array<std::string_view, 2> texts{"manual_rerun", "missing_snapshot_recovery"};
};

enum class ResetWorkflowIntent : uint8_t { ManualDeleteBeforeRegenerate };
template <>
struct EnumTraits<ResetWorkflowIntent> {
  static constexpr std::string_view name = "ResetWorkflowIntent";
  static constexpr std::array<std::string_view, 1> texts{"manual_delete_before_regenerate"};
};

enum class LlmMode : uint8_t { Cleanup, OpenUrl };
template <>
struct EnumTraits<LlmMode> {
  static constexpr std::string_view name = "LlmMode";
  static constexpr std::array<std::string_view, 2> texts{"cleanup", "open_url"};
};

enum class DictationMode : uint8_t { Dictation, QuickEdit };
template <>
struct EnumTraits<DictationMode> {
  static constexpr std::string_view name = "DictationMode";
  static constexpr std::array<std::string_view, 2> texts{"dictation", "quick_edit"};
};

enum class LocalAsrModel : uint8_t { ParakeetTdt, Qwen3Asr, Cohere };
template <>
struct EnumTraits<LocalAsrModel> {
  static constexpr std::string_view name = "LocalAsrModel";
  static constexpr std::array<std::string_view, 3> texts{"parakeet_tdt", "qwen3_asr", "cohere"};
};

enum class InferenceBackend : uint8_t { Server, Local };
template <>
struct EnumTraits<InferenceBackend> {
  static constexpr std::string_view name = "InferenceBackend";
  static constexpr std::array<std::string_view, 2> texts{"server", "local"};
};

// Absent counts as Ocr: only an explicit Accessibility takes that path.
enum class MeetingAnalysisMode : uint8_t { Accessibility, Ocr };
template <>
struct EnumTraits<MeetingAnalysisMode> {
  static constexpr std::string_view name = "MeetingAnalysisMode";
  static constexpr std::array<std::string_view, 2> texts{"accessibility", "ocr"};
};

enum class DictationContextType : uint8_t { Text, ActionItem };
template <>
struct EnumTraits<DictationContextType> {
  static constexpr std::string_view name = "DictationContextType";
  static constexpr std::array<std::string_view, 2> texts{"text", "action_item"};
};

// The models of run_model_benchmark, named "vad", "aec", "ns" from JS.
enum class BenchmarkModel : uint8_t { Vad, Aec, Ns };
template <>
struct EnumTraits<BenchmarkModel> {
  static constexpr std::string_view name = "BenchmarkModel";
  static constexpr std::array<std::string_view, 3> texts{"vad", "aec", "ns"};
};

// Profile of the local dictation LLM.
enum class LocalLlmProfile : uint8_t { Quality, Efficient };
template <>
struct EnumTraits<LocalLlmProfile> {
  static constexpr std::string_view name = "LocalLlmProfile";
  static constexpr std::array<std::string_view, 2> texts{"quality", "efficient"};
};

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

}  // namespace vantro::session_runtime
