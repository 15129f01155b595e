// Scripted platform for the meeting-detection tests: CoreAudio process
// objects, running applications, the window list and the process table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavlo/platform/coreaudio.hpp"
#include "kavlo/platform/libproc.hpp"
#include "kavlo/platform/window_list.hpp"
#include "kavlo/platform/workspace.hpp"

namespace kavlo::desktop::meeting_analyzer::testing {

namespace ca = kavlo::platform::coreaudio;
namespace lp = kavlo::platform::libproc;
namespace wl = kavlo::platform::window_list;
namespace ws = kavlo::platform::workspace;

class MeetingPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    ca::set_hal(hal);
    ws::set_workspace(workspace);
    wl::set_window_server(windows);
    lp::set_process_info(procs);
    set_clients({});
  }
  void TearDown() override {
    ca::set_hal(nullptr);
    ws::set_workspace(nullptr);
    wl::set_window_server(nullptr);
    lp::set_process_info(nullptr);
  }

  struct Client {
    int32_t pid;
    bool input = true, output = true;
  };
  // One CoreAudio process object per entry, ids from 500 upwards, in the
  // given order.
  void set_clients(const std::vector<Client>& clients) {
    std::vector<uint8_t> bytes;
    ca::AudioObjectID id = 500;
    for (const auto& c : clients) {
      const ca::AudioObjectID obj = id++;
      bytes.resize(bytes.size() + 4);
      std::memcpy(bytes.data() + bytes.size() - 4, &obj, 4);
      hal->set_property_u32(obj, ca::kAudioProcessPropertyPID, uint32_t(c.pid));
      hal->set_property_u32(obj, ca::kAudioProcessPropertyIsRunningInput, c.input ? 1 : 0);
      hal->set_property_u32(obj, ca::kAudioProcessPropertyIsRunningOutput, c.output ? 1 : 0);
    }
    hal->set_property_bytes(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyProcessObjectList, bytes);
  }
  void set_apps(std::vector<ws::RunningApplication> apps) { workspace->set_running_applications(std::move(apps)); }

  static wl::WindowDictionary window(int32_t owner, std::string title, int32_t layer = 0, bool onscreen = true,
                                     double w = 800, double h = 600, uint32_t number = 1) {
    wl::WindowDictionary d;
    d.name = std::move(title);
    d.bounds = wl::WindowBounds{0.0, 0.0, w, h};
    d.number = number;
    d.owner_pid = owner;
    d.layer = layer;
    d.is_onscreen = onscreen;
    return d;
  }

  std::shared_ptr<ca::InMemoryHal> hal = std::make_shared<ca::InMemoryHal>();
  std::shared_ptr<ws::InMemoryWorkspace> workspace = std::make_shared<ws::InMemoryWorkspace>();
  std::shared_ptr<wl::InMemoryWindowServer> windows = std::make_shared<wl::InMemoryWindowServer>();
  std::shared_ptr<lp::InMemoryProcessInfo> procs = std::make_shared<lp::InMemoryProcessInfo>();
};

}  // namespace kavlo::desktop::meeting_analyzer::testing
