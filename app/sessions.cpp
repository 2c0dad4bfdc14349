/*
 * Ties each login session to a client address and an employee code, both kept in the session's
 * `ip` text as the address, a tab, then the code, and checks that pairing whenever a session is
 * looked up. sessionOwnerText builds the text. findSession splits it at the first tab and compares
 * the two halves with the request's address and with the referenced employee's current id.
 * followCodeChange rewrites the code half after an employee's code changes, and
 * removeEmployeeSessions deletes the sessions outright. findSession and followCodeChange must
 * split the text the same way.
 */
#include "app/sessions.h"

#include <cstring>

#include "engine286/query.h"

std::string sessionOwnerText(const char* address, const char* employeeCode)
{
    std::string text = address != nullptr ? address : "";
    text += '\t';
    text += employeeCode != nullptr ? employeeCode : "";
    return text;
}

SessionState findSession(int64_t number, const char* address, dbCursor<LoginSession>& session,
                         dbCursor<Employee>& employee)
{
    // The stored session number is an int32, so values outside 1..2147483647 are reported unknown
    // without running a query.
    if (number <= 0 || number > 2147483647) return SessionState::unknown;
    int32_t sessionNumber = int32_t(number);
    dbQuery bySession;
    bySession = "session=", sessionNumber;
    if (session.select(bySession) == 0) return SessionState::unknown;
    int32_t oid = int32_t(session->employee.getOid());
    dbQuery byOid;
    byOid = "oid=", oid;
    // An oid of 0 means the reference is empty. Comparing the cursor's oid with the reference
    // confirms that the record found is the one the session points at.
    if (oid == 0 || employee.select(byOid) == 0 || employee.getOid() != session->employee.getOid())
        return SessionState::employeeGone;
    const char* stored = session->ip != nullptr ? session->ip : "";
    const char* tab = std::strchr(stored, '\t');
    std::string storedAddress = tab != nullptr ? std::string(stored, tab) : std::string(stored);
    // Both a text without a tab and a code half that differs from the employee's current id give
    // employeeGone.
    if (tab == nullptr || std::strcmp(tab + 1, employee->id != nullptr ? employee->id : "") != 0)
        return SessionState::employeeGone;
    // The address is checked last, so a session whose employee no longer matches reports
    // employeeGone even when the request comes from another address.
    if (storedAddress != (address != nullptr ? address : "")) return SessionState::otherAddress;
    return SessionState::valid;
}

void followCodeChange(dbReference<Employee> employee, const char* newCode)
{
    dbQuery byEmployee;
    byEmployee = "employee=", employee;
    dbCursor<LoginSession> sessions(dbCursorForUpdate);
    if (sessions.select(byEmployee) == 0) return;
    do {
        const char* stored = sessions->ip != nullptr ? sessions->ip : "";
        const char* tab = std::strchr(stored, '\t');
        // Keeps everything before the first tab, or the whole text when it has no tab, and appends
        // newCode.
        std::string owner = sessionOwnerText(std::string(stored, tab != nullptr ? tab : stored + std::strlen(stored)).c_str(),
                                             newCode);
        // Sessions that already carry the new code are not rewritten. The `continue` still reaches
        // the `while` condition, so the cursor advances.
        if (owner == stored) continue;
        // `owner` lives only until this iteration ends, so update() has to run before then.
        sessions->ip = owner.c_str();
        sessions.update();
    } while (sessions.next());
}

void removeEmployeeSessions(dbReference<Employee> employee)
{
    dbQuery byEmployee;
    byEmployee = "employee=", employee;
    dbCursor<LoginSession> sessions(dbCursorForUpdate);
    if (sessions.select(byEmployee) != 0) sessions.removeAllSelected();
}
