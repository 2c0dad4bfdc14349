// The login throttle's counting and its growing locks, on a clock of the
// test's own.

#include <gtest/gtest.h>

#include "app/login_throttle.h"

namespace {

constexpr int64_t second = 1000;
constexpr int64_t minute = 60 * second;

TEST(LoginThrottle, FiveFailuresLockForAGrowingTime)
{
    LoginThrottle t;
    for (int i = 0; i < 4; i++) t.failed("admin", "10.0.0." + std::to_string(i), i * second);
    EXPECT_FALSE(t.refused("admin", "10.0.0.9", 4 * second));
    t.failed("admin", "10.0.0.4", 4 * second);  // the fifth: one minute
    struct Step {
        int64_t at;
        bool fail;     // a failed attempt at that time (after asking)
        bool refused;  // what the throttle answers then
    } steps[] = {
        {5 * second, false, true},
        {4 * second + minute - 1, false, true},
        {4 * second + minute, true, false},  // allowed again; fails: two minutes
        {4 * second + 3 * minute - 1, false, true},
        {4 * second + 3 * minute, true, false},  // four minutes now
        {4 * second + 7 * minute - 1, false, true},
        {4 * second + 7 * minute, false, false},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(t.refused("admin", "10.0.0.9", s.at), s.refused) << s.at;
        if (s.fail) t.failed("admin", "10.0.0.9", s.at);
    }
    // Other codes from other addresses were never locked.
    EXPECT_FALSE(t.refused("clerk", "10.0.0.8", 5 * second));
}

TEST(LoginThrottle, FailuresOnlyCountWithinTenMinutes)
{
    LoginThrottle t;
    for (int i = 0; i < 4; i++) t.failed("admin", "a" + std::to_string(i), i * 3 * minute);
    t.failed("admin", "a4", 12 * minute);  // the first failure is 12 minutes old
    EXPECT_FALSE(t.refused("admin", "b", 12 * minute + second));
    t.failed("admin", "a5", 12 * minute + 30 * second);  // five within ten minutes
    EXPECT_TRUE(t.refused("admin", "b", 12 * minute + 31 * second));
}

TEST(LoginThrottle, AnAddressIsLockedAcrossCodesAndSuccessClearsOnlyTheCode)
{
    LoginThrottle t;
    for (int i = 0; i < 5; i++) t.failed("code" + std::to_string(i), "10.0.0.1", i * second);
    EXPECT_TRUE(t.refused("clerk", "10.0.0.1", 10 * second));
    EXPECT_FALSE(t.refused("clerk", "10.0.0.2", 10 * second));

    for (int i = 0; i < 5; i++) t.failed("admin", "10.0.1." + std::to_string(i), i * second);
    EXPECT_TRUE(t.refused("admin", "10.0.2.1", 10 * second));
    t.succeeded("admin");
    EXPECT_FALSE(t.refused("admin", "10.0.2.1", 10 * second));
    EXPECT_TRUE(t.refused("clerk", "10.0.0.1", 10 * second));  // the address stays locked
}

TEST(LoginThrottle, AFloodOfCodesStaysBounded)
{
    LoginThrottle t;
    for (size_t i = 0; i < LoginThrottle::keyLimit * 2; i++)
        t.failed("flood" + std::to_string(i), "10.9.9.9", int64_t(i) * second);
    // The address that sent them is still known and locked.
    EXPECT_TRUE(t.refused("anyone", "10.9.9.9", int64_t(LoginThrottle::keyLimit * 2) * second));
}

}  // namespace
