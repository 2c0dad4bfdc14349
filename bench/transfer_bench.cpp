// Server time of exporting 100,000 customers and of importing a file of
// 100,000 rows (the preview, and the confirmation that stores them).
//
// The benchmarks call the page functions directly on a WWWconnection filled
// with request variables and commit after each call as the dispatcher does.
// The import's file waits under a token as an upload would leave it.
//
// Usage: build with -DTARNWICKE_BENCH=ON, then run build*/bench/transfer_bench
// from any folder (the database is made in a temporary folder under it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/csv.h"
#include "bench/bench_database.h"
#include "app/import_uploads.h"
#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/sessions.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "host/main_form.h"
#include "vorda/vorda_database.h"

namespace {

constexpr int customerCount = 100000;
constexpr int32_t sessionNumber = 515151;

// The database of the benchmarks, made once in a temporary folder: the
// classification values, one employee with every right and 100,000
// customers.
struct Fixture {
    BenchDatabase base{"transfer-bench"};
    std::unique_ptr<vordaDatabase>& db = base.db;
    oid_t employee = 0;

    Fixture() { fill(); }

    void fill()
    {
        db->beginTransaction(dbDatabase::dbExclusiveLock);
        BasicSetup basic;
        basic.row = 20;
        basic.customerCategory = "類別";
        basic.customerLevel = "級別";
        basic.customerArea = "地區";
        dbCursor<BasicSetup>::insert(basic);
        Employee e;
        e.id = "boss";
        e.password = "secret";
        e.name = "老闆";
        e.permission = 32767;
        employee = insertWithOid(e);
        LoginSession session;
        std::string owner = sessionOwnerText("", "boss");  // direct calls have no peer address
        session.ip = owner.c_str();
        session.employee = dbReference<Employee>(employee);
        session.session = sessionNumber;
        dbCursor<LoginSession>::insert(session);

        const char* categoryNames[] = {"軟件", "硬件", "其他"};
        const char* levelNames[] = {"咨詢", "接觸", "客戶", "VIP"};
        const char* areaNames[] = {"香港", "台灣", "其他"};
        std::vector<oid_t> categories = benchClassValues<CustomerCategory>(categoryNames, 3);
        std::vector<oid_t> levels = benchClassValues<CustomerLevel>(levelNames, 4);
        std::vector<oid_t> areas = benchClassValues<CustomerArea>(areaNames, 3);
        int32_t now = int32_t(std::time(nullptr));
        for (int i = 0; i < customerCount; i++) {
            std::string id = std::to_string(10000 + i);
            std::string name = "大華貿易有限公司 " + std::to_string(i);
            Customer c;
            c.id = id.c_str();
            c.name = name.c_str();
            c.person = "李先生";
            c.address = "香港灣仔港灣道1號, 12樓";
            c.telephone = "+852 2100 0000";
            c.fax = "+852 2100 0001";
            c.email = "info@company.example";
            c.website = "http://www.company.example";
            c.remark = "一位基準測試的客戶.";
            c.category = dbReference<CustomerCategory>(categories[size_t(i) % categories.size()]);
            c.level = dbReference<CustomerLevel>(levels[size_t(i) % levels.size()]);
            c.area = dbReference<CustomerArea>(areas[size_t(i) % areas.size()]);
            c.createdBy = c.modifiedBy = dbReference<Employee>(employee);
            c.createDate = c.lastUpdate = dbDateTime(now - i);
            insertWithOid(c);
        }
        db->commit();
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Calls a page with the given request text, as the dispatcher would.
void callPage(WWWconnection& con, bool (*page)(WWWconnection&), std::string query)
{
    con.reset();
    con.parseVariables(query.data(), query.size());
    try {
        page(con);
    } catch (...) {
    }
    fixture().db->commit();
}

void expect(const WWWconnection& con, const char* text)
{
    if (std::strstr(con.getReply(), text) == nullptr) {
        std::fprintf(stderr, "the page lacks \"%s\":\n%.3000s\n", text, con.getReply());
        std::abort();
    }
}

const std::string session = "&session=" + std::to_string(sessionNumber);

// A file of 100,000 new customers, as a spreadsheet would save it.
std::string importFile()
{
    std::string file(csvByteOrderMark);
    appendCsvRow(file, {"編號", "公司名稱", "聯絡人", "聯絡電話", "電郵", "地址", "類別", "級別", "地區", "負責員工編號"});
    for (int i = 0; i < customerCount; i++) {
        std::string id = std::to_string(500000 + i);
        std::string name = "新客戶有限公司 " + std::to_string(i);
        appendCsvRow(file, {id, name, "陳小姐", "+852 3100 0000", "new@customer.example", "九龍觀塘道 18 號",
                            i % 2 ? "軟件" : "硬件", "VIP", "台灣", "boss"});
    }
    return file;
}

std::string keepFile(const std::string& file)
{
    return ImportUploads::shared().keep(sessionNumber, fixture().employee, {file, "customers.csv"});
}

void ExportCustomers(benchmark::State& state)
{
    fixture();
    WWWconnection con;
    for (auto _ : state) callPage(con, exportCustomer, "page=exportCustomer" + session);
    expect(con, "Content-Disposition: attachment; filename=customers-");
    expect(con, "大華貿易有限公司 99999");
    state.counters["MB"] = double(con.getReplyLength()) / 1e6;
}
BENCHMARK(ExportCustomers)->Unit(benchmark::kMillisecond)->UseRealTime();

void ImportPreview(benchmark::State& state)
{
    fixture();
    std::string file = importFile();
    std::string token = keepFile(file);
    WWWconnection con;
    for (auto _ : state) callPage(con, importCustomerPreview, "page=importCustomerPreview&token=" + token + session);
    expect(con, "將加入 100000 個客戶, 更新 0 個, 略過 0 個, 拒絕 0 個.");
    state.counters["MB"] = double(file.size()) / 1e6;
}
BENCHMARK(ImportPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

// Storing adds 100,000 customers each time: one run.
void ImportConfirm(benchmark::State& state)
{
    fixture();
    std::string file = importFile();
    WWWconnection con;
    for (auto _ : state) {
        state.PauseTiming();
        std::string token = keepFile(file);
        state.ResumeTiming();
        callPage(con, importCustomer, "page=importCustomer&token=" + token + session);
    }
    expect(con, "已加入 100000 個客戶");
}
BENCHMARK(ImportConfirm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
