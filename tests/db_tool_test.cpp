// The administrators' tool: info, check and dump of database files.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/tables.h"
#include "engine286/cursor.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace {

// Outcome of one tool run. status is the tool's exit code, or -1 when the pipe could not be opened
// or the tool did not exit normally, for example when a signal ended it. out holds stdout and
// stderr mixed in the order they were written.
struct Result {
    int status;
    std::string out;
};

// Runs the built tarnwicke-db binary through the shell, with args pasted in unchanged. Callers
// must therefore quote any argument that holds spaces or shell characters themselves, as the query
// call further down does. The call blocks until the tool exits and its pipe reaches end of file.
Result runTool(const std::string& args)
{
    // The 2>&1 sends error text into the same pipe, so tests can look for messages such as "not a
    // database file" in out.
    std::string command = std::string(TARNWICKE_BINARY_DIR "/tarnwicke-db ") + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    Result r{-1, ""};
    if (pipe == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    // pclose waits for the child and returns a wait status, which the same macros used with
    // waitpid decode.
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Reads four bytes at offs in host byte order. memcpy is used so that unaligned offsets are
// allowed. There is no bounds check: offs + 4 must not pass the end of bytes.
uint32_t u32(const std::string& bytes, size_t offs)
{
    uint32_t v;
    std::memcpy(&v, bytes.data() + offs, 4);
    return v;
}
// Overwrites four bytes in place in host byte order. The string's size never changes, so offs + 4
// must already lie within it.
void setU32(std::string& bytes, size_t offs, uint32_t v) { std::memcpy(bytes.data() + offs, &v, 4); }

class DbToolTest : public ::testing::Test {
protected:
    // Builds a fresh file for each test: one Employee and three Customers, all in a single commit.
    // The database is then closed, so every test starts from a file that was closed cleanly. The
    // table registration runs before open.
    void SetUp() override
    {
        linkApplicationTables();
        TestDatabase db;
        ASSERT_TRUE(db.open("tool", file.c_str()));
        Employee boss;
        boss.id = "admin";
        // The name mixes non-ASCII text with embedded double quotes, so the dump test can check
        // UTF-8 passthrough and quote escaping in one field.
        boss.name = "陳大文 \"Boss\"";
        // Read back unchanged as the permission field of the dump's exact expected line.
        boss.permission = 63;
        bossId = dbCursor<Employee>::insert(boss);
        for (int i = 0; i < 3; i++) {
            Customer c;
            std::string name = "公司" + std::to_string(i);
            // c.name is given name's c_str pointer, so the insert stays inside the same loop body,
            // where name is still alive.
            c.name = name.c_str();
            c.createdBy = dbReference<Employee>(bossId);
            // Stamps are 1000, 1001 and 1002 for customers 0, 1 and 2; the dump test looks for
            // 1001, which belongs to customers[1].
            c.createDate = dbDateTime(1000 + i);
            customers[i] = dbCursor<Customer>::insert(c);
        }
        db.commit();
        db.close();
    }
    // The committed position of an object in the file.
    static uint32_t positionOf(const std::string& bytes, oid_t oid)
    {
        // The word at offset 4 picks one of the 24-byte records that start at offset 16, and that
        // record's first word is the offset of the object index. Each index entry is four bytes,
        // at index + 4 * oid. For example, curr = 1 reads the record at 40. Only what was
        // committed to disk is seen.
        uint32_t curr = u32(bytes, 4);
        return u32(bytes, u32(bytes, 16 + 24 * curr) + 4 * oid);
    }
    // dir is declared before file because members are initialized in declaration order, and file's
    // initializer calls dir.file.
    TempDir dir;
    std::string file = dir.file("tool.zrt");
    oid_t bossId = 0;
    oid_t customers[3] = {};
};

TEST_F(DbToolTest, InfoListsTablesWithRowCounts)
{
    // Every table is listed, including empty ones such as BackupRecord, each with its row count;
    // Customer also shows its column count.
    Result r = runTool("info " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("closed cleanly: yes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Customer: 3 rows, 18 columns"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Employee: 1 rows"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  BackupRecord: 0 rows"), std::string::npos) << r.out;
}

TEST_F(DbToolTest, DumpDecodesRowsAsJsonLines)
{
    Result r = runTool("dump " + file + " Employee");
    EXPECT_EQ(r.status, 0) << r.out;
    // The whole output is matched exactly: one JSON object per line, _oid first, the password
    // masked as ***, quotes escaped with a backslash and non-ASCII text kept as UTF-8. The stored
    // oid field is 0 because SetUp never set it, unlike _oid.
    EXPECT_EQ(r.out, "{\"_oid\":" + std::to_string(bossId) +
                         ",\"oid\":0,\"id\":\"admin\",\"password\":\"***\",\"name\":\"陳大文 \\\"Boss\\\"\",\"hkid\":\"\","
                         "\"tel\":\"\",\"email\":\"\",\"remark\":\"\",\"permission\":63,\"version\":0}\n");
    r = runTool("dump " + file + " Customer");
    // One line per row: three customers give three newlines.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
    EXPECT_NE(r.out.find("\"name\":\"公司2\""), std::string::npos);
    // A nested field is written under a dotted key; 1001 is customers[1]'s stamp.
    EXPECT_NE(r.out.find("\"createDate.stamp\":1001"), std::string::npos) << r.out;
    // A reference is written as the oid of the object it points to.
    EXPECT_NE(r.out.find("\"createdBy\":" + std::to_string(bossId)), std::string::npos);
    // An unknown table name gives exit status 2, the same status the usage test expects for bad
    // arguments.
    EXPECT_EQ(runTool("dump " + file + " Nothing").status, 2);
}

TEST_F(DbToolTest, CheckPassesOnAGoodFileAndNeverWritesIt)
{
    // The bytes are taken before the run so that after it they can be compared byte for byte,
    // proving check is read-only.
    std::string before = readFile(file);
    Result r = runTool("check " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    // rfind with start position 0 only matches at the beginning, so this asserts the output starts
    // with "ok: ".
    EXPECT_EQ(r.out.rfind("ok: ", 0), 0u) << r.out;
    EXPECT_EQ(readFile(file), before);
}

TEST_F(DbToolTest, CheckReportsADamagedRowChain)
{
    std::string bytes = readFile(file);
    // Offset 8 inside the middle customer's stored object is the word the tool reports as its
    // previous link. Pointing it at customers[2] breaks the chain; check must exit 1 and name both
    // the table and the row.
    uint32_t middle = positionOf(bytes, customers[1]);
    setU32(bytes, middle + 8, customers[2]);  // wrong previous link
    writeFile(file, bytes);
    Result r = runTool("check " + file);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("table Customer: row " + std::to_string(customers[1]) + " has a wrong previous link"),
              std::string::npos)
        << r.out;
}

TEST_F(DbToolTest, CheckReportsOverlappingObjects)
{
    std::string bytes = readFile(file);
    uint32_t curr = u32(bytes, 4);
    // Same lookup as positionOf, kept here because the index offset itself is needed to patch an
    // entry.
    uint32_t index = u32(bytes, 16 + 24 * curr);
    // Point the second customer at the first one's place.
    setU32(bytes, index + 4 * customers[1], positionOf(bytes, customers[0]));
    writeFile(file, bytes);
    Result r = runTool("check " + file);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("overlaps"), std::string::npos) << r.out;
}

// Beside a program that has the file open, the tool reads between commits:
// it waits for a write in progress and then sees it committed whole.
TEST_F(DbToolTest, BesideAWriterEveryCommandReadsOneCommittedState)
{
    // expected is text that a command can only print once the customer inserted before it has been
    // committed.
    struct Case {
        const char* command;
        std::string expected;  // with the change committed
    };
    const std::vector<Case> cases = {
        {"info", "  Customer: 4 rows"},
        {"check", "ok: "},
        {"dump", "\"name\":\"公司5\""},
    };
    TestDatabase db;
    ASSERT_TRUE(db.open("tool", file.c_str()));
    // SetUp created 公司0 to 公司2, so the info case inserts 公司3, making the 4 rows it expects, and
    // the dump case inserts 公司5, which it must show.
    int next = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // The exclusive lock stays held while the tool starts, so a tool that reads only between
        // commits has to wait.
        db.beginTransaction(dbDatabase::dbExclusiveLock);
        Customer customer;
        std::string name = "公司" + std::to_string(next++);
        customer.name = name.c_str();
        customer.createdBy = dbReference<Employee>(bossId);
        dbCursor<Customer>::insert(customer);
        std::atomic<bool> finished{false};
        Result r;
        std::string args = std::string(c.command) + " " + file + (c.command == std::string("dump") ? " Customer" : "");
        // The tool runs on its own thread so this thread can commit while the tool is blocked. r
        // and finished are captured by reference and read only after join.
        std::thread tool([&] {
            r = runTool(args);
            finished = true;
        });
        // Gives a tool that did not wait time to finish; finished still being false means it is
        // blocked behind the write in progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_FALSE(finished.load()) << "read while a write was in progress";
        // The commit ends the transaction; the tool then reads, and its output must include the
        // new customer.
        db.commit();
        tool.join();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
    db.close();
}

TEST(DbToolUsageTest, BadArgumentsAndFiles)
{
    TempDir dir;
    // Both no arguments at all and an unknown command are usage errors, with exit status 2.
    EXPECT_EQ(runTool("").status, 2);
    EXPECT_EQ(runTool("frobnicate x").status, 2);
    // A file that exists but holds 8192 bytes of 'x' is reported as not a database with status 1,
    // while a file that does not exist gives status 2.
    writeFile(dir.file("text.zrt"), std::string(8192, 'x'));
    Result r = runTool("check " + dir.file("text.zrt"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not a database file"), std::string::npos);
    EXPECT_EQ(runTool("info " + dir.file("missing.zrt")).status, 2);
}

}  // namespace

namespace {

TEST_F(DbToolTest, BackupAndRestoreFromTheCommandLine)
{
    std::string archive = dir.file("copy.zrb");
    // The archive must round-trip: after every customer is deleted, restoring it brings back the
    // exact earlier dump.
    Result r = runTool("backup " + file + " " + archive);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string before = runTool("dump " + file + " Customer").out;
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("tool", file.c_str()));
        dbCursor<Customer> c(dbCursorForUpdate);
        c.selectAll();
        c.removeAllSelected();
        db.commit();
        db.close();
    }
    EXPECT_EQ(runTool("dump " + file + " Customer").out, "");
    // A damaged archive changes nothing.
    std::string bytes = readFile(archive);
    // Dropping the last 20 bytes makes an archive that restore must reject with status 1 and leave
    // the live file as it is.
    writeFile(dir.file("cut.zrb"), bytes.substr(0, bytes.size() - 20));
    EXPECT_EQ(runTool("restore " + dir.file("cut.zrb") + " " + dir.path()).status, 1);
    EXPECT_EQ(runTool("dump " + file + " Customer").out, "");
    // restore takes a target folder and recreates tool.zrt in it, replacing the emptied file.
    r = runTool("restore " + archive + " " + dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(runTool("dump " + file + " Customer").out, before);
    EXPECT_EQ(runTool("check " + file).status, 0);
}


// A program that dies after its last commit leaves the file marked as not
// closed, with uncommitted changes in it. Every command reads the committed
// state without changing a byte, and a program opening it afterwards finds
// the committed state only.
TEST_F(DbToolTest, EveryCommandReadsAFileThatWasNotClosedCleanly)
{
    // The child shares the fixture's file. It makes uncommitted changes and then kills itself, so
    // neither commit nor close ever runs.
    pid_t child = fork();
    if (child == 0) {
        TestDatabase db;
        // _exit skips the child's copy of gtest and the fixture teardown; the parent's WIFSIGNALED
        // check then fails instead.
        if (!db.open("tool", file.c_str())) _exit(1);
        Customer c;
        c.name = "未提交";
        dbCursor<Customer>::insert(c);  // never committed
        dbCursor<Employee> boss(dbCursorForUpdate);
        boss.selectAll();
        boss->name = "改了沒有提交";
        boss.update();
        // SIGKILL cannot be caught, so no destructor or close runs in the child.
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Confirms the child died from the signal rather than through the _exit(1) path.
    ASSERT_TRUE(WIFSIGNALED(status));
    // These bytes are the reference for proving that none of the commands below change the file.
    std::string bytes = readFile(file);
    ASSERT_EQ(u32(bytes, 8), 1u);  // dirty

    Result r = runTool("info " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("closed cleanly: no"), std::string::npos) << r.out;
    // The uncommitted insert is not counted: only the three committed customers.
    EXPECT_NE(r.out.find("  Customer: 3 rows"), std::string::npos) << r.out;
    r = runTool("check " + file);
    EXPECT_EQ(r.status, 0) << r.out;
    r = runTool("dump " + file + " Customer");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    // The where clause sits in double quotes so the shell passes it as a single argument.
    r = runTool("query " + file + " Employee \"id = 'admin'\"");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("陳大文"), std::string::npos) << r.out;
    r = runTool("backup " + file + " " + dir.file("dirty.zrb"));
    EXPECT_EQ(r.status, 0) << r.out;
    // info, check, dump, query and backup together left every byte of the dirty file unchanged.
    EXPECT_EQ(readFile(file), bytes);

    TempDir restored;
    ASSERT_EQ(runTool("restore " + dir.file("dirty.zrb") + " " + restored.path()).status, 0);
    // An archive made from the dirty file restores the same committed rows that the dirty file
    // itself dumps.
    EXPECT_EQ(runTool("dump " + restored.file("tool.zrt") + " Customer").out, runTool("dump " + file + " Customer").out);

    // Opening in this process after the crash must show the committed rows and the committed boss
    // name, not the killed child's edits.
    TestDatabase db;
    ASSERT_TRUE(db.open("tool", file.c_str()));
    {
        dbCursor<Customer> c;
        EXPECT_EQ(c.selectAll(), 3u);
        dbCursor<Employee> boss;
        ASSERT_EQ(boss.selectAll(), 1u);
        EXPECT_STREQ(boss->name, "陳大文 \"Boss\"");
    }
    db.commit();
    EXPECT_TRUE(db.check().ok()) << describe(db.check());
    db.close();
    // A clean close resets the word at offset 8, which was 1 after the crash, to 0.
    EXPECT_EQ(u32(readFile(file), 8), 0u);
}

// Text that is not valid UTF-8 and real numbers that JSON cannot spell still
// give one valid JSON object per row, with every key once.
TEST_F(DbToolTest, DumpWritesValidJsonForAnyStoredBytes)
{
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("tool", file.c_str()));
        dbCursor<Employee> boss(dbCursorForUpdate);
        ASSERT_EQ(boss.selectAll(), 1u);
        // A stray continuation byte, an overlong slash, a surrogate, a value
        // past U+10FFFF and a cut sequence, between valid text.
        static const char odd[] = "a\x80" "b\xC0\xAF" "c\xED\xA0\x80" "d\xF4\x90\x80\x80" "e\xE4\xB8";
        boss->remark = odd;
        // Sets the stored oid field to the object's own oid, so the check below can see _oid and
        // oid side by side with the same value.
        boss->oid = int32_t(boss.getOid());
        boss.update();
        db.commit();
        db.close();
    }
    Result r = runTool("dump " + file + " Employee");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"remark\":\"a\\ufffdb\\ufffd\\ufffdc\\ufffd\\ufffd\\ufffdd\\ufffd\\ufffd\\ufffd\\ufffde"
                         "\\ufffd\\ufffd\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"_oid\":" + std::to_string(bossId) + ",\"oid\":" + std::to_string(bossId) + ","),
              std::string::npos)
        << r.out;
    // Every key of the object once.
    std::set<std::string> keys;
    // The dump holds a single Employee row. Each key is the text from a quote up to the next `":`,
    // and the scan then jumps to the next `,"`. insert returning false means a key appeared twice.
    for (size_t at = r.out.find("\""); at != std::string::npos;) {
        size_t end = r.out.find("\":", at + 1);
        if (end == std::string::npos) break;
        EXPECT_TRUE(keys.insert(r.out.substr(at + 1, end - at - 1)).second) << r.out.substr(at + 1, end - at - 1);
        at = r.out.find(",\"", end);
        if (at != std::string::npos) at += 1;
    }
    // At least 10 distinct keys must have been found, so the scan cannot pass by finding almost
    // nothing.
    EXPECT_GE(keys.size(), 10u);
}

}  // namespace
