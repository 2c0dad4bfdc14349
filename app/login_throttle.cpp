/*
 * Counts failed logins in one map, kept behind a mutex, with a record per code key and per address
 * key. Each public method takes the lock, and the private helpers assume it is held. A record
 * keeps the times of its last five failures in a ring. When the oldest of those lies within the
 * window, the key is locked for a time that doubles with each lock. Before failures are recorded,
 * the map is pruned once it reaches keyLimit.
 */
#include "app/login_throttle.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// Codes and addresses share one table; the prefix keeps them apart.
std::string codeKey(const std::string& code)
{
    return "c:" + code;
}

std::string addressKey(const std::string& address)
{
    return "a:" + address;
}

// Records are kept this long after their last failure, so that a lock
// following soon after an earlier one grows.
constexpr int64_t memoryMs = 24 * 60 * 60 * 1000;

std::mutex clockMutex;
// While empty, loginClockMs reads the steady clock.
std::function<int64_t()> testClock;

}  // namespace

bool LoginThrottle::refused(const std::string& code, const std::string& address, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    return locked(codeKey(code), nowMs) || locked(addressKey(address), nowMs);
}

void LoginThrottle::failed(const std::string& code, const std::string& address, int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (records.size() >= keyLimit) forgetOld(nowMs);
    fail(codeKey(code), nowMs);
    fail(addressKey(address), nowMs);
}

void LoginThrottle::succeeded(const std::string& code)
{
    std::lock_guard<std::mutex> lock(mutex);
    records.erase(codeKey(code));
}

bool LoginThrottle::locked(const std::string& key, int64_t nowMs) const
{
    auto found = records.find(key);
    return found != records.end() && nowMs < found->second.lockedUntil;
}

void LoginThrottle::fail(const std::string& key, int64_t nowMs)
{
    // The first failure of a key creates its record.
    Record& r = records[key];
    r.lastFailure = nowMs;
    r.failures[r.next] = nowMs;
    r.next = (r.next + 1) % failureLimit;
    r.count = std::min(r.count + 1, failureLimit);
    // The ring is full: its oldest entry is the fifth failure back.
    if (r.count == failureLimit && nowMs - r.failures[r.next] < windowMs) {
        int64_t lockMs = firstLockMs;
        // The lock time doubles once per earlier lock until it reaches the cap. For example,
        // locks=0 gives 60 s and locks=3 gives 480 s. From locks=11 on, 60 s·2^11 = 122880 s is
        // cut to a day.
        for (int i = 0; i < r.locks && lockMs < longestLockMs; i++) lockMs *= 2;
        r.lockedUntil = nowMs + std::min(lockMs, longestLockMs);
        r.locks++;
    }
}

void LoginThrottle::forgetOld(int64_t nowMs)
{
    // A record is kept while its last failure is under a day old or its lock still holds.
    std::erase_if(records, [nowMs](const auto& entry) {
        return nowMs - entry.second.lastFailure > memoryMs && nowMs >= entry.second.lockedUntil;
    });
    if (records.size() < keyLimit) return;
    // Still full (a flood of fresh codes): forget the older half.
    std::vector<int64_t> times;
    times.reserve(records.size());
    for (const auto& entry : records) times.push_back(entry.second.lastFailure);
    // nth_element is used instead of a full sort to find the median last-failure time. Records
    // older than the median are dropped, except locked ones.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    int64_t median = times[times.size() / 2];
    std::erase_if(records, [median, nowMs](const auto& entry) {
        return entry.second.lastFailure < median && nowMs >= entry.second.lockedUntil;
    });
}

LoginThrottle& loginThrottle()
{
    static LoginThrottle throttle;
    return throttle;
}

int64_t loginClockMs()
{
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        if (testClock) return testClock();
    }
    // The steady clock does not move when the wall clock is set, so lock ends stay put.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setLoginClock(std::function<int64_t()> clock)
{
    std::lock_guard<std::mutex> lock(clockMutex);
    testClock = std::move(clock);
}
