// Image work of the meeting analyzers: participant tiles of a meeting page,
// the speaking indicators of Google Meet, the green border of Zoom and the
// white border of Slack.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

#include "kavlo/desktop/meeting_analyzer/a11y.hpp"
#include "kavlo/desktop/meeting_analyzer/meeting_analyzer.hpp"

namespace kavlo::desktop::meeting_analyzer {

// A tile rectangle in pixels.
struct RoiRegion {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RoiRegion&) const = default;
};

// 8-bit BGR matrix of the image (alpha dropped); fails when the pixel buffer
// is short or its size does not fit a signed 32-bit integer.
kavlo::Result<cv::Mat> bgr_mat_from_rgba(const RgbaImage& image);

// An owned copy of a rectangle of `image`, clamped to the image.
RgbaImage crop_rgba(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// The regions brighter than the dark page background and shaped like tiles.
kavlo::Result<std::vector<RoiRegion>> extract_roi_regions(const cv::Mat& bgr);

// The Google Meet badge picture (BGR, 50 x 50), built once per process.
struct IndicatorTemplate {
  std::vector<uint8_t> bgr;
  int32_t rows = 0, cols = 0;
};
const IndicatorTemplate& load_indicator_template();

// Whether the participant of one Google Meet tile speaks: a coloured frame
// or the badge in the tile's top-right quarter.
kavlo::Result<bool> detect_speaking_indicator(const cv::Mat& bgr, const RoiRegion& roi);

// The named tiles of a Meet page image with their speaking flags and
// pictures; `texts` are in pixels relative to the image.
kavlo::Result<std::vector<MeetingAttendee>> extract_meeting_features(const std::vector<TextElement>& texts,
                                                                     const RgbaImage& image);

// Zoom: a green rectangle covering at least 95 % of the crop. Any failure
// counts as not speaking.
bool detect_zoom_green_border(const RgbaImage& crop);

// Slack: a white square border filling the avatar crop.
kavlo::Result<bool> detect_slack_speaking_border(const RgbaImage& crop);

}  // namespace kavlo::desktop::meeting_analyzer
