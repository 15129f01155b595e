// The dictation engine's names for the ASR engine, which lives in the voice
// engine (voice_engine/asr/asr_engine.hpp) so that the meeting engine there
// shares it without reaching up into the session runtime.
#pragma once

#include "vantro/voice_engine/asr/asr_engine.hpp"

namespace vantro::session_runtime {

using voice_engine::asr::asr_model_kind_name;
using voice_engine::asr::AsrBackend;
using voice_engine::asr::AsrEngine;
using voice_engine::asr::AsrEngineConfig;
using voice_engine::asr::AsrEngineMaker;
using voice_engine::asr::AsrEngineSettings;
using voice_engine::asr::AsrError;
using voice_engine::asr::AsrLanguageSlot;
using voice_engine::asr::AsrModelKind;
using voice_engine::asr::AsrSegment;
using voice_engine::asr::AsrText;
using voice_engine::asr::create_asr_engine;
using voice_engine::asr::detect_language_and_transcribe;
using voice_engine::asr::first_explicit_language;
using voice_engine::asr::kAsrTarget;
using voice_engine::asr::kCohereNotBuilt;
using voice_engine::asr::last_language_snapshot;
using voice_engine::asr::make_asr_engine;
using voice_engine::asr::MeetingAsrEngine;
using voice_engine::asr::model_backend_hot_words_for_tests;
using voice_engine::asr::normalize_language_codes;
using voice_engine::asr::qwen3_hotword_prompt;
using voice_engine::asr::qwen3_text_echoes_prompt;
using voice_engine::asr::Qwen3HotwordPrompt;
using voice_engine::asr::resolve_asr_language;
using voice_engine::asr::split_audio_for_asr;
using voice_engine::asr::split_frame_count;

}  // namespace vantro::session_runtime
