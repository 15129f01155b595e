// The platform of the analyzer tests: the scripted meeting platform plus an
// accessibility element tree, the window-capture facility and pictures drawn
// with OpenCV.
#pragma once

#include <opencv2/imgproc.hpp>

#include "fixture.hpp"
#include "kavlo/desktop/meeting_analyzer/a11y.hpp"
#include "kavlo/desktop/meeting_analyzer/analyzers.hpp"
#include "kavlo/desktop/meeting_analyzer/vision.hpp"
#include "kavlo/platform/ax_element.hpp"
#include "kavlo/platform/window_capture.hpp"

namespace kavlo::desktop::meeting_analyzer::testing {

namespace cap = kavlo::platform::screen_capture_access;

// An element with a role, more attributes and children.
inline AxRef el(std::string role, std::map<std::string, ax::AXValue> attrs = {}, std::vector<AxRef> children = {}) {
  return ax::make_element(std::move(role), std::move(attrs), std::move(children));
}
// AXPosition and AXSize.
inline std::map<std::string, ax::AXValue> at(double x, double y, double w, double h,
                                             std::map<std::string, ax::AXValue> more = {}) {
  return ax::with_frame(x, y, w, h, std::move(more));
}

// OpenCV keeps a pixel as blue, green, red, so channels 0 and 2 swap places and an opaque alpha is
// added. Rows are packed without padding: in a picture 4 wide, pixel x = 1, y = 2 starts at byte
// (2 * 4 + 1) * 4 = 36. The matrix must be CV_8UC3, since at<cv::Vec3b> reads three bytes per
// pixel.
inline RgbaImage rgba_from_bgr(const cv::Mat& bgr) {
  RgbaImage out{uint32_t(bgr.cols), uint32_t(bgr.rows), {}};
  out.pixels.resize(size_t(bgr.cols) * bgr.rows * 4);
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      const auto p = bgr.at<cv::Vec3b>(y, x);
      uint8_t* d = out.pixels.data() + (size_t(y) * bgr.cols + x) * 4;
      d[0] = p[2], d[1] = p[1], d[2] = p[0], d[3] = 255;
    }
  return out;
}
inline cap::WindowImage window_image(const cv::Mat& bgr) {
  auto r = rgba_from_bgr(bgr);
  return cap::WindowImage{r.width, r.height, std::move(r.pixels)};
}

class AnalyzerPlatform : public MeetingPlatform {
 protected:
  // Derived fixtures call this first and then fill elements and captures, which are already
  // installed by then.
  void SetUp() override {
    MeetingPlatform::SetUp();
    ax::set_element_server(elements);
    cap::set_window_capture(captures);
    workspace->set_main_screen({true, 1.0});
  }
  void TearDown() override {
    // The server and the capture facility are installed through free functions and would outlive
    // the test, so both are cleared before the base is torn down.
    ax::set_element_server(nullptr);
    cap::set_window_capture(nullptr);
    MeetingPlatform::TearDown();
  }
  // The fixture keeps its own reference to each fake, so a test can change the tree or the
  // captures between two analyses.
  std::shared_ptr<ax::InMemoryElementServer> elements = std::make_shared<ax::InMemoryElementServer>();
  std::shared_ptr<cap::InMemoryWindowCapture> captures = std::make_shared<cap::InMemoryWindowCapture>();
};

}  // namespace kavlo::desktop::meeting_analyzer::testing
