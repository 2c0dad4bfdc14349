#pragma once
// Files uploaded for an import, kept in memory between the preview and the
// confirmation. Each is found by a random token and only for the session
// and employee that uploaded it; it expires after a while, and a session
// keeps at most one. Nothing the browser sends names a file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine286/class.h"

struct PendingImport {
    std::string bytes;
    std::string fileName;  // as the browser gave it, for the pages to show
};

class ImportUploads {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto lifetime = std::chrono::minutes(30);
    static constexpr size_t maxKept = 8;

    // The store the pages share.
    static ImportUploads& shared();

    // Keeps a file and returns its token (32 hexadecimal digits). An earlier
    // file of the same session is forgotten; when the store is full the
    // oldest file goes.
    std::string keep(int32_t session, oid_t employee, PendingImport file, Clock::time_point now = Clock::now());
    // The file of a token, when it belongs to that session and employee and
    // has not expired; null otherwise.
    std::shared_ptr<const PendingImport> find(const std::string& token, int32_t session, oid_t employee,
                                              Clock::time_point now = Clock::now());
    void forget(const std::string& token);

private:
    struct Entry {
        std::string token;
        int32_t session;
        oid_t employee;
        Clock::time_point kept;
        std::shared_ptr<const PendingImport> file;
    };
    void dropExpired(Clock::time_point now);

    std::mutex mutex;
    std::vector<Entry> entries;  // oldest first
};
