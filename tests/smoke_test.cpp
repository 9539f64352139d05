/*
 * Checks that the configured build version has the expected text.
 */
#include <gtest/gtest.h>
#include "core/base/build_config.hpp"
TEST(Build, VersionIsConfigured) { EXPECT_STREQ(hm::build::version, "0.3.17"); }
