// The history tables are added to a database file that lacks them, and the
// checks of the file cover them.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

// Runs the tarnwicke-db tool from the build folder with standard error merged into the output,
// reading all it prints in 4096-byte chunks. When popen fails the output is empty and status keeps
// the caller's value; otherwise status is the exit code, or -1 if the tool did not exit normally.
std::string runTool(const std::string& args, int* status = nullptr)
{
    std::string command = std::string(TARNWICKE_BINARY_DIR "/tarnwicke-db ") + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (pipe == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int rc = pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// While it lives, the program knows only the nine tables it had before the
// history tables: what it writes is a file of the earlier version.
class WithoutHistoryTables {
public:
    WithoutHistoryTables()
    {
        // Walks the chain through a pointer to the link itself, so the head is unlinked the same
        // way as any later entry; after an unlink p stays where it is because *p already holds the
        // next descriptor.
        for (dbTableDescriptor** p = &dbTableDescriptor::chain; *p != nullptr;) {
            if (*p == &CustomerNote::dbDescriptor || *p == &CustomerChange::dbDescriptor) {
                removed.push_back(*p);
                *p = (*p)->nextTable;
            } else {
                p = &(*p)->nextTable;
            }
        }
    }
    ~WithoutHistoryTables()
    {
        // The removed descriptors go back at the head of the chain, not at their former places, in
        // reverse order of removal.
        for (dbTableDescriptor* d : removed) {
            d->nextTable = dbTableDescriptor::chain;
            dbTableDescriptor::chain = d;
        }
    }

private:
    // The descriptors taken out of the chain, for the destructor to put back.
    std::vector<dbTableDescriptor*> removed;
};

// The rows of the nine tables as the tool dumps them.
std::string dumpNineTables(const std::string& file)
{
    // Each table's name followed by the tool's dump of it; comparing two such strings shows
    // whether any row of the nine tables changed.
    std::string all;
    for (const char* table : {"ServerSetup", "BasicSetup", "Employee", "LoginSession", "Customer",
                              "CustomerCategory", "CustomerLevel", "CustomerArea", "BackupRecord"})
        all += std::string(table) + "\n" + runTool("dump " + file + " " + table);
    return all;
}

TEST(CustomerTablesTest, AFileOfTheEarlierVersionGainsTheHistoryTablesOnOpen)
{
    linkApplicationTables();
    TempDir dir;
    std::string file = dir.file("old.zrt");
    // After the loop customer is the id of the last of the 50 customers, the one every history row
    // below points to.
    oid_t customer = 0, employee = 0;
    {
        // The shortened chain lasts until the scope ends, after the database is closed, so the
        // whole file is written without the history tables.
        WithoutHistoryTables earlierProgram;
        TestDatabase db;
        ASSERT_TRUE(db.open("old", file.c_str()));
        EXPECT_EQ(db.findTable("CustomerNote"), nullptr);
        Employee e;
        e.id = "admin";
        e.name = "陳大文";
        employee = dbCursor<Employee>::insert(e);
        for (int i = 0; i < 50; i++) {
            std::string name = "公司" + std::to_string(i);
            Customer c;
            c.name = name.c_str();
            c.createdBy = dbReference<Employee>(employee);
            customer = dbCursor<Customer>::insert(c);
        }
        db.commit();
        db.close();
    }
    int status = -1;
    std::string info = runTool("info " + file, &status);
    ASSERT_EQ(status, 0) << info;
    ASSERT_EQ(info.find("CustomerNote"), std::string::npos) << info;
    std::string check = runTool("check " + file, &status);
    ASSERT_EQ(status, 0) << check;
    ASSERT_NE(check.find(" 9 tables"), std::string::npos) << check;
    // Taken before the second open, to compare with the rows after the history tables are added.
    std::string nineBefore = dumpNineTables(file);

    {
        TestDatabase db;
        // Opened again with the full chain: the history tables must now be in the file.
        ASSERT_TRUE(db.open("old", file.c_str()));
        ASSERT_NE(db.findTable("CustomerNote"), nullptr);
        ASSERT_NE(db.findTable("CustomerChange"), nullptr);
        // Rows of the new tables, found through their indices.
        for (int i = 0; i < 30; i++) {
            CustomerNote n;
            n.customer = dbReference<Customer>(customer);
            n.employee = dbReference<Employee>(employee);
            n.kind = "電話";
            n.text = "約了下星期見面";
            // For i from 0 to 29 the follow-up falls on days 100 to 129, in steps of 86400
            // seconds.
            n.followUp = dbDateTime(86400 * (100 + i));
            dbCursor<CustomerNote>::insert(n);
            CustomerChange c;
            c.customer = dbReference<Customer>(customer);
            c.employee = dbReference<Employee>(employee);
            c.date = dbDateTime(1000 + i);
            c.action = "更改";
            dbCursor<CustomerChange>::insert(c);
        }
        dbReference<Customer> ref(customer);
        dbQuery byCustomer;
        byCustomer = "customer=", ref;
        dbCursor<CustomerNote> notes;
        // All 30 notes point to the same customer, so the select by customer finds every one.
        EXPECT_EQ(notes.select(byCustomer), 30u);
        // Days 110 to 119 match i = 10 to 19: ten notes, so between takes both ends.
        int32_t from = 86400 * 110, to = 86400 * 119;
        dbQuery due;
        due = "followUp.stamp between", from, "and", to;
        EXPECT_EQ(notes.select(due), 10u);
        db.commit();
        db.close();
    }
    info = runTool("info " + file, &status);
    EXPECT_NE(info.find("  CustomerNote: 30 rows"), std::string::npos) << info;
    EXPECT_NE(info.find("  CustomerChange: 30 rows"), std::string::npos) << info;
    check = runTool("check " + file, &status);
    EXPECT_EQ(status, 0) << check;
    // The nine earlier tables plus the two history tables.
    EXPECT_NE(check.find(" 11 tables"), std::string::npos) << check;
    EXPECT_EQ(dumpNineTables(file), nineBefore);
}

}  // namespace
