#include <gtest/gtest.h>

#include "vantro/session_runtime/records/records.hpp"

namespace vsr = vantro::session_runtime;

template <typename E>
void expect_round_trip() {
  const auto& texts = vsr::EnumTraits<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto e = static_cast<E>(i);
    EXPECT_EQ(vsr::to_text(e), texts[i]);
    EXPECT_EQ(vsr::enum_from_text<E>(texts[i]), e);
  }
}

TEST(RecordEnums, TextsRoundTripAndAreCaseSensitive) {
  expect_round_trip<vsr::StopReason>();
  expect_round_trip<vsr::StopWaitFor>();
  expect_round_trip<vsr::ReplayWorkflowIntent>();
  expect_round_trip<vsr::ResetWorkflowIntent>();
  expect_round_trip<vsr::LlmMode>();
  expect_round_trip<vsr::DictationMode>();
  expect_round_trip<vsr::LocalAsrModel>();
  expect_round_trip<vsr::InferenceBackend>();
  expect_round_trip<vsr::MeetingAnalysisMode>();
  expect_round_trip<vsr::DictationContextType>();
  expect_round_trip<vsr::BenchmarkModel>();
  expect_round_trip<vsr::LocalLlmProfile>();
  EXPECT_EQ(vsr::to_text(vsr::StopReason::RecorderError), "recorder_error");
  EXPECT_FALSE(vsr::enum_from_text<vsr::StopReason>("Manual_Stop"));
  EXPECT_FALSE(vsr::enum_from_text<vsr::MeetingAnalysisMode>("OCR"));
}

TEST(RecordEnums, PreloadModelNumbersSkipOne) {
  EXPECT_EQ(vsr::preload_model_from_number(0), vsr::PreloadModel::Asr);
  EXPECT_FALSE(vsr::preload_model_from_number(1));
  EXPECT_EQ(vsr::preload_model_from_number(2), vsr::PreloadModel::Llm);
  EXPECT_EQ(vsr::preload_model_from_number(10), vsr::PreloadModel::Surya);
  EXPECT_FALSE(vsr::preload_model_from_number(11));
  EXPECT_EQ(vsr::preload_model_name(vsr::PreloadModel::DiarizationSortformer), "diarization_sortformer");
}
