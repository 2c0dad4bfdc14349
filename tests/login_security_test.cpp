// Trust in the web application, seen from outside: the real program over
// HTTP. Passwords are never stored in clear (also in files from before they
// were hashed), sessions end with their employee and stay with their client
// address, password guessing is throttled and logged, and pages that change
// data refuse requests that other web sites make browsers send.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "app/passwords.h"
#include "app/record_insert.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "host/main_form.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace {

using namespace programtest;
using Fields = std::vector<std::pair<std::string, std::string>>;

// These texts are matched as substrings of reply bodies: wrongLogin is the one page for every
// refused login, and sessionGone is the refusal of a session that is dead or used from another
// address.
const char* const wrongLogin = "<CENTER>員工或密碼錯誤<p>";
const char* const sessionGone = "這登入Session 已無法使用, 請重新登入.";
const char* const crossSiteText = "這個要求來自其他網站, 系統已拒絕";
const char* const seededWarning = "你仍在使用系統預設的登入密碼";

// The program in its own folder, and requests to it from a chosen loopback
// address with chosen headers.
class LoginSecurityTest : public ::testing::Test {
protected:
    // Web files are copied only when login.htm is missing, so start can run again in the same
    // folder after stop; each start takes a new free port.
    void start()
    {
        if (!fs::exists(dir.file("login.htm"))) copyWebFiles(dir.path());
        port = freePort();
        program = std::make_unique<Program>(dir.path(), port);
        ASSERT_TRUE(program->waitFor(welcome)) << program->text();
        // The welcome line can come before the server answers, so page=login is polled up to 200
        // times, 25 ms apart, until it gives status 200.
        for (int i = 0; i < 200 && get(port, "page=login", 2000).status != 200; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    void stop()
    {
        EXPECT_EQ(program->stop(SIGTERM), 0);
        program.reset();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // `from` is the loopback address the request is sent from, so tests can play different
    // clients; `headers` go in before Content-Type and each must end with CRLF.
    Reply postFrom(const Fields& fields, const char* from = "127.0.0.1", const std::string& headers = "")
    {
        std::string body = formBody(fields);
        return exchange(port,
                        "POST / HTTP/1.1\r\nHost: " + host() + "\r\n" + headers +
                            "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                        15000, from);
    }
    Reply getFrom(const std::string& query, const char* from = "127.0.0.1", const std::string& headers = "")
    {
        return exchange(port, "GET /?" + query + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers +
                                  "Connection: close\r\n\r\n",
                        15000, from);
    }
    Reply tryLogin(const std::string& id, const std::string& password, const char* from = "127.0.0.1")
    {
        return postFrom({{"page", "checkLogin"}, {"id", id}, {"password", password}}, from);
    }
    // The session number of a successful login, or 0.
    int logIn(const std::string& id, const std::string& password, const char* from = "127.0.0.1")
    {
        Reply r = tryLogin(id, password, from);
        size_t at = r.body.find("session=");
        // Without a frameset the login was refused and 0 is returned; otherwise atoi reads the
        // digits after the first session= and stops at the next non-digit, so session=42' gives
        // 42.
        if (!has(r.body, "<frameset") || at == std::string::npos) return 0;
        return std::atoi(r.body.c_str() + at + 8);
    }
    std::string query(const std::string& page, int session) { return "page=" + page + "&session=" + std::to_string(session); }
    Reply addEmployee(int admin, const std::string& id, const std::string& password)
    {
        return postFrom({{"page", "insertEmployee"}, {"session", std::to_string(admin)}, {"id", id},
                         {"password", password}, {"name", id}, {"login", "on"}, {"customer", "on"}});
    }
    // The oid in the employee list's change link of the employee with that code.
    int employeeOid(int admin, const std::string& id)
    {
        Reply list = getFrom(query("searchEmployee", admin) + "&id=" + id);
        // The employee's row starts with <TD>id<TD>, and the first &oid= after it is in that row's
        // change link; 0 comes back when either is missing.
        size_t row = list.body.find("<TD>" + id + "<TD>");
        size_t at = row == std::string::npos ? row : list.body.find("&oid=", row);
        return at == std::string::npos ? 0 : std::atoi(list.body.c_str() + at + 5);
    }

    TempDir dir;
    int port = 0;
    std::unique_ptr<Program> program;
};

TEST_F(LoginSecurityTest, FirstStartStoresNoClearPasswordAndWarnsUntilItIsChanged)
{
    start();
    // The raw file bytes, not just the table, must lack the seeded password.
    EXPECT_FALSE(has(readFile(dir.file("Tarnwicke.zrt")), "kwirt"));
    std::string dump;
    ASSERT_EQ(dbTool({"dump", dir.file("Tarnwicke.zrt"), "Employee"}, dump), 0) << dump;
    // The dump masks the password as ***, and it shows no hash prefix either.
    EXPECT_TRUE(has(dump, "\"password\":\"***\"")) << dump;
    EXPECT_FALSE(has(dump, "$argon2id$")) << dump;

    // The README's first login: admin / kwirt, and the work area says to change it.
    Reply login = tryLogin("admin", "kwirt");
    ASSERT_TRUE(has(login.body, "<frameset")) << login.body;
    int s = std::atoi(login.body.c_str() + login.body.find("session=") + 8);
    // While the seeded password is in use, the work area starts on showIntroduction for this
    // session rather than on introduction.htm directly.
    EXPECT_TRUE(has(login.body, "<frame name=main scrolling=auto src='?page=showIntroduction&session=" +
                                    std::to_string(s) + "'></frameset>"))
        << login.body;
    Reply intro = getFrom(query("showIntroduction", s));
    EXPECT_TRUE(page(intro, "歡迎使用客戶管理系統 (網上版)")) << intro.body;
    EXPECT_TRUE(has(intro.body, seededWarning));
    EXPECT_TRUE(has(intro.body, "<a href='?page=personalEmployeeForm&session=" + std::to_string(s) + "'>"));
    EXPECT_TRUE(has(intro.body, "src='introduction.htm'"));
    // Only for the session's own address.
    EXPECT_TRUE(has(getFrom(query("showIntroduction", s), "127.0.0.2").body, sessionGone));

    // Changing the password through the personal page is what ends the warning; hkid, tel and
    // email are sent empty.
    Reply changed = postFrom({{"page", "personalEmployee"}, {"session", std::to_string(s)}, {"password", "n3w-Secret"},
                              {"name", "Adminstrator"}, {"hkid", ""}, {"tel", ""}, {"email", ""}});
    ASSERT_TRUE(page(changed, "成功更改個人資料")) << changed.body;
    intro = getFrom(query("showIntroduction", s));
    EXPECT_FALSE(has(intro.body, seededWarning));
    // Without the warning, the introduction page only redirects to introduction.htm.
    EXPECT_TRUE(has(intro.body, "url=introduction.htm"));

    EXPECT_TRUE(has(tryLogin("admin", "kwirt").body, wrongLogin));
    login = tryLogin("admin", "n3w-Secret");
    EXPECT_TRUE(has(login.body, "<frame name=main scrolling=auto src='introduction.htm'></frameset>")) << login.body;
    EXPECT_FALSE(has(readFile(dir.file("Tarnwicke.zrt")), "n3w-Secret"));
}

// A file as the program wrote it before passwords were hashed: the
// employees' passwords in clear.
void writeClearTextFile(const std::string& folder)
{
    // The database is opened by bare name, so it is found in the working directory, which is
    // switched to the test folder and restored afterwards.
    std::string saved = fs::current_path().string();
    fs::current_path(folder);
    {
        std::unique_ptr<vordaDatabase> db = makeHostDatabase();
        ASSERT_TRUE(db->open("Tarnwicke"));
        ServerSetup setup;
        setup.port = 8001;
        setup.autoStart = true;
        dbCursor<ServerSetup>::insert(setup);
        // The file holds two employees, which is the count the conversion message reports later.
        for (auto [id, password] : {std::pair{"admin", "kwirt"}, std::pair{"clerk", "clear-secret"}}) {
            Employee e;
            e.id = id;
            e.password = password;
            e.name = id;
            e.permission = 32767;
            insertWithOid(e);
        }
        db->commit();
        db->close();
    }
    fs::current_path(saved);
}

TEST_F(LoginSecurityTest, AFileWithClearPasswordsIsConvertedWhenOpened)
{
    writeClearTextFile(dir.path());
    // Precondition: the clear password is really in the file before the program opens it.
    ASSERT_TRUE(has(readFile(dir.file("Tarnwicke.zrt")), "clear-secret"));
    start();
    EXPECT_TRUE(program->waitFor("已將 2 位員工的登入密碼改為加密儲存.")) << program->text();
    EXPECT_GT(logIn("clerk", "clear-secret"), 0);
    EXPECT_GT(logIn("admin", "kwirt"), 0);
    // The clerk's login with the admin's password fails, so conversion kept each employee's own
    // password.
    EXPECT_EQ(logIn("clerk", "kwirt"), 0);
    stop();

    // Every stored password is a hash now; a second start converts nothing.
    {
        std::string saved = fs::current_path().string();
        fs::current_path(dir.path());
        std::unique_ptr<vordaDatabase> db = makeHostDatabase();
        ASSERT_TRUE(db->open("Tarnwicke"));
        dbCursor<Employee> employees;
        // Exactly the two written employees are found; the do-while reads the first record before
        // calling next, which relies on a non-empty selection.
        ASSERT_EQ(employees.selectAll(), 2u);
        do {
            EXPECT_TRUE(isPasswordHash(employees->password)) << employees->id;
        } while (employees.next());
        db->commit();
        db->close();
        fs::current_path(saved);
    }
    start();
    // Nothing is left in clear, so the second start reports no conversion.
    EXPECT_FALSE(has(program->text(), "改為加密儲存"));
    EXPECT_GT(logIn("clerk", "clear-secret"), 0);
}

// This relies on the engine giving the freed oid to the newcomer; otherwise the old session would
// have nothing it could inherit.
TEST_F(LoginSecurityTest, ADeletedEmployeesSessionIsNotInheritedByTheNextEmployee)
{
    start();
    int admin = logIn("admin", "kwirt");
    ASSERT_GT(admin, 0);
    ASSERT_TRUE(page(addEmployee(admin, "leaver", "secret1"), "成功加入員工"));
    // The oid is read before the delete so that it can be compared with the newcomer's.
    int leaverOid = employeeOid(admin, "leaver");
    int leaver = logIn("leaver", "secret1");
    ASSERT_GT(leaver, 0);
    ASSERT_TRUE(has(getFrom(query("mainMenu", leaver)).body, "員工編號: leaver"));

    ASSERT_TRUE(page(getFrom(query("deleteEmployee", admin) + "&oid=" + std::to_string(leaverOid)), "成功刪除員工"));
    ASSERT_TRUE(page(addEmployee(admin, "newcomer", "secret2"), "成功加入員工"));
    // The engine hands the freed object id to the next record.
    EXPECT_EQ(employeeOid(admin, "newcomer"), leaverOid);

    // If sessions kept only the oid, the leaver's session would now point at the newcomer; the
    // menu must give an error and show none of the newcomer's data.
    Reply menu = getFrom(query("mainMenu", leaver));
    EXPECT_TRUE(has(menu.body, "Session 錯誤.")) << menu.body;
    EXPECT_FALSE(has(menu.body, "newcomer"));
    EXPECT_TRUE(has(getFrom(query("searchCustomer", leaver)).body, sessionGone));
    EXPECT_TRUE(has(getFrom(query("personalEmployeeForm", leaver)).body, "Session 錯誤."));
    EXPECT_GT(logIn("newcomer", "secret2"), 0);
}

TEST_F(LoginSecurityTest, SessionOnlyPagesRefuseAnotherAddress)
{
    start();
    int s = logIn("admin", "kwirt");
    ASSERT_GT(s, 0);
    std::string n = std::to_string(s);
    // GET and POST pages alike, including logout, which would end the session if it were accepted.
    struct Case {
        const char* page;
        bool post;
    } cases[] = {{"mainMenu", false}, {"personalEmployeeForm", false}, {"personalEmployee", true}, {"logout", false}};
    for (const Case& c : cases) {
        // The POST tries to rename the employee to Intruder with an empty password.
        Reply r = c.post ? postFrom({{"page", c.page}, {"session", n}, {"password", ""}, {"name", "Intruder"}},
                                    "127.0.0.2")
                         : getFrom(query(c.page, s), "127.0.0.2");
        EXPECT_TRUE(has(r.body, sessionGone)) << c.page << ": " << r.body;
        EXPECT_FALSE(has(r.body, "Adminstrator")) << c.page;
    }
    // Nothing happened to the session or the employee.
    Reply menu = getFrom(query("mainMenu", s));
    // The name is unchanged, so the refused POST wrote nothing, and the session still works from
    // its own address.
    EXPECT_TRUE(has(menu.body, "員工名稱:Adminstrator")) << menu.body;
}

TEST_F(LoginSecurityTest, GuessingIsThrottledPerCodeAndPerAddressAndLogged)
{
    start();
    int admin = logIn("admin", "kwirt");
    ASSERT_TRUE(page(addEmployee(admin, "clerk", "secret1"), "成功加入員工"));
    // This is the reference failure page, and also the first of five failures on the code admin.
    Reply wrong = tryLogin("admin", "guess0", "127.0.0.2");

    // Per code: five failures from five addresses lock the code everywhere.
    for (int i = 3; i <= 6; i++) tryLogin("admin", "guess" + std::to_string(i), ("127.0.0." + std::to_string(i)).c_str());
    // Guess0 from .2 and guesses 3 to 6 from .3 to .6 make five failures on admin from five
    // addresses, so only the per-code limit can refuse the right password from the fresh .7.
    Reply refused = tryLogin("admin", "kwirt", "127.0.0.7");
    EXPECT_EQ(refused.body, wrong.body);  // the page tells nothing more
    // The clerk gets in from that same .7, so the lock held the code, not the address.
    EXPECT_GT(logIn("clerk", "secret1", "127.0.0.7"), 0);

    // Per address: five failures with five codes lock the address.
    for (int i = 0; i < 5; i++) tryLogin("nobody" + std::to_string(i), "x", "127.0.0.8");
    // Five unknown codes tried from .8 make five failures there with no code failing twice, so the
    // clerk's right password is refused by the address limit.
    EXPECT_EQ(tryLogin("clerk", "secret1", "127.0.0.8").body, wrong.body);
    int clerk = logIn("clerk", "secret1", "127.0.0.9");
    ASSERT_GT(clerk, 0);
    EXPECT_TRUE(page(getFrom(query("logout", clerk), "127.0.0.9"), "登出成功"));

    // Each event is a log line with the time, the code and the address.
    ASSERT_TRUE(program->waitFor("登出: 員工編號 'clerk'", 10)) << program->text();
    // Waiting for the logout line, the last event, makes sure all earlier lines are written.
    std::string log = program->text();
    // The stamp is the pattern for a date and time of day before each line; dots and parentheses
    // in the lines are escaped for the regex.
    const char* stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    for (std::string line : {"登入成功: 員工編號 'admin', 位址 127\\.0\\.0\\.1",
                             "登入失敗: 員工編號 'admin', 位址 127\\.0\\.0\\.2",
                             "登入被拒 \\(失敗次數過多\\): 員工編號 'admin', 位址 127\\.0\\.0\\.7",
                             "登入失敗: 員工編號 'nobody4', 位址 127\\.0\\.0\\.8",
                             "登入被拒 \\(失敗次數過多\\): 員工編號 'clerk', 位址 127\\.0\\.0\\.8",
                             "登入成功: 員工編號 'clerk', 位址 127\\.0\\.0\\.9",
                             "登出: 員工編號 'clerk', 位址 127\\.0\\.0\\.9"})
        EXPECT_TRUE(std::regex_search(log, std::regex(stamp + line))) << line << "\n" << log;
}

TEST_F(LoginSecurityTest, UnknownCodeAndWrongPasswordGiveTheSamePage)
{
    start();
    // An employee without the login right: a wrong password must not tell
    // that the code exists.
    int admin = logIn("admin", "kwirt");
    // This employee is inserted without the login field, so it lacks the login right.
    ASSERT_TRUE(page(postFrom({{"page", "insertEmployee"}, {"session", std::to_string(admin)}, {"id", "nologin"},
                               {"password", "secret1"}, {"name", "n"}, {"customer", "on"}}),
                     "成功加入員工"));
    std::string first;
    // Each attempt comes from its own address, so five attempts never reach the per-address limit,
    // and every reply is a plain failure.
    int host = 20;
    // The cases are a wrong password, an unknown code, the right password with the code in
    // capitals, a code containing a quote, and a wrong password for the employee without the
    // right.
    for (auto [id, password] : {std::pair{"admin", "wrong"}, std::pair{"nobody", "wrong"}, std::pair{"ADMIN", "kwirt"},
                                std::pair{"x' or id<>'", "kwirt"}, std::pair{"nologin", "wrong"}}) {
        std::string from = "127.0.0." + std::to_string(host++);
        Reply r = tryLogin(id, password, from.c_str());
        EXPECT_TRUE(has(r.body, wrongLogin)) << id;
        // The first reply is the reference; all the others must equal it byte for byte.
        if (first.empty()) first = r.body;
        EXPECT_EQ(r.body, first) << id;
    }
    // The right is told only to whoever knows the password.
    EXPECT_TRUE(has(tryLogin("nologin", "secret1", "127.0.0.30").body, "員工還沒有登入權限"));
}

TEST_F(LoginSecurityTest, PagesThatChangeDataRefuseOtherSites)
{
    start();
    int s = logIn("admin", "kwirt");
    ASSERT_GT(s, 0);
    // The program's own origin, as a browser would send it for its pages.
    std::string self = "http://" + host();
    struct Case {
        std::string headers;
        bool accepted;
    } cases[] = {
        {"", true},  // neither header: some browsers strip both
        {"Origin: " + self + "\r\n", true},
        {"Referer: " + self + "/?page=mainMenu&session=1\r\n", true},
        {"Origin: HTTP://127.0.0.1:" + std::to_string(port) + "\r\n", true},
        {"Origin: http://evil.example\r\n", false},
        {"Origin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n", false},
        {"Origin: null\r\n", false},
        {"Referer: http://evil.example/?page=x\r\n", false},
        {"Referer: http://127.0.0.1.evil.example:" + std::to_string(port) + "/\r\n", false},
        // The Origin decides when both are there.
        {"Origin: http://evil.example\r\nReferer: " + self + "/\r\n", false},
    };
    // Each case adds a category with its own name, cat0, cat1 and so on, so the list search tells
    // which inserts went through.
    int k = 0;
    for (const Case& c : cases) {
        std::string name = "cat" + std::to_string(k++);
        Reply r = postFrom({{"page", "insertCustomerCategory"}, {"session", std::to_string(s)}, {"id", name}, {"name", name}},
                           "127.0.0.1", c.headers);
        // An accepted post gives the success page, a refused one the cross-site text, and never
        // both.
        EXPECT_EQ(has(r.body, "<title>成功加入客戶類別</title>"), c.accepted) << c.headers << r.body;
        EXPECT_EQ(has(r.body, crossSiteText), !c.accepted) << c.headers;
        Reply list = getFrom(query("searchCustomerCategory", s) + "&name=" + name);
        // The list confirms that a refused insert wrote nothing.
        EXPECT_EQ(has(list.body, "<TD>" + name + "<TD>"), c.accepted) << c.headers;
    }

    // A link on another site cannot delete, log out or log in.
    std::string evil = "Referer: http://evil.example/page.html\r\n";
    // The admin's own oid: had the delete been accepted, the logged-in employee itself would be
    // gone.
    int admin = employeeOid(s, "admin");
    EXPECT_TRUE(has(getFrom(query("deleteEmployee", s) + "&oid=" + std::to_string(admin), "127.0.0.1", evil).body,
                    crossSiteText));
    EXPECT_TRUE(has(getFrom(query("logout", s), "127.0.0.1", evil).body, crossSiteText));
    // Even a login is refused with a foreign Origin, and no frameset in the reply means no session
    // was made.
    Reply login = postFrom({{"page", "checkLogin"}, {"id", "admin"}, {"password", "kwirt"}}, "127.0.0.1",
                           "Origin: http://evil.example\r\n");
    EXPECT_TRUE(has(login.body, crossSiteText));
    EXPECT_FALSE(has(login.body, "<frameset"));
    EXPECT_TRUE(has(getFrom(query("mainMenu", s)).body, "員工名稱:Adminstrator"));  // still logged in
    // The refusal is logged with the page name, here for the login.
    EXPECT_TRUE(program->waitFor("拒絕來自其他網站的要求: 頁面 checkLogin", 10)) << program->text();
}

}  // namespace
