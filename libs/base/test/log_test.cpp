/*
 * Checks the text made from a log event, the level filter of FmtSubscriber, and the parsing of
 * level names. CaptureWriter collects the output in memory so that a test can search it.
 */
#include "kavlo/base/log.hpp"

#include <gtest/gtest.h>

namespace klog = kavlo::log;

namespace {
struct CaptureWriter : klog::Writer {
  std::string text;
  void write(std::string_view b) override { text.append(b); }
};
}  // namespace

TEST(Log, FormatsTimestampLevelTargetMessageAndFields) {
  klog::Event e;
  e.target = "kavlo_desktop::lib";
  e.level = klog::Level::Warn;
  e.message = "device lost";
  e.fields = {{"device", "USB Mic"}, {"count", 3}, {"ok", false}};
  e.unix_nanos = 1'765'903'483'123'456'789LL;
  e.thread_name = "server";
  // Nanoseconds are cut, not rounded, to six digits: .123456789 prints as .123456. The string
  // value is quoted because it contains a space; the number and the bool stay bare.
  EXPECT_EQ(klog::format_event(e, false),
            "2025-12-16T16:44:43.123456Z  WARN server kavlo_desktop::lib: device lost "
            "device=\"USB Mic\" count=3 ok=false\n");
  EXPECT_NE(klog::format_event(e, true).find("\x1b[33mWARN\x1b[0m"), std::string::npos);
}

TEST(Log, SubscriberFiltersByLevel) {
  auto w = std::make_shared<CaptureWriter>();
  // The subscriber is shared by the whole process, so the old one is put back before the checks,
  // or later tests would log into this writer.
  auto prev = klog::subscriber();
  klog::set_subscriber(std::make_shared<klog::FmtSubscriber>(
      klog::Level::Info, std::vector<std::shared_ptr<klog::Writer>>{w}, false));
  KLOG_DEBUG("t", "hidden");
  KLOG_INFO("t", "shown", {{"k", "v"}});
  klog::set_subscriber(prev);
  EXPECT_EQ(w->text.find("hidden"), std::string::npos);
  EXPECT_NE(w->text.find("INFO t: shown k=v"), std::string::npos);
}

TEST(Log, ParsesLevelNames) {
  klog::Level l;
  EXPECT_TRUE(klog::parse_level("WARN", l));
  EXPECT_EQ(l, klog::Level::Warn);
  EXPECT_TRUE(klog::parse_level("debug", l));
  EXPECT_EQ(l, klog::Level::Debug);
  EXPECT_FALSE(klog::parse_level("loud", l));
}
