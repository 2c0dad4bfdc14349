// The employee pages over HTTP: the list with filters and paging, adding,
// changing and deleting employees, and the personal data pages.

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <functional>
#include <string>

#include "app/passwords.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "support/app_server.h"

namespace {

using Fields = std::map<std::string, std::string>;

// Plain substring test used by every check. An empty text always counts as found, since find of an
// empty string returns position zero.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Counts non-overlapping matches: each search resumes just past the end of the last match. For
// example, counting "aa" in "aaaa" gives 2, and counting "aa" in "aaa" gives 1. The list tests use
// it to count the change links, one per shown row.
size_t count(const std::string& body, const std::string& text)
{
    size_t n = 0;
    for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + text.size())) n++;
    return n;
}

// Beside the password field of a change form.
const std::string keepNote = "&nbsp;(留空即不更改密碼; 新密碼最少要輸入四個字)";
// Error text for a posted version that no longer matches the stored one. The change tests look for
// it both in the red error block and inside their own expected error strings, to decide whether
// the typed or the stored values should come back.
const std::string versionMessage = "資料版本錯誤, 有其他員工更改這資料, 以下是更新版本, 請重新更改.<BR>";

// gtest builds a new fixture object for each test, so each test gets its own AppServer and data,
// with only the admin account in it at the start. SetUp logs in as admin; s keeps that session
// number as text for query strings and form fields.
class EmployeePagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = app.login("admin", "kwirt");
        // Every request helper appends s, so a failed login has to stop the test here rather than
        // let every later check fail on a session error.
        ASSERT_GT(session, 0);
        s = std::to_string(session);
    }

    // Every page that is written at all is written to its end.
    static HttpReply whole(HttpReply r)
    {
        // Only successful replies are checked for a complete page. 404 replies, which several
        // tests expect for malformed numbers, pass through unchecked.
        if (r.status == "HTTP/1.1 200 OK") {
            EXPECT_TRUE(r.body.ends_with("</body></html>")) << r.body;
        }
        return r;
    }
    // Sends a GET whose query is "page=" plus query plus the admin session, so query may carry
    // extra "&name=value" pairs after the page name. from is the client address; the session test
    // changes it to show that a session is bound to its address.
    HttpReply page(const std::string& query, const char* from = "127.0.0.1")
    {
        return whole(app.get("page=" + query + "&session=" + s, from));
    }
    // fields is taken by value, so adding the session does not touch the caller's map. Any session
    // already in fields is overwritten with the admin one.
    HttpReply send(Fields fields)
    {
        fields["session"] = s;
        return whole(app.post(fields));
    }
    // The stored employee with that code (the test thread commits at once so
    // that the server is not kept waiting).
    bool stored(const std::string& id, Employee& out, std::string* name = nullptr, std::string* password = nullptr)
    {
        // The query is given the address of key, not the text itself, so key must stay alive until
        // the select below runs.
        const char* key = id.c_str();
        dbQuery q;
        q = "id=", &key;
        dbCursor<Employee> c;
        // found is true only when exactly one record has the code. No match, or more than one,
        // leaves out untouched and returns false.
        bool found = c.select(q) == 1;
        if (found) {
            out = *c.get();
            if (name != nullptr) *name = out.name != nullptr ? out.name : "";
            if (password != nullptr) *password = out.password != nullptr ? out.password : "";
            // The text fields are first copied into the caller's strings, then cleared in out.
            // Callers then read only numeric fields such as oid, version and permission from out,
            // and no pointer from the cursor is kept past the commit.
            out.id = out.name = out.password = out.hkid = out.tel = out.email = out.remark = nullptr;
        }
        // The commit runs whether or not a record was found.
        app.database().commit();
        return found;
    }
    size_t employeeCount()
    {
        dbCursor<Employee> c;
        // selectAll returns the number of records. A fresh fixture holds only admin, so the count
        // starts at 1.
        size_t n = c.selectAll();
        app.database().commit();
        return n;
    }
    // Writes the row field of the setup record, which the list tests use as the number of
    // employees per page. Only the record the update cursor lands on after selectAll is changed.
    void setRows(int16_t rows)
    {
        dbCursor<BasicSetup> c(dbCursorForUpdate);
        c.selectAll();
        c->row = rows;
        c.update();
        app.database().commit();
    }
    // A full employee form for the add and change pages.
    static Fields form(const std::string& page, const std::string& id, const std::string& password,
                       const std::string& name = "Name")
    {
        // Only login and customer are ticked. Because an absent box reads as off, pages that echo
        // this form show just those two checked, and a stored record gets just those two rights.
        return {{"page", page}, {"id", id}, {"password", password}, {"name", name}, {"hkid", "A123"},
                {"tel", "555"}, {"email", "x@y"}, {"remark", "r"}, {"login", "on"}, {"customer", "on"}};
    }

    AppServer app;
    int32_t session = 0;
    std::string s;
};

// ---------------------------------------------------------------- the list

TEST_F(EmployeePagesTest, ListPagesThroughFortyFiveEmployees)
{
    // Adds 44 employees, making 45 with admin. snprintf with %02d zero-pads the codes e01 to e44,
    // and id + 1 skips the leading 'e', so e07 is named "Person 07".
    for (int i = 1; i <= 44; i++) {
        char id[8];
        std::snprintf(id, sizeof id, "e%02d", i);
        app.addEmployee(id, "secret", 1, "Person " + std::string(id + 1));
    }
    // One row per list request: the expected range line, the expected suffix of the previous and
    // next button links, and the number of rows shown. With 20 rows per page and 45 employees, the
    // pages start at 0, 20 and 40, and the last page shows 41 to 45.
    struct Case {
        const char* query;
        const char* range;
        const char* previous;  // null: no previous button
        const char* next;      // null: no next button
        size_t rows;
    } cases[] = {
        {"", "總數: 45 --- 顯示: 1 至 20<P>", nullptr, "&index=20'", 20},
        {"&index=20", "總數: 45 --- 顯示: 21 至 40<P>", "&index=0'", "&index=40'", 20},
        {"&index=40", "總數: 45 --- 顯示: 41 至 45<P>", "&index=20'", nullptr, 5},
        // Indices the page never writes itself: clamped, nothing shown twice.
        {"&index=45", "總數: 45 --- 顯示: 41 至 45<P>", "&index=20'", nullptr, 5},
        {"&index=99999999999", "總數: 45 --- 顯示: 41 至 45<P>", "&index=20'", nullptr, 5},
        {"&index=-7", "總數: 45 --- 顯示: 1 至 20<P>", nullptr, "&index=20'", 20},
    };
    // Both paging buttons share this prefix. Each case's previous or next suffix is appended to
    // it, and that suffix carries the closing quote of the location.
    const std::string buttonStart = "onClick=\"location='?page=searchEmployee&session=" + s;
    for (const Case& c : cases) {
        HttpReply r = page(std::string("searchEmployee") + c.query);
        EXPECT_TRUE(has(r.body, c.range)) << c.query;
        // Each shown row has exactly one change link, so counting them gives the number of rows on
        // the page.
        EXPECT_EQ(count(r.body, "'>更改</a>"), c.rows) << c.query;
        EXPECT_EQ(has(r.body, "value='上一頁' "), c.previous != nullptr) << c.query;
        EXPECT_EQ(has(r.body, "value='下一頁' "), c.next != nullptr) << c.query;
        if (c.previous != nullptr) {
            EXPECT_TRUE(has(r.body, "<input class=button type=button value='上一頁' " + buttonStart + c.previous + "\">"));
        }
        if (c.next != nullptr) {
            EXPECT_TRUE(has(r.body, "<input class=button type=button value='下一頁' " + buttonStart + c.next + "\">"));
        }
        // The list must end right after its table and form, even on clamped pages. An early return
        // would leave these closing tags out.
        EXPECT_TRUE(r.body.ends_with("</TABLE></FORM><P></CENTER></body></html>")) << c.query;
    }

    // The first page is checked in detail: the title line that focuses the name input, the search
    // form with the add button, and the table header. The admin row comes first, ahead of the
    // added employees.
    HttpReply first = page("searchEmployee");
    EXPECT_TRUE(has(first.body, "<title>員工列表</title></head><body bgcolor=#FFFFFF text=#000000 "
                                "onLoad=\"formatTable(&#39;oTable&#39;);inputForm[&#39;name&#39;].focus()\">"));
    EXPECT_TRUE(has(first.body, "<CENTER><FORM name=inputForm action='' method=post><INPUT type=hidden "
                                "value=searchEmployee name=page><INPUT type=hidden value=" + s +
                                    " name=session>員工編號: <INPUT size=10 name=id>員工名稱: <INPUT size=10 name=name>"
                                    "<P><INPUT class=button type=submit value=尋找><input class=button type=button "
                                    "value='加入員工' onClick=\"location='?page=insertEmployeeForm&session=" + s + "';\">"));
    EXPECT_TRUE(has(first.body, "<P><Table id=oTable width=780 border=1><TR><TH width=60>員工編號<TH>員工名稱<TH "
                                "width=80>電話<TH width=150>電郵<TH width=60>功能</TR><TR><TD>admin<TD>Adminstrator"));
    // The change and delete links carry the database oid of the record, so the stored record is
    // read back to build the expected links for e01.
    Employee e;
    ASSERT_TRUE(stored("e01", e));
    std::string o = std::to_string(e.oid);
    EXPECT_TRUE(has(first.body, "<TR><TD>e01<TD>Person 01<TD><TD><TD><a href='?page=updateEmployeeForm&session=" + s +
                                    "&oid=" + o + "'>更改</a> / <a href='?page=deleteEmployeeForm&session=" + s +
                                    "&oid=" + o + "'>刪除</a></TR>"));

    // An index that is not a number gives a 404 reply rather than a clamped page.
    EXPECT_EQ(page("searchEmployee&index=abc").status, "HTTP/1.1 404 Not found");
}

TEST_F(EmployeePagesTest, FiltersAreBoundAndCarriedByThePageButtons)
{
    // Adds f1 to f25, named Fox 1 to Fox 25, plus two codes with quotes and a name with a percent
    // sign. These let the cases below check that filter values are taken as plain text.
    for (int i = 1; i <= 25; i++) app.addEmployee("f" + std::to_string(i), "secret", 1, "Fox " + std::to_string(i));
    app.addEmployee("q'1", "secret", 1, "O'Neil");
    app.addEmployee("q'2", "secret", 1, "100% sure");
    // range is the expected total line, and shows is a row that must appear.
    struct Case {
        Fields filter;
        const char* range;  // null: nothing found
        // A name filter matches part of the name. "ox 1" hits Fox 1 and Fox 10 to Fox 19, which is
        // 11 rows. Two filters must both match: f12 with "ox 2" finds nothing.
        const char* shows;
    } cases[] = {
        {{{"id", "f7"}}, "總數: 1 --- 顯示: 1 至 1", "<TD>f7<TD>Fox 7<TD>"},
        {{{"name", "ox 1"}}, "總數: 11 --- 顯示: 1 至 11", "<TD>f19<TD>Fox 19<TD>"},
        {{{"id", "f12"}, {"name", "ox 1"}}, "總數: 1 --- 顯示: 1 至 1", "<TD>f12<TD>"},
        {{{"id", "f12"}, {"name", "ox 2"}}, nullptr, nullptr},
        // Quotes are plain characters of the value.
        {{{"id", "q'1"}}, "總數: 1 --- 顯示: 1 至 1", "<TD>q&#39;1<TD>O&#39;Neil<TD>"},
        {{{"name", "'Ne"}}, "總數: 1 --- 顯示: 1 至 1", "<TD>q&#39;1<TD>"},
        {{{"id", "x' or id<>'"}}, nullptr, nullptr},
        {{{"name", "% sure"}}, "總數: 1 --- 顯示: 1 至 1", "<TD>100% sure<TD>"},
    };
    for (const Case& c : cases) {
        Fields f = c.filter;
        f["page"] = "searchEmployee";
        HttpReply r = send(f);
        // Labels a failure with the posted code and name. An absent key reads as empty through
        // operator[].
        std::string label = f["id"] + "|" + f["name"];
        if (c.range == nullptr) {
            // With no match, the page ends with the no-data line straight after the form, and no
            // table is written.
            EXPECT_TRUE(has(r.body, "<P>沒有資料</FORM><P></CENTER></body></html>")) << label;
            EXPECT_FALSE(has(r.body, "<Table id=oTable")) << label;
        } else {
            EXPECT_TRUE(has(r.body, c.range)) << label;
            EXPECT_TRUE(has(r.body, c.shows)) << label;
        }
    }

    // The filters stay in the inputs and in the paging links.
    HttpReply r = send({{"page", "searchEmployee"}, {"name", "Fox"}});
    // The id input gets no value attribute when no code was posted, while the name input keeps the
    // posted name.
    EXPECT_TRUE(has(r.body, "員工編號: <INPUT size=10 name=id>員工名稱: <INPUT size=10 name=name value='Fox'>"));
    // Only the 25 Fox names contain "Fox". The quoted and percent entries do not.
    EXPECT_TRUE(has(r.body, "總數: 25 --- 顯示: 1 至 20"));
    // The next link carries the name filter after the index. The empty code filter is left out of
    // the link.
    EXPECT_TRUE(has(r.body, "value='下一頁' onClick=\"location='?page=searchEmployee&session=" + s +
                                "&index=20&name=Fox'\">"));
    // Following the link as a GET keeps the filter, so the second page counts 25 again and shows
    // 21 to 25. Its previous link goes back to index 0 with the filter.
    r = page("searchEmployee&index=20&name=Fox");
    EXPECT_TRUE(has(r.body, "總數: 25 --- 顯示: 21 至 25"));
    EXPECT_TRUE(has(r.body, "value='上一頁' onClick=\"location='?page=searchEmployee&session=" + s +
                                "&index=0&name=Fox'\">"));
    // Filters given on a GET query fill the inputs just as posted ones do.
    r = page("searchEmployee&id=f3&name=Fox");
    EXPECT_TRUE(has(r.body, "員工編號: <INPUT size=10 name=id value='f3'>員工名稱: <INPUT size=10 name=name value='Fox'>"));
}

TEST_F(EmployeePagesTest, RowSettingBelowOneShowsOneRecordPerPage)
{
    // With admin, b and c there are 3 employees, so one row per page gives pages at indices 0, 1
    // and 2.
    app.addEmployee("b", "secret", 1);
    app.addEmployee("c", "secret", 1);
    // Both casts give the initializer list a single element type. Zero and a negative row setting
    // must behave alike.
    for (int16_t rows : {int16_t(0), int16_t(-5)}) {
        setRows(rows);
        HttpReply r = page("searchEmployee");
        EXPECT_TRUE(has(r.body, "總數: 3 --- 顯示: 1 至 1<P>")) << rows;
        EXPECT_EQ(count(r.body, "'>更改</a>"), 1u) << rows;
        // The next link moves on by one record, to index 1.
        EXPECT_TRUE(has(r.body, "value='下一頁' onClick=\"location='?page=searchEmployee&session=" + s + "&index=1'\">"));
        // Index 2 is the last record. It shows "3 至 3", which is employee c, and has no next
        // button.
        r = page("searchEmployee&index=2");
        EXPECT_TRUE(has(r.body, "總數: 3 --- 顯示: 3 至 3<P>")) << rows;
        EXPECT_TRUE(has(r.body, "<TR><TD>c<TD>")) << rows;
        EXPECT_EQ(count(r.body, "'>更改</a>"), 1u) << rows;
        EXPECT_FALSE(has(r.body, "value='下一頁'")) << rows;
    }
}

// ---------------------------------------------------------------- adding

TEST_F(EmployeePagesTest, InsertFormHasEveryRightTicked)
{
    // The add form starts empty with all seven right boxes ticked and focuses the code input on
    // load. Its back button returns to the list under the same session.
    HttpReply r = page("insertEmployeeForm");
    EXPECT_TRUE(has(r.body, "<title>加入員工</title></head><body bgcolor=#FFFFFF text=#000000 "
                            "onLoad=\"inputForm[&#39;id&#39;].focus()\">"));
    EXPECT_TRUE(has(
        r.body,
        "<CENTER><FORM name=inputForm action='' method=post><INPUT type=hidden value=insertEmployee name=page><INPUT "
        "type=hidden value=" + s +
            " name=session><TABLE bgcolor=#FFFFCC width=780><TR><TD width=110>員工編號:<TD><input type=text name=id>"
            "</TR><TR><TD>登入密碼:<TD><input type=password name=password>&nbsp;(最少要輸入四個字)</TR><TR><TD>員工名稱:"
            "<TD><input type=text "
            "name=name size=100></TR><TR><TD>身份證編號:<TD><input type=text name=hkid></TR><TR><TD>聯絡電話:<TD>"
            "<input type=text name=tel></TR><TR><TD>電郵:<TD><input type=text name=email size=100></TR><TR><TD>備註:"
            "<TD><textarea name=remark rows=5 cols=80></textarea></TR><TR><TD>權限:<TD><input type=checkbox name=login "
            "checked>登入<br><input type=checkbox name=setup checked>基本設定<br><input type=checkbox name=emp checked>"
            "員工管理<br><input type=checkbox name=customer checked>客戶管理<br><input type=checkbox "
            "name=deleteCustomer checked>刪除客戶<br><input type=checkbox name=updateCustomer checked>"
            "查詢和更改其他員工客戶<br><input type=checkbox name=importExport checked>匯入匯出客戶</TABLE><P><INPUT "
            "class=button type=submit value=加入><input type=button "
            "class=button value='返回員工管理' onClick=\"location='?page=searchEmployee&session=" + s +
            "';\"></FORM></CENTER></body></html>"));
}

TEST_F(EmployeePagesTest, InsertRefusalsShowTheTypedForm)
{
    // Each case posts a full form with the name "Typed". The errors come in a fixed order: a bad
    // code, then a short password, then an existing code. The existing-code message has no
    // trailing break on this page.
    struct Case {
        const char* id;
        const char* password;
        const char* errors;
    } cases[] = {
        {"", "abcd", "員工編號錯誤.<BR>"},
        {"new", "abc", "密碼最少要輸入四個字.<BR>"},
        {"admin", "abcd", "員工編號已存在."},
        {"", "", "員工編號錯誤.<BR>密碼最少要輸入四個字.<BR>"},
        {"admin", "ab", "密碼最少要輸入四個字.<BR>員工編號已存在."},
    };
    for (const Case& c : cases) {
        // The refused form is written again with the typed code and name, but the password input
        // is always empty.
        HttpReply r = send(form("insertEmployee", c.id, c.password, "Typed"));
        EXPECT_TRUE(has(r.body, "<title>無法加入員工</title>")) << c.id;
        EXPECT_TRUE(has(r.body, "<P><CENTER><FONT COLOR=#FF0000>" + std::string(c.errors) + "</FONT></CENTER><P>"))
            << c.id << "/" << c.password;
        EXPECT_TRUE(has(r.body, "<CENTER><FORM action='' method=post><INPUT type=hidden value=insertEmployee "
                                "name=page><INPUT type=hidden value=" + s + " name=session><TABLE bgcolor=#FFFFCC "
                                "width=780><TR><TD width=110>員工編號:<TD><input type=text name=id value='" +
                                    std::string(c.id) + "'></TR><TR><TD>登入密碼:<TD><input type=password "
                                    "name=password>&nbsp;(最少要輸入四個字)</TR><TR><TD>員工名稱:<TD><input "
                                    "type=text name=name size=100 value='Typed'>"));
        // The ticked boxes are the ones posted.
        EXPECT_TRUE(has(r.body, "name=login checked>登入<br><input type=checkbox name=setup>基本設定<br><input "
                                "type=checkbox name=emp>員工管理<br><input type=checkbox name=customer checked>"));
        EXPECT_TRUE(has(r.body, "<P><INPUT class=button type=submit value=加入><input type=button class=button "
                                "value='返回員工管理'"));
    }
    // No refused insert stored anything; only admin remains.
    EXPECT_EQ(employeeCount(), 1u);
}

TEST_F(EmployeePagesTest, InsertStoresTheEmployeeWithItsOid)
{
    // The code and password contain quotes and the name contains angle brackets, so the success
    // page must show them escaped, as &#39; and &lt; &gt;.
    Fields f = form("insertEmployee", "o'neil", "pass'word", "<Olaf>");
    f["emp"] = "";  // a present box counts whatever its value
    // With emp and importExport added to the form's login and customer boxes, the stored rights
    // are exactly those four.
    f["importExport"] = "on";
    HttpReply r = send(f);
    EXPECT_TRUE(has(r.body, "<title>成功加入員工</title>"));
    EXPECT_TRUE(has(r.body, "<CENTER><TABLE bgcolor=#FFFFCC width=780><TR><TD width=110>員工編號:<TD>o&#39;neil</TR>"
                            "<TR><TD>員工名稱:<TD>&lt;Olaf&gt;</TR><TR><TD>身份證編號:<TD>A123</TR><TR><TD>聯絡電話:"
                            "<TD>555</TR><TR><TD>電郵:<TD>x@y</TR><TR><TD>備註:<TD>r</TR></TABLE></CENTER>"));
    EXPECT_TRUE(has(r.body, "<P><CENTER><input type=button class=button value='加入新員工' "
                            "onClick=\"location='?page=insertEmployeeForm&session=" + s +
                                "';\"><input type=button class=button value='返回員工管理' "
                                "onClick=\"location='?page=searchEmployee&session=" + s + "';\"></CENTER>"));
    // The password is not written back, not even in escaped form.
    EXPECT_FALSE(has(r.body, "pass&#39;word"));

    Employee e;
    ASSERT_TRUE(stored("o'neil", e));
    EXPECT_EQ(e.permission, permLogin | permEmployees | permCustomers | permImportExport);
    // A new record starts at version 0. Each stored change raises it by one, as the change tests
    // show.
    EXPECT_EQ(e.version, 0);
    {
        dbCursor<Employee> c;
        c.at(oid_t(e.oid));
        EXPECT_EQ(c->oid, e.oid);
        app.database().commit();
    }
    // The code with a quote can be used to log in and cannot be added twice.
    EXPECT_GT(app.login("o'neil", "pass'word"), 0);
    // Adding the same code again is refused, so the count stays at admin plus o'neil.
    r = send(form("insertEmployee", "o'neil", "secret"));
    EXPECT_TRUE(has(r.body, ">員工編號已存在.</FONT>"));
    EXPECT_EQ(employeeCount(), 2u);

    // Absent fields are stored empty.
    r = send({{"page", "insertEmployee"}, {"id", "bare"}, {"password", "1234"}});
    EXPECT_TRUE(has(r.body, "<title>成功加入員工</title>"));
    EXPECT_TRUE(has(r.body, "<TR><TD>員工名稱:<TD></TR>"));
    ASSERT_TRUE(stored("bare", e));
    EXPECT_EQ(e.permission, 0);
}

// ---------------------------------------------------------------- changing

TEST_F(EmployeePagesTest, ChangeFormShowsTheStoredRecord)
{
    // Ticks login, customer and updateCustomer on the change form. The form carries the oid and
    // the stored version 0 as hidden fields, has an empty password input, and returns with
    // history.go(-1).
    int32_t oid = app.addEmployee("clerk", "secret", permLogin | permCustomers | permOtherEmployeesCustomers, "Clerk");
    std::string o = std::to_string(oid);
    HttpReply r = page("updateEmployeeForm&oid=" + o);
    EXPECT_TRUE(has(r.body, "<title>更改員工</title></head><body bgcolor=#FFFFFF text=#000000>"));
    EXPECT_TRUE(has(r.body, "<CENTER><FORM action='' method=post><INPUT type=hidden value=updateEmployee name=page>"
                            "<INPUT type=hidden value=" + o + " name=oid><INPUT type=hidden value=0 name=version>"
                            "<INPUT type=hidden value=" + s + " name=session><TABLE bgcolor=#FFFFCC width=780><TR>"
                            "<TD width=110>員工編號:<TD><input type=text name=id value='clerk'></TR><TR><TD>登入密碼:"
                            "<TD><input type=password name=password>" + keepNote + "</TR><TR><TD>員工名稱:<TD><input "
                            "type=text name=name size=100 value='Clerk'></TR><TR><TD>身份證編號:<TD><input type=text "
                            "name=hkid value=''>"));
    EXPECT_TRUE(has(r.body, "<textarea name=remark rows=5 cols=80></textarea></TR><TR><TD>權限:<TD><input "
                            "type=checkbox name=login checked>登入<br><input type=checkbox name=setup>基本設定<br>"
                            "<input type=checkbox name=emp>員工管理<br><input type=checkbox name=customer checked>"
                            "客戶管理<br><input type=checkbox name=deleteCustomer>刪除客戶<br><input type=checkbox "
                            "name=updateCustomer checked>查詢和更改其他員工客戶<br><input type=checkbox "
                            "name=importExport>匯入匯出客戶</TABLE><P><INPUT class=button "
                            "type=submit value=更改><input type=button class=button value='返回上一頁' "
                            "onClick=javascript:history.go(-1)></FORM></CENTER></body></html>"));

    // Pages for a missing oid, an empty oid, or a number that names no record all show the same
    // employee error page. This includes a negative number and one too large for 32 bits, and
    // covers the change, delete and confirm pages alike.
    const std::string missing = "<CENTER>員工錯誤.<p><input type=button class=button value='返回上一頁'";
    for (const char* q : {"updateEmployeeForm", "updateEmployeeForm&oid=", "updateEmployeeForm&oid=987654",
                          "updateEmployeeForm&oid=-1", "updateEmployeeForm&oid=4294967297", "updateEmployee",
                          "updateEmployee&oid=987654", "deleteEmployeeForm", "deleteEmployeeForm&oid=987654",
                          "deleteEmployee", "deleteEmployee&oid=987654"})
        EXPECT_TRUE(has(page(q).body, missing)) << q;
    // An oid that is not a number, whether letters, trailing text or an escaped space, gives a 404
    // reply instead of the error page.
    for (const char* q : {"updateEmployeeForm&oid=x", "updateEmployee&oid=1x", "deleteEmployee&oid=%20"})
        EXPECT_EQ(page(q).status, "HTTP/1.1 404 Not found") << q;
}

TEST_F(EmployeePagesTest, ChangeChecksCodePasswordAndVersion)
{
    int32_t oid = app.addEmployee("clerk", "secret", 1, "Clerk");
    app.addEmployee("other", "secret", 1);
    std::string o = std::to_string(oid);
    // Posts a change of clerk with name "Changed". A null version leaves the version field out of
    // the post.
    auto change = [&](const std::string& id, const std::string& password, const char* version) {
        Fields f = form("updateEmployee", id, password, "Changed");
        f["oid"] = o;
        if (version != nullptr) f["version"] = version;
        return send(f);
    };
    struct Case {
        const char* id;
        const char* password;
        const char* version;  // null: not posted
        // The expected red error text. Several errors are joined in the order bad code, short
        // password, existing code, then the version message.
        std::string errors;
    } cases[] = {
        {"", "secret", "0", "員工編號錯誤.<BR>"},
        {"clerk", "abc", "0", "密碼最少要輸入四個字.<BR>"},
        {"other", "secret", "0", "員工編號已存在.<BR>"},
        {"admin", "", "0", "員工編號已存在.<BR>"},  // an empty password keeps the stored one
        {"admin", "abc", "0", "密碼最少要輸入四個字.<BR>員工編號已存在.<BR>"},
        {"clerk", "secret", "", versionMessage},
        {"clerk", "secret", nullptr, versionMessage},
        {"clerk", "secret", "3", versionMessage},
        {"other", "abc", "7", "密碼最少要輸入四個字.<BR>員工編號已存在.<BR>" + versionMessage},
    };
    for (const Case& c : cases) {
        HttpReply r = change(c.id, c.password, c.version);
        // Labels each case as code/password/version, with "-" for a version that was not posted.
        std::string label = std::string(c.id) + "/" + c.password + "/" + (c.version ? c.version : "-");
        EXPECT_TRUE(has(r.body, "<title>更改員工錯誤</title>")) << label;
        EXPECT_TRUE(has(r.body, "<FONT COLOR=#FF0000>" + c.errors + "</FONT>")) << label;
        // On the change error page the session comes before the oid. The hidden version is the
        // stored 0 even when 3 or 7 was posted, so a resubmit goes against the current record.
        EXPECT_TRUE(has(r.body, "<CENTER><FORM action='' method=post><INPUT type=hidden value=updateEmployee "
                                "name=page><INPUT type=hidden value=" + s + " name=session><INPUT type=hidden value=" +
                                    o + " name=oid><INPUT type=hidden value=0 name=version>")) << label;
        // The typed values come back, unless the version is stale: then the
        // stored record does.
        if (has(c.errors, versionMessage)) {
            EXPECT_TRUE(has(r.body, "name=id value='clerk'>")) << label;
            EXPECT_TRUE(has(r.body, "name=name size=100 value='Clerk'>")) << label;
        } else {
            EXPECT_TRUE(has(r.body, "name=id value='" + std::string(c.id) + "'>")) << label;
            EXPECT_TRUE(has(r.body, "name=name size=100 value='Changed'>")) << label;
        }
        EXPECT_TRUE(has(r.body, "<P><INPUT class=button type=submit value=更改><input type=button class=button "
                                "value='返回員工管理' onClick=\"location='?page=searchEmployee&session=" + s +
                                    "';\"></FORM></CENTER></body></html>")) << label;
    }
    Employee e;
    std::string name;
    // None of the refused posts touched the record: the name and the version 0 are unchanged.
    ASSERT_TRUE(stored("clerk", e, &name));
    EXPECT_EQ(name, "Clerk");
    EXPECT_EQ(e.version, 0);

    // Keeping the code is no duplicate; the change is stored and shown.
    HttpReply r = change("clerk", "secret2", "0");
    EXPECT_TRUE(has(r.body, "<title>成功更改員工</title>"));
    EXPECT_TRUE(has(r.body, "<TR><TD width=110>員工編號:<TD>clerk</TR><TR><TD>員工名稱:<TD>Changed</TR>"));
    EXPECT_TRUE(has(r.body, "</TABLE></CENTER><P><CENTER><input type=button class=button value='返回員工管理' "
                            "onClick=\"location='?page=searchEmployee&session=" + s + "';\"></CENTER></body></html>"));
    std::string password;
    ASSERT_TRUE(stored("clerk", e, &name, &password));
    EXPECT_EQ(name, "Changed");
    EXPECT_TRUE(passwordMatches(password.c_str(), "secret2"));  // stored as its hash
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.permission, permLogin | permCustomers);
}

TEST_F(EmployeePagesTest, SecondAdministratorGetsTheStoredRecordAndCanStoreAgain)
{
    int32_t oid = app.addEmployee("clerk", "secret", 1, "Clerk");
    std::string o = std::to_string(oid);
    // The first change, with emp ticked, stores version 1 with code clerk and name First.
    Fields first = form("updateEmployee", "clerk", "first1", "First");
    first["oid"] = o;
    first["version"] = "0";
    first["emp"] = "on";
    EXPECT_TRUE(has(send(first).body, "<title>成功更改員工</title>"));

    // The second form was built against version 0, so it is refused. The reply carries hidden
    // version 1, the stored code and name, and the ticked emp box, and clerk2 is not stored.
    Fields second = form("updateEmployee", "clerk2", "second", "Second");
    second["oid"] = o;
    second["version"] = "0";
    HttpReply r = send(second);
    EXPECT_TRUE(has(r.body, "<FONT COLOR=#FF0000>" + versionMessage + "</FONT>"));
    EXPECT_TRUE(has(r.body, "<INPUT type=hidden value=1 name=version>"));
    EXPECT_TRUE(has(r.body, "name=id value='clerk'></TR><TR><TD>登入密碼:<TD><input type=password name=password>" +
                                keepNote + "</TR><TR><TD>員工名稱:<TD><input type=text name=name size=100 "
                                           "value='First'>"));
    EXPECT_TRUE(has(r.body, "name=emp checked>員工管理"));
    Employee e;
    EXPECT_FALSE(stored("clerk2", e));

    // Resubmitting with the version the refusal showed succeeds and raises the version to 2.
    second["version"] = "1";
    EXPECT_TRUE(has(send(second).body, "<title>成功更改員工</title>"));
    ASSERT_TRUE(stored("clerk2", e));
    EXPECT_EQ(e.version, 2);
}

TEST_F(EmployeePagesTest, VersionWrapsAfter128ChangesAndStillMatches)
{
    int32_t oid = app.addEmployee("clerk", "secret", 1);
    Fields f = form("updateEmployee", "clerk", "secret");
    f["oid"] = std::to_string(oid);
    // Each change posts the current stored version, printed through int8_t. After 128 changes from
    // 0, the stored version has gone from 127 to -128, and the form writes it that way.
    for (int v = 0; v < 128; v++) {
        f["version"] = std::to_string(int8_t(v));
        ASSERT_TRUE(has(send(f).body, "<title>成功更改員工</title>")) << v;
    }
    Employee e;
    ASSERT_TRUE(stored("clerk", e));
    EXPECT_EQ(e.version, -128);
    EXPECT_TRUE(has(page("updateEmployeeForm&oid=" + f["oid"]).body, "<INPUT type=hidden value=-128 name=version>"));
    // Posting -128 still matches, and the next change gives -127.
    f["version"] = "-128";
    EXPECT_TRUE(has(send(f).body, "<title>成功更改員工</title>"));
    ASSERT_TRUE(stored("clerk", e));
    EXPECT_EQ(e.version, -127);
}

TEST_F(EmployeePagesTest, CodeWithAQuoteCanBeChanged)
{
    // Renaming it's to the existing x'y is refused as a duplicate. A new code containing a quote
    // is accepted, keeps the same oid, and frees the old code.
    int32_t oid = app.addEmployee("it's", "secret", 1);
    app.addEmployee("x'y", "secret", 1);
    Fields f = form("updateEmployee", "x'y", "secret");
    f["oid"] = std::to_string(oid);
    f["version"] = "0";
    EXPECT_TRUE(has(send(f).body, ">員工編號已存在.<BR>"));
    f["id"] = "it's new";
    HttpReply r = send(f);
    EXPECT_TRUE(has(r.body, "<TD>it&#39;s new</TR>"));
    Employee e;
    EXPECT_FALSE(stored("it's", e));
    ASSERT_TRUE(stored("it's new", e));
    EXPECT_EQ(e.oid, oid);
}

// ---------------------------------------------------------------- deleting

TEST_F(EmployeePagesTest, DeleteIsRefusedWhileACustomerNamesTheEmployee)
{
    // The customer is inserted with both createdBy and modifiedBy naming the employee to be
    // deleted, and the leaver logs in first so that its session exists.
    int32_t oid = app.addEmployee("leaver", "secret", 1, "Leaver");
    int32_t leaverSession = app.login("leaver", "secret");
    std::string o = std::to_string(oid);
    oid_t customer;
    {
        Customer c;
        c.id = "c1";
        c.name = "Shop";
        c.createdBy = dbReference<Employee>(oid_t(oid));
        c.modifiedBy = c.createdBy;
        customer = dbCursor<Customer>::insert(c);
        app.database().commit();
    }
    // The confirm page shows the record, and its yes button goes to the delete page by GET with
    // the oid.
    HttpReply r = page("deleteEmployeeForm&oid=" + o);
    EXPECT_TRUE(has(r.body, "<title>刪除員工確認</title>"));
    EXPECT_TRUE(has(r.body, "<TR><TD width=110>員工編號:<TD>leaver</TR><TR><TD>員工名稱:<TD>Leaver</TR>"));
    EXPECT_TRUE(has(r.body, "</TABLE></CENTER><P><CENTER>是否確認刪除以上員工嗎?<P><input type=button class=button "
                            "value='是, 立即刪除' onClick=\"location='?page=deleteEmployee&session=" + s + "&oid=" + o +
                                "';\"><input type=button class=button value='返回上一頁' "
                                "onClick=javascript:history.go(-1)></CENTER></body></html>"));

    // A direct delete is refused while a customer names the employee, and the record stays.
    r = page("deleteEmployee&oid=" + o);
    EXPECT_TRUE(has(r.body, "<CENTER>還有客戶資料使用這資料, 不能刪除.<p><input type=button class=button "
                            "value='返回上一頁'"));
    Employee e;
    EXPECT_TRUE(stored("leaver", e));

    // Given to someone else; the last change by the employee does not count.
    {
        // The update cursor moves createdBy to admin's oid, found by code. modifiedBy still names
        // the leaver.
        dbCursor<Customer> c(dbCursorForUpdate);
        c.at(customer);
        dbCursor<Employee> admin;
        const char* key = "admin";
        dbQuery q;
        q = "id=", &key;
        admin.select(q);
        c->createdBy = dbReference<Employee>(admin.getOid());
        c.update();
        app.database().commit();
    }
    // Now the delete succeeds and shows the removed record with a button back to the list.
    r = page("deleteEmployee&oid=" + o);
    EXPECT_TRUE(has(r.body, "<title>成功刪除員工</title>"));
    EXPECT_TRUE(has(r.body, "<CENTER>以下員工己成功被刪除:<P><CENTER><TABLE bgcolor=#FFFFCC width=780><TR><TD "
                            "width=110>員工編號:<TD>leaver</TR>"));
    EXPECT_TRUE(has(r.body, "</TABLE></CENTER><P><input type=button class=button value='返回員工管理' "
                            "onClick=\"location='?page=searchEmployee&session=" + s + "';\"></CENTER></body></html>"));
    EXPECT_FALSE(stored("leaver", e));
    // Its session ends with it.
    {
        // No session record with the leaver's session number remains after the delete.
        dbCursor<LoginSession> sessions;
        int32_t number = leaverSession;
        dbQuery q;
        q = "session=", number;
        EXPECT_EQ(sessions.select(q), 0u);
        app.database().commit();
    }
    // Deleting the same oid again gives the missing-employee page.
    EXPECT_TRUE(has(page("deleteEmployee&oid=" + o).body, "員工錯誤."));
}

// ---------------------------------------------------------------- own data

TEST_F(EmployeePagesTest, PersonalPagesChangeOwnDataAndTheVersion)
{
    // The personal pages go out under the clerk's own session, not the admin's, so app.get and
    // app.post are used directly. The form holds no code, remark or right fields.
    int32_t oid = app.addEmployee("clerk", "secret", permLogin, "Clerk");
    int32_t clerk = app.login("clerk", "secret");
    std::string c = std::to_string(clerk);
    HttpReply r = app.get("page=personalEmployeeForm&session=" + c);
    EXPECT_TRUE(has(r.body, "<title>更改個人資料</title></head><body bgcolor=#FFFFFF text=#000000>"));
    EXPECT_TRUE(has(r.body, "<CENTER><FORM action='' method=post><INPUT type=hidden value=personalEmployee name=page>"
                            "<TABLE bgcolor=#FFFFCC width=780><INPUT type=hidden value=" + c + " name=session><TR><TD "
                            "width=110>登入密碼:<TD><input type=password name=password>" + keepNote + "</TR><TR><TD>"
                            "員工名稱:<TD><input type=text name=name size=100 value='Clerk'></TR><TR><TD>身份證編號:"
                            "<TD><input type=text name=hkid value=''></TR><TR><TD>聯絡電話:<TD><input type=text name=tel "
                            "value=''></TR><TR><TD>電郵:<TD><input type=text name=email size=100 value=''></TR><TR "
                            "height=80><TD colspan=2><div align=center><INPUT class=button type=submit value=更改>"
                            "</TABLE></FORM></body></html>"));

    // A short password shows the form again and stores nothing.
    r = app.post({{"page", "personalEmployee"}, {"session", c}, {"password", "abc"}, {"name", "New Name"},
                  {"tel", "123"}});
    EXPECT_TRUE(has(r.body, "<title>更改員工錯誤</title>"));
    EXPECT_TRUE(has(r.body, "<P><CENTER><FONT COLOR=#FF0000>密碼最少要輸入四個字.<BR></FONT></CENTER><P><CENTER><FORM "
                            "action='' method=post><INPUT type=hidden value=personalEmployee name=page><TABLE "
                            "bgcolor=#FFFFCC width=780><INPUT type=hidden value=" + c + " name=session><TR><TD "
                            "wisth=110>登入密碼:<TD><input type=password name=password>" + keepNote + "</TR><TR><TD>員工名稱:"
                            "<TD><input type=text name=name size=100 value='New Name'></TR><TR><TD>身份證編號:<TD><input "
                            "type=text name=hkid value=''></TR><TR><TD>聯絡電話:<TD><input type=text name=tel value='123'>"
                            "</TR><TR><TD>電郵:<TD><input type=text name=email size=100 value=''></TR><TR height=80><TD "
                            "colspan=2><div align=center><INPUT class=button type=submit value=更改></div></TABLE>"
                            "</FORM></CENTER></body></html>"));
    Employee e;
    std::string name, password;
    ASSERT_TRUE(stored("clerk", e, &name, &password));
    EXPECT_EQ(name, "Clerk");
    EXPECT_TRUE(passwordMatches(password.c_str(), "secret"));  // stored as its hash

    // An administrator opens the change form before the personal change.
    std::string adminForm = page("updateEmployeeForm&oid=" + std::to_string(oid)).body;
    EXPECT_TRUE(has(adminForm, "<INPUT type=hidden value=0 name=version>"));

    // The posted id and emp are ignored: the code stays clerk and the rights stay login only. The
    // absent tel is stored empty, and the new password logs in.
    r = app.post({{"page", "personalEmployee"}, {"session", c}, {"password", "newpass"}, {"name", "<New>"},
                  {"hkid", "Z9"}, {"email", "c@d"}, {"id", "hacked"}, {"emp", "on"}});
    EXPECT_TRUE(has(r.body, "<title>成功更改個人資料</title>"));
    EXPECT_TRUE(has(r.body, "<CENTER><TABLE bgcolor=#FFFFCC width=780><TR><TD width=110>員工編號:<TD>clerk</TR><TR><TD>"
                            "員工名稱:<TD>&lt;New&gt;</TR><TR><TD>身份證編號:<TD>Z9</TR><TR><TD>聯絡電話:<TD></TR><TR>"
                            "<TD>電郵:<TD>c@d</TR></TABLE></CENTER></body></html>"));
    ASSERT_TRUE(stored("clerk", e, &name, &password));
    EXPECT_EQ(name, "<New>");
    EXPECT_GT(app.login("clerk", "newpass"), 0);
    // A personal change raises the version just as an admin change does.
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.permission, permLogin);

    // So the administrator's stale form cannot undo the change: it gets the
    // version message and the stored record.
    Fields f = form("updateEmployee", "clerk", "", "Admin's old view");
    f["oid"] = std::to_string(oid);
    f["version"] = "0";
    r = send(f);
    EXPECT_TRUE(has(r.body, "<FONT COLOR=#FF0000>" + versionMessage + "</FONT>"));
    EXPECT_TRUE(has(r.body, "<INPUT type=hidden value=1 name=version>"));
    EXPECT_TRUE(has(r.body, "name=name size=100 value='&lt;New&gt;'>"));
    ASSERT_TRUE(stored("clerk", e, &name));
    EXPECT_EQ(name, "<New>");
    EXPECT_GT(app.login("clerk", "newpass"), 0);
    f["version"] = "1";
    EXPECT_TRUE(has(send(f).body, "<title>成功更改員工</title>"));
}

// An absent, zero, negative or unknown session shows the session error page on both personal
// pages. A session that is not a number gives 404.
TEST_F(EmployeePagesTest, PersonalPagesCheckOnlyTheSession)
{
    for (const char* p : {"personalEmployeeForm", "personalEmployee"}) {
        for (std::string q : {"", "&session=0", "&session=-4", "&session=12345"})
            EXPECT_TRUE(has(app.get(std::string("page=") + p + q).body,
                            "<CENTER>Session 錯誤.<p><input type=button class=button value='返回上一頁'"))
                << p << q;
        EXPECT_EQ(app.get(std::string("page=") + p + "&session=x").status, "HTTP/1.1 404 Not found") << p;
        // The rights do not matter here, the client address does.
        EXPECT_FALSE(has(page(p, "127.0.0.1").body, "錯誤信息")) << p;
        // The admin session works from the address it logged in from and is refused from any other
        // address.
        EXPECT_TRUE(has(page(p, "127.0.0.2").body, "這登入Session 已無法使用, 請重新登入.")) << p;
    }
}

// ---------------------------------------------------------------- rights

TEST_F(EmployeePagesTest, EmployeePagesNeedTheEmployeeRight)
{
    // noemp's rights are 63 with the employee bit cleared. emp has only login and the employee
    // right.
    int32_t oid = app.addEmployee("noemp", "secret", 63 & ~permEmployees);
    app.addEmployee("emp", "secret", permLogin | permEmployees);
    std::string without = std::to_string(app.login("noemp", "secret"));
    std::string with = std::to_string(app.login("emp", "secret"));
    std::string o = "&oid=" + std::to_string(oid);
    for (const std::string& p : std::initializer_list<std::string>{"searchEmployee", "insertEmployeeForm", "insertEmployee", "updateEmployeeForm" + o,
                          "updateEmployee" + o, "deleteEmployeeForm" + o, "deleteEmployee" + o}) {
        // All seven employee pages are refused without the right, even the insert, change and
        // delete pages reached by GET. The record check below shows that the delete did not
        // happen.
        HttpReply r = app.get("page=" + p + "&session=" + without);
        EXPECT_TRUE(has(r.body, "<CENTER>員工沒有使用這功能的權限.<p>")) << p;
    }
    Employee e;
    EXPECT_TRUE(stored("noemp", e));
    // With the right, the form and list pages are written completely, with no error block.
    for (const std::string& p : std::initializer_list<std::string>{"searchEmployee", "insertEmployeeForm", "updateEmployeeForm" + o, "deleteEmployeeForm" + o}) {
        HttpReply r = app.get("page=" + p + "&session=" + with);
        EXPECT_FALSE(has(r.body, "錯誤信息")) << p;
        EXPECT_TRUE(r.body.ends_with("</body></html>")) << p;
    }
    // The personal pages need no right beyond the session.
    EXPECT_TRUE(has(app.get("page=personalEmployeeForm&session=" + without).body, "<title>更改個人資料</title>"));
}

}  // namespace

// ---------------------------------------------------------------- passwords

TEST_F(EmployeePagesTest, NoPageWritesAPassword)
{
    // The password is distinctive, so finding it anywhere in a body means a page wrote it. Each
    // case must also give a 200 reply and have no password input carrying a value.
    const std::string secret = "Pw9f3kQz";
    int32_t oid = app.addEmployee("clerk", secret, permLogin | permEmployees, "Clerk");
    std::string o = std::to_string(oid);
    int32_t clerk = app.login("clerk", secret);
    ASSERT_GT(clerk, 0);
    std::string c = std::to_string(clerk);
    Fields stale = form("updateEmployee", "clerk", secret);
    stale["oid"] = o;
    // Version 9 never matches, so this post gets the refusal that writes the stored record back.
    stale["version"] = "9";
    Fields tooShort = form("updateEmployee", "", secret);
    tooShort["oid"] = o;
    tooShort["version"] = "0";
    struct Case {
        const char* what;
        // std::function lets lambdas with different captures share one array element type. They
        // run in table order, so the refused cases leave the clerk's version at 0 for the final
        // change.
        std::function<HttpReply()> request;
    } cases[] = {
        {"list", [&] { return page("searchEmployee&id=clerk"); }},
        {"change form", [&] { return page("updateEmployeeForm&oid=" + o); }},
        {"stale change", [&] { return send(stale); }},
        {"refused change", [&] { return send(tooShort); }},
        {"refused insert", [&] { return send(form("insertEmployee", "admin", secret)); }},
        {"delete form", [&] { return page("deleteEmployeeForm&oid=" + o); }},
        {"own data form", [&] { return app.get("page=personalEmployeeForm&session=" + c); }},
        {"refused own change", [&] {
             return app.post({{"page", "personalEmployee"}, {"session", c}, {"password", "abc"}, {"name", "Own"}});
         }},
        {"menu", [&] { return app.get("page=mainMenu&session=" + c); }},
        {"insert", [&] { return send(form("insertEmployee", "newcomer", secret)); }},
        {"change", [&] {
             Fields f = form("updateEmployee", "clerk", secret);
             f["oid"] = o;
             f["version"] = "0";
             return send(f);
         }},
    };
    for (const Case& k : cases) {
        HttpReply r = k.request();
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << k.what;
        EXPECT_FALSE(has(r.body, secret)) << k.what;
        EXPECT_FALSE(has(r.body, "type=password name=password value")) << k.what;
    }
}

TEST_F(EmployeePagesTest, EmptyPasswordOnAChangeKeepsTheStoredOne)
{
    int32_t oid = app.addEmployee("clerk", "secret", permLogin, "Clerk");
    std::string o = std::to_string(oid);
    int32_t clerk = app.login("clerk", "secret");
    std::string c = std::to_string(clerk);
    // Counts the successful changes. Both admin and personal changes raise the stored version, and
    // adminChange reads this counter through its reference capture when it is called.
    int version = 0;
    auto adminChange = [&](const std::string& password) {
        Fields f = form("updateEmployee", "clerk", password, "By admin");
        f["oid"] = o;
        f["version"] = std::to_string(version);
        return send(f);
    };
    auto ownChange = [&](const std::string& password) {
        return app.post({{"page", "personalEmployee"}, {"session", c}, {"password", password}, {"name", "By self"}});
    };
    struct Case {
        const char* what;
        bool own;
        std::string password;
        const char* title;
        // Every refused or empty-password case must still log in with the previous password, and
        // every new password replaces it.
        std::string loginWorksWith;  // the password that logs in afterwards
    } cases[] = {
        {"admin, empty", false, "", "成功更改員工", "secret"},
        {"admin, too short", false, "abc", "更改員工錯誤", "secret"},
        {"admin, new", false, "second", "成功更改員工", "second"},
        {"own, empty", true, "", "成功更改個人資料", "second"},
        {"own, too short", true, "x", "更改員工錯誤", "second"},
        {"own, new", true, "third3", "成功更改個人資料", "third3"},
    };
    for (const Case& k : cases) {
        HttpReply r = k.own ? ownChange(k.password) : adminChange(k.password);
        EXPECT_TRUE(has(r.body, std::string("<title>") + k.title + "</title>")) << k.what;
        // The success titles share a word that the error titles lack, so a success raises the
        // expected version.
        if (has(r.body, "成功")) version++;
        EXPECT_GT(app.login("clerk", k.loginWorksWith), 0) << k.what;
        // c is replaced by a fresh login's session, so the next personal change goes out under it.
        c = std::to_string(app.login("clerk", k.loginWorksWith));
    }
    Employee e;
    ASSERT_TRUE(stored("clerk", e));
    // Four of the six cases succeed, so the stored version should be 4.
    EXPECT_EQ(e.version, version);
}
