// The three classification page families over HTTP. Every test runs its
// page kind over all three families from one table.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/page_framework.h"
#include "app/record_insert.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "support/app_server.h"
#include "support/direct_records.h"

namespace {

// True when the text occurs anywhere in the page body.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Counts the places where the text occurs. The search restarts one character past each hit, so
// overlapping hits count: "aa" occurs twice in "aaa". The tests count rows by their edit links.
size_t count(const std::string& body, const std::string& text)
{
    size_t n = 0;
    for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) n++;
    return n;
}

// One classification record as read straight from its table. The update page compares version and
// moves it on with each successful change.
struct Value {
    int32_t oid;
    std::string id;
    std::string name;
    int version;
};

// Direct access to one classification table.
template <class T>
struct Table {
    // Removes every record of the table and commits. When selectAll finds nothing, there is
    // nothing to remove.
    static void clear(AppServer& app)
    {
        dbCursor<T> c(dbCursorForUpdate);
        if (c.selectAll() != 0) c.removeAllSelected();
        app.database().commit();
    }
    // Reads every record in the cursor's selection order. The commit ends the read transaction.
    static std::vector<Value> values(AppServer& app)
    {
        std::vector<Value> out;
        dbCursor<T> c;
        if (c.selectAll() != 0) do {
                out.push_back({c->oid, c->id, c->name, c->version});
            } while (c.next() != nullptr);
        app.database().commit();
        return out;
    }
    // Writes a version straight into the record, without going through the pages, so that a test
    // can start from a chosen value such as 127.
    static void setVersion(AppServer& app, int32_t oid, int8_t version)
    {
        dbCursor<T> c(dbCursorForUpdate);
        c.at(oid_t(oid));
        c->version = version;
        c.update();
        app.database().commit();
    }
};

// A customer whose three classification fields hold the given object ids
// (of whatever table); returns its object id.
oid_t addCustomer(AppServer& app, oid_t category, oid_t level, oid_t area)
{
    // Each customer gets the same code and name. Any object id can be put into any of the three
    // references, so a customer may point at a record of another classification table through the
    // wrong field; useValue depends on this.
    Customer c;
    c.id = "20000";
    c.name = "user";
    c.category = dbReference<CustomerCategory>(category);
    c.level = dbReference<CustomerLevel>(level);
    c.area = dbReference<CustomerArea>(area);
    oid_t oid = dbCursor<Customer>::insert(c);
    app.database().commit();
    return oid;
}

// Customers that refer to a value block its deletion, so tests on deletion start from no customers
// and end with none.
void removeAllCustomers(AppServer& app)
{
    dbCursor<Customer> c(dbCursorForUpdate);
    if (c.selectAll() != 0) c.removeAllSelected();
    app.database().commit();
}

// One table family as a row of function pointers and names, so that every test body can run
// unchanged over all three tables.
struct Family {
    const char* name;     // the table and the page names' suffix
    const char* caption;  // the seeded display name
    const char* listTitle;
    // Adds a record with the given code and name and returns its object id.
    int32_t (*add)(AppServer&, const std::string&, const std::string&);
    void (*clear)(AppServer&);
    std::vector<Value> (*values)(AppServer&);
    void (*setVersion)(AppServer&, int32_t, int8_t);
    int slot;  // which customer field uses the family: 0 category, 1 level, 2 area

    // For example, page("insert", "Form") on the third family gives "insertCustomerAreaForm", and
    // page("search") gives "searchCustomerArea".
    std::string page(const char* verb, const char* suffix = "") const { return verb + std::string(name) + suffix; }
    // Linear search by name over the whole table. It returns 0 when no record has the name, which
    // shows that a refused insert stored nothing.
    int32_t oidOf(AppServer& app, const std::string& valueName) const
    {
        for (const Value& v : values(app))
            if (v.name == valueName) return v.oid;
        return 0;
    }
    // A customer that uses the value through this family's field, or
    // through the other two fields only.
    void useValue(AppServer& app, int32_t oid, bool ownField) const
    {
        oid_t ids[3];
        // A field gets the oid when its being this family's field matches ownField. For slot 1:
        // ownField true gives {0, oid, 0}, and false gives {oid, 0, oid}.
        for (int i = 0; i < 3; i++) ids[i] = (i == slot) == ownField ? oid_t(oid) : 0;
        addCustomer(app, ids[0], ids[1], ids[2]);
    }
};

// Binds the record type's template functions into a Family. The order of the initialisers must
// match the order of the struct's fields.
template <class T>
Family makeFamily(const char* name, const char* caption, const char* listTitle, int slot)
{
    return {name, caption, listTitle, addClassification<T>, Table<T>::clear, Table<T>::values, Table<T>::setVersion, slot};
}

// The order matches slot 0, 1 and 2. The last test also indexes its setup names by this position.
const Family families[] = {
    makeFamily<CustomerCategory>("CustomerCategory", "類別", "客戶第一分類列表", 0),
    makeFamily<CustomerLevel>("CustomerLevel", "級別", "客戶第二分類列表", 1),
    makeFamily<CustomerArea>("CustomerArea", "地區", "客戶第三分類列表", 2),
};

// gtest builds a new fixture for each test, so each test has its own AppServer and its own admin
// session.
class ClassificationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A session number of 0 or less means the login failed, and the test stops here.
        session = app.login("admin", "kwirt");
        ASSERT_GT(session, 0);
        s = std::to_string(session);
    }
    // Every request from the fixture carries the admin session. post sets the session field over
    // any value already given.
    HttpReply get(const std::string& query) { return app.get(query + "&session=" + s); }
    HttpReply post(std::map<std::string, std::string> fields)
    {
        fields["session"] = s;
        return app.post(fields);
    }

    AppServer app;
    int32_t session = 0;
    std::string s;
};

// Codes are added out of order (2, 1, 3), and the list must show them in code order, with A's
// first.
TEST_F(ClassificationTest, ListInCodeOrderWithBoundFilters)
{
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        f.clear(app);
        int32_t b = f.add(app, "2", "B");
        int32_t a = f.add(app, "1", "A's");
        f.add(app, "3", "C");
        HttpReply r = get("page=" + f.page("search"));
        EXPECT_TRUE(has(r.body, "<title>" + std::string(f.listTitle) + "</title>"));
        // Attribute quotes in the page are written as &#39;.
        EXPECT_TRUE(has(r.body, "onLoad=\"formatTable(&#39;oTable&#39;);inputForm[&#39;name&#39;].focus()\">"));
        EXPECT_TRUE(has(r.body, "<CENTER><FORM name=inputForm action='' method=post><INPUT type=hidden value=" +
                                    f.page("search") + " name=page><INPUT type=hidden value=" + s +
                                    " name=session>編號: <INPUT size=10 name=id>名稱: <INPUT size=10 name=name>"
                                    "<P><INPUT class=button type=submit value=尋找><input class=button type=button "
                                    "value='加入' onClick=\"location='?page=" +
                                    f.page("insert", "Form") + "&session=" + s + "';\">"));
        // Each row links to the update and delete forms by object id. The name's quote is escaped
        // in the cell.
        EXPECT_TRUE(has(r.body, "<P>總數: 3 --- 顯示: 1 至 3<P><P><Table id=oTable width=780 border=1><TR><TH "
                                "width=60>編號<TH>名稱<TH width=60>功能</TR><TR><TD>1<TD>A&#39;s<TD><a href='?page=" +
                                    f.page("update", "Form") + "&session=" + s + "&oid=" + std::to_string(a) +
                                    "'>更改</a> / <a href='?page=" + f.page("delete", "Form") + "&session=" + s +
                                    "&oid=" + std::to_string(a) + "'>刪除</a></TR><TR><TD>2<TD>B"));
        EXPECT_TRUE(has(r.body, "</TR></TABLE></FORM><P></CENTER></body></html>"));
        // All three rows fit on one page, so neither paging button is shown.
        EXPECT_FALSE(has(r.body, "上一頁"));
        EXPECT_FALSE(has(r.body, "下一頁"));

        // Filters are matched as values: a quote is a character like any other.
        r = get("page=" + f.page("search") + "&name=" + urlEncode("A's"));
        EXPECT_TRUE(has(r.body, "名稱: <INPUT size=10 name=name value='A&#39;s'>"));
        EXPECT_TRUE(has(r.body, "總數: 1 ---"));
        r = get("page=" + f.page("search") + "&id=2&name=B");
        EXPECT_TRUE(has(r.body, "&oid=" + std::to_string(b) + "'>更改"));
        EXPECT_TRUE(has(r.body, "總數: 1 ---"));
        // These filters would widen a query built by pasting the text. Matched as plain values,
        // they must find nothing.
        for (const char* crafted : {"x' or name like '%", "%' or id<>'"}) {
            r = get("page=" + f.page("search") + "&name=" + urlEncode(crafted));
            EXPECT_TRUE(has(r.body, "<P>沒有資料</FORM><P></CENTER></body></html>")) << crafted;
        }
        r = get("page=" + f.page("search") + "&id=" + urlEncode("' or id<>'"));
        EXPECT_TRUE(has(r.body, "<P>沒有資料")) << r.body;
    }
}

// With 45 records and 20 rows per page, the pages start at index 0, 20 and 40.
TEST_F(ClassificationTest, ListPagesCarryFiltersAndSurviveAnyIndex)
{
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        f.clear(app);
        for (int i = 0; i < 45; i++) f.add(app, std::to_string(100 + i), "v" + std::to_string(i));
        std::string list = "page=" + f.page("search");
        HttpReply r = get(list + "&name=v");
        EXPECT_TRUE(has(r.body, "<P>總數: 45 --- 顯示: 1 至 20<P>"));
        EXPECT_FALSE(has(r.body, "上一頁"));
        // The forward link moves the index by one page, 0 + 20, and keeps the name filter.
        EXPECT_TRUE(has(r.body, "<input class=button type=button value='下一頁' onClick=\"location='?page=" +
                                    f.page("search") + "&session=" + s + "&index=20&name=v'\">"));
        EXPECT_EQ(count(r.body, "'>更改</a>"), 20u);

        // An empty id filter is left out of the paging links, as the link checked below shows.
        r = get(list + "&index=40&id=&name=v");
        EXPECT_TRUE(has(r.body, "<P>總數: 45 --- 顯示: 41 至 45<P>"));
        // The back link from index 40 goes to 40 − 20 = 20.
        EXPECT_TRUE(has(r.body, "<input class=button type=button value='上一頁' onClick=\"location='?page=" +
                                    f.page("search") + "&session=" + s + "&index=20&name=v'\">"));
        EXPECT_FALSE(has(r.body, "下一頁"));
        EXPECT_TRUE(has(r.body, "<TD>144<TD>v44"));

        // Indices the page never makes: the last page, or the first.
        r = get(list + "&index=4000");
        EXPECT_TRUE(has(r.body, "顯示: 41 至 45<P>"));
        EXPECT_EQ(count(r.body, "'>更改</a>"), 5u);
        r = get(list + "&index=-7");
        EXPECT_TRUE(has(r.body, "顯示: 1 至 20<P>"));
        EXPECT_FALSE(has(r.body, "上一頁"));
        // A non-numeric index is not answered with a page at all.
        EXPECT_EQ(get(list + "&index=abc").status, "HTTP/1.1 404 Not found");

        // Fewer than one row per page shows one row and moves on.
        for (int rows : {0, -3}) {
            setListRows(app, rows);
            r = get(list + "&index=44");
            EXPECT_TRUE(has(r.body, "顯示: 45 至 45<P>"));
            EXPECT_TRUE(has(r.body, "&index=43'\">"));
            EXPECT_EQ(count(r.body, "'>更改</a>"), 1u);
        }
        // Restores the page size for the next family.
        setListRows(app, 20);
    }
}

TEST_F(ClassificationTest, InsertFormProposesTheNextCode)
{
    // The text-largest code decides the proposal. With "100" and "99", "99" is the largest as
    // text, so the proposal is 99 + 1 = 100. With "7x", the leading 7 gives 8. No value is
    // proposed when that code is "abc", "0" or "-5", and an empty table proposes 100.
    struct Case {
        std::vector<std::string> codes;
        const char* field;  // the code input as the form writes it
    } cases[] = {
        {{}, "name=id value='100'>"},
        {{"100"}, "name=id value='101'>"},
        {{"100", "99"}, "name=id value='100'>"},  // codes compare as text
        {{"100", "abc"}, "name=id></TR>"},
        {{"0"}, "name=id></TR>"},
        {{"-5", "-4"}, "name=id></TR>"},
        {{"7x"}, "name=id value='8'>"},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        for (const Case& c : cases) {
            f.clear(app);
            for (const std::string& code : c.codes) f.add(app, code, "n" + code);
            HttpReply r = get("page=" + f.page("insert", "Form"));
            EXPECT_TRUE(has(r.body, std::string("<TR><TD width=110>編號:<TD><input type=text ") + c.field))
                << c.field;
        }
        // The table still holds the last case's code, "7x". The checks from here on look only at
        // the parts of the form that do not depend on it.
        HttpReply r = get("page=" + f.page("insert", "Form"));
        EXPECT_TRUE(has(r.body, "<title>加入客戶" + std::string(f.caption) + "</title>"));
        EXPECT_TRUE(has(r.body, "onLoad=\"inputForm[&#39;id&#39;].focus()\">"));
        EXPECT_TRUE(has(r.body, "<CENTER><FORM name=inputForm action='' method=post><INPUT type=hidden value=" +
                                    f.page("insert") + " name=page><INPUT type=hidden value=" + s +
                                    " name=session><TABLE bgcolor=#FFFFCC width=780>"));
        EXPECT_TRUE(has(r.body, "></TR><TR><TD>名稱:<TD><input type=text name=name size=100></TR></TABLE><P><INPUT "
                                "class=button type=submit value=加入><input type=button class=button value='返回列表' "
                                "onClick=\"location='?page=" +
                                    f.page("search") + "&session=" + s + "';\"></FORM></CENTER></body></html>"));
    }
    // Adding through the page moves the proposal on.
    for (const Family& f : families) {
        // Adding through the page with code 100 makes the next proposal 101.
        f.clear(app);
        post({{"page", f.page("insert")}, {"id", "100"}, {"name", "first"}});
        EXPECT_TRUE(has(get("page=" + f.page("insert", "Form")).body, "name=id value='101'>")) << f.name;
    }
}

TEST_F(ClassificationTest, InsertStoresOrRefusesByName)
{
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        f.clear(app);
        std::string c = f.caption;
        // The name is stored exactly as sent and shown with its quote, ampersand and brackets
        // escaped.
        HttpReply r = post({{"page", f.page("insert")}, {"id", "100"}, {"name", "O'Brien & <Co>"}});
        EXPECT_TRUE(has(r.body, "<title>成功加入客戶" + c + "</title>"));
        EXPECT_TRUE(has(r.body, "<CENTER><TABLE bgcolor=#FFFFCC width=780><TR><TD width=110>編號:<TD>100</TR><TR><TD>"
                                "名稱:<TD>O&#39;Brien &amp; &lt;Co&gt;</TR></TABLE></CENTER><P><CENTER><input "
                                "type=button class=button value='加入新資料' onClick=\"location='?page=" +
                                    f.page("insert", "Form") + "&session=" + s +
                                    "';\"><input type=button class=button value='返回列表' onClick=\"location='?page=" +
                                    f.page("search") + "&session=" + s + "';\"></CENTER></body></html>"));
        std::vector<Value> stored = f.values(app);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].name, "O'Brien & <Co>");
        EXPECT_GT(stored[0].oid, 0);
        // A new record starts at version 0.
        EXPECT_EQ(stored[0].version, 0);

        // A code may repeat; a name may not, quote or no quote.
        r = post({{"page", f.page("insert")}, {"id", "100"}, {"name", "other"}});
        EXPECT_TRUE(has(r.body, "成功加入客戶"));
        // A repeated name is refused, and the form comes back filled with the code and the name
        // that were sent.
        r = post({{"page", f.page("insert")}, {"id", "105"}, {"name", "O'Brien & <Co>"}});
        EXPECT_TRUE(has(r.body, "<title>無法加入客戶" + c + "</title>"));
        EXPECT_TRUE(has(r.body, "<P><CENTER><FONT COLOR=#FF0000>客戶" + c + "名稱已存在.</FONT></CENTER><P>"));
        EXPECT_TRUE(has(r.body, "<CENTER><FORM action='' method=post><INPUT type=hidden value=" + f.page("insert") +
                                    " name=page><INPUT type=hidden value=" + s +
                                    " name=session><TABLE bgcolor=#FFFFCC width=780><TR><TD width=110>編號:<TD><input "
                                    "type=text name=id value='105'></TR><TR><TD>名稱:<TD><input type=text name=name "
                                    "size=100 value='O&#39;Brien &amp; &lt;Co&gt;'></TR></TABLE><P><INPUT "
                                    "class=button type=submit value=加入>"));
        // A post without a name is refused, so the table still holds only the first two records.
        r = post({{"page", f.page("insert")}, {"id", "106"}});
        EXPECT_TRUE(has(r.body, "<FONT COLOR=#FF0000>客戶" + c + "名稱錯誤.<BR></FONT>"));
        EXPECT_EQ(f.values(app).size(), 2u);
    }
}

TEST_F(ClassificationTest, UpdateChecksNameAndVersion)
{
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        f.clear(app);
        std::string c = f.caption;
        int32_t oid = f.add(app, "100", "Old");
        f.add(app, "101", "Taken");
        std::string o = std::to_string(oid);

        // The update form carries the object id and the stored version as hidden fields.
        HttpReply r = get("page=" + f.page("update", "Form") + "&oid=" + o);
        EXPECT_TRUE(has(r.body, "<title>更改客戶" + c + "</title>"));
        EXPECT_TRUE(has(r.body, "<CENTER><FORM action='' method=post><INPUT type=hidden value=" + f.page("update") +
                                    " name=page><INPUT type=hidden value=" + o +
                                    " name=oid><INPUT type=hidden value=0 name=version><INPUT type=hidden value=" + s +
                                    " name=session><TABLE bgcolor=#FFFFCC width=780><TR><TD width=110>編號:<TD><input "
                                    "type=text name=id value='100'></TR><TR><TD>名稱:<TD><input type=text name=name "
                                    "size=100 value='Old'></TR></TABLE><P><INPUT class=button type=submit "
                                    "value=更改><input type=button class=button value='返回上一頁' "
                                    "onClick=javascript:history.go(-1)></FORM></CENTER>"));

        // A new code alone never meets the duplicate check.
        r = post({{"page", f.page("update")}, {"oid", o}, {"version", "0"}, {"id", "101"}, {"name", "Old"}});
        EXPECT_TRUE(has(r.body, "<title>成功更改客戶" + c + "</title>"));
        EXPECT_TRUE(has(r.body, "<TR><TD width=110>編號:<TD>101</TR><TR><TD>名稱:<TD>Old</TR></TABLE></CENTER><P>"
                                "<CENTER><input type=button class=button value='返回列表' onClick=\"location='?page=" +
                                    f.page("search") + "&session=" + s + "';\"></CENTER></body></html>"));

        // Errors are listed together; the form keeps what was sent.
        r = post({{"page", f.page("update")}, {"oid", o}, {"version", "1"}, {"id", "9"}, {"name", "Taken"}});
        EXPECT_TRUE(has(r.body, "<title>更改客戶" + c + "錯誤</title>"));
        EXPECT_TRUE(has(r.body, "<FONT COLOR=#FF0000>客戶" + c + "名稱已存在.<BR></FONT>"));
        EXPECT_TRUE(has(r.body, "<INPUT type=hidden value=" + f.page("update") + " name=page><INPUT type=hidden value=" +
                                    s + " name=session><INPUT type=hidden value=" + o +
                                    " name=oid><INPUT type=hidden value=1 name=version>"));
        EXPECT_TRUE(has(r.body, "name=id value='9'>"));
        EXPECT_TRUE(has(r.body, "<input type=button class=button value='返回列表' onClick=\"location='?page=" +
                                    f.page("search") + "&session=" + s + "';\"></FORM></CENTER></body></html>"));

        // A stale or empty version: the form shows the stored record.
        for (const char* version : {"0", "", "x"}) {
            // A version of 0 is stale after the change, and an empty or non-numeric version cannot
            // match either. The page shows the name error together with the version message, and
            // the form shows the stored code 101 and name Old, not the values sent.
            r = post({{"page", f.page("update")}, {"oid", o}, {"version", version}, {"id", "7"}, {"name", ""}});
            EXPECT_TRUE(has(r.body, "<FONT COLOR=#FF0000>客戶" + c + "名稱錯誤.<BR>" + versionMessage.data() + "</FONT>"))
                << version;
            EXPECT_TRUE(has(r.body, "name=id value='101'></TR><TR><TD>名稱:<TD><input type=text name=name size=100 "
                                    "value='Old'>"));
        }
        // None of the refused posts changed the record: it still has code 101, name Old and
        // version 1.
        std::vector<Value> stored = f.values(app);
        EXPECT_EQ(stored[0].id, "101");
        EXPECT_EQ(stored[0].name, "Old");
        EXPECT_EQ(stored[0].version, 1);

        // Renaming to a name with a quote, and the version wrapping at 127.
        f.setVersion(app, oid, 127);
        r = post({{"page", f.page("update")}, {"oid", o}, {"version", "127"}, {"id", "101"}, {"name", "It's"}});
        EXPECT_TRUE(has(r.body, "成功更改客戶"));
        EXPECT_TRUE(has(get("page=" + f.page("update", "Form") + "&oid=" + o).body, "value=-128 name=version>"));
        r = post({{"page", f.page("update")}, {"oid", o}, {"version", "-128"}, {"id", "101"}, {"name", "It's"}});
        EXPECT_TRUE(has(r.body, "成功更改客戶"));
        EXPECT_EQ(f.values(app)[0].version, -127);
    }
}

TEST_F(ClassificationTest, MissingRecordsAndBadNumbers)
{
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        // The start of the error page for an unknown record, which ends with a back button.
        std::string message = "<CENTER>客戶" + std::string(f.caption) + "錯誤.<p><input type=button class=button value='返回上一頁'";
        for (const char* verb : {"update", "delete"}) {
            for (std::string page : {f.page(verb, "Form"), f.page(verb)}) {
                EXPECT_TRUE(has(get("page=" + page).body, message)) << page;
                // An id that no record has, one too large for 32 bits, and a negative one all get
                // the same error page; missing oid gets it too.
                EXPECT_TRUE(has(get("page=" + page + "&oid=999999").body, message)) << page;
                EXPECT_TRUE(has(get("page=" + page + "&oid=99999999999").body, message)) << page;
                EXPECT_TRUE(has(get("page=" + page + "&oid=-1").body, message)) << page;
                // A non-numeric oid is not answered with a page at all.
                EXPECT_EQ(get("page=" + page + "&oid=1x").status, "HTTP/1.1 404 Not found") << page;
            }
        }
    }
}

TEST_F(ClassificationTest, DeleteRefusedOnlyWhileTheOwnFieldUsesTheValue)
{
    // Starts with no customers, so that no other customer can block the deletion.
    removeAllCustomers(app);
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        f.clear(app);
        std::string c = f.caption;
        int32_t oid = f.add(app, "100", "Used");
        std::string o = std::to_string(oid);

        HttpReply r = get("page=" + f.page("delete", "Form") + "&oid=" + o);
        EXPECT_TRUE(has(r.body, "<title>刪除客戶" + c + "確認</title>"));
        EXPECT_TRUE(has(r.body, "<TR><TD>名稱:<TD>Used</TR></TABLE></CENTER><P><CENTER>是否確認刪除以上" + c +
                                    "確認<P><input type=button class=button value='是, 立即刪除' "
                                    "onClick=\"location='?page=" +
                                    f.page("delete") + "&session=" + s + "&oid=" + o +
                                    "';\"><input type=button class=button value='返回上一頁' "
                                    "onClick=javascript:history.go(-1)></CENTER></body></html>"));

        // The same object id in the other two fields does not count.
        f.useValue(app, oid, false);
        f.useValue(app, oid, true);
        r = get("page=" + f.page("delete") + "&oid=" + o);
        EXPECT_TRUE(has(r.body, "<CENTER>還有客戶資料使用這資料, 不能刪除.<p>"));
        EXPECT_EQ(f.values(app).size(), 1u);

        removeAllCustomers(app);
        // Only the use through the other fields remains, so the deletion succeeds.
        f.useValue(app, oid, false);
        r = get("page=" + f.page("delete") + "&oid=" + o);
        EXPECT_TRUE(has(r.body, "<title>成功刪除客戶" + c + "</title>"));
        EXPECT_TRUE(has(r.body, "<CENTER>以下客戶" + c + "己成功被刪除:<P><CENTER><TABLE bgcolor=#FFFFCC width=780>"
                                    "<TR><TD width=110>編號:<TD>100</TR><TR><TD>名稱:<TD>Used</TR></TABLE></CENTER>"
                                    "<P><input type=button class=button value='返回列表' onClick=\"location='?page=" +
                                    f.page("search") + "&session=" + s + "';\"></CENTER></body></html>"));
        EXPECT_TRUE(f.values(app).empty());
        // Once the record is deleted, its update form shows the error page for an unknown record.
        EXPECT_TRUE(has(get("page=" + f.page("update", "Form") + "&oid=" + o).body, "客戶" + c + "錯誤."));
        // Leaves no customers behind for the next family.
        removeAllCustomers(app);
    }
}

TEST_F(ClassificationTest, TitlesFollowTheSetupNamesAndTheRightIsNeeded)
{
    {
        // Renames the three classifications in the one setup record, which the insert titles then
        // use.
        dbCursor<BasicSetup> setup(dbCursorForUpdate);
        setup.selectAll();
        setup->customerCategory = "行業";
        setup->customerLevel = "等級";
        setup->customerArea = "區域";
        setup.update();
        app.database().commit();
    }
    const char* names[] = {"行業", "等級", "區域"};
    // An employee whose rights mask the classification pages refuse, for both listing and
    // inserting.
    app.addEmployee("clerk", "secret", 1 | 8 | 16 | 32);
    int32_t other = app.login("clerk", "secret");
    for (int i = 0; i < 3; i++) {
        const Family& f = families[i];
        EXPECT_TRUE(has(get("page=" + f.page("insert", "Form")).body, "<title>加入客戶" + std::string(names[i]) + "</title>"));
        // The list title is fixed.
        EXPECT_TRUE(has(get("page=" + f.page("search")).body, "<title>" + std::string(f.listTitle) + "</title>"));
        // Sends the clerk's session directly, since the fixture's get would add the admin session.
        HttpReply r = app.get("page=" + f.page("search") + "&session=" + std::to_string(other));
        EXPECT_TRUE(has(r.body, "員工沒有使用這功能的權限.")) << f.name;
        r = app.post({{"page", f.page("insert")}, {"session", std::to_string(other)}, {"name", "x"}});
        EXPECT_TRUE(has(r.body, "員工沒有使用這功能的權限.")) << f.name;
    }
    // The clerk's refused insert of "x" left nothing in the last family's table.
    EXPECT_EQ(families[2].oidOf(app, "x"), 0);
}

}  // namespace
