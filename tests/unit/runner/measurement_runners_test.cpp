// The settings the cyclictest and oslat runners refuse before anything starts: a value that is not
// plain digits, or outside what the tool takes, is named with what would be accepted.

#include <gtest/gtest.h>

#include <string>

#include "runner_impl/standard_runners/cyclictest_runner.hpp"
#include "runner_impl/standard_runners/oslat_runner.hpp"
#include "shared/env.hpp"

namespace tarnwell::runner_impl::standard_runners {
namespace {

// One settings check: which runner validates it, the environment to pass, and the exact message
// expected.
struct Case {
  const char* runner;
  shared::EnvMap env;
  std::string error;  // empty: accepted
};

TEST(MeasurementRunnerSettings, RefusedWithTheSettingAndWhatIsAccepted) {
  // For cyclictest, a unit suffix, a sign or a decimal point is refused, and so is BUCKETS of
  // 1000000000 although it is plain digits. For oslat, BUCKETS must be 4 to 1024 and PRIORITY 1 to
  // 99. A leading space, as in " 5", also counts as not plain digits.
  const Case cases[] = {
      {"cyclictest", {{"INTERVAL", "500"}, {"PRIORITY", "95"}, {"BUCKETS", "10000"}}, ""},
      {"cyclictest", {{"INTERVAL", "500us"}}, "Invalid INTERVAL: '500us' (a whole number)"},
      {"cyclictest", {{"PRIORITY", "-1"}}, "Invalid PRIORITY: '-1' (a whole number)"},
      {"cyclictest", {{"BUCKETS", "1000000000"}}, "Invalid BUCKETS: '1000000000' (a whole number)"},
      {"cyclictest",
       {{"THRESHOLD", "1.5"}},
       "Invalid THRESHOLD: '1.5' (microseconds, a whole number)"},
      {"cyclictest",
       {{"POLICY", "deadline"}},
       "Invalid POLICY: 'deadline', should be one of: [other,normal,batch,idle,fifo,rr]"},
      {"oslat", {{"BUCKETS", "4"}, {"PRIORITY", "99"}, {"THRESHOLD", "100"}}, ""},
      {"oslat", {{"BUCKETS", "3"}}, "Invalid BUCKETS: '3' (a whole number from 4 to 1024)"},
      {"oslat", {{"BUCKETS", "1025"}}, "Invalid BUCKETS: '1025' (a whole number from 4 to 1024)"},
      {"oslat",
       {{"PRIORITY", "0"}},
       "Invalid PRIORITY: '0' (a SCHED_FIFO priority from 1 to 99, or empty)"},
      {"oslat", {{"THRESHOLD", " 5"}}, "Invalid THRESHOLD: ' 5' (microseconds, a whole number)"},
  };
  for (const auto& c : cases) {
    // Any runner name other than "oslat" goes to the cyclictest validator.
    const auto checked = std::string(c.runner) == "oslat" ? oslat::validate_settings(c.env)
                                                          : cyclictest::validate_settings(c.env);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is read only when
      // there is an error.
      EXPECT_TRUE(checked.has_value()) << c.runner << ": " << checked.error().message;
    } else {
      // ASSERT stops at a wrongly accepted setting, because the comparison below needs an error to
      // read.
      ASSERT_FALSE(checked.has_value()) << c.runner << " " << c.error;
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace tarnwell::runner_impl::standard_runners
