// What an import plans for each row of a file: adds, updates, skips and
// refusals by the duplicate rule, the classifications and the responsible
// employee, and the files it cannot import at all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/customer_import.h"

namespace {

// sameName1 and sameName2 share one display name for the ambiguous-employee case.
constexpr oid_t me = 50, other = 51, sameName1 = 52, sameName2 = 53;
constexpr oid_t software = 70, hardware = 71, vip = 80, hongKong = 90;
// existingA ("A") is in the snapshot only when allCustomers is set, mineA ("M") always, and twinA
// and twinB share the code "T".
constexpr oid_t existingA = 1000, mineA = 1001, twinA = 1002, twinB = 1003;

BasicSettings settings()
{
    BasicSettings s;
    // These captions match the header's three classification columns.
    s.customerCategory = "類別";
    s.customerLevel = "級別";
    s.customerArea = "地區";
    return s;
}

// Holds what planImport may see of the database. classes[0], [1] and [2] are the values for the
// 類別, 級別 and 地區 columns, each with an oid, a code and a name, so a cell can name a value by
// either. Leaving out existingA when allCustomers is false leaves the employee without sight of
// another's customer.
ImportSnapshot snapshot(bool allCustomers)
{
    ImportSnapshot s;
    s.me = me;
    s.allCustomers = allCustomers;
    s.classes[0] = {{software, "100", "軟件"}, {hardware, "101", "硬件"}};
    s.classes[1] = {{vip, "100", "VIP"}};
    s.classes[2] = {{hongKong, "100", "香港"}};
    s.employees = {{me, "me", "自己"}, {other, "other", "別人"}, {sameName1, "s1", "同名"}, {sameName2, "s2", "同名"}};
    if (allCustomers) s.customers.push_back({existingA, "A"});
    s.customers.push_back({mineA, "M"});
    s.customers.push_back({twinA, "T"});
    s.customers.push_back({twinB, "T"});
    return s;
}

struct Outcome {
    ImportAction action;
    std::string reason;  // the start of it; "" for any
};

struct Scenario {
    const char* what;
    std::string file;
    DuplicateRule duplicates;
    bool createMissing;
    bool allCustomers;
    std::vector<Outcome> rows;
};

// Seven columns, so every data row must also have exactly seven fields.
const std::string header = "編號,公司名稱,類別,級別,地區,負責員工編號,負責員工\n";

// The table is handed back to the caller because importedText later reads a planned row's text
// from it.
ImportPlan plan(const std::string& file, DuplicateRule duplicates, bool createMissing, bool allCustomers,
                CsvTable& table)
{
    std::string error;
    EXPECT_TRUE(readCsv(file, CsvEncoding::automatic, 0, table, error)) << error;
    ImportOptions options;
    options.duplicates = duplicates;
    options.createMissing = createMissing;
    return planImport(table, options, settings(), snapshot(allCustomers));
}

TEST(ImportPlan, DecidesEachRow)
{
    using enum ImportAction;
    // A code repeated in the file meets the earlier row as an existing customer, so it is skipped
    // or updated. A value created on request is reused by the next row naming it. Without right 32
    // (allCustomers false), only oneself may be named as responsible, and another's code "A" is
    // unseen, so that row adds. Blank lines and rows of empty fields are dropped before planning.
    const Scenario scenarios[] = {
        {"new customers get the defaults", header + "N1,新,,,,,\nN2,新,硬件,VIP,香港,,\n", DuplicateRule::skip, false, true,
         {{add, ""}, {add, ""}}},
        {"an existing code is skipped", header + "A,x,軟件,VIP,香港,,\n", DuplicateRule::skip, false, true,
         {{skip, "編號「A」已存在."}}},
        {"or updated", header + "A,x,軟件,VIP,香港,,\n", DuplicateRule::update, false, true, {{update, ""}}},
        {"or added again", header + "A,x,軟件,VIP,香港,,\n", DuplicateRule::add, false, true, {{add, ""}}},
        {"a code that two customers share is not updated", header + "T,x,,,,,\n", DuplicateRule::update, false, true,
         {{refuse, "有多個客戶使用編號「T」"}}},
        {"a code twice in the file", header + "Z,1,,,,,\nZ,2,,,,,\n", DuplicateRule::skip, false, true,
         {{add, ""}, {skip, ""}}},
        {"a code twice in the file, updated", header + "Z,1,,,,,\nZ,2,,,,,\n", DuplicateRule::update, false, true,
         {{add, ""}, {update, ""}}},
        {"classification values by code", header + "N,x,101,100,100,,\n", DuplicateRule::skip, false, true,
         {{add, ""}}},
        {"a missing value is refused", header + "N,x,雲端,,,,\n", DuplicateRule::skip, false, true,
         {{refuse, "找不到類別「雲端」."}}},
        {"or created when asked", header + "N,x,雲端,,,,\nN2,y,雲端,,新區,,\n", DuplicateRule::skip, true, true,
         {{add, ""}, {add, ""}}},
        {"another employee by code and by name", header + "N,x,,,,other,\nN2,y,,,,,別人\n", DuplicateRule::skip, false,
         true, {{add, ""}, {add, ""}}},
        {"unknown and ambiguous employees", header + "N,x,,,,nobody,\nN2,y,,,,,同名\n", DuplicateRule::skip, false,
         true, {{refuse, "找不到負責員工編號「nobody」."}, {refuse, "有多個員工名為「同名」"}}},
        {"without right 32 only for oneself", header + "N,x,,,,other,\nN2,y,,,,me,\n", DuplicateRule::skip, false,
         false, {{refuse, "你沒有權限匯入其他員工負責的客戶."}, {add, ""}}},
        {"without right 32 others' codes are not seen", header + "A,x,,,,,\nM,y,,,,,\n", DuplicateRule::update, false,
         false, {{add, ""}, {update, ""}}},
        {"rows with fewer or more fields", header + "N,x\nN2,y,,,,,,extra\n", DuplicateRule::skip, false, true,
         {{refuse, "有 2 個欄位, 標題行有 7 個."}, {refuse, "有 8 個欄位, 標題行有 7 個."}}},
        {"text after a closing quote", header + "\"N\"x,y,,,,,\n", DuplicateRule::skip, false, true,
         {{refuse, "引號後面還有其他字元."}}},
        {"blank lines are no rows", header + "\n,,,,,,\nN,x,,,,,\n", DuplicateRule::skip, false, true, {{add, ""}}},
    };
    for (const Scenario& s : scenarios) {
        CsvTable table;
        ImportPlan p = plan(s.file, s.duplicates, s.createMissing, s.allCustomers, table);
        // An empty error means the file as a whole could be planned; refusals are per row.
        ASSERT_EQ(p.error, "") << s.what;
        ASSERT_EQ(p.rows.size(), s.rows.size()) << s.what;
        for (size_t i = 0; i < s.rows.size(); i++) {
            EXPECT_EQ(p.rows[i].action, s.rows[i].action) << s.what << " row " << i << ": " << p.rows[i].reason;
            EXPECT_EQ(p.rows[i].reason.compare(0, s.rows[i].reason.size(), s.rows[i].reason), 0)
                << s.what << " row " << i << ": " << p.rows[i].reason;
        }
    }
}

TEST(ImportPlan, FindsTheRecordsOfEachRow)
{
    CsvTable table;
    ImportPlan p = plan(header + "A,x,硬件,,,,\n" + "N,y,雲端,,,other,\n" + "N,z,雲端,VIP,,,\n" + "=1,'+2,,,,,\n",
                        DuplicateRule::update, true, true, table);
    ASSERT_EQ(p.error, "");
    ASSERT_EQ(p.rows.size(), 4u);
    // The first N is added and the second updates it; "=1" adds, and A updates the existing
    // customer.
    EXPECT_EQ(p.added, 2u);
    EXPECT_EQ(p.updated, 2u);
    EXPECT_EQ(p.skipped + p.refused, 0u);

    const ImportRow& update = p.rows[0];
    EXPECT_EQ(update.action, ImportAction::update);
    EXPECT_EQ(update.target, existingA);
    EXPECT_EQ(update.classes[0], hardware);
    EXPECT_EQ(update.classes[1], 0u) << "an empty cell keeps the stored value";
    EXPECT_EQ(update.responsible, 0u);

    const ImportRow& added = p.rows[1];
    // 0 is the position of the one value created for this column in p.created[0].
    EXPECT_EQ(added.createdValue[0], 0);
    ASSERT_EQ(p.created[0].size(), 1u);
    EXPECT_EQ(p.created[0][0].name, "雲端");
    // The greatest existing category code is 101, so the created one gets 102.
    EXPECT_EQ(p.created[0][0].id, "102") << "codes go on from the greatest";
    EXPECT_EQ(added.classes[1], vip) << "the form's default";
    EXPECT_EQ(added.classes[2], hongKong);
    EXPECT_EQ(added.responsible, other);
    EXPECT_EQ(added.line, 3u);

    const ImportRow& again = p.rows[2];
    EXPECT_EQ(again.action, ImportAction::update);
    // targetRow points at rows[1], a customer this same import adds, and the row reuses the
    // created value instead of creating it twice.
    EXPECT_EQ(again.targetRow, 1);
    EXPECT_EQ(again.createdValue[0], 0);

    const ImportRow& guarded = p.rows[3];
    // The file holds =1 unquoted and '+2, and both come back without an apostrophe: the guard is
    // removed on import and never added.
    EXPECT_EQ(importedText(table, p, guarded, CustomerColumn::id), "=1");
    EXPECT_EQ(importedText(table, p, guarded, CustomerColumn::name), "+2");
    EXPECT_EQ(importedText(table, p, guarded, CustomerColumn::person), "") << "a column the file lacks";
}

TEST(ImportPlan, RefusesFilesItCannotImport)
{
    struct Case {
        const char* what;
        std::string file;
        std::string error;
    };
    // A header with blank lines below it still has no data, and a header whose columns match only
    // non-imported fields counts as matching none.
    const Case cases[] = {
        {"only a header", header, "檔案只有標題行, 沒有客戶資料."},
        {"only a header and blank lines", header + "\n\n", "檔案只有標題行, 沒有客戶資料."},
        {"no known column", "x,y\n1,2\n", "沒有一欄對應到客戶資料的欄位"},
        {"only columns that are not imported", "建立日期,最近更改員工\n1,2\n", "沒有一欄對應到客戶資料的欄位"},
    };
    for (const Case& c : cases) {
        CsvTable table;
        ImportPlan p = plan(c.file, DuplicateRule::skip, false, true, table);
        EXPECT_EQ(p.error.compare(0, c.error.size(), c.error), 0) << c.what << ": " << p.error;
        // A whole-file error plans no rows at all.
        EXPECT_TRUE(p.rows.empty()) << c.what;
    }
}

}  // namespace
