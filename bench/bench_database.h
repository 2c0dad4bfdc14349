#pragma once
// What the page benchmarks share: the program's database opened in a fresh
// temporary folder (removed again at the end) with the pages working on it,
// and the records each of their databases starts with: the basic setup,
// a login session, classification values made the way the classification
// pages make them and the fields their customers have in common.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/page_framework.h"
#include "app/sessions.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "host/main_form.h"
#include "vorda/vorda_database.h"

class BenchDatabase {
public:
    // `name` starts the folder's name, below the current folder.
    explicit BenchDatabase(const char* name)
    {
        std::string pattern = std::filesystem::current_path().string() + "/" + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        std::filesystem::current_path(folder);
        db = makeHostDatabase();
        if (!db->open("Tarnwicke")) std::abort();
        setApplicationDatabase(db.get());
    }
    ~BenchDatabase()
    {
        db->close();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    BenchDatabase(const BenchDatabase&) = delete;
    BenchDatabase& operator=(const BenchDatabase&) = delete;

    std::string folder;
    std::unique_ptr<vordaDatabase> db;
};

// One value of classification T per name, with the codes 100, 101, ...
template <class T>
std::vector<oid_t> benchClassValues(const char* const* names, int n)
{
    std::vector<oid_t> oids;
    for (int i = 0; i < n; i++) {
        std::string id = std::to_string(100 + i);
        T record;
        record.id = id.c_str();
        record.name = names[i];
        oids.push_back(insertWithOid(record));
    }
    return oids;
}

// The settings the pages read: 20 rows a page and the titles of the three
// classifications.
inline void insertBenchBasicSetup()
{
    BasicSetup basic;
    basic.row = 20;
    basic.customerCategory = "類別";
    basic.customerLevel = "級別";
    basic.customerArea = "地區";
    dbCursor<BasicSetup>::insert(basic);
}

// Login session `number` of `employee` (whose code is `code`), owned as
// direct page calls present it: they have no peer address.
inline void insertBenchSession(oid_t employee, const char* code, int32_t number)
{
    LoginSession session;
    std::string owner = sessionOwnerText("", code);
    session.ip = owner.c_str();
    session.employee = dbReference<Employee>(employee);
    session.session = number;
    dbCursor<LoginSession>::insert(session);
}

// The customers' classification values: three categories, four levels and
// three areas.
struct BenchClassifications {
    std::vector<oid_t> categories, levels, areas;
};

inline BenchClassifications insertBenchClassifications()
{
    const char* categoryNames[] = {"軟件", "硬件", "其他"};
    const char* levelNames[] = {"咨詢", "接觸", "客戶", "VIP"};
    const char* areaNames[] = {"香港", "台灣", "其他"};
    return {benchClassValues<CustomerCategory>(categoryNames, 3), benchClassValues<CustomerLevel>(levelNames, 4),
            benchClassValues<CustomerArea>(areaNames, 3)};
}

// What customer number `i` has in common with the others: the telephone,
// fax, e-mail and website, and classification values taken in turns.
inline void setBenchCustomerCommon(Customer& c, size_t i, const BenchClassifications& values)
{
    c.telephone = "+852 2100 0000";
    c.fax = "+852 2100 0001";
    c.email = "info@company.example";
    c.website = "http://www.company.example";
    c.category = dbReference<CustomerCategory>(values.categories[i % values.categories.size()]);
    c.level = dbReference<CustomerLevel>(values.levels[i % values.levels.size()]);
    c.area = dbReference<CustomerArea>(values.areas[i % values.areas.size()]);
}
