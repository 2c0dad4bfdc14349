// Login, sessions, the main menu and logout over HTTP.

#include <gtest/gtest.h>

#include <set>

#include "app/tables.h"
#include "engine286/cursor.h"
#include "support/app_server.h"

namespace {

bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Each test gets its own fixture object and so its own AppServer; the tests rely on an employee
// "admin" with every right being present there from the start.
class LoginTest : public ::testing::Test {
protected:
    AppServer app;
};

TEST_F(LoginTest, LoginPageIsTheTemplate)
{
    // The named login page and an empty page name must give the same template body, byte for byte.
    for (const char* q : {"page=login", "page="}) {
        HttpReply r = app.get(q);
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.body, "<html><body>LOGIN FORM</body></html>") << q;
    }
}

TEST_F(LoginTest, CheckLoginRefusalsAndTheFrameset)
{
    // An employee with permission value 8, which the cases below expect to pass the password check
    // and then be refused for lacking the login right.
    app.addEmployee("nologin", "secret", 8);
    struct Case {
        const char* id;
        const char* password;
        const char* message;
    } cases[] = {
        {"admin", "wrong", "員工或密碼錯誤"},
        {"ADMIN", "kwirt", "員工或密碼錯誤"},  // codes are compared exactly
        {"nobody", "kwirt", "員工或密碼錯誤"},
        {"nologin", "wrong", "員工或密碼錯誤"},  // the password is checked first
        {"nologin", "secret", "員工還沒有登入權限"},
        {"x' or id<>'", "kwirt", "員工或密碼錯誤"},  // a quote is part of the code
    };
    // Each case from its own address, so that the failures stay below the
    // limit that locks an address.
    int host = 10;
    for (const Case& c : cases) {
        std::string from = "127.0.0." + std::to_string(host++);
        // post takes the form fields and, optionally, the client address the request seems to come
        // from.
        HttpReply r = app.post({{"page", "checkLogin"}, {"id", c.id}, {"password", c.password}}, from.c_str());
        // The message is matched together with the start of the close-window button, so it must
        // stand inside the centered block that the button follows, not elsewhere on the page.
        EXPECT_TRUE(has(r.body, "<CENTER>" + std::string(c.message) + "<p><input type=button class=button value='關閉視窗'"))
            << c.id;
    }
    // With permission 1 the login succeeds and the reply is the frameset rather than a refusal.
    app.addEmployee("plain", "secret", 1);
    HttpReply r = app.post({{"page", "checkLogin"}, {"id", "plain"}, {"password", "secret"}});
    // sessionIn takes the session number out of the frameset body; a positive number means a
    // session was created.
    int32_t n = sessionIn(r.body);
    ASSERT_GT(n, 0);
    // For an ordinary employee the menu frame carries the session in its URL and the main frame
    // starts on the static introduction page.
    EXPECT_TRUE(has(r.body, "<frameset cols='200,*'><frame name=menu target=main scrolling=auto src='?page=mainMenu&session=" +
                                std::to_string(n) + "'><frame name=main scrolling=auto src='introduction.htm'></frameset></html>"));
    EXPECT_TRUE(has(r.body, "<title>Vorda客戶管理系統 (網上版) </title>"));
    // The seeded administrator with the seeded password: the work area opens
    // with the warning instead.
    r = app.post({{"page", "checkLogin"}, {"id", "admin"}, {"password", "kwirt"}});
    // For the administrator both frames carry the same session number, and the main frame loads
    // showIntroduction instead of the static page.
    n = sessionIn(r.body);
    EXPECT_TRUE(has(r.body, "src='?page=mainMenu&session=" + std::to_string(n) +
                                "'><frame name=main scrolling=auto src='?page=showIntroduction&session=" +
                                std::to_string(n) + "'></frameset></html>"));
}

TEST_F(LoginTest, SessionNumbersAreRandomUniqueAndOnePerEmployee)
{
    app.addEmployee("two", "secret", 1);
    std::set<int32_t> seen;
    int32_t last = 0;
    // Five logins of the same employee in a row, each creating a new session number.
    for (int i = 0; i < 5; i++) {
        last = app.login("two", "secret");
        // Every number must lie between 1 and 2147483646, so 0, negative numbers and INT32_MAX are
        // never handed out.
        ASSERT_GE(last, 1);
        ASSERT_LE(last, 2147483646);
        seen.insert(last);
    }
    EXPECT_EQ(seen.size(), 5u);  // not derived from the clock
    // Reads the LoginSession table directly, not through a page.
    dbCursor<LoginSession> sessions;
    EXPECT_EQ(sessions.selectAll(), 1u);  // the earlier ones were removed
    // The one row left holds the number from the fifth and latest login.
    EXPECT_EQ(sessions->session, last);
    app.database().commit();
}

TEST_F(LoginTest, MenuRowsFollowThePermissions)
{
    // The fourth argument is the display name that the menu header shows next to the code.
    app.addEmployee("clerk", "secret", 1, "Clerk");
    int32_t n = app.login("clerk", "secret");
    HttpReply menu = app.get("page=mainMenu&session=" + std::to_string(n));
    EXPECT_TRUE(has(menu.body, "員工編號: clerk<BR>員工名稱:Clerk<P>"));
    // With permission 1 only the personal-data row and the manual row appear; the three management
    // rows stay hidden.
    EXPECT_TRUE(has(menu.body, "更改個人資料"));
    EXPECT_FALSE(has(menu.body, "基本設定"));
    EXPECT_FALSE(has(menu.body, "員工管理"));
    EXPECT_FALSE(has(menu.body, "客戶管理"));
    EXPECT_TRUE(has(menu.body, "說明書"));
    // The logout link targets _parent, so it replaces the whole frameset rather than only the menu
    // frame.
    EXPECT_TRUE(has(menu.body, "?page=logout&session=" + std::to_string(n) + "' target=_parent>登出系統"));

    int32_t admin = app.login("admin", "kwirt");
    menu = app.get("page=mainMenu&session=" + std::to_string(admin));
    // The administrator's menu shows all three management rows.
    for (const char* row : {"基本設定", "員工管理", "客戶管理"}) EXPECT_TRUE(has(menu.body, row)) << row;

    // A missing session, 0 and a number no login produced all give the same session error text.
    EXPECT_TRUE(has(app.get("page=mainMenu").body, "Session 錯誤."));
    EXPECT_TRUE(has(app.get("page=mainMenu&session=0").body, "Session 錯誤."));
    EXPECT_TRUE(has(app.get("page=mainMenu&session=77").body, "Session 錯誤."));
    // Not a number: the page ends without output.
    EXPECT_EQ(app.get("page=mainMenu&session=abc").status, "HTTP/1.1 404 Not found");
}

// Phones lay out every document of the work window for their own width, and
// the menu has the style sheet of the pages, after its own style so that
// the sheet wins.
TEST_F(LoginTest, WorkWindowDocumentsDeclareTheViewportAndTheMenuLinksTheStyleSheet)
{
    // The exact tag each document of the work window must carry.
    const std::string viewport = "<meta name=viewport content='width=device-width, initial-scale=1'>";
    HttpReply frameset = app.post({{"page", "checkLogin"}, {"id", "admin"}, {"password", "kwirt"}});
    // The session number comes from the frameset of an administrator login and is reused for the
    // menu and a work page.
    std::string n = std::to_string(sessionIn(frameset.body));
    HttpReply menu = app.get("page=mainMenu&session=" + n);
    HttpReply page = app.get("page=searchEmployee&session=" + n);
    // Without a session the page answers with an error page, which must carry the tag as well.
    HttpReply error = app.get("page=searchEmployee");
    // Case holds references to the reply bodies above, which outlive the loop.
    struct Case {
        const char* what;
        const std::string& body;
        const char* before;  // the viewport stands before this
    };
    for (const Case& c : {Case{"frameset", frameset.body, "<frameset"}, Case{"menu", menu.body, "<body"},
                          Case{"page", page.body, "<body"}, Case{"error page", error.body, "<body"}}) {
        // If the tag is missing, at is npos, the largest size_t, so the EXPECT_LT below fails too.
        size_t at = c.body.find(viewport);
        EXPECT_NE(at, std::string::npos) << c.what;
        EXPECT_LT(at, c.body.find(c.before)) << c.what;
    }
    // The menu's own style block must close before the shared sheet is linked, so that rules of
    // the sheet, coming later, take precedence.
    size_t ownStyle = menu.body.find("</style>");
    size_t sheet = menu.body.find("<LINK href='style.css' type=text/css rel=stylesheet>");
    ASSERT_NE(sheet, std::string::npos);
    EXPECT_LT(ownStyle, sheet);
    // The link also stands in the head, before the body tag opens.
    EXPECT_LT(sheet, menu.body.find("<body bgcolor=#006699"));
    EXPECT_TRUE(has(menu.body, "<SCRIPT language=javascript src='common.js'></SCRIPT>"));
}

TEST_F(LoginTest, SessionRules)
{
    int32_t n = app.login("admin", "kwirt");
    std::string s = std::to_string(n);
    // With no session at all the page reports that no session was found and offers a back button.
    EXPECT_TRUE(has(app.get("page=searchEmployee").body, "找不到 Session.<p><input type=button class=button value='返回上一頁'"));
    // A negative number gets a different message from a missing one.
    EXPECT_TRUE(has(app.get("page=searchEmployee&session=-3").body, "Session 值錯誤."));
    // Another client address cannot use the session.
    HttpReply other = app.get("page=searchEmployee&session=" + s, "127.0.0.2");
    // The session is refused from the second address even though the number is valid.
    EXPECT_TRUE(has(other.body, "這登入Session 已無法使用, 請重新登入.<p><input type=button class=button value='關閉視窗'"));
    // A missing right.
    int32_t clerk = app.addEmployee("clerk", "secret", 1);
    (void)clerk;
    int32_t c = app.login("clerk", "secret");
    // Permission 1 allows the login, so the session check passes and the reply is the
    // missing-right message for the employee search.
    EXPECT_TRUE(has(app.get("page=searchEmployee&session=" + std::to_string(c)).body, "員工沒有使用這功能的權限."));
}

TEST_F(LoginTest, SessionOfADeletedEmployeeGetsAnErrorPage)
{
    // The returned object id is used below to remove the record directly.
    int32_t oid = app.addEmployee("gone", "secret", 63);
    int32_t n = app.login("gone", "secret");
    {
        // Removes the employee through the engine cursor, outside the pages, so the session row of
        // that employee stays in the table.
        dbCursor<Employee> e(dbCursorForUpdate);
        e.at(oid_t(oid));
        e.remove();
        app.database().commit();
    }
    // The page still answers 200 with an error page, not with a failure status.
    HttpReply r = app.get("page=searchCustomer&session=" + std::to_string(n));
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(has(r.body, "這登入Session 已無法使用, 請重新登入."));
    // The next employee gets the freed object id; the session (removed here
    // behind the pages' back, so it outlived its employee) is still not his.
    ASSERT_EQ(app.addEmployee("heir", "secret", 63, "Heir"), oid);
    EXPECT_TRUE(has(app.get("page=searchCustomer&session=" + std::to_string(n)).body, "這登入Session 已無法使用"));
    // Pages that show the logged-in employee's own data: each gives the session error and never
    // the new employee's name.
    for (const char* page : {"mainMenu", "personalEmployeeForm", "showIntroduction"}) {
        r = app.get(std::string("page=") + page + "&session=" + std::to_string(n));
        EXPECT_TRUE(has(r.body, "Session 錯誤.")) << page;
        EXPECT_FALSE(has(r.body, "Heir")) << page;
    }
}

TEST_F(LoginTest, ASessionFollowsItsEmployeesNewCode)
{
    int32_t oid = app.addEmployee("boss", "secret", 63, "Boss");
    int32_t n = app.login("boss", "secret");
    std::string s = std::to_string(n);
    // Changes the logged-in employee's own code from boss to chief through the update page, with
    // the login and emp boxes ticked.
    HttpReply r = app.post({{"page", "updateEmployee"}, {"session", s}, {"oid", std::to_string(oid)}, {"version", "0"},
                            {"id", "chief"}, {"password", ""}, {"name", "Boss"}, {"login", "on"}, {"emp", "on"}});
    ASSERT_TRUE(has(r.body, "<title>成功更改員工</title>")) << r.body;
    // Under the same session the menu shows the new code, so the session follows the record rather
    // than the code text.
    EXPECT_TRUE(has(app.get("page=mainMenu&session=" + s).body, "員工編號: chief"));
    // The rights check still passes after the rename.
    EXPECT_TRUE(has(app.get("page=searchEmployee&session=" + s).body, "<title>員工列表</title>"));
}

TEST_F(LoginTest, LogoutEndsTheSession)
{
    // Code and name hold a quote and markup so the logout message shows how both are escaped.
    app.addEmployee("o'neil", "secret", 1, "<b>O'Neil</b>");
    int32_t n = app.login("o'neil", "secret");
    ASSERT_GT(n, 0);
    HttpReply r = app.get("page=logout&session=" + std::to_string(n));
    EXPECT_TRUE(has(r.body, "<title>登出成功</title>"));
    // In both values the quote becomes &#39; and the angle brackets become &lt; and &gt;.
    EXPECT_TRUE(has(r.body, "員工編號 'o&#39;neil' 員工名稱 '&lt;b&gt;O&#39;Neil&lt;/b&gt;' 己成功登出."));
    // After logout the same number no longer opens the menu.
    EXPECT_TRUE(has(app.get("page=mainMenu&session=" + std::to_string(n)).body, "Session 錯誤."));
}

}  // namespace
