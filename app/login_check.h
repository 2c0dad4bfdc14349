#pragma once
// Checking a login: code and password, the throttle, the login right, and
// the new session. The slow password check runs outside the database lock,
// so other pages are served while logins are checked.

#include <cstdint>
#include <string>

#include "engine286/database.h"

struct LoginAttempt {
    enum Outcome {
        accepted,
        wrongPassword,  // also an unknown code and a throttled attempt
        noLoginRight,
    };
    Outcome outcome = wrongPassword;
    int32_t session = 0;  // the new session's number when accepted
    oid_t sessionId = 0;  // its record
    // The seeded administrator logged in with the seeded password.
    bool seededPassword = false;
};

// Checks the attempt and, when accepted, replaces the employee's sessions
// by a new one; logs the outcome. Called without a transaction: it reads in
// a short one of its own and, once the password is checked, leaves the
// page's transaction open for the dispatcher to commit.
LoginAttempt attemptLogin(const char* code, const std::string& password, const char* address);

// Writes the log line of a login event ("登入成功", "登出", ...).
void logLoginEvent(const char* event, const char* code, const char* address);
