// Backups that meet a full disk or the file size limit: the backup fails
// with the reason said, no partial archive is left, the older archive of the
// same name stays as it was, the database keeps working, and once there is
// room again the next backup is made.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/tables.h"
#include "engine286/cursor.h"
#include "host/archive.h"
#include "host/backup_form.h"
#include "host/main_form.h"
#include "support/fake_ui.h"
#include "support/program_folder.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace fs = std::filesystem;

namespace {

const std::string diskFull = "磁碟空間不足, 備份沒有完成.";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

struct ToolRun {
    int status = -1;
    std::string output;  // standard output and error
};

// Runs tarnwicke-db; with a file size limit (0: none) the files it writes
// may not grow past that many bytes.
ToolRun runTool(const std::vector<std::string>& args, rlim_t fileSizeLimit = 0)
{
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        dup2(channel[1], 1);
        dup2(channel[1], 2);
        if (fileSizeLimit != 0) {
            rlimit limit{fileSizeLimit, fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::string tool = TARNWICKE_BINARY_DIR "/tarnwicke-db";
        std::vector<char*> argv{tool.data()};
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    close(channel[1]);
    ToolRun run;
    char buf[4096];
    ssize_t n;
    while ((n = read(channel[0], buf, sizeof buf)) > 0) run.output.append(buf, size_t(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A database of about 1.5 MB that compresses poorly, so that its archive is
// larger than what the full disk or the limit leaves room for.
void makeDatabase(const std::string& file)
{
    linkApplicationTables();
    TestDatabase db;
    ASSERT_TRUE(db.open("Tarnwicke", file.c_str()));
    std::mt19937 random(17);
    std::string remark(16000, ' ');
    for (int i = 0; i < 100; i++) {
        for (char& c : remark) c = char('!' + random() % 90);
        Customer customer;
        customer.id = "c";
        customer.remark = remark.c_str();
        dbCursor<Customer>::insert(customer);
    }
    db.commit();
    db.close();
}

// ------------------------------------------------------------ tarnwicke-db

struct ToolCase {
    const char* name;
    bool smallDisk;       // the archive folder is a small disk that is full
    rlim_t fileSizeLimit; // or the tool may not write files this large
};

class ToolBackupFullDiskTest : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolBackupFullDiskTest, FailsWithTheReasonAndKeepsTheOlderArchive)
{
    const ToolCase& c = GetParam();
    TempDir dir;
    std::string folder = dir.file("backups");
    std::optional<SmallDisk> disk;
    if (c.smallDisk) {
        disk.emplace(folder);
        if (!disk->mounted()) GTEST_SKIP() << disk->whyNot();
    } else {
        fs::create_directory(folder);
    }
    std::string database = dir.file("Tarnwicke.zrt");
    makeDatabase(database);
    std::string archive = folder + "/Tarnwicke.zrb";
    ToolRun older = runTool({"backup", database, archive});
    ASSERT_EQ(older.status, 0) << older.output;
    std::string olderBytes = readFile(archive);
    if (disk) disk->fill();
    std::set<std::string> before = namesIn(folder);

    ToolRun failed = runTool({"backup", database, archive}, c.fileSizeLimit);
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_TRUE(has(failed.output, archive + ": " + diskFull)) << failed.output;
    EXPECT_EQ(namesIn(folder), before);
    EXPECT_EQ(readFile(archive), olderBytes);

    // With room again the backup is made, complete.
    if (disk) disk->free();
    ToolRun made = runTool({"backup", database, archive});
    ASSERT_EQ(made.status, 0) << made.output;
    std::string restored = dir.file("restored");
    ToolRun back = runTool({"restore", archive, restored});
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_TRUE(readFile(restored + "/Tarnwicke.zrt") == readFile(database));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolBackupFullDiskTest,
                         ::testing::Values(ToolCase{"FullDisk", true, 0},
                                           // above what the lock monitor needs
                                           ToolCase{"FileSizeLimit", false, 600000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ host

// The host with its automatic backups going to location one, a small disk,
// rotating through two numbered files.
class HostBackupFullDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
        db = makeHostDatabase();
        form = std::make_unique<TMainForm>(*db, ui, server);
        now = dbDateTime(2024, 3, 1, 10, 0, 0).stamp;
        form->clock = [this] { return now; };
        ASSERT_TRUE(form->FormShow());
        dbCursor<BackupRecord> record(dbCursorForUpdate);
        ASSERT_EQ(record.selectAll(), 1u);
        record->backupPath = true;
        record->path = disk.path().c_str();
        record->totalBackup = 2;
        record.update();
        db->commit();
    }
    void TearDown() override
    {
        if (db && db->isOpen()) db->close();
    }
    void nextDailyBackup()
    {
        now += 86400;
        form->backupTimerTimer();
    }
    std::string archive(int n) const { return disk.path() + "/Tarnwicke" + std::to_string(n) + ".zrb"; }

    ProgramFolder dir;
    SmallDisk disk{dir.file("backups")};
    FakeUi ui;
    FakeServer server;
    time_t now = 0;
    std::unique_ptr<vordaDatabase> db;
    std::unique_ptr<TMainForm> form;
};

TEST_F(HostBackupFullDiskTest, FailedBackupsKeepTheRotationAndTheNextOneIsMade)
{
    nextDailyBackup();
    nextDailyBackup();
    ASSERT_EQ(namesIn(disk.path()), (std::set<std::string>{"Tarnwicke0.zrb", "Tarnwicke1.zrb"}));
    const std::string older0 = readFile(archive(0)), older1 = readFile(archive(1));
    disk.fill();
    const std::set<std::string> before = namesIn(disk.path());

    struct Case {
        const char* name;
        std::function<void()> backup;
    };
    const Case cases[] = {
        {"daily backup over Tarnwicke0.zrb", [&] { nextDailyBackup(); }},
        {"manual backup over Tarnwicke1.zrb",
         [&] {
             ui.files.push_back(archive(1));
             ui.answers.push_back(true);  // replace it
             ui.onBackupDialog = [](TBackupForm& backup) { backup.backupClick(); };
             form->backupButtonClick();
             ui.onBackupDialog = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t logged = ui.log.size();
        c.backup();
        ASSERT_FALSE(ui.messages.empty());
        EXPECT_EQ(ui.messages.back(), "備份失敗.\n" + diskFull);
        EXPECT_NE(std::find(ui.log.begin() + long(logged), ui.log.end(), diskFull), ui.log.end());
        EXPECT_FALSE(ui.status.lastBackupOk);
        EXPECT_EQ(ui.status.lastBackupProblem, diskFull);
        EXPECT_EQ(namesIn(disk.path()), before);
        EXPECT_TRUE(readFile(archive(0)) == older0);
        EXPECT_TRUE(readFile(archive(1)) == older1);
    }

    // The database works on: a change is kept, and the server was never stopped.
    {
        Customer customer;
        customer.id = "after";
        customer.name = "備份失敗後";
        dbCursor<Customer>::insert(customer);
    }
    db->commit();
    EXPECT_EQ(server.stops, 0);

    disk.free();
    size_t messages = ui.messages.size();
    nextDailyBackup();
    EXPECT_EQ(ui.messages.size(), messages);
    EXPECT_TRUE(ui.status.lastBackupOk);
    EXPECT_EQ(ui.status.lastBackupProblem, "");
    EXPECT_EQ(namesIn(disk.path()), (std::set<std::string>{"Tarnwicke0.zrb", "Tarnwicke1.zrb"}));
    EXPECT_EQ(ui.status.lastBackupWhere, archive(1));
    TempDir restored;
    ASSERT_EQ(runTool({"restore", archive(1), restored.path()}).status, 0);
    ToolRun customers = runTool({"dump", restored.file("Tarnwicke.zrt"), "Customer"});
    EXPECT_TRUE(has(customers.output, "\"id\":\"after\"")) << customers.output;
}

}  // namespace
