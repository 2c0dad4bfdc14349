/*
 * Keeps uploaded import files in one process-wide store, whose list of entries is guarded by a
 * mutex. keep makes a token, removes expired entries and the session's earlier file, evicts the
 * oldest when the store is full, and appends the new entry. find and forget act under the same
 * lock. Files are held by shared pointer, so a file that find returned stays readable after its
 * entry is dropped.
 */
#include "app/import_uploads.h"

#include <algorithm>
#include <random>

namespace {

std::string newToken()
{
    // random_device reads the kernel's random source.
    static std::mutex mutex;
    // The shared source is only called while its own mutex is held.
    static std::random_device source;
    std::lock_guard<std::mutex> guard(mutex);
    static const char digits[] = "0123456789abcdef";
    std::string token;
    // Four 32-bit draws of eight hexadecimal digits each give 32 digits. Each draw is written
    // lowest digit first, so 0x1A gives "a1000000".
    for (int i = 0; i < 4; i++) {
        uint32_t r = source();
        for (int j = 0; j < 8; j++, r >>= 4) token += digits[r & 15];
    }
    return token;
}

}  // namespace

ImportUploads& ImportUploads::shared()
{
    // A function-local static, created once on first use even with several threads.
    static ImportUploads store;
    return store;
}

void ImportUploads::dropExpired(Clock::time_point now)
{
    // An entry kept 30 minutes or more before now is removed.
    std::erase_if(entries, [&](const Entry& e) { return now - e.kept >= lifetime; });
}

std::string ImportUploads::keep(int32_t session, oid_t employee, PendingImport file, Clock::time_point now)
{
    // Wrapped before the lock is taken, so the move and the token drawing happen outside it.
    auto kept = std::make_shared<const PendingImport>(std::move(file));
    std::string token = newToken();
    std::lock_guard<std::mutex> guard(mutex);
    dropExpired(now);
    std::erase_if(entries, [&](const Entry& e) { return e.session == session; });
    // Entries are appended in time order, so the front one is the oldest. With eight entries from
    // other sessions, it goes and the store is back at eight after the push.
    if (entries.size() >= maxKept) entries.erase(entries.begin());
    entries.push_back({token, session, employee, now, std::move(kept)});
    return token;
}

std::shared_ptr<const PendingImport> ImportUploads::find(const std::string& token, int32_t session, oid_t employee,
                                                         Clock::time_point now)
{
    std::lock_guard<std::mutex> guard(mutex);
    dropExpired(now);
    for (const Entry& e : entries)
        if (e.token == token && e.session == session && e.employee == employee) return e.file;
    return nullptr;
}

void ImportUploads::forget(const std::string& token)
{
    std::lock_guard<std::mutex> guard(mutex);
    std::erase_if(entries, [&](const Entry& e) { return e.token == token; });
}
