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
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/csv.h"
#include "app/import_uploads.h"
#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/tables.h"
#include "bench/bench_database.h"
#include "bench/bench_page_calls.h"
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
        insertBenchBasicSetup();
        Employee e;
        e.id = "boss";
        e.password = "secret";
        e.name = "老闆";
        e.permission = 32767;
        employee = insertWithOid(e);
        insertBenchSession(employee, "boss", sessionNumber);

        BenchClassifications values = insertBenchClassifications();
        int32_t now = int32_t(std::time(nullptr));
        for (int i = 0; i < customerCount; i++) {
            std::string id = std::to_string(10000 + i);
            std::string name = "大華貿易有限公司 " + std::to_string(i);
            Customer c;
            setBenchCustomerCommon(c, size_t(i), values);
            c.id = id.c_str();
            c.name = name.c_str();
            c.person = "李先生";
            c.address = "香港灣仔港灣道1號, 12樓";
            c.remark = "一位基準測試的客戶.";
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

const std::string session = sessionVariable(sessionNumber);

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
    Fixture& f = fixture();
    WWWconnection con;
    for (auto _ : state) callPage(*f.db, con, exportCustomer, "page=exportCustomer" + session);
    expectInReply(con, "Content-Disposition: attachment; filename=customers-");
    expectInReply(con, "大華貿易有限公司 99999");
    state.counters["MB"] = double(con.getReplyLength()) / 1e6;
}
BENCHMARK(ExportCustomers)->Unit(benchmark::kMillisecond)->UseRealTime();

void ImportPreview(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string file = importFile();
    std::string token = keepFile(file);
    WWWconnection con;
    std::string query = "page=importCustomerPreview&token=" + token + session;
    for (auto _ : state) callPage(*f.db, con, importCustomerPreview, query);
    expectInReply(con, "將加入 100000 個客戶, 更新 0 個, 略過 0 個, 拒絕 0 個.");
    state.counters["MB"] = double(file.size()) / 1e6;
}
BENCHMARK(ImportPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

// Storing adds 100,000 customers each time: one run.
void ImportConfirm(benchmark::State& state)
{
    Fixture& f = fixture();
    std::string file = importFile();
    WWWconnection con;
    for (auto _ : state) {
        state.PauseTiming();
        std::string token = keepFile(file);
        state.ResumeTiming();
        callPage(*f.db, con, importCustomer, "page=importCustomer&token=" + token + session);
    }
    expectInReply(con, "已加入 100000 個客戶");
}
BENCHMARK(ImportConfirm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
