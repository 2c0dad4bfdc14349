#pragma once
// Importing a customer file: what the database holds that an import needs
// (read in one short transaction), the plan of what each row will do
// (worked out without holding the database), and carrying the plan out in
// the caller's exclusive transaction.
//
//     CsvTable table;                      // readCsv(...)
//     ImportSnapshot before = readImportSnapshot(me, allCustomers);   // shared lock
//     ImportPlan plan = planImport(table, options, settings, before);  // no lock
//     ... exclusive lock ...
//     ImportSnapshot now = readImportSnapshot(me, allCustomers);
//     if (!(now == before)) plan = planImport(table, options, settings, now);
//     applyImport(table, plan, now);

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/csv.h"
#include "app/customer_columns.h"
#include "app/page_framework.h"

// What to do with a row whose customer code another customer already has.
enum class DuplicateRule { skip, update, add };

struct ImportOptions {
    DuplicateRule duplicates = DuplicateRule::skip;
    bool createMissing = false;  // create classification values the file names
    // Per column of the file: a CustomerColumn or ignoredColumn. Empty: taken
    // from the header row.
    std::vector<int> mapping;
};

// The records an import looks at.
struct ImportSnapshot {
    struct Value {
        oid_t oid = 0;
        std::string id;
        std::string name;
        bool operator==(const Value&) const = default;
    };
    struct Existing {
        oid_t oid = 0;
        std::string id;
        bool operator==(const Existing&) const = default;
    };
    oid_t me = 0;               // the importing employee
    bool allCustomers = false;  // may import for other employees (right 32)
    std::array<std::vector<Value>, 3> classes;  // category, level, area, in code order
    std::vector<Value> employees;
    std::vector<Existing> customers;  // those the employee may see
    bool operator==(const ImportSnapshot&) const = default;
};
// Reads the snapshot inside the caller's transaction.
ImportSnapshot readImportSnapshot(oid_t me, bool allCustomers);

enum class ImportAction { add, update, skip, refuse };

struct ImportRow {
    size_t line = 0;
    uint32_t row = 0;  // index in CsvTable::rows
    ImportAction action = ImportAction::refuse;
    std::string reason;        // why a row is refused or skipped
    oid_t target = 0;          // the customer an update changes...
    int targetRow = -1;        // ...or the earlier row of the file that adds it
    // The classification values: an object id, or a value to create
    // (createdValue), or none (the stored value stays).
    std::array<oid_t, 3> classes{};
    std::array<int, 3> createdValue{-1, -1, -1};
    oid_t responsible = 0;  // 0: the stored one stays
};

struct ImportPlan {
    std::string error;         // a file that cannot be imported at all
    std::vector<int> mapping;  // the columns used
    // The file column of each CustomerColumn, or -1.
    std::array<int, customerColumnCount> columnAt{};
    std::vector<ImportRow> rows;
    // Classification values to create, by name, with their proposed codes.
    std::array<std::vector<ImportSnapshot::Value>, 3> created;
    size_t added = 0, updated = 0, skipped = 0, refused = 0;
};

// Plans every row of the table (the first row is the header).
ImportPlan planImport(const CsvTable& table, const ImportOptions& options, const BasicSettings& settings,
                      const ImportSnapshot& snapshot);

// The text a row stores in a column: the file's field without the
// apostrophe that guarded it; "" for a column the file lacks. A C string.
std::string_view importedText(const CsvTable& table, const ImportPlan& plan, const ImportRow& row, CustomerColumn column);

// Carries the plan out in the caller's exclusive transaction: creates the
// classification values, adds and updates the customers as the customer
// pages do. Throws on an engine failure (the caller rolls back).
void applyImport(const CsvTable& table, const ImportPlan& plan, const ImportSnapshot& snapshot);

// Longest text a field of an imported row may hold.
constexpr size_t maxImportedFieldLength = 65536;
