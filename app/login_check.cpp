/*
 * Decides a login in three steps: it reads the employee's record oid and stored password in a
 * short shared-lock transaction, checks the typed password outside any transaction, then begins
 * the page's transaction and reads the employee again to confirm nothing changed before opening a
 * session. The throttle is asked first and told of each failure and each correct password. Every
 * return path writes a log line. Once the page's transaction is begun, it is left open on return.
 */
#include "app/login_check.h"

#include <cstring>

#include "app/app_log.h"
#include "app/login_throttle.h"
#include "app/page_framework.h"
#include "app/passwords.h"
#include "app/sessions.h"
#include "engine286/cursor.h"
#include "engine286/query.h"

namespace {

// What the login needs of the employee with the typed code, read in a short
// transaction of its own.
struct Candidate {
    bool found = false;
    oid_t oid = 0;
    std::string password;
};

bool selectByCode(dbCursor<Employee>& employee, const char* code)
{
    dbQuery byId;
    byId = "id=", &code;
    // Only exactly one match counts. No record, and two records with the same code, both read as
    // not found.
    return employee.select(byId) == 1;
}

Candidate readCandidate(const char* code)
{
    Candidate candidate;
    appDatabase().beginTransaction(dbDatabase::dbSharedLock);
    {
        dbCursor<Employee> employee;
        if (selectByCode(employee, code)) {
            candidate.found = true;
            candidate.oid = employee.getOid();
            // A null stored password is kept as an empty string, and stillTheSame maps null the
            // same way, so the two readings compare equal.
            candidate.password = employee->password != nullptr ? employee->password : "";
        }
    }
    appDatabase().commit();
    return candidate;
}

// After the password check, in the page's transaction: the code still names
// the same employee with the same password.
bool stillTheSame(dbCursor<Employee>& employee, const char* code, const Candidate& candidate)
{
    // Both the oid and the password must match. A record deleted and re-added under the same code,
    // or a password changed during the check, fails here.
    return selectByCode(employee, code) && employee.getOid() == candidate.oid &&
           candidate.password == (employee->password != nullptr ? employee->password : "");
}

void openSession(LoginAttempt& attempt, dbReference<Employee> employee, const char* code, const char* address)
{
    removeEmployeeSessions(employee);
    std::string owner = sessionOwnerText(address, code);
    LoginSession session;
    session.ip = owner.c_str();
    session.employee = employee;
    session.session = newSessionNumber();
    attempt.sessionId = dbCursor<LoginSession>::insert(session);
    attempt.session = session.session;
}

}  // namespace

void logLoginEvent(const char* event, const char* code, const char* address)
{
    appLog(std::string(event) + ": 員工編號 '" + logText(code) + "', 位址 " + logText(address));
}

LoginAttempt attemptLogin(const char* code, const std::string& password, const char* address)
{
    LoginAttempt attempt;
    const std::string codeText = code, addressText = address != nullptr ? address : "";
    if (loginThrottle().refused(codeText, addressText, loginClockMs())) {
        logLoginEvent("登入被拒 (失敗次數過多)", code, address);
        return attempt;
    }
    Candidate candidate = readCandidate(code);
    // Outside the lock: the slow part. An unknown code costs the same.
    bool matches = passwordMatches(candidate.found ? candidate.password.c_str() : nullptr, password);
    if (!matches) {
        // The failure counts against both the code and the client address.
        loginThrottle().failed(codeText, addressText, loginClockMs());
        logLoginEvent("登入失敗", code, address);
        return attempt;
    }
    beginPageTransaction();
    dbCursor<Employee> employee;
    // A record that changed during the check counts neither as a throttle failure nor as a
    // success. The answer is still wrongPassword.
    if (!stillTheSame(employee, code, candidate)) {
        // Changed or deleted while the password was checked.
        logLoginEvent("登入失敗 (資料剛被更改)", code, address);
        return attempt;
    }
    // The failures are cleared before the login right is checked, so a correct password resets the
    // code's count even when the outcome is noLoginRight.
    loginThrottle().succeeded(codeText);
    if ((employee->permission & permLogin) == 0) {
        logLoginEvent("登入被拒 (沒有登入權限)", code, address);
        attempt.outcome = LoginAttempt::noLoginRight;
        return attempt;
    }
    attempt.outcome = LoginAttempt::accepted;
    openSession(attempt, dbReference<Employee>(employee.getOid()), code, address);
    // The typed password is compared as text with the seeded one, and only for the seeded
    // administrator's code.
    attempt.seededPassword = std::strcmp(code, seededAdminId) == 0 && password == seededAdminPassword;
    logLoginEvent("登入成功", code, address);
    return attempt;
}
