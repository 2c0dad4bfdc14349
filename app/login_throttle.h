#pragma once
// Limits password guessing. Failed logins are counted per employee code and
// per client address; after five failures within ten minutes for either,
// further attempts for it are refused for a while, and each further lock
// lasts twice as long as the one before (one minute up to a day). A refused
// attempt is answered at once: nothing sleeps.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class LoginThrottle {
public:
    static constexpr int failureLimit = 5;
    static constexpr int64_t windowMs = 10 * 60 * 1000;
    static constexpr int64_t firstLockMs = 60 * 1000;
    static constexpr int64_t longestLockMs = 24 * 60 * 60 * 1000;
    // Keys remembered at most; the least recently failed are forgotten first.
    static constexpr size_t keyLimit = 20000;

    // Whether an attempt for `code` from `address` is to be refused now.
    bool refused(const std::string& code, const std::string& address, int64_t nowMs);
    // A wrong password (or unknown code) for `code` from `address`.
    void failed(const std::string& code, const std::string& address, int64_t nowMs);
    // A correct password: the code's failures are forgotten. The address
    // keeps its count, so one good account does not clear the way to guess
    // others.
    void succeeded(const std::string& code);

private:
    struct Record {
        int64_t failures[failureLimit] = {};  // times of the latest failures, a ring
        int count = 0;                        // failures held in the ring
        int next = 0;
        int locks = 0;                        // locks so far: each lasts longer
        int64_t lockedUntil = 0;
        int64_t lastFailure = 0;
    };
    void fail(const std::string& key, int64_t nowMs);
    bool locked(const std::string& key, int64_t nowMs) const;
    void forgetOld(int64_t nowMs);

    mutable std::mutex mutex;
    std::unordered_map<std::string, Record> records;
};

// The application's throttle, and the clock it is read with (monotonic
// milliseconds; tests put their own clock in).
LoginThrottle& loginThrottle();
int64_t loginClockMs();
void setLoginClock(std::function<int64_t()> clock);
