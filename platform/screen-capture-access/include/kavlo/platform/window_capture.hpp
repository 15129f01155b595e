// Stand-in for the window-capture facility: the windows it can capture, and
// per window id its owner, frame, title and an RGBA capture at the display's
// backing resolution. Every read but the title can fail with an error text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::platform::screen_capture_access {

// 8-bit RGBA, rows top to bottom, 4 bytes per pixel.
struct WindowImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// The window's bounds: origin in integer screen points, size in points.
struct WindowFrame {
  int32_t x = 0, y = 0;
  double width = 0, height = 0;
};

class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  // Window ids in the facility's order; nullopt with `error` set on failure.
  virtual std::optional<std::vector<uint32_t>> windows(std::string& error) = 0;
  virtual std::optional<int32_t> owner_pid(uint32_t id, std::string& error) = 0;
  virtual std::optional<WindowFrame> frame(uint32_t id, std::string& error) = 0;
  // nullopt when the window has no title entry.
  virtual std::optional<std::string> title(uint32_t id) = 0;
  virtual std::optional<WindowImage> capture(uint32_t id, std::string& error) = 0;
};

// Process-wide instance: an InMemoryWindowCapture (no windows) until replaced.
std::shared_ptr<WindowCapture> window_capture();
void set_window_capture(std::shared_ptr<WindowCapture> c);

// A scripted window: a missing field fails its read.
struct CapturableWindow {
  uint32_t id = 0;
  std::optional<int32_t> owner_pid;
  std::optional<WindowFrame> frame;
  std::optional<std::string> title;
  std::optional<WindowImage> image;
};

class InMemoryWindowCapture : public WindowCapture {
 public:
  std::optional<std::vector<uint32_t>> windows(std::string& error) override;
  std::optional<int32_t> owner_pid(uint32_t id, std::string& error) override;
  std::optional<WindowFrame> frame(uint32_t id, std::string& error) override;
  std::optional<std::string> title(uint32_t id) override;
  std::optional<WindowImage> capture(uint32_t id, std::string& error) override;

  void set_windows(std::vector<CapturableWindow> windows);
  // While set, windows() fails.
  void set_fail_listing(bool fail);

 private:
  const CapturableWindow* find(uint32_t id) const;
  std::mutex mu_;
  std::vector<CapturableWindow> windows_;
  bool fail_listing_ = false;
};

}  // namespace kavlo::platform::screen_capture_access
