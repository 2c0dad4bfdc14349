// What the host shows beside its log and on the console's request: whether
// the server runs and where browsers reach it, how many employees are logged
// in, the last backup (also logged with its time), the port in use when the
// stored one differs, and what the help button opened or why it could not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/local_addresses.h"
#include "host/backup_form.h"
#include "host/console_ui.h"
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

// Flattens statusRows into "caption|text" lines, adding "|link" for rows that are links, so tests
// can search for one row with a single find.
std::string rowsText(const HostStatus& status)
{
    std::string text;
    for (const StatusRow& row : statusRows(status)) text += row.caption + "|" + row.text + (row.link ? "|link\n" : "\n");
    return text;
}

class HostStatusTest : public ::testing::Test {
protected:
    // Each test gets a fresh host database. The form's clock returns now, captured through this,
    // so a test moves time just by assigning now.
    void SetUp() override
    {
        db = makeHostDatabase();
        form = std::make_unique<TMainForm>(*db, ui, server);
        form->clock = [this] { return now; };
    }
    void TearDown() override
    {
        // A test may already have closed the database, so close only when it is still open; the
        // form is released after that.
        if (db->isOpen()) db->close();
        form.reset();
    }
    // Adds a login session for the single Employee; the assert fails if there is not exactly one.
    // The commit lets refreshStatus count it.
    void addSession(int32_t number)
    {
        dbCursor<Employee> admin;
        ASSERT_EQ(admin.selectAll(), 1u);
        LoginSession session;
        session.ip = "127.0.0.1";
        session.employee = dbReference<Employee>(admin.getOid());
        session.session = number;
        dbCursor<LoginSession>::insert(session);
        db->commit();
    }

    ProgramFolder dir;
    time_t now = dbDateTime(2024, 3, 1, 10, 0, 0).stamp;
    FakeUi ui;
    FakeServer server;
    std::unique_ptr<vordaDatabase> db;
    std::unique_ptr<TMainForm> form;
};

TEST_F(HostStatusTest, ShowsTheRunningServerItsAddressesAndTheEmployeesLoggedIn)
{
    // FormShow starts the server on the stored port 8001 and hands the status to the UI at least
    // once.
    ASSERT_TRUE(form->FormShow());
    ASSERT_GE(ui.statusShown, 1);
    const HostStatus& shown = ui.status;
    EXPECT_TRUE(shown.serverRunning);
    EXPECT_EQ(shown.port, 8001);
    EXPECT_EQ(shown.storedPort, 8001);
    // Expected addresses are built by the same helpers, so the check does not depend on this
    // machine's network interfaces.
    EXPECT_EQ(shown.urls, serverUrls(localInterfaceAddresses(), 8001));
    EXPECT_EQ(shown.loginUrl, "http://localhost:8001/");
    EXPECT_EQ(shown.loggedIn, 0);  // sessions of an earlier run are gone
    EXPECT_EQ(shown.lastBackupTime, 0);

    addSession(11);
    addSession(12);
    // Status is only re-read on request: after two sessions are added, refreshStatus must count 2.
    form->refreshStatus();
    EXPECT_EQ(ui.status.loggedIn, 2);
    std::string rows = rowsText(ui.status);
    EXPECT_NE(rows.find("伺服器|運行中\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("Port|8001\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("|http://localhost:8001/|link\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("已登入員工|2\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find("最後備份|未有備份\n"), std::string::npos) << rows;

    // The button beside the status opens the login page.
    form->openLoginPage();
    EXPECT_EQ(ui.opened.back(), "http://localhost:8001/");
}

TEST_F(HostStatusTest, StoppedServerShowsNoAddressesAndTheButtonSaysWhy)
{
    ASSERT_TRUE(form->FormShow());
    {
        dbCursor<ServerSetup> setup(dbCursorForUpdate);
        ASSERT_EQ(setup.selectAll(), 1u);
        setup->autoStart = false;
        setup.update();
    }
    db->commit();
    db->close();
    // A new form over the same database object: FormShow reopens it, reads autoStart as false and
    // leaves the server stopped.
    form = std::make_unique<TMainForm>(*db, ui, server);
    form->clock = [this] { return now; };
    // Clears what the first form opened, so the check below only sees the attempt made by this
    // form's button.
    ui.opened.clear();
    ASSERT_TRUE(form->FormShow());
    EXPECT_FALSE(ui.status.serverRunning);
    EXPECT_EQ(ui.status.port, 8001);
    std::string rows = rowsText(ui.status);
    EXPECT_NE(rows.find("伺服器|已停止\n"), std::string::npos) << rows;
    // A stopped server shows no row as a link.
    EXPECT_EQ(rows.find("|link"), std::string::npos) << rows;
    form->openLoginPage();
    EXPECT_TRUE(ui.opened.empty());
    EXPECT_EQ(ui.log.back(), "伺服器還沒有開啟, 請按 [伺服器設定] 鈕開啟伺服器.");
}

TEST_F(HostStatusTest, APortChangedWhileRunningIsShownBesideThePortInUse)
{
    ASSERT_TRUE(form->FormShow());
    // OK with 8080 stores the new port, but the running server keeps 8001 until the next start, so
    // the status shows both.
    ui.serverSetupResult = TServerSetupForm::OK;
    ui.serverSetupPort = "8080";
    form->serverSetupButtonClick();
    EXPECT_EQ(ui.status.port, 8001);
    EXPECT_EQ(ui.status.storedPort, 8080);
    EXPECT_NE(rowsText(ui.status).find("Port|8001 (已儲存 8080, 重新執行系統後生效)\n"), std::string::npos);

    // The next opening of the dialog tells which port the server uses.
    TServerSetupForm seen;
    ui.serverSetupResult = TServerSetupForm::Cancel;
    ui.serverSetupPort.clear();
    // Copies the dialog as the form prepared it, so its port and portInUse fields can be checked
    // after the call.
    ui.onServerSetup = [&](TServerSetupForm& f) { seen = f; };
    form->serverSetupButtonClick();
    EXPECT_EQ(seen.port, "8080");
    EXPECT_EQ(seen.portInUse, 8001);
    EXPECT_EQ(TServerSetupForm::portInUseText(seen.portInUse), "伺服器現正使用 Port 8001.");

    // Back to the port in use: nothing to point out.
    ui.serverSetupResult = TServerSetupForm::OK;
    ui.serverSetupPort = "8001";
    form->serverSetupButtonClick();
    ui.serverSetupResult = TServerSetupForm::Cancel;
    ui.serverSetupPort.clear();
    form->serverSetupButtonClick();
    // Once 8001 is stored again, stored and running ports agree and portInUse is 0.
    EXPECT_EQ(seen.portInUse, 0);
}

TEST_F(HostStatusTest, BackupsAreLoggedWithTheirTimeAndShown)
{
    ASSERT_TRUE(form->FormShow());
    // One second after midnight on the next day, so the timer makes that day's backup.
    now = dbDateTime(2024, 3, 2, 0, 0, 1).stamp;
    form->backupTimerTimer();
    // automaticTargets(0) gives the path of archive slot 0; the file there must exist after the
    // timer ran.
    std::string archive = TBackupForm(*db, ui, form->clock).automaticTargets(0).at(0);
    db->commit();
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_TRUE(contains(ui.log, "2024-03-02 00:00:01 備份完成: " + archive));
    EXPECT_EQ(ui.status.lastBackupTime, now);
    EXPECT_EQ(ui.status.lastBackupWhere, archive);
    EXPECT_NE(rowsText(ui.status).find("最後備份|2024-03-02 00:00:01\n備份位置|" + archive + "\n"), std::string::npos);

    // An archive that cannot be written is logged and shown as failed: a
    // folder stands where the next one goes.
    std::string failed = TBackupForm(*db, ui, form->clock).automaticTargets(1).at(0);
    db->commit();
    // A non-empty folder now stands at the next archive's path, so writing the archive there
    // fails.
    fs::create_directories(failed + "/in-the-way");
    now = dbDateTime(2024, 3, 3, 0, 0, 1).stamp;
    form->backupTimerTimer();
    EXPECT_TRUE(contains(ui.log, "2024-03-03 00:00:01 備份失敗: " + failed));
    EXPECT_FALSE(ui.status.lastBackupOk);
    EXPECT_EQ(ui.status.lastBackupWhere, failed);
    EXPECT_NE(rowsText(ui.status).find("最後備份|2024-03-03 00:00:01 (失敗)\n"), std::string::npos);
}

TEST_F(HostStatusTest, HelpSaysWhatItOpenedOrWhyItCouldNot)
{
    ASSERT_TRUE(form->FormShow());
    // The help page is looked up under the program folder.
    std::string page = db->programFolder + "/help/index.htm";
    struct Case {
        bool present;
        bool browser;
        std::string line;
    };
    // The cases run in order and the file, once written, stays: first missing, then present with a
    // working browser, then present without one. opened counts an attempt whenever the page
    // exists, even when the browser fails.
    for (const Case& c : {Case{false, true, "找不到說明書: " + page},
                          Case{true, true, "已在瀏覽器開啟說明書: " + page},
                          Case{true, false, "無法開啟瀏覽器, 請在瀏覽器開啟說明書: " + page}}) {
        SCOPED_TRACE(c.line);
        if (c.present) {
            fs::create_directories(dir.file("help"));
            writeFile(page, "<html>help</html>");
        }
        ui.browserWorks = c.browser;
        ui.opened.clear();
        form->helpButtonClick();
        EXPECT_EQ(ui.log.back(), c.line);
        EXPECT_EQ(ui.opened.size(), c.present ? 1u : 0u);
    }
}

TEST(ServerUrlsTest, PortIsLeftOutOnlyForPort80)
{
    // Output order follows input order; the port is left out only for 80.
    EXPECT_EQ(serverUrls({"192.168.1.5", "10.0.0.2"}, 8001),
              (std::vector<std::string>{"http://192.168.1.5:8001/", "http://10.0.0.2:8001/"}));
    EXPECT_EQ(serverUrls({"192.168.1.5"}, 80), std::vector<std::string>{"http://192.168.1.5/"});
    // Loopback addresses beginning with 127. are never listed.
    for (const std::string& address : localInterfaceAddresses()) EXPECT_NE(address.rfind("127.", 0), 0u) << address;
}

TEST(ConsoleStatusTest, PrintsTheStatusOnRequest)
{
    std::istringstream in;
    std::ostringstream out;
    ConsoleUi console(in, out, false, false);
    HostStatus status;
    status.serverRunning = true;
    status.port = status.storedPort = 8001;
    status.urls = {"http://192.168.1.5:8001/"};
    status.loginUrl = "http://localhost:8001/";
    status.loggedIn = 3;
    // showStatus only stores the status; the text is written by printStatus.
    console.showStatus(status);
    EXPECT_EQ(out.str(), "");  // shown only when asked for
    console.printStatus();
    // The login URL goes on an indented line under the addresses, and no backup shows as 未有備份.
    EXPECT_EQ(out.str(), "\n== 狀態 ==\n伺服器: 運行中\nPort: 8001\n網址: http://192.168.1.5:8001/\n"
                         "    http://localhost:8001/\n已登入員工: 3\n最後備份: 未有備份\n");
    EXPECT_FALSE(console.openUrl("http://localhost:8001/"));  // no desktop to show a browser on
}

}  // namespace
