// The first page of the work area after login. While the seeded
// administrator still has the seeded password, it says so in red above the
// introduction, with a link to the page where the password is changed;
// otherwise it hands over to introduction.htm.

#include <string>

#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/passwords.h"

namespace {

// The seeded administrator's stored password, when that is the employee of
// the session.
bool seededAdministrator(const Employee& employee, std::string& storedPassword)
{
    if (employee.id == nullptr || std::string(employee.id) != seededAdminId) return false;
    storedPassword = employee.password != nullptr ? employee.password : "";
    return true;
}

}  // namespace

bool showIntroduction(WWWconnection& con)
{
    int64_t n = con.get("session") != nullptr ? requestInteger(con, "session") : 0;
    if (n <= 0) return errorPage(con, "Session 錯誤.");
    beginPageTransaction();
    std::string storedPassword;
    bool administrator;
    {
        dbCursor<LoginSession> session;
        dbCursor<Employee> employee;
        if (!sessionOnlyValid(con, n, session, employee)) return true;
        administrator = seededAdministrator(*employee.get(), storedPassword);
    }
    // The password check is slow: it runs outside the database lock.
    appDatabase().commit();
    if (!administrator || !passwordMatches(storedPassword.c_str(), seededAdminPassword)) {
        Page p(con);
        writeReplyHeaders(p);
        p << "<html><head><meta http-equiv=refresh content='0; url=introduction.htm'></head>"
             "<body><a href='introduction.htm'>系統簡介</a></body></html>";
        return true;
    }
    pageHeader(con, "歡迎使用客戶管理系統 (網上版)");
    redMessage(con, Html("你仍在使用系統預設的登入密碼, 任何人都可以用它以管理員身份登入. 請立即到 "
                         "<a href='?page=personalEmployeeForm&session=") +
                        number(n) + "'>更改個人資料</a> 更改登入密碼.");
    Page(con) << "<iframe src='introduction.htm' width='100%' height=600 frameborder=0></iframe>";
    return pageFooter(con);
}
