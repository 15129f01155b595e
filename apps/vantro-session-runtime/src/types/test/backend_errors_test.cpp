#include "vantro/session_runtime/types/backend_errors.hpp"

#include <gtest/gtest.h>

using namespace vantro::session_runtime;
using kavlo::Error;

TEST(BackendErrors, MicrophoneInitializationShowsAttemptsAndTheTopLevelCause) {
  MicrophoneInitializationError e(3, Error::msg("device busy").caused_by(Error::msg("os error 16")));
  EXPECT_EQ(e.display(), "Failed to initialize MicrophoneRecorder after 3 attempts: device busy");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "device busy");
  EXPECT_EQ(e.debug(),
            "MicrophoneInitializationError { attempts: 3, source: \"device busy: os error 16\" }");
  EXPECT_EQ(e.debug_pretty(),
            "MicrophoneInitializationError {\n    attempts: 3,\n    source: \"device busy: os error 16\",\n}");
  auto err = e.to_error();
  EXPECT_EQ(err.code(), error_kind::kMicrophoneInitialization);
  EXPECT_EQ(err.cause()->message(), "device busy");
}

TEST(BackendErrors, LocalModelUnavailable) {
  LocalDictationModelUnavailableError e(Error::msg("no such file"));
  EXPECT_EQ(e.display(), "Failed to load local ASR model: no such file");
  EXPECT_EQ(e.cause()->message(), "no such file");
}

TEST(BackendErrors, ProxyAndDirectShowsTopLevelTextsAndTakesTheDirectErrorsCause) {
  OstrelProxyAndDirectConnectError e(Error::msg("proxy refused").caused_by(Error::msg("ECONNREFUSED")),
                                     Error::msg("direct timed out").caused_by(Error::msg("deadline")));
  EXPECT_EQ(e.display(),
            "Ostrel gRPC proxy connection failed and direct fallback failed; proxy_error=proxy refused; "
            "direct_error=direct timed out");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "deadline");
  EXPECT_EQ(e.to_error().display(), e.display() + ": deadline");
  OstrelProxyAndDirectConnectError bare(Error::msg("p"), Error::msg("d"));
  EXPECT_EQ(bare.cause(), nullptr);
}

TEST(BackendErrors, FindErrorCodeSearchesTheWholeChain) {
  auto e = Error::msg("replay failed")
               .caused_by(Error("checkpoint folder missing", std::string(error_kind::kCheckpointFolderMissing)));
  const Error* found = find_error_code(e, error_kind::kCheckpointFolderMissing);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->message(), "checkpoint folder missing");
  EXPECT_EQ(find_error_code(e, error_kind::kCheckpointAudioInvalid), nullptr);
}
