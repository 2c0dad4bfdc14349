// The customer list's selection: the any-text search, the sorted columns
// and the restriction to the employee's own customers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/customer_selection.h"
#include "app/record_insert.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "support/seeded_database_test.h"

namespace {

class CustomerSelectionTest : public SeededDatabaseTest {
protected:
    void SetUp() override
    {
        SeededDatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        other = dbReference<Employee>(oid_t(app.addEmployee("amy", "pass", 1 | 8, "Amy")));
        add("A1", "ABC Trading", "+852 2100-0000", admin, 10);
        add("b2", "Ｄｅｆ Company", "2100 1111", other, 30);
        add("C3", "abc trading (hk)", "", other, 20);
    }
    void add(const char* id, const char* name, const char* telephone, dbReference<Employee> by, int32_t when)
    {
        app.database().beginTransaction(dbDatabase::dbExclusiveLock);
        Customer c;
        c.id = id;
        c.name = name;
        c.telephone = telephone;
        c.createdBy = by;
        c.lastUpdate = dbDateTime(when);
        insertWithOid(c);
        app.database().commit();
    }
    // The codes of the customers selected, in list order.
    std::vector<std::string> codes(const CustomerCriteria& criteria, bool all = true,
                                   dbReference<Employee> me = dbReference<Employee>())
    {
        app.database().beginTransaction(dbDatabase::dbExclusiveLock);
        CustomerSelection selection(criteria, me.isNull() ? admin : me, all);
        std::vector<std::string> out;
        for (oid_t oid : selection.all()) {
            dbCursor<Customer> c;
            c.at(oid);
            if (std::string(c->id) != "10000") out.push_back(c->id);  // the seeded customer
        }
        app.database().commit();
        return out;
    }
    dbReference<Employee> other;
};

using Codes = std::vector<std::string>;

TEST_F(CustomerSelectionTest, AnyTextFoldsCaseWidthAndTelephonePunctuation)
{
    struct Case {
        const char* q;
        Codes codes;
    };
    const Case cases[] = {
        {"abc", {"C3", "A1"}},           // the most recently changed first
        {"ABC TRADING", {"C3", "A1"}},
        {"def", {"b2"}},                 // full-width letters in the name
        {"ｄｅｆ", {"b2"}},
        {"21000000", {"A1"}},            // telephone without its spaces and dashes
        {"2100-0000", {"A1"}},
        {"(hk)", {"C3"}},
        {"zzz", {}},
    };
    for (const Case& c : cases) {
        CustomerCriteria criteria;
        criteria.q = c.q;
        EXPECT_EQ(codes(criteria), c.codes) << c.q;
    }
}

TEST_F(CustomerSelectionTest, SortsByAColumnEitherWayAndKeepsTheUsualOrderOtherwise)
{
    struct Case {
        const char* sort;
        bool descending;
        Codes codes;
    };
    const Case cases[] = {
        {"", false, {"b2", "C3", "A1"}},
        {"id", false, {"A1", "b2", "C3"}},   // letters without regard to case
        {"id", true, {"C3", "b2", "A1"}},
        {"name", false, {"A1", "C3", "b2"}},  // "ABC Trading" before "abc trading (hk)"
        {"employee", false, {"A1", "b2", "C3"}},  // Adminstrator before Amy, ties the usual order
        {"nonsense", false, {"b2", "C3", "A1"}},
    };
    for (const Case& c : cases) {
        CustomerCriteria criteria;
        criteria.sort = c.sort;
        criteria.descending = c.descending;
        EXPECT_EQ(codes(criteria), c.codes) << c.sort << c.descending;
    }
}

TEST_F(CustomerSelectionTest, AnyTextFollowsChangesWhileOldKeysArePackedAway)
{
    add("D4", "Delta", "", admin, 40);
    CustomerCriteria delta;
    delta.q = "delta";
    EXPECT_EQ(codes(delta), Codes{"D4"});
    add("E5", "Echo", "", admin, 5);  // its keys are kept after those of D4
    // A long summary changed again and again: the keys of its old versions
    // pile up in memory and are packed away meanwhile.
    for (int i = 0; i < 30; i++) {
        std::string remark = std::string(100000, 'x') + " version" + std::to_string(i) + "!";
        app.database().beginTransaction(dbDatabase::dbExclusiveLock);
        dbCursor<Customer> c(dbCursorForUpdate);
        dbQuery byId;
        const char* id = "D4";
        byId = "id=", &id;
        ASSERT_EQ(c.select(byId), 1u);
        c->remark = remark.c_str();
        c->version = int8_t(c->version + 1);
        c.update();
        app.database().commit();

        struct Case {
            std::string q;
            Codes codes;
        } cases[] = {
            {"version" + std::to_string(i) + "!", {"D4"}},
            {"version" + std::to_string(i > 0 ? i - 1 : 99) + "!", {}},
            {"abc", {"C3", "A1"}},
            {"delta", {"D4"}},
            {"echo", {"E5"}},
        };
        for (const Case& k : cases) {
            CustomerCriteria criteria;
            criteria.q = k.q;
            EXPECT_EQ(codes(criteria), k.codes) << k.q << " after change " << i;
        }
    }
}

TEST_F(CustomerSelectionTest, WithoutRight32OnlyOwnCustomersWhateverTheCriteria)
{
    CustomerCriteria criteria;
    criteria.q = "abc";
    criteria.employee = "Adminstrator";  // ignored without the right
    EXPECT_EQ(codes(criteria, false, other), Codes{"C3"});
}

}  // namespace
