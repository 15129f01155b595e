#include <gtest/gtest.h>

#include "vantro/session_runtime/telemetry/context.hpp"

namespace tel = vantro::session_runtime::telemetry;

TEST(TelemetryContext, AttributesInOrderAndNeverTheToken) {
  tel::TelemetryContext c;
  c.user_id = "u";
  c.db_user_id = "db";
  c.device_id = "d";
  c.app_version = "1.0";
  c.app_build = "7";
  c.app_commit = "abc";
  c.deployment_environment = "prod";
  c.device_platform = "macos";
  c.grpc_auth_token = "tok-123456";
  tel::set_telemetry_context(c);
  const tel::StringAttributes expected = {
      {"user_id", "u"},         {"device_id", "d"},   {"device.id", "d"},
      {"db_user_id", "db"},     {"app.version", "1.0"}, {"app.build", "7"},
      {"app.commit", "abc"},    {"deployment.environment", "prod"}, {"device.platform", "macos"},
  };
  EXPECT_EQ(tel::telemetry_context_attributes(), expected);
  EXPECT_EQ(tel::telemetry_context_token(), "tok-123456");

  tel::TelemetryContext only_device;
  only_device.device_id = "d2";
  tel::set_telemetry_context(only_device);
  EXPECT_EQ(tel::telemetry_context_attributes(), (tel::StringAttributes{{"device_id", "d2"}, {"device.id", "d2"}}));
}

TEST(RecorderContext, SettersTrimKeepTheTokenAndCopyIntoTheTelemetryContext) {
  tel::apply_grpc_auth_token("  first-token ");
  tel::apply_recorder_context({"  ", " dev ", "2.0", std::nullopt, std::nullopt, "\t", "macos"});
  auto rc = tel::recorder_context();
  EXPECT_FALSE(rc.user_id);  // blanks count as absent
  EXPECT_EQ(rc.device_id, "dev");
  EXPECT_FALSE(rc.deployment_environment);
  EXPECT_FALSE(rc.db_user_id);
  EXPECT_EQ(rc.grpc_auth_token, "first-token");  // kept across the identity update
  EXPECT_EQ(tel::telemetry_context_attributes(),
            (tel::StringAttributes{{"device_id", "dev"}, {"device.id", "dev"}, {"app.version", "2.0"},
                                   {"device.platform", "macos"}}));

  // A new token changes no attribute.
  const auto before = tel::telemetry_context_attributes();
  tel::apply_grpc_auth_token("second-token");
  EXPECT_EQ(tel::telemetry_context_attributes(), before);
  EXPECT_EQ(tel::telemetry_context_token(), "second-token");

  tel::apply_recorder_auth_context("user-2", "third-token");
  rc = tel::recorder_context();
  EXPECT_EQ(rc.user_id, "user-2");
  EXPECT_EQ(rc.device_id, "dev");
  EXPECT_EQ(tel::telemetry_context_attributes().front(), (std::pair<std::string, std::string>{"user_id", "user-2"}));
  EXPECT_EQ(tel::telemetry_context_token(), "third-token");
  for (const auto& [k, v] : tel::telemetry_context_attributes()) EXPECT_EQ(v.find("token"), std::string::npos) << k;
}
