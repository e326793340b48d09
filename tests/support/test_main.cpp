// Test main: installs the process-wide logger before any test runs. ORVANE_LOG (default
// "debug" here, so that tests can observe debug records through LogCapture) sets the levels.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/logging.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* env = std::getenv(orvane::log::kEnvVar);
  auto r = env != nullptr ? orvane::log::init() : orvane::log::init_with_directives("debug");
  if (!r) return 2;
  return RUN_ALL_TESTS();
}
