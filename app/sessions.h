#pragma once
// Login sessions: whom a session belongs to and from where it may be used.
//
// A session keeps, in its `ip` text, the client address it was opened from
// and the code of its employee. Object ids are reused once a record is
// gone, so the employee reference alone could come to name someone else: a
// session is valid only while the record it names is an employee with that
// code, and only from that address.

#include <cstdint>
#include <string>

#include "app/tables.h"
#include "engine286/cursor.h"

// The `ip` text of a new session of `employeeCode` opened from `address`.
std::string sessionOwnerText(const char* address, const char* employeeCode);

enum class SessionState {
    valid,
    unknown,       // no session with that number
    employeeGone,  // its employee was deleted or the id names another one
    otherAddress,  // a request from another client address
};

// Looks up session `number` for a request from `address`; on `valid` the
// cursors stand on the session and its employee. Runs in the caller's
// transaction.
SessionState findSession(int64_t number, const char* address, dbCursor<LoginSession>& session,
                         dbCursor<Employee>& employee);

// After the employee's code was changed: its sessions name the new code,
// so that they stay valid.
void followCodeChange(dbReference<Employee> employee, const char* newCode);

// Removes every session of the employee (a deleted employee's sessions end
// with it).
void removeEmployeeSessions(dbReference<Employee> employee);
