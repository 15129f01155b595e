// Stand-in for the window server's window list: CGWindowListCopyWindowInfo.
// Each entry is the window's information dictionary; a key the window server
// left out is an empty optional.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavlo::platform::window_list {

using CGWindowID = uint32_t;
using CGWindowListOption = uint32_t;

constexpr CGWindowListOption kCGWindowListOptionAll = 0;
constexpr CGWindowListOption kCGWindowListOptionOnScreenOnly = 1u << 0;
constexpr CGWindowID kCGNullWindowID = 0;

// kCGWindowBounds: "X", "Y", "Width", "Height".
struct WindowBounds {
  std::optional<double> x, y, width, height;
  bool operator==(const WindowBounds&) const = default;
};

struct WindowDictionary {
  std::optional<std::string> name;       // kCGWindowName
  std::optional<WindowBounds> bounds;    // kCGWindowBounds
  std::optional<uint32_t> number;        // kCGWindowNumber
  std::optional<int32_t> owner_pid;      // kCGWindowOwnerPID
  std::optional<int32_t> layer;          // kCGWindowLayer
  std::optional<bool> is_onscreen;       // kCGWindowIsOnscreen
  bool operator==(const WindowDictionary&) const = default;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // Front to back; nullopt stands for a null CFArrayRef.
  virtual std::optional<std::vector<WindowDictionary>> copy_window_info(CGWindowListOption option,
                                                                        CGWindowID relative_to) = 0;
};

// Process-wide instance: an InMemoryWindowServer (no windows) until replaced.
std::shared_ptr<WindowServer> window_server();
void set_window_server(std::shared_ptr<WindowServer> s);

class InMemoryWindowServer : public WindowServer {
 public:
  std::optional<std::vector<WindowDictionary>> copy_window_info(CGWindowListOption option,
                                                                CGWindowID relative_to) override;
  void set_windows(std::vector<WindowDictionary> windows);
  // While set, copy_window_info answers null.
  void set_fail(bool fail);
  int copies() const;

 private:
  mutable std::mutex mu_;
  std::vector<WindowDictionary> windows_;
  bool fail_ = false;
  int copies_ = 0;
};

}  // namespace kavlo::platform::window_list
