// Uploaded import files between preview and confirmation: found only by
// their token, for their own session and employee, until they expire.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/import_uploads.h"

namespace {

using Clock = ImportUploads::Clock;

// Each row changes one of token, session, employee or time, so a refused row shows that this
// difference alone hides the file.
TEST(ImportUploads, FindsAFileOnlyForItsSessionAndEmployeeUntilItExpires)
{
    ImportUploads store;
    Clock::time_point t0 = Clock::now();
    std::string token = store.keep(7, 100, {"a,b\r\n", "list.csv"}, t0);
    // The "another token" row has this same length, so it differs only in content.
    EXPECT_EQ(token.size(), 32u);
    struct Case {
        const char* what;
        std::string token;
        int32_t session;
        oid_t employee;
        Clock::duration later;
        bool found;
    };
    const Case cases[] = {
        {"its own", token, 7, 100, std::chrono::minutes(1), true},
        {"another session", token, 8, 100, {}, false},
        {"another employee", token, 7, 101, {}, false},
        {"another token", std::string(32, '0'), 7, 100, {}, false},
        {"an empty token", "", 7, 100, {}, false},
        {"just before it expires", token, 7, 100, ImportUploads::lifetime - std::chrono::seconds(1), true},
    };
    for (const Case& c : cases) {
        auto file = store.find(c.token, c.session, c.employee, t0 + c.later);
        EXPECT_EQ(file != nullptr, c.found) << c.what;
        if (file != nullptr) {
            EXPECT_EQ(file->bytes, "a,b\r\n");
        }
    }
    // With the last row this pins the edge: one second before t0 + lifetime the file is found, and
    // at exactly that time it is gone.
    EXPECT_EQ(store.find(token, 7, 100, t0 + ImportUploads::lifetime), nullptr) << "expired";
}

TEST(ImportUploads, KeepsOneFilePerSessionAndABoundedNumber)
{
    ImportUploads store;
    Clock::time_point t0 = Clock::now();
    std::string first = store.keep(1, 100, {"first", ""}, t0);
    std::string second = store.keep(1, 100, {"second", ""}, t0);
    EXPECT_NE(first, second);
    // Same session and employee both times, so the second keep replaces the first.
    EXPECT_EQ(store.find(first, 1, 100, t0), nullptr) << "a new upload of the session replaces the old";
    ASSERT_NE(store.find(second, 1, 100, t0), nullptr);

    std::set<std::string> tokens;
    // Sessions 2 to 1 + maxKept are new and distinct, so none replaces another, and the set checks
    // that every token differs.
    for (int32_t s = 2; s < 2 + int32_t(ImportUploads::maxKept); s++) tokens.insert(store.keep(s, 100, {"x", ""}, t0));
    EXPECT_EQ(tokens.size(), ImportUploads::maxKept);
    EXPECT_EQ(store.find(second, 1, 100, t0), nullptr) << "the oldest goes when the store is full";

    // The set orders tokens by value, so this is the smallest token, not the last one kept.
    std::string last = *tokens.begin();
    store.forget(last);
    bool found = false;
    // The loop tries every session used, since which one kept this token is not tracked here.
    for (int32_t s = 2; s < 2 + int32_t(ImportUploads::maxKept); s++) found = found || store.find(last, s, 100, t0) != nullptr;
    EXPECT_FALSE(found);
}

}  // namespace
