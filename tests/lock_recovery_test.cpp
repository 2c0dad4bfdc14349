// A process that dies holding or waiting for a lock does not block the
// others: its holds are taken back within seconds, and the changes of a
// dead writer are discarded as at open after a crash.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "host/main_form.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

using Clock = std::chrono::steady_clock;

// How the child holds the database when it is killed.
enum class Hold { shared, exclusive, exclusiveWithChanges, waitingForExclusive };

struct HoldCase {
    Hold hold;
    const char* name;
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class DeadHolderTest : public ::testing::TestWithParam<HoldCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db.open("dead", file.c_str()));
        db.beginTransaction(dbDatabase::dbExclusiveLock);
        committed = db.storeRecord(32, 7);
        db.commit();
        ASSERT_EQ(pipe(ready), 0);
    }
    void TearDown() override { db.close(); }
    TempDir dir;
    std::string file = dir.file("dead.zrt");
    TestDatabase db;
    oid_t committed = 0;
    int ready[2] = {-1, -1};
};

TEST_P(DeadHolderTest, OthersGetTheLockWithinSecondsAndTheFileChecksClean)
{
    const Hold hold = GetParam().hold;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        TestDatabase other;
        if (!other.open("dead", file.c_str())) _exit(1);
        char c = 'r';
        if (hold == Hold::waitingForExclusive) {
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
            other.beginTransaction(dbDatabase::dbExclusiveLock);  // waits for the parent
            _exit(3);
        }
        other.beginTransaction(hold == Hold::shared ? dbDatabase::dbSharedLock : dbDatabase::dbExclusiveLock);
        if (hold == Hold::exclusiveWithChanges) {
            other.rewriteRecord(committed, 48, 8);
            other.storeRecord(64, 9);
        }
        if (write(ready[1], &c, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    if (hold == Hold::waitingForExclusive) {
        db.beginTransaction(dbDatabase::dbSharedLock);
        ASSERT_EQ(write(go[1], &c, 1), 1);
    }
    usleep(200 * 1000);  // a waiting child is queued by now
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (hold == Hold::waitingForExclusive) db.commit();

    auto start = Clock::now();
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(seconds, 5.0);
    RecordProperty("seconds_blocked", std::to_string(seconds));
    EXPECT_EQ(db.recordValue(committed), 7u);
    EXPECT_TRUE(db.check().ok()) << describe(db.check());
    // Work goes on from the last commit.
    oid_t next = db.storeRecord(32, 10);
    db.commit();
    db.beginTransaction(dbDatabase::dbSharedLock);
    EXPECT_EQ(db.recordValue(next), 10u);
    EXPECT_EQ(db.getMonitor()->nReaders, 1);
    EXPECT_EQ(db.getMonitor()->nQueuedWriters, 0);
    EXPECT_EQ(db.getOpenCount(), 1);
    db.commit();
    EXPECT_TRUE(db.check().ok()) << describe(db.check());
}

INSTANTIATE_TEST_SUITE_P(Holds, DeadHolderTest,
                         ::testing::Values(HoldCase{Hold::shared, "Shared"}, HoldCase{Hold::exclusive, "Exclusive"},
                                           HoldCase{Hold::exclusiveWithChanges, "ExclusiveWithChanges"},
                                           HoldCase{Hold::waitingForExclusive, "WaitingForExclusive"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A wait with a finite lock timeout ends with the engine's error, and the
// waiter leaves the queue.
TEST(LockWaitTest, FiniteTimeoutGivesUpWithTheEngineError)
{
    TempDir dir;
    std::string file = dir.file("timeout.zrt");
    TestDatabase db;
    ASSERT_TRUE(db.open("timeout", file.c_str()));
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        TestDatabase other;
        if (!other.open("timeout", file.c_str(), 1500)) _exit(1);
        _exit(0);
    }
    int status = 0;
    // The child's open waits for the schema lock and gives up.
    auto start = Clock::now();
    waitpid(child, &status, 0);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(db.getMonitor()->nQueuedWriters, 0);
    db.commit();
    db.close();
}

// The program told to stop while another process holds the database (a
// hung administrators' tool, say) ends in time: a page waiting for the lock
// and the leaving sequence give up their waits, and the file is intact.
TEST(StopWhileLockedTest, SigtermEndsTheProgramWhileAnotherProcessHoldsTheLock)
{
    using namespace programtest;
    TempDir dir;
    copyWebFiles(dir.path());
    const int port = freePort();
    // At a terminal the menu shows once the start-up is over.
    Program program(dir.path(), port, true);
    ASSERT_TRUE(program.waitFor("4) 離開")) << program.text();

    std::unique_ptr<vordaDatabase> holder = makeHostDatabase();
    ASSERT_TRUE(holder->open("Tarnwicke", dir.file("Tarnwicke.zrt").c_str()));
    ASSERT_TRUE(holder->beginTransaction(dbDatabase::dbExclusiveLock));

    // A login needs the lock and waits for it in a worker.
    std::thread login([port] { post(port, {{"page", "checkLogin"}, {"id", "admin"}, {"password", "kwirt"}}, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    auto start = Clock::now();
    int status = program.stop(SIGTERM);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    login.join();
    EXPECT_EQ(status, 0) << program.text();
    EXPECT_LT(seconds, 10.0) << program.text();
    RecordProperty("seconds_to_stop", std::to_string(seconds));
    EXPECT_NE(program.text().find("資料庫正由其他程式使用"), std::string::npos) << program.text();

    holder->commit();
    holder->close();
    std::string out;
    EXPECT_EQ(dbTool({"check", dir.file("Tarnwicke.zrt")}, out), 0) << out;
}

}  // namespace
