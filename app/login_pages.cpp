// Login, sessions, the main menu and logout.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/login_check.h"
#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/pages.h"
#include "engine286/cursor.h"
#include "engine286/query.h"

namespace {

std::string loginTemplate;

constexpr Markup documentHead =
    "<html><head><meta http-equiv=Content-Type content=text/html; charset=utf-8><meta "
    "http-equiv=Content-Style-Type content=text/css><title>";
// The browser's F11 key (code 122) is swallowed.
constexpr Markup noFullScreen =
    "<SCRIPT>document.onkeydown = function () {if(event.keyCode==122){event.keyCode = 0;return false;}}</SCRIPT>";

// The session and employee of the menu and logout pages.
bool menuSession(WWWconnection& con, int32_t& number, dbCursor<LoginSession>& session, dbCursor<Employee>& employee)
{
    int64_t n = con.get("session") != nullptr ? requestInteger(con, "session") : 0;
    if (n <= 0) {
        errorPage(con, "Session 錯誤.");
        return false;
    }
    beginPageTransaction();
    if (!sessionOnlyValid(con, n, session, employee)) return false;
    number = int32_t(n);
    return true;
}

// Puts a picture uploaded with the login form into the current folder as
// `name`, where the browser fetches it. Only a file the server stored for
// this request is taken, and only when its bytes are a JPEG, PNG or GIF
// picture; it is copied into a new file, so that no link under that name
// can lead the copy elsewhere. False when there is no such picture.
bool placeLoginPicture(const WWWconnection::UploadedFile* upload, const std::string& name)
{
    if (upload == nullptr) return false;
    unsigned char magic[8] = {};
    {
        std::ifstream in(upload->path, std::ios::binary);
        in.read(reinterpret_cast<char*>(magic), sizeof magic);
        if (in.gcount() != sizeof magic) return false;
    }
    bool jpeg = magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
    bool png = std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0;
    bool gif = std::memcmp(magic, "GIF87a", 6) == 0 || std::memcmp(magic, "GIF89a", 6) == 0;
    if (!jpeg && !png && !gif) return false;
    // A hidden name while it is written: such files are never served.
    std::string part = "." + name + ".part";
    std::error_code ec;
    std::filesystem::remove(part, ec);
    if (!std::filesystem::copy_file(upload->path, part, ec)) return false;
    std::filesystem::rename(part, name, ec);
    if (ec) std::filesystem::remove(part, ec);
    return !ec;
}

}  // namespace

void setLoginPageTemplate(const std::string& text)
{
    loginTemplate = text;
}

bool login(WWWconnection& con)
{
    beginPageTransaction();
    Page p(con);
    writeReplyHeaders(p);
    p.programFile(loginTemplate);
    return true;
}

bool checkLogin(WWWconnection& con)
{
    LoginAttempt attempt = attemptLogin(requestTextOrEmpty(con, "id"), requestTextOrEmpty(con, "password"), con.getPeer());
    if (attempt.outcome == LoginAttempt::wrongPassword) return errorPage(con, "員工或密碼錯誤");
    if (attempt.outcome == LoginAttempt::noLoginRight) return errorPage(con, "員工還沒有登入權限");
    int32_t n = attempt.session;
    oid_t sessionId = attempt.sessionId;

    Page p(con);
    writeReplyHeaders(p);
    p << documentHead << "Vorda客戶管理系統 (網上版) </title></head>" << noFullScreen << viewportDeclaration;
    // A picture uploaded with the login form is shown instead of the frameset.
    std::string pictureName = std::to_string(sessionId) + ".jpg";
    if (placeLoginPicture(con.uploadedFile("datafile"), pictureName)) {
        p << "<P><img src=" << attr(pictureName) << ">" << "<P>IMG FILE: " << html(pictureName) << "</html>";
    } else {
        p << "<frameset cols='200,*'><frame name=menu target=main scrolling=auto src='?page=mainMenu&session="
          << number(n) << "'>";
        // The seeded password gets a warning above the introduction.
        if (attempt.seededPassword)
            p << "<frame name=main scrolling=auto src='?page=showIntroduction&session=" << number(n) << "'>";
        else
            p << "<frame name=main scrolling=auto src='introduction.htm'>";
        p << "</frameset></html>";
    }
    return true;
}

bool mainMenu(WWWconnection& con)
{
    int32_t n;
    dbCursor<LoginSession> session;
    dbCursor<Employee> employee;
    if (!menuSession(con, n, session, employee)) return true;
    int32_t permission = employee->permission;
    Page p(con);
    writeReplyHeaders(p);
    p << documentHead << "主目錄</title></head>" << noFullScreen
      << "<style type=text/css> a:link   { text-decoration:underline; } a:visited{ text-decoration:underline} "
         "a:hover  { text-decoration:none;color:00FFFF }</style>"
      // The look of the work pages, after the menu's own style so that it wins.
      << "<LINK href='style.css' type=text/css rel=stylesheet>"
      << "<SCRIPT language=javascript src='common.js'></SCRIPT>" << viewportDeclaration
      << "<body bgcolor=#006699 text=#FFFFFF link=#FFFFFF vlink=#CCCCCC alink=#00FFFF"
      << " oncontextmenu=window.event.returnValue=false" << ">"
      << "員工編號: " << html(employee->id) << "<BR>員工名稱:" << html(employee->name) << "<P>"
      << "<TABLE bgcolor=#006699  width=150 cellpadding=3 align=center>";
    p << "<TR><TD><a href='?page=personalEmployeeForm&session=" << number(n) << "' target=main>更改個人資料</a></TD></TR>";
    if (permission & permSetup)
        p << "<TR><TD><a href='?page=updateBasicSetupForm&session=" << number(n)
          << "' target=main>基本設定</a></TD></TR>";
    if (permission & permEmployees)
        p << "<TR><TD><a href='?page=searchEmployee&session=" << number(n) << "' target=main>員工管理</a></TD></TR>";
    if (permission & permCustomers)
        p << "<TR><TD><a href='?page=searchCustomer&session=" << number(n) << "' target=main>客戶管理</a></TD></TR>";
    if (permission & permCustomers)
        p << "<TR><TD><a href='?page=followUps&session=" << number(n) << "' target=main>跟進事項</a></TD></TR>";
    if (permission & permEmployees)
        p << "<TR><TD><a href='?page=searchCustomerChange&session=" << number(n) << "' target=main>客戶更改記錄</a></TD></TR>";
    p << "<TR><TD><a href='help/index.htm' target=_blank>說明書</a></TD></TR>";
    p << "<TR><TD><a href='?page=logout&session=" << number(n) << "' target=_parent>登出系統</a></TD></TR></TABLE>";
    p << "</body></html>";
    return true;
}

bool logout(WWWconnection& con)
{
    int32_t n;
    dbCursor<LoginSession> session(dbCursorForUpdate);
    dbCursor<Employee> employee;
    if (!menuSession(con, n, session, employee)) return true;
    std::string id = employee->id != nullptr ? employee->id : "";
    std::string name = employee->name != nullptr ? employee->name : "";
    session.remove();
    logLoginEvent("登出", id.c_str(), con.getPeer());
    pageHeader(con, "登出成功");
    Page(con) << "<CENTER>員工編號 '" << html(id) << "' 員工名稱 '" << html(name) << "' 己成功登出.<P>"
              << "<input type=button class=button value='關閉這視窗' onClick=javascript:window.close()></CENTER>";
    return pageFooter(con);
}
