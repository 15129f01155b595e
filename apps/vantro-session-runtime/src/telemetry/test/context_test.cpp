/*
 * Checks how the telemetry context becomes a list of attributes and a separately held token. The
 * context is process-wide state, and each set replaces it whole.
 */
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
  // The comparison covers order as well as content. The device id appears twice, under device_id
  // and device.id, and the token not at all.
  const tel::StringAttributes expected = {
      {"user_id", "u"},         {"device_id", "d"},   {"device.id", "d"},
      {"db_user_id", "db"},     {"app.version", "1.0"}, {"app.build", "7"},
      {"app.commit", "abc"},    {"deployment.environment", "prod"}, {"device.platform", "macos"},
  };
  EXPECT_EQ(tel::telemetry_context_attributes(), expected);
  EXPECT_EQ(tel::telemetry_context_token(), "tok-123456");
  // A new token alone changes no attribute.
  c.grpc_auth_token = "tok-654321";
  tel::set_telemetry_context(c);
  EXPECT_EQ(tel::telemetry_context_attributes(), expected);
  EXPECT_EQ(tel::telemetry_context_token(), "tok-654321");

  // Fields left unset here must produce no attribute, and none of the earlier values may survive.
  tel::TelemetryContext only_device;
  only_device.device_id = "d2";
  tel::set_telemetry_context(only_device);
  EXPECT_EQ(tel::telemetry_context_attributes(), (tel::StringAttributes{{"device_id", "d2"}, {"device.id", "d2"}}));
}
