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

namespace {

struct Entry {
    oid_t customer;
    std::string id, name, employeeName, action;
    std::vector<CustomerFieldChange> fields;
};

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
    for (const auto& f : fields) out += f.caption + ":" + f.before + ">" + f.after + ";";
    return out;
}

class HistoryRecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dbCursor<Employee> e;
        ASSERT_NE(e.selectAll(), 0u);
        admin = dbReference<Employee>(e.getOid());
        app.database().commit();
    }
    AppServer app;
    dbReference<Employee> admin;
};

TEST_F(HistoryRecorderTest, KeepsNewFieldsChangedFieldsAndRemovedFields)
{
    app.database().beginTransaction(dbDatabase::dbExclusiveLock);
    Customer c;
    c.id = "20000";
    c.name = "ABC Trading";
    c.telephone = "2100 0000";
    c.remark = "line one\nline two \x1F with a separator";
    c.createdBy = admin;
    oid_t oid = dbCursor<Customer>::insert(c);
    EXPECT_TRUE(recordCustomerChange(CustomerChangeAction::create, oid, nullptr, &c, admin));

    Customer changed = c;
    changed.telephone = "2100 9999";
    EXPECT_TRUE(recordCustomerChange(CustomerChangeAction::update, oid, &c, &changed, admin));
    EXPECT_FALSE(recordCustomerChange(CustomerChangeAction::update, oid, &changed, &changed, admin));
    EXPECT_TRUE(recordCustomerChange(CustomerChangeAction::remove, oid, &changed, nullptr, admin));
    app.database().commit();

    std::vector<Entry> all = entries(app);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].action, "建立");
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
