// The customer change history: what the recorder keeps for each kind of
// change.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/customer_history.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "support/app_server.h"
#include "support/seeded_database_test.h"

namespace {

// A plain copy of one change record and its decoded field list, so the assertions run after the
// reading transaction has been committed.
struct Entry {
    oid_t customer;
    std::string id, name, employeeName, action;
    std::vector<CustomerFieldChange> fields;
};

// selectAll returns the number of records, so with none the do-while is skipped; the test relies
// on the records coming back in the order they were recorded.
std::vector<Entry> entries(AppServer& app)
{
    std::vector<Entry> out;
    dbCursor<CustomerChange> c;
    if (c.selectAll() != 0) do {
            out.push_back({c->customer.getOid(), c->customerId, c->customerName, c->employeeName, c->action,
                           changedFields(*c.get())});
        } while (c.next() != nullptr);
    app.database().commit();
    return out;
}

std::string describe(const std::vector<CustomerFieldChange>& fields)
{
    std::string out;
    // An added field has an empty before value, so it shows as "caption:>value;", for example
    // "編號:>20000;".
    for (const auto& f : fields) out += f.caption + ":" + f.before + ">" + f.after + ";";
    return out;
}

using HistoryRecorderTest = SeededDatabaseTest;

TEST_F(HistoryRecorderTest, KeepsNewFieldsChangedFieldsAndRemovedFields)
{
    // The insert and all three records share one exclusive transaction, committed before the
    // records are read back.
    app.database().beginTransaction(dbDatabase::dbExclusiveLock);
    Customer c;
    c.id = "20000";
    c.name = "ABC Trading";
    c.telephone = "2100 0000";
    // The expected create entry keeps the newline but shows the \x1F character as a space, giving
    // three spaces between "two" and "with".
    c.remark = "line one\nline two \x1F with a separator";
    c.createdBy = admin;
    oid_t oid = dbCursor<Customer>::insert(c);
    EXPECT_TRUE(recordCustomerChange(CustomerChangeAction::create, oid, nullptr, &c, admin));

    Customer changed = c;
    changed.telephone = "2100 9999";
    EXPECT_TRUE(recordCustomerChange(CustomerChangeAction::update, oid, &c, &changed, admin));
    // Identical before and after values record nothing and return false, so three entries exist,
    // not four.
    EXPECT_FALSE(recordCustomerChange(CustomerChangeAction::update, oid, &changed, &changed, admin));
    // A removal lists every non-empty field of the customer as it was: five here, with the
    // telephone fourth, holding the updated value.
    EXPECT_TRUE(recordCustomerChange(CustomerChangeAction::remove, oid, &changed, nullptr, admin));
    app.database().commit();

    std::vector<Entry> all = entries(app);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].action, "建立");
    // Only non-empty fields appear, in the recorder's own order rather than the order of
    // assignment, and the responsible employee is given by name.
    EXPECT_EQ(describe(all[0].fields),
              "編號:>20000;負責員工:>Adminstrator;公司名稱:>ABC Trading;聯絡電話:>2100 0000;"
              "客戶摘要:>line one\nline two   with a separator;");
    EXPECT_EQ(all[1].action, "更改");
    EXPECT_EQ(describe(all[1].fields), "聯絡電話:2100 0000>2100 9999;");
    EXPECT_EQ(all[2].action, "刪除");
    EXPECT_EQ(all[2].fields.size(), 5u);
    EXPECT_EQ(all[2].fields[3].before, "2100 9999");
    for (const Entry& e : all) {
        // The removed customer's entries keep its code and name, not its id.
        EXPECT_EQ(e.customer, 0u);
        EXPECT_EQ(e.id, "20000");
        EXPECT_EQ(e.name, "ABC Trading");
        EXPECT_EQ(e.employeeName, "Adminstrator");
    }
}

}  // namespace

// ---------------------------------------------------------------- over HTTP

#include "support/customer_app.h"

namespace {

// gtest builds a new fixture for each test, so each test starts with its own CustomerApp.
class HistoryPagesTest : public ::testing::Test {
protected:
    CustomerApp t;
};

TEST_F(HistoryPagesTest, InsertUpdateAndDeleteAreRecordedWithTheChangedFieldsOnly)
{
    HttpReply r = t.post(t.customerForm("insertCustomer", "50000", "Harbour Ltd", "2100 0000"));
    ASSERT_TRUE(has(r.body, "成功加入客戶")) << r.body;
    int32_t oid = t.oidOf<Customer>("Harbour Ltd");
    auto form = t.customerForm("updateCustomer", "50000", "Harbour Ltd", "2100 9999");
    form["oid"] = str(oid);
    // The form carries the version it was read at; after the first update succeeds, the next post
    // sends 1.
    form["version"] = "0";
    ASSERT_TRUE(has(t.post(form).body, "成功更改客戶"));
    form["version"] = "1";  // the same values again: nothing changed
    // This post succeeds but changes nothing, so the page below shows two history rows, not three.
    ASSERT_TRUE(has(t.post(form).body, "成功更改客戶"));

    std::string page = t.get("page=updateCustomerForm&oid=" + str(oid)).body;
    // Counting starts at the history heading, so the employee name in the form above it is not
    // counted.
    size_t history = page.find("更改記錄</TR>");
    ASSERT_NE(history, std::string::npos) << page;
    EXPECT_EQ(count(page.substr(history), "<TD>Adminstrator<TD>"), 2u);
    EXPECT_TRUE(has(page, "<TD>更改<TD>聯絡電話: 2100 0000 → 2100 9999</TR>"));
    EXPECT_LT(page.find("<TD>更改<TD>"), page.find("<TD>建立<TD>"));  // newest first
    EXPECT_TRUE(has(page, "<TD>建立<TD>編號: 50000<BR>負責員工: Adminstrator<BR>類別: 軟件"));

    ASSERT_TRUE(has(t.get("page=deleteCustomer&oid=" + str(oid)).body, "成功刪除客戶"));
    // Who deleted it: the period page of the employee managers.
    r = t.get("page=searchCustomerChange");
    EXPECT_TRUE(has(r.body, "<title>更改記錄</title>"));
    EXPECT_TRUE(has(r.body, "<TD>刪除<TD>50000<TD>Harbour Ltd<TD>編號: 50000"));
    EXPECT_TRUE(has(r.body, "聯絡電話: 2100 9999"));
    // Three changes: create, the one real update and the delete; the repeated update added none.
    EXPECT_TRUE(has(r.body, "總數: 3 ---"));
    // An employee with rights 1 | 8 has made no changes, so filtering by them finds nothing, and
    // the same rights are refused the page itself.
    int32_t amy = t.app.addEmployee("amy", "pass", 1 | 8, "Amy");
    EXPECT_TRUE(has(t.get("page=searchCustomerChange&employee=" + str(amy)).body, "<P>沒有資料"));
    EXPECT_TRUE(has(t.get("page=searchCustomerChange&employee=" + str(t.admin)).body, "總數: 3 ---"));
    EXPECT_TRUE(has(t.get("page=searchCustomerChange&from=2000-01-01&to=2000-12-31").body, "<P>沒有資料"));
    // Month 13 fails the start-date check before any search runs.
    EXPECT_TRUE(has(t.get("page=searchCustomerChange&from=2000-13-01").body, "開始日期錯誤."));
    int32_t amySession = t.app.login("amy", "pass");
    EXPECT_TRUE(has(t.get("page=searchCustomerChange", amySession).body, "員工沒有使用這功能的權限."));
}

TEST_F(HistoryPagesTest, TwentyNewestBelowTheFormAndAllOfThemOnTheirOwnPages)
{
    int32_t oid = t.addCustomer({.id = "50001", .name = "Busy"});
    // Each post changes the telephone, so each one is recorded; version i equals the number of
    // updates already made.
    for (int i = 0; i < 25; i++) {
        auto form = t.customerForm("updateCustomer", "50001", "Busy", "tel " + str(i));
        form["oid"] = str(oid);
        form["version"] = str(i);
        ASSERT_TRUE(has(t.post(form).body, "成功更改客戶"));
    }
    std::string page = t.get("page=updateCustomerForm&oid=" + str(oid)).body;
    EXPECT_EQ(count(page, "<TD>更改<TD>"), 20u);
    EXPECT_TRUE(has(page, "→ tel 24</TR>"));
    // The form shows the 20 newest updates, tel 24 down to tel 5, so tel 4 is the first left out.
    EXPECT_FALSE(has(page, "→ tel 4</TR>"));
    EXPECT_TRUE(has(page, "<a href='?page=listCustomerChanges&session=" + str(t.session) + "&oid=" + str(oid) +
                              "'>所有更改記錄 (25)</a>"));
    // index is zero-based: 20 starts the page at the 21st entry, showing the five oldest. The
    // total of 25 counts only the updates, so the customer added through addCustomer has no create
    // entry, and the first update's before value is empty.
    HttpReply r = t.get("page=listCustomerChanges&oid=" + str(oid) + "&index=20");
    EXPECT_TRUE(has(r.body, "總數: 25 --- 顯示: 21 至 25"));
    EXPECT_TRUE(has(r.body, "聯絡電話:  → tel 0<BR>"));
    // The comma operator adds the employee first, then keeps the session from the login.
    int32_t amySession = (t.app.addEmployee("amy", "pass", 1 | 8, "Amy"), t.app.login("amy", "pass"));
    EXPECT_TRUE(has(t.get("page=listCustomerChanges&oid=" + str(oid), amySession).body, "員工沒有使用這功能的權限."));
}

}  // namespace
