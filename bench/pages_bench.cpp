// Server time of the customer pages over 100,000 customers with 300,000
// contact notes and 1,000,000 history entries, and requests per second of
// the menu page under 20 concurrent clients.
//
// The page benchmarks call the page functions directly on a WWWconnection
// filled with request variables, and commit after each call as the
// dispatcher does: the figure is the page's own time (session check,
// selection, sorting, writing, commit), without HTTP. The menu benchmark
// runs the real web server on a loopback port; its clients connect once
// per request, as the pages' browsers do.
//
// Usage: build with -DTARNWICKE_BENCH=ON, then run build*/bench/pages_bench
// from any folder (the database is made in a temporary folder under it).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/tables.h"
#include "bench/bench_database.h"
#include "bench/bench_page_calls.h"
#include "engine286/cursor.h"
#include "host/main_form.h"
#include "host/web_server.h"
#include "vorda/vorda_database.h"

namespace {

// The expected texts below depend on this count: "總數: 100000" on the first page, and index=99980
// for the last page (100000 − 20).
constexpr int customerCount = 100000;
// Notes are dealt out in turn, so each customer gets exactly this many, 300,000 in all.
constexpr int notesPerCustomer = 3;
// With 100,000 customers this makes 1,000,000 history entries; the first 100,000 of them are the
// creation entries.
constexpr int changesPerCustomer = 10;
// Customer i is created and modified by employee i % 5. Notes and history entries follow the same
// rule, so they point at that customer's own employee.
constexpr int employeeCount = 5;
constexpr int32_t sessionNumber = 424242;


// The database of the benchmarks, made once in a temporary folder.
struct Fixture {
    // Declared before `db` so that it is built first: `db` is a reference into it and is bound
    // during construction.
    BenchDatabase base{"pages-bench"};
    std::unique_ptr<vordaDatabase>& db = base.db;
    // The oid of customer 50000, whose id is "60000". The update benchmarks post that same id
    // back, so no other customer's id is taken.
    oid_t middleCustomer = 0;
    std::vector<oid_t> customers;
    // The version the next update must post. It is kept across iterations because each successful
    // update moves the stored version on.
    int8_t middleVersion = 0;

    // Runs once, through the static in fixture(), on the first benchmark that asks for it. Set-up
    // is therefore outside every timed loop.
    Fixture() { fill(); }

    void fill()
    {
        auto started = std::chrono::steady_clock::now();
        db->beginTransaction(dbDatabase::dbExclusiveLock);
        insertBenchBasicSetup();

        std::vector<oid_t> employees;
        for (int i = 0; i < employeeCount; i++) {
            std::string id = "e", name = "Employee ";
            id += std::to_string(i);
            name += std::to_string(i);
            Employee e;
            e.id = id.c_str();
            e.password = "secret";
            e.name = name.c_str();
            e.permission = i == 0 ? 63 : 1 | 8;
            employees.push_back(insertWithOid(e));
        }
        insertBenchSession(employees[0], "e0", sessionNumber);

        BenchClassifications values = insertBenchClassifications();
        // Taken once, so every date below is an offset from the same instant.
        int32_t now = int32_t(std::time(nullptr));
        for (int i = 0; i < customerCount; i++) {
            // Ids run from 10000 to 109999. Customer i therefore has id 10000 + i, which the
            // history entries repeat.
            std::string id = std::to_string(10000 + i);
            std::string name = "Company " + std::to_string(i) + " Limited";
            // Contact names repeat every 977 customers.
            std::string person = "Person " + std::to_string(i % 977);
            Customer c;
            setBenchCustomerCommon(c, size_t(i), values);
            c.id = id.c_str();
            c.name = name.c_str();
            c.person = person.c_str();
            c.address = "1 Harbour Road, Wan Chai";
            c.remark = "A customer of the benchmark.";
            c.createdBy = c.modifiedBy = dbReference<Employee>(employees[size_t(i) % employees.size()]);
            // Changes come in any order: the last-change times are a
            // permutation of the table order, not sorted by it.
            c.createDate = dbDateTime(now - customerCount + i);
            // 7919 shares no factor with 100,000, so i * 7919 % 100000 visits each offset once.
            // For example, i = 1 gives 7919 and i = 2 gives 15838. The result is a permutation of
            // the last 100,000 seconds.
            c.lastUpdate = dbDateTime(now - customerCount + int32_t((int64_t(i) * 7919) % customerCount));
            oid_t oid = insertWithOid(c);
            // customerCount / 2 = 50000 marks the middle customer.
            if (i == customerCount / 2) middleCustomer = oid;
            customers.push_back(oid);
        }
        // Notes and history are added after all customers exist, because each of them refers to a
        // customer oid.
        addNotes(customers, employees, now);
        addChanges(customers, employees, now);
        db->commit();
        // Set-up time goes to stderr and stays out of the benchmark figures.
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "set-up: %d customers, %d notes, %d history entries in %.1f s\n", customerCount,
                     customerCount * notesPerCustomer, customerCount * changesPerCustomer, seconds);
    }

    // Notes written by the customers' employees over the last year; one in
    // five has a follow-up within two months either side of today, and two
    // in three of the past ones are done.
    void addNotes(const std::vector<oid_t>& customers, const std::vector<oid_t>& employees, int32_t now)
    {
        // The note kind cycles through these five by n % 5.
        const char* kinds[] = {"電話", "拜訪", "電郵", "會議", "其他"};
        for (int n = 0; n < customerCount * notesPerCustomer; n++) {
            // Note n belongs to customer n % 100000. Customer 7 thus gets notes 7, 100007 and
            // 200007.
            size_t i = size_t(n) % customers.size();
            CustomerNote note;
            note.customer = dbReference<Customer>(customers[i]);
            note.employee = dbReference<Employee>(employees[i % employees.size()]);
            // 104729 spreads the notes over the last 365 days of seconds. Note 0 falls exactly at
            // now.
            note.date = dbDateTime(now - int32_t((int64_t(n) * 104729) % (365 * 86400)));
            note.kind = kinds[n % 5];
            note.text = "Called about the new price list; they will order next month.";
            // Notes with n % 5 == 0 carry a follow-up: 60,000 of the 300,000.
            if (n % 5 == 0) {
                // The day lies in −60..60. For n = 5, 35 − 60 = −25 gives a follow-up 25 days ago;
                // it is done, since 5 % 3 != 0.
                int32_t day = int32_t((int64_t(n) * 7) % 121) - 60;
                note.followUp = dbDateTime(now + day * 86400);
                // Only past follow-ups can be done, and then only when n % 3 != 0. Future ones and
                // a third of the past ones stay open.
                note.done = day < 0 && n % 3 != 0;
            }
            dbCursor<CustomerNote>::insert(note);
        }
    }

    // History entries over the last three years, a field or two each.
    void addChanges(const std::vector<oid_t>& customers, const std::vector<oid_t>& employees, int32_t now)
    {
        // Entry n belongs to customer n % 100000, as with the notes. The id and name are rebuilt
        // the way the fill loop builds them.
        for (int n = 0; n < customerCount * changesPerCustomer; n++) {
            size_t i = size_t(n) % customers.size();
            CustomerChange change;
            std::string id = std::to_string(10000 + i);
            std::string name = "Company " + std::to_string(i) + " Limited";
            change.customer = dbReference<Customer>(customers[i]);
            change.customerId = id.c_str();
            change.customerName = name.c_str();
            change.employee = dbReference<Employee>(employees[i % employees.size()]);
            change.employeeName = "Employee";
            // 92821 spreads the entries over three years of seconds.
            change.date = dbDateTime(now - int32_t((int64_t(n) * 92821) % (3 * 365 * 86400)));
            // The first value goes to the first 100,000 entries, one per customer. Every later
            // entry gets the second.
            change.action = n < customerCount ? "建立" : "更改";
            // Two changed fields, with name, old and new value separated by \x1F and the fields by
            // \x1E. "+852 2100 0009" is the text that UpdateCustomerFormWithNotesAndHistory looks
            // for.
            change.changes = "聯絡電話\x1F+852 2100 0000\x1F+852 2100 0009\x1E聯絡人\x1FPerson 1\x1FPerson 2";
            dbCursor<CustomerChange>::insert(change);
        }
    }
};

Fixture& fixture()
{
    // A function-local static: built on the first call, once per process, and shared by every
    // benchmark that runs afterwards.
    static Fixture f;
    return f;
}

// Appended to each query so that every page passes its session check as employee 0.
const std::string session = sessionVariable(sessionNumber);

// Times `page` called with `query` and the session, then checks that its
// last reply has each of `texts`.
void timePage(benchmark::State& state, WWWpageFunction page, const std::string& query,
              std::initializer_list<const char*> texts)
{
    Fixture& f = fixture();
    // One connection serves every iteration. Only its last reply is checked, after the loop, so
    // the checks are not timed.
    WWWconnection con;
    std::string request = query + session;
    // callPage commits after each call, so each iteration measures the page together with its
    // commit.
    for (auto _ : state) callPage(*f.db, con, page, request);
    for (const char* text : texts) expectInReply(con, text);
}

void SearchCustomerFirstPage(benchmark::State& state)
{
    // 20 rows per page: the first page shows rows 1 to 20 of all 100,000.
    timePage(state, searchCustomer, "page=searchCustomer", {"總數: 100000 --- 顯示: 1 至 20"});
}
BENCHMARK(SearchCustomerFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void SearchCustomerByName(benchmark::State& state)
{
    // "Company 12", "Company 120".., "Company 12000"..
    timePage(state, searchCustomer, "page=searchCustomer&name=y+12", {"總數: 1111 --- 顯示: 1 至 20"});
}
BENCHMARK(SearchCustomerByName)->Unit(benchmark::kMillisecond)->UseRealTime();

void SearchCustomerLastPage(benchmark::State& state)
{
    // Starting at index 99980 gives the last 20 rows, shown as 99981 to 100000.
    timePage(state, searchCustomer, "page=searchCustomer&index=99980", {"顯示: 99981 至 100000"});
}
BENCHMARK(SearchCustomerLastPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void UpdateCustomerForm(benchmark::State& state)
{
    std::string query = "page=updateCustomerForm&oid=" + std::to_string(fixture().middleCustomer);
    // The reply must contain the form's version field. The update benchmark relies on that field.
    timePage(state, updateCustomerForm, query, {"name=version>"});
}
BENCHMARK(UpdateCustomerForm)->Unit(benchmark::kMillisecond)->UseRealTime();

void UpdateCustomer(benchmark::State& state)
{
    Fixture& f = fixture();
    WWWconnection con;
    // The posted values differ from the stored ones, so each call really changes the row. id=60000
    // is this customer's own id (10000 + 50000).
    std::string fields = "page=updateCustomer&oid=" + std::to_string(f.middleCustomer) + session +
                         "&id=60000&name=Changed+Limited&person=Someone&telephone=1&fax=2&email=a%40b&website=http%3A%2F%2Fx"
                         "&address=Somewhere&remark=Changed";
    // The references the form would post: the first record of each table.
    {
        dbCursor<Customer> c;
        c.at(f.middleCustomer);
        fields += "&createdBy=" + std::to_string(c->createdBy.getOid()) + "&category=" +
                  std::to_string(c->category.getOid()) + "&level=" + std::to_string(c->level.getOid()) + "&area=" +
                  std::to_string(c->area.getOid());
        // The first update posts the stored version. After each call the expected version moves on
        // by one.
        f.middleVersion = c->version;
        f.db->commit();
    }
    for (auto _ : state) {
        callPage(*f.db, con, updateCustomer, fields + "&version=" + std::to_string(f.middleVersion));
        // Done in uint8_t so that 127 wraps to −128 without signed overflow.
        f.middleVersion = int8_t(uint8_t(f.middleVersion) + 1);
    }
    expectInReply(con, "成功更改客戶");
}
BENCHMARK(UpdateCustomer)->Unit(benchmark::kMillisecond)->UseRealTime();

void InsertCustomerForm(benchmark::State& state)
{
    timePage(state, insertCustomerForm, "page=insertCustomerForm", {"name=id value='"});
}
BENCHMARK(InsertCustomerForm)->Unit(benchmark::kMillisecond)->UseRealTime();

void SearchCustomerAnyText(benchmark::State& state)
{
    // 4321 and 43210 to 43219
    timePage(state, searchCustomer, "page=searchCustomer&q=COMPANY+4321", {"總數: 11 --- 顯示: 1 至 11"});
}
BENCHMARK(SearchCustomerAnyText)->Unit(benchmark::kMillisecond)->UseRealTime();

void SearchCustomerAnyTextTelephone(benchmark::State& state)
{
    // every customer but the one UpdateCustomer changes
    timePage(state, searchCustomer, "page=searchCustomer&q=2100-0000", {" --- 顯示: 1 至 20"});
}
BENCHMARK(SearchCustomerAnyTextTelephone)->Unit(benchmark::kMillisecond)->UseRealTime();

void SearchCustomerSortedByName(benchmark::State& state)
{
    // Descending name order, starting at row 50001.
    timePage(state, searchCustomer, "page=searchCustomer&sort=name&desc=1&index=50000", {"顯示: 50001 至 50020"});
}
BENCHMARK(SearchCustomerSortedByName)->Unit(benchmark::kMillisecond)->UseRealTime();

void SearchCustomerSortedByEmployee(benchmark::State& state)
{
    timePage(state, searchCustomer, "page=searchCustomer&sort=employee", {"顯示: 1 至 20"});
}
BENCHMARK(SearchCustomerSortedByEmployee)->Unit(benchmark::kMillisecond)->UseRealTime();

void UpdateCustomerFormWithNotesAndHistory(benchmark::State& state)
{
    // Customer 1234 has notes (1234, 101234, 201234) and ten history entries. The checks look for
    // text from both.
    std::string query = "page=updateCustomerForm&oid=" + std::to_string(fixture().customers[1234]);
    timePage(state, updateCustomerForm, query, {"Called about the new price list", "+852 2100 0009"});
}
BENCHMARK(UpdateCustomerFormWithNotesAndHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

void FollowUpsOwn(benchmark::State& state)
{
    // Only employee 0's follow-ups: those of customers with i % 5 == 0.
    timePage(state, followUps, "page=followUps", {"未來十四日"});
}
BENCHMARK(FollowUpsOwn)->Unit(benchmark::kMillisecond)->UseRealTime();

void FollowUpsEveryone(benchmark::State& state)
{
    timePage(state, followUps, "page=followUps&all=1", {"未來十四日", "顯示: 1 至 20"});
}
BENCHMARK(FollowUpsEveryone)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page deep in everyone's overdue follow-ups (about 10,000 are open).
void FollowUpsEveryoneDeepPage(benchmark::State& state)
{
    timePage(state, followUps, "page=followUps&all=1&index=5000", {"顯示: 5001 至 5020"});
}
BENCHMARK(FollowUpsEveryoneDeepPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void CustomerChangesOfAPeriod(benchmark::State& state)
{
    // The history listing starting at entry 200. Only the total label is checked.
    timePage(state, searchCustomerChange, "page=searchCustomerChange&index=200", {"總數: "});
}
BENCHMARK(CustomerChangesOfAPeriod)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- the menu over HTTP

// One request on its own connection; true for a complete 200 reply.
bool getOnce(int port, const std::string& request)
{
    // A new socket for each request, as the pages' browsers use. SOCK_CLOEXEC keeps it out of any
    // child process.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    // MSG_NOSIGNAL turns a peer that already closed into a send error instead of SIGPIPE.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        std::string reply;
        char buf[16384];
        // Reads until the server closes the connection (the request says Connection: close) or
        // until 10 s pass with nothing to read.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, size_t(n));
        }
        // A reply counts only if it starts with the 200 status line and holds the page's closing
        // tags. A cut or error reply counts as failed.
        ok = reply.compare(0, 15, "HTTP/1.1 200 OK") == 0 && reply.find("</body></html>") != std::string::npos;
    }
    ::close(fd);
    // The socket is closed on both paths, including when connect failed.
    return ok;
}

void MainMenuTwentyClients(benchmark::State& state)
{
    Fixture& f = fixture();
    constexpr int clients = 20;
    // At most 20 × 250 = 5000 requests per run, cut short by the 10-second limit below.
    constexpr int requestsPerClient = 250;
    constexpr auto timeLimit = std::chrono::seconds(10);
    WebServer server(*f.db);
    std::string error;
    // Port 0 lets the server pick a free port; server.port() reports it to the clients.
    if (!server.start(0, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::string request = "GET /?page=mainMenu" + session + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    int64_t done = 0, failed = 0;
    double seconds = 0;
    for (auto _ : state) {
        // Atomic, because all 20 client threads count into them.
        std::atomic<int64_t> good{0}, bad{0};
        auto started = std::chrono::steady_clock::now();
        auto deadline = started + timeLimit;
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; c++)
            threads.emplace_back([&] {
                // The deadline is checked before each request, so a slow server ends the run after
                // about timeLimit instead of after all 250 requests.
                for (int i = 0; i < requestsPerClient && std::chrono::steady_clock::now() < deadline; i++)
                    (getOnce(server.port(), request) ? good : bad)++;
            });
        for (std::thread& t : threads) t.join();
        // Wall time from the first thread's start to the last join. req/s is the number of good
        // requests over this time.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        done += good;
        failed += bad;
    }
    server.stop();
    state.counters["requests"] = double(done);
    state.counters["failed"] = double(failed);
    state.counters["req/s"] = double(done) / seconds;
    // The counters are set first, so a failing run still reports how many requests got through.
    if (failed != 0) state.SkipWithError("some requests failed");
}
// One iteration: the clients do the repetition themselves.
BENCHMARK(MainMenuTwentyClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
