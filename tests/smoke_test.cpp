/*
 * Pins the configured build version, so changing it means updating this string.
 */
#include <gtest/gtest.h>
#include "hollowmere/build_config.hpp"
TEST(Build, VersionIsConfigured) { EXPECT_STREQ(hm::build::version, "0.3.17"); }
