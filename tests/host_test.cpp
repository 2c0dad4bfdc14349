// The host's logic: start-up, first-run seeding, server control, the daily
// timer, automatic and manual backups, restore and the close sequence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "app/passwords.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "host/archive.h"
#include "host/backup_form.h"
#include "host/main_form.h"
#include "host/server_setup_form.h"
#include "support/fake_ui.h"
#include "support/program_folder.h"

namespace fs = std::filesystem;

namespace {

// Matches whole lines only, not substrings.
bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Runs the host in a fresh program folder (the current directory).
class HostTest : public ::testing::Test {
protected:
    // Each test ends with the database closed and the host objects released.
    void TearDown() override { stop(); }
    // Starts the host; `day` is the day (from 2024-03-01) its clock shows.
    bool start(int day = 0, int hour = 10)
    {
        ui = std::make_unique<FakeUi>();
        server = std::make_unique<FakeServer>();
        db = makeHostDatabase();
        form = std::make_unique<TMainForm>(*db, *ui, *server);
        now = dbDateTime(2024, 3, 1 + day, hour, 0, 0).stamp;
        // Returns now as it is when called, so tests can move time after start.
        form->clock = [this] { return time_t(now); };
        return form->FormShow();
    }
    void stop()
    {
        // form is reset before db because the form was built over *db.
        if (form && db->isOpen()) db->close();
        form.reset();
        db.reset();
    }
    // Sorted file names of the .zrb archives directly in folder.
    std::vector<std::string> backupsIn(const std::string& folder)
    {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".zrb") names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A plain function pointer means the lambdas passed in cannot capture, which is why the
    // locations test passes its paths in static strings. Exactly one BackupRecord must exist, and
    // the change is committed.
    void setBackupOptions(void (*change)(BackupRecord&))
    {
        dbCursor<BackupRecord> c(dbCursorForUpdate);
        ASSERT_EQ(c.selectAll(), 1u);
        change(*c.get());
        c.update();
        db->commit();
    }

    ProgramFolder dir;
    time_t now = 0;
    std::unique_ptr<FakeUi> ui;
    std::unique_ptr<FakeServer> server;
    std::unique_ptr<vordaDatabase> db;
    std::unique_ptr<TMainForm> form;
};

TEST_F(HostTest, FirstRunSeedsExactlyTheDefaultRecordsAndStartsTheServer)
{
    ASSERT_TRUE(start());
    EXPECT_EQ(server->started, std::vector<int>{8001});
    EXPECT_TRUE(form->isServerStarted());
    EXPECT_EQ(ui->opened, std::vector<std::string>{"http://localhost:8001"});
    EXPECT_EQ(form->loginPage(), "<html>login</html>");

    dbCursor<ServerSetup> setup;
    ASSERT_EQ(setup.selectAll(), 1u);
    EXPECT_EQ(setup->port, 8001);
    EXPECT_TRUE(setup->autoStart);
    dbCursor<Employee> employees;
    ASSERT_EQ(employees.selectAll(), 1u);
    EXPECT_STREQ(employees->id, "admin");
    EXPECT_TRUE(isPasswordHash(employees->password));  // never the clear text
    EXPECT_TRUE(passwordMatches(employees->password, "kwirt"));
    EXPECT_STREQ(employees->name, "Adminstrator");
    EXPECT_EQ(employees->permission, 32767);
    // The stored oid field mirrors the object's own oid.
    EXPECT_EQ(oid_t(employees->oid), employees.getOid());
    oid_t admin = employees.getOid();
    dbCursor<BasicSetup> basic;
    ASSERT_EQ(basic.selectAll(), 1u);
    EXPECT_EQ(basic->row, 20);
    EXPECT_STREQ(basic->customerCategory, "類別");
    EXPECT_STREQ(basic->customerLevel, "級別");
    EXPECT_STREQ(basic->customerArea, "地區");

    // Collects "id name" for every row in order and checks each row's oid field; with no rows,
    // next is never called.
    auto names = [](auto& cursor) {
        std::vector<std::string> out;
        if (cursor.selectAll() == 0) return out;
        do {
            EXPECT_EQ(oid_t(cursor->oid), cursor.getOid());
            out.push_back(std::string(cursor->id) + " " + cursor->name);
        } while (cursor.next());
        return out;
    };
    dbCursor<CustomerCategory> categories;
    EXPECT_EQ(names(categories), (std::vector<std::string>{"100 軟件", "101 硬件", "102 其他"}));
    dbCursor<CustomerLevel> levels;
    EXPECT_EQ(names(levels), (std::vector<std::string>{"100 咨詢", "101 接觸", "102 客戶", "102 VIP"}));
    dbCursor<CustomerArea> areas;
    EXPECT_EQ(names(areas), (std::vector<std::string>{"100 香港", "101 台灣", "102 其他"}));

    dbCursor<Customer> customers;
    ASSERT_EQ(customers.selectAll(), 1u);
    EXPECT_STREQ(customers->id, "10000");
    EXPECT_EQ(oid_t(customers->oid), customers.getOid());
    EXPECT_EQ(customers->createdBy.getOid(), admin);
    EXPECT_EQ(customers->modifiedBy.getOid(), admin);
    // The seeded customer's creation stamp is the clock's time at start.
    EXPECT_EQ(customers->createDate.stamp, int32_t(now));
    dbCursor<CustomerCategory> category;
    EXPECT_STREQ(category.at(customers->category.getOid())->name, "軟件");
    dbCursor<CustomerLevel> level;
    EXPECT_STREQ(level.at(customers->level.getOid())->name, "VIP");
    dbCursor<CustomerArea> area;
    EXPECT_STREQ(area.at(customers->area.getOid())->name, "香港");
    db->commit();

    // The last log line of startup is the welcome message.
    EXPECT_TRUE(contains(ui->log, "Vorda客戶管理系統 (網上版)伺服器已開啟, 你可以用Internet Explorer 輸入以下網站連接這個伺服器:"));
    EXPECT_TRUE(contains(ui->log, "請在IP後面加上 Port, 例如 http://203.123.1.2:8001"));
    EXPECT_EQ(ui->log.back(), "歡迎使用Vorda客戶管理系統 (網上版).");
}

TEST_F(HostTest, SecondStartSeedsNothingAndClearsSessions)
{
    ASSERT_TRUE(start());
    LoginSession session;
    session.ip = "127.0.0.1";
    // An open session left from this run must be gone after a restart.
    session.session = 42;
    dbCursor<LoginSession>::insert(session);
    db->commit();
    stop();
    // A restart later the same day: the seeding must not add a second admin.
    ASSERT_TRUE(start(0, 11));
    dbCursor<Employee> employees;
    EXPECT_EQ(employees.selectAll(), 1u);
    dbCursor<LoginSession> sessions;
    EXPECT_EQ(sessions.selectAll(), 0u);
    db->commit();
}

TEST_F(HostTest, AutoStartOffAndPort80)
{
    ASSERT_TRUE(start());
    {
        dbCursor<ServerSetup> setup(dbCursorForUpdate);
        setup.selectAll();
        setup->autoStart = false;
        setup.update();
    }
    db->commit();
    stop();
    ASSERT_TRUE(start());
    EXPECT_TRUE(server->started.empty());
    // With autoStart off, startup logs just these two lines and starts nothing.
    EXPECT_EQ(ui->log, (std::vector<std::string>{"你現在可以按 [伺服器設定] 鈕設定和開始伺服器.",
                                                 "歡迎使用Vorda客戶管理系統 (網上版)."}));
    // Port 80 from the server setup, then started from there.
    ui->serverSetupPort = "80";
    // Yes both stores port 80 and starts the server, using the port read at this start, 8001.
    ui->serverSetupResult = TServerSetupForm::Yes;
    form->serverSetupButtonClick();
    // The stored port takes effect on the next start; this start uses the old one.
    EXPECT_EQ(server->started, std::vector<int>{8001});
    stop();
    ASSERT_TRUE(start());
    EXPECT_EQ(server->started, std::vector<int>{80});
    // With port 80 the hint about adding a port after the IP is not logged.
    for (const std::string& line : ui->log) EXPECT_EQ(line.find("請在IP後面加上 Port"), std::string::npos);
}

TEST_F(HostTest, StartupFailuresEndTheProgramWithTheirMessage)
{
    // Without login.htm, startup fails before the database is opened, and FormClose then returns
    // true without asking anything.
    fs::remove(dir.file("login.htm"));
    EXPECT_FALSE(start());
    EXPECT_EQ(ui->messages, std::vector<std::string>{"找不到 login.htm 檔案."});
    EXPECT_FALSE(db->isOpen());
    EXPECT_TRUE(form->FormClose());  // nothing to ask, no backup
    EXPECT_TRUE(ui->questions.empty());

    // A file of 8192 bytes of 'x' in place of the database makes the open fail. ui is recreated by
    // start, so only this start's message is seen.
    writeFile(dir.file("Tarnwicke.zrt"), std::string(8192, 'x'));
    writeFile(dir.file("login.htm"), "x");
    EXPECT_FALSE(start());
    EXPECT_EQ(ui->messages, std::vector<std::string>{"資料庫開啟錯誤."});
}

TEST_F(HostTest, ServerThatCannotListenCanBeStartedLaterFromTheSetup)
{
    // Built by hand instead of with start, so failNext can be set before FormShow makes the server
    // fail to listen.
    ui = std::make_unique<FakeUi>();
    server = std::make_unique<FakeServer>();
    server->failNext = true;
    db = makeHostDatabase();
    form = std::make_unique<TMainForm>(*db, *ui, *server);
    now = dbDateTime(2024, 3, 1, 10, 0, 0).stamp;
    form->clock = [this] { return time_t(now); };
    ASSERT_TRUE(form->FormShow());
    EXPECT_FALSE(form->isServerStarted());
    // The failure line carries the time prefix, and no browser is opened for a server that is not
    // running.
    EXPECT_TRUE(contains(ui->log, logTime(now) + " " + serverStartFailureText(8001, "連接埠已被使用")));
    EXPECT_TRUE(ui->opened.empty());
    ui->serverSetupResult = TServerSetupForm::Yes;
    // Yes retries the start, which now succeeds on 8001.
    form->serverSetupButtonClick();
    EXPECT_TRUE(form->isServerStarted());
    EXPECT_EQ(server->started, std::vector<int>{8001});
}

TEST_F(HostTest, ServerSetupValidatesThePort)
{
    ASSERT_TRUE(start());
    struct Case {
        const char* typed;
        const char* message;
    } cases[] = {
        {"abc", "'abc' is not a valid integer value"},
        {"0", "Port 值必須在 1 至 65535 之間."},
        {"65536", "Port 值必須在 1 至 65535 之間."},
        {"8080", "更改 Port 值後, 需要重新執行系統, 才會生效."},
    };
    // Each typed value gets exactly one message; only the last one, 8080, is valid and saved.
    for (const Case& c : cases) {
        ui->messages.clear();
        ui->serverSetupPort = c.typed;
        ui->serverSetupResult = TServerSetupForm::OK;
        form->serverSetupButtonClick();
        EXPECT_EQ(ui->messages, std::vector<std::string>{c.message}) << c.typed;
    }
    dbCursor<ServerSetup> setup;
    setup.selectAll();
    EXPECT_EQ(setup->port, 8080);
    db->commit();
    // Cancel leaves the record alone.
    ui->serverSetupPort = "9999";
    ui->serverSetupResult = TServerSetupForm::Cancel;
    form->serverSetupButtonClick();
    // Selecting again reads the record anew, so it shows that Cancel changed nothing.
    setup.selectAll();
    EXPECT_EQ(setup->port, 8080);
    db->commit();
}

TEST(MidnightTimerTest, FiresOneSecondAfterLocalMidnight)
{
    // TZ is fixed so local midnight is known. At 23:59:59 midnight is 1 s away, plus the extra
    // second, gives 2000 ms; at 00:00:00 the next midnight is a full day away, giving 86401000.
    // The zone is reset afterwards.
    setenv("TZ", "Asia/Hong_Kong", 1);
    tzset();
    EXPECT_EQ(msUntilAfterMidnight(dbDateTime(2024, 3, 1, 23, 59, 59).stamp), 2000);
    EXPECT_EQ(msUntilAfterMidnight(dbDateTime(2024, 3, 1, 0, 0, 0).stamp), 86401000);
    unsetenv("TZ");
    tzset();
}

TEST_F(HostTest, DailyBackupRotatesOncePerDay)
{
    ASSERT_TRUE(start(0));
    // The first start records today: no backup yet.
    EXPECT_TRUE(backupsIn(dir.path()).empty());
    // Three archive slots; later starts on new days write into them in turn.
    setBackupOptions([](BackupRecord& r) { r.totalBackup = 3; });
    stop();
    for (int day = 1; day <= 4; day++) {
        ASSERT_TRUE(start(day));
        stop();
        ASSERT_TRUE(start(day, 15));  // the same day again: nothing new
        stop();
    }
    // Four days' backups used only the three slot names.
    EXPECT_EQ(backupsIn(dir.path()), (std::vector<std::string>{"Tarnwicke0.zrb", "Tarnwicke1.zrb", "Tarnwicke2.zrb"}));
    ASSERT_TRUE(start(4, 16));
    dbCursor<BackupRecord> record;
    record.selectAll();
    // lastBackup must hold 1 after these four daily backups.
    EXPECT_EQ(record->lastBackup, 1);  // 0, 1, 2, 0 were written
    db->commit();
    // The timer just after midnight makes the next day's backup.
    now = dbDateTime(2024, 3, 6, 0, 0, 1).stamp;
    // Slot 1 is deleted first, so its existence afterwards proves the timer wrote it; the timer is
    // then set again for one day, 86400000 ms.
    fs::remove(dir.file("Tarnwicke1.zrb"));
    form->backupTimerTimer();
    EXPECT_EQ(ui->timers.back(), 86400000);
    EXPECT_TRUE(fs::exists(dir.file("Tarnwicke1.zrb")));
}

TEST_F(HostTest, AutomaticBackupsGoToBothLocationsOrFallBack)
{
    TempDir one, two;
    // Static, because setBackupOptions accepts only a lambda without captures.
    static std::string first, second;
    first = one.path();
    second = two.path();
    ASSERT_TRUE(start(0));
    setBackupOptions([](BackupRecord& r) {
        r.backupPath = r.backupPath2 = true;
        r.path = first.c_str();
        r.path2 = second.c_str();
        r.everytime = true;
    });
    // FormClose(false) closes without asking; the exit backup writes slot 0 to both folders, shows
    // about and stops the server once.
    EXPECT_TRUE(form->FormClose(false));  // the exit backup
    EXPECT_TRUE(ui->aboutShown);
    EXPECT_EQ(server->stops, 1);
    EXPECT_EQ(backupsIn(one.path()), std::vector<std::string>{"Tarnwicke0.zrb"});
    EXPECT_EQ(backupsIn(two.path()), std::vector<std::string>{"Tarnwicke0.zrb"});
    stop();
    fs::remove_all(one.path());
    fs::remove_all(two.path());
    // Both folders are gone, so the next day's backup falls back to the program folder in slot 1.
    ASSERT_TRUE(start(1));  // daily backup, locations gone: the program folder
    EXPECT_EQ(backupsIn(dir.path()), std::vector<std::string>{"Tarnwicke1.zrb"});
}

TEST_F(HostTest, BackupDialogDefaultsAndClosingChecks)
{
    ASSERT_TRUE(start());
    TBackupForm backup(*db, *ui, form->clock);
    // Defaults of an untouched record: daily backups, 7 slots, at 00:00.
    EXPECT_TRUE(backup.everyday);
    EXPECT_FALSE(backup.everytime);
    EXPECT_EQ(backup.totalBackup, 7);
    EXPECT_EQ(backup.backupTime, "00:00");
    backup.backupPath = true;
    backup.path = "";
    // FormClose refuses and keeps the dialog open when a chosen folder does not exist or both
    // folders are the same; a valid setup is saved and a new dialog reads it back.
    EXPECT_FALSE(backup.FormClose());
    EXPECT_EQ(ui->messages.back(), "資料夾不存在.");
    TempDir folder;
    backup.path = folder.path();
    backup.backupPath2 = true;
    backup.path2 = folder.path();
    EXPECT_FALSE(backup.FormClose());
    EXPECT_EQ(ui->messages.back(), "兩個備份位置不能相同.");
    backup.backupPath2 = false;
    backup.totalBackup = 5;
    EXPECT_TRUE(backup.FormClose());
    TBackupForm again(*db, *ui, form->clock);
    EXPECT_EQ(again.totalBackup, 5);
    EXPECT_EQ(again.path, folder.path());
}

TEST_F(HostTest, BackupChangeRestoreAndADamagedArchive)
{
    ASSERT_TRUE(start());
    std::string archive = dir.file("manual.zrb");
    {
        TBackupForm backup(*db, *ui, form->clock);
        // ui->files supplies the file picked in the dialog and ui->answers the replies to
        // questions, each taken in queue order.
        ui->files.push_back(archive);
        backup.backupClick();
    }
    EXPECT_EQ(ui->messages.back(), "備份完成.");
    // A change after the backup.
    Employee extra;
    extra.id = "late";
    dbCursor<Employee>::insert(extra);
    db->commit();
    {
        TBackupForm backup(*db, *ui, form->clock);
        ui->files.push_back(archive);
        ui->answers.push_back(true);
        // The restore is confirmed; it then asks to end the program with status 0, recorded as
        // endedWith.
        backup.restoreClick();
    }
    EXPECT_EQ(ui->messages.back(), "修復完成. 請重新執行程式.");
    EXPECT_EQ(ui->endedWith, 0);
    stop();  // the process would end here
    ASSERT_TRUE(start());
    dbCursor<Employee> employees;
    EXPECT_EQ(employees.selectAll(), 1u);  // the late one is gone
    db->commit();

    // A damaged archive leaves the database as it was.
    std::string bytes = readFile(archive);
    // Keeping only the first half of the archive must make restore fail and leave the live file
    // byte for byte as it was.
    writeFile(archive, bytes.substr(0, bytes.size() / 2));
    std::string before = readFile(dir.file("Tarnwicke.zrt"));
    {
        TBackupForm backup(*db, *ui, form->clock);
        ui->files.push_back(archive);
        ui->answers.push_back(true);
        backup.restoreClick();
    }
    EXPECT_EQ(ui->messages.back(), "修復失敗, 現有的資料庫沒有改變. 請重新執行程式.");
    EXPECT_EQ(readFile(dir.file("Tarnwicke.zrt")), before);
}

// Stored chunks carry no checksum: damage inside one unpacks without an
// error. The restored file is checked before it replaces anything.
TEST_F(HostTest, RestoreRefusesADatabaseDamagedInsideAStoredChunk)
{
    ASSERT_TRUE(start());
    // Committed first, so the file on disk holds the committed state the archive copies.
    db->commit();
    std::string file = dir.file("Tarnwicke.zrt");
    std::string archive = dir.file("stored.zrb");
    BackupArchive writer;
    // Chunks are stored as they are, so an offset in the database file maps straight to an offset
    // in the archive.
    writer.compressionLevel = BackupArchive::clNone;  // every chunk stored as it is
    ASSERT_TRUE(writer.backup({file}, archive).ok());
    std::string bytes = readFile(archive);
    // The committed object index lies in the file's first chunks; garble the
    // entries of the first bitmap pages there.
    std::string image = readFile(file);
    uint32_t curr, indexOffset;
    std::memcpy(&curr, image.data() + 4, 4);
    std::memcpy(&indexOffset, image.data() + 16 + 24 * curr, 4);
    // Index entry of oid 2, four bytes each after the index start.
    uint32_t damaged = indexOffset + 4 * 2;
    size_t segment = bytes.find(std::string("EC2\0", 4)) + 4;
    size_t chunk = damaged / BackupArchive::chunkSize;
    // The chunk segment starts after the "EC2\0" marker, and each chunk is a 4-byte header
    // followed by chunkSize bytes. For example, an offset below chunkSize lies in chunk 0, at
    // segment + 4 + offset.
    size_t at = segment + chunk * (4 + BackupArchive::chunkSize) + 4 + damaged % BackupArchive::chunkSize;
    ASSERT_LT(at + 16, bytes.size());
    // 16 bytes overwrite four index entries, for oids 2 to 5.
    for (size_t i = 0; i < 16; i++) bytes[at + i] = char(0x5A);
    writeFile(archive, bytes);

    std::string before = readFile(file);
    {
        TBackupForm backup(*db, *ui, form->clock);
        ui->files.push_back(archive);
        ui->answers.push_back(true);
        backup.restoreClick();
    }
    EXPECT_EQ(ui->messages.back(), "修復失敗, 現有的資料庫沒有改變. 請重新執行程式.");
    EXPECT_EQ(readFile(file), before);
    // No temporary restore file may be left in the folder after the refusal.
    for (auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tarnwicke-restore-"), std::string::npos) << entry.path();
}

TEST_F(HostTest, ManualBackupAsksBeforeReplacingAndRestoreChecksTheFile)
{
    ASSERT_TRUE(start());
    std::string archive = dir.file("copy.zrb");
    writeFile(archive, "old");
    TBackupForm backup(*db, *ui, form->clock);
    ui->files.push_back(archive);
    // No answer is queued, so the question is answered no and the old file stays.
    backup.backupClick();  // answered no
    EXPECT_EQ(ui->questions.back(), archive + "已存在, 取代它嗎?");
    EXPECT_EQ(readFile(archive), "old");
    ui->files.push_back(dir.file("missing.zrb"));
    // Restoring a missing file only reports it; the program is not asked to end, so endedWith
    // stays -1.
    backup.restoreClick();
    EXPECT_EQ(ui->messages.back(), "檔案不存在.");
    EXPECT_EQ(ui->endedWith, -1);
}

TEST_F(HostTest, CloseCanBeCancelled)
{
    ASSERT_TRUE(start());
    // FormClose(true) asks first; with no answer queued it is declined and the server keeps
    // running.
    EXPECT_FALSE(form->FormClose(true));
    EXPECT_EQ(ui->questions.back(), "關閉系統?");
    EXPECT_EQ(server->stops, 0);
    ui->answers.push_back(true);
    EXPECT_TRUE(form->FormClose(true));
    EXPECT_EQ(server->stops, 1);
}

}  // namespace
