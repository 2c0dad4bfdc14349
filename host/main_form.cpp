/*
 * TMainForm drives the host. FormShow opens the database, loads the login page template and runs
 * startUp; the button handlers edit ServerSetup, show backup dialogs and open help or the login
 * page; backupTimerTimer runs the daily backup; FormClose stops the server, runs the exit backup
 * and closes the file. Each piece of database work ends with a commit, and tryDatabaseWork turns a
 * dbException into a rollback and a log line. watchBackups hooks each TBackupForm so its archives
 * update the last-backup fields that status() reports.
 */
#include "host/main_form.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_log.h"
#include "app/pages.h"
#include "app/passwords.h"
#include "app/record_insert.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/sync_unix.h"
#include "engine286/local_addresses.h"
#include "host/backup_form.h"
#include "host/server_setup_form.h"

namespace fs = std::filesystem;

std::unique_ptr<vordaDatabase> makeHostDatabase()
{
    linkApplicationTables();
    return std::make_unique<vordaDatabase>(dbDatabase::dbReadWrite, 1048576, 4194304, 65536, 1);
}

// Gives the delay from now to one second past the next local midnight: at 23:00:00 it is (3600 +
// 1) * 1000 = 3601000 ms.
int64_t msUntilAfterMidnight(time_t now)
{
    std::tm parts;
    localtime_r(&now, &parts);
    parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
    // With -1, mktime decides for itself whether daylight saving applies at midnight.
    parts.tm_isdst = -1;
    time_t midnight = mktime(&parts);
    time_t next = midnight + 86400;
    return int64_t(next - now + 1) * 1000;
}

std::string localAddressList()
{
    char host[256];
    if (gethostname(host, sizeof host) != 0) return "";
    // gethostname need not terminate a name it truncates, so the last byte is forced to zero.
    host[sizeof host - 1] = 0;
    addrinfo hints{};
    // Only IPv4 addresses are listed; naming one socket type keeps getaddrinfo from repeating each
    // address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // Any failure yields an empty text rather than an error.
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) return "";
    std::string text;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        char dotted[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) == nullptr) continue;
        if (!text.empty()) text += " 或 ";
        text += dotted;
    }
    freeaddrinfo(list);
    return text;
}

std::string logTime(time_t when)
{
    std::tm parts;
    localtime_r(&when, &parts);
    char text[32];
    // The text is 19 characters, well within the buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

std::string serverStartFailureText(int port, const std::string& reason)
{
    return "伺服器無法開啟 (Port " + std::to_string(port) + "): " + reason +
           ". 請按 [伺服器設定] 鈕更改 Port 後再開啟伺服器.";
}

namespace {
// Set when the program has been told to stop (or is leaving).
std::atomic<bool> stopping{false};

// A program that must stop waits a few seconds for a lock that another
// program holds, then gives up, so that it ends in time. The main thread
// may be the one waiting, unable to read the stop signal meanwhile: a
// pending one counts too.
bool giveUpLockWait(uint32_t waitedMs)
{
    // Waits shorter than 3000 ms never give up; after that, only a stop set by FormClose or a
    // pending stop signal ends the wait.
    return waitedMs >= 3000 && (stopping.load() || stopSignalPending());
}
}  // namespace

TMainForm::TMainForm(vordaDatabase& database, HostUi& userInterface, ServerControl& serverControl)
    : db(database), ui(userInterface), server(serverControl)
{
    // Installed before the database is opened, so every lock wait consults the stop state.
    db.setLockWaitGiveUp(giveUpLockWait);
    // The web pages' events go to the log with the local time in front.
    setAppLog([this](const std::string& line) { ui.appendLog(logTime(clock()) + " " + line); });
}

TMainForm::~TMainForm()
{
    // The log callback captures this, so it is cleared before the form is gone.
    setAppLog(nullptr);
}

bool TMainForm::FormShow()
{
    // Reset so that an earlier FormClose does not make this run's lock waits give up.
    stopping = false;
    db.setAllowFieldRemoval(true);
    if (!db.open("Tarnwicke")) {
        ui.messageDialog("資料庫開啟錯誤.");
        return false;
    }
    // A count of two or more is refused and the file closed again, as the message says it cannot
    // be open twice at once.
    if (db.getOpenCount() >= 2) {
        ui.messageDialog("資料庫不能同時開啟.");
        db.close();
        return false;
    }
    // The whole page is read as bytes and kept as the login template; without it the start is
    // abandoned.
    std::ifstream login(db.programFolder + "/login.htm", std::ios::binary);
    if (!login) {
        ui.messageDialog("找不到 login.htm 檔案.");
        db.close();
        return false;
    }
    std::ostringstream text;
    text << login.rdbuf();
    startPage = text.str();
    setLoginPageTemplate(startPage);

    // startUp may have started the server before the error; it is stopped so that no server runs
    // over the closed file.
    if (!tryDatabaseWork([this] { startUp(); }, "程式沒有完成開啟.")) {
        if (serverStarted && !serverStopped) {
            server.stop();
            serverStopped = true;
        }
        db.close();
        return false;
    }
    refreshStatus();
    return true;
}

void TMainForm::startUp()
{
    // A file from before passwords were hashed (or restored from such a
    // backup) gets hashes in place of its clear-text passwords.
    if (int converted = hashClearTextPasswords(db); converted > 0)
        ui.appendLog("已將 " + std::to_string(converted) + " 位員工的登入密碼改為加密儲存.");
    {
        // An empty ServerSetup table marks a first run: seedDatabase fills the file, and the
        // second selectAll puts the cursor on the new row.
        dbCursor<ServerSetup> setup;
        if (setup.selectAll() == 0) {
            seedDatabase();
            setup.selectAll();
        }
        // A non-zero portOverride wins over the stored port.
        serverPort = portOverride != 0 ? portOverride : setup->port;
        if (setup->autoStart) {
            startServer();
        } else {
            ui.appendLog("你現在可以按 [伺服器設定] 鈕設定和開始伺服器.");
        }
        dbCursor<LoginSession> sessions(dbCursorForUpdate);
        // Sessions left from an earlier run are removed, so the logged-in count starts at zero.
        if (sessions.selectAll() != 0) sessions.removeAllSelected();
    }
    ui.appendLog("歡迎使用Vorda客戶管理系統 (網上版).");
    // Ends the setup work before the backup begins its own exclusive transaction.
    db.commit();
    {
        // The block destroys the form before the commit that follows it.
        TBackupForm backup(db, ui, clock);
        watchBackups(backup);
        db.beginTransaction(dbDatabase::dbExclusiveLock);
        backup.runDailyBackup();
    }
    db.commit();
    // The first timer fires just after the coming midnight; backupTimerTimer then re-arms it every
    // 24 hours.
    ui.startTimer(msUntilAfterMidnight(clock()));
}

bool TMainForm::tryDatabaseWork(const std::function<void()>& work, const std::string& notDone)
{
    try {
        work();
        return true;
    } catch (const dbException& error) {
        // Undoes the partial work of the failed transaction. A lock timeout gets its own message,
        // and notDone tells what was skipped.
        db.rollback();
        ui.appendLog(logTime(clock()) + (error.getErrCode() == dbDatabase::errLockTimeout
                                             ? " 資料庫正由其他程式使用, "
                                             : " 資料庫發生錯誤, ") +
                     notDone);
        return false;
    }
}

void TMainForm::startServer()
{
    // Once started, further calls do nothing; on failure serverStarted stays false and the reason
    // is kept in serverFailure.
    if (serverStarted) return;
    std::string error;
    if (!server.start(serverPort, error)) {
        serverFailure = serverStartFailureText(serverPort, error);
        ui.appendLog(logTime(clock()) + " " + serverFailure);
        return;
    }
    serverFailure.clear();
    serverStarted = true;
    // runningPort is the port actually listened on; serverPort may later hold a stored port that
    // applies only after a restart.
    runningPort = serverPort;
    std::string address = "localhost:" + std::to_string(serverPort);
    if (openBrowser) ui.openUrl("http://" + address);
    ui.appendLog("");
    ui.appendLog("Vorda客戶管理系統 (網上版)伺服器已開啟, 你可以用Internet Explorer 輸入以下網站連接這個伺服器:");
    ui.appendLog("http://" + localAddressList());
    // The printed address list has no port, so a hint shows how to add it.
    if (serverPort != 80) ui.appendLog("請在IP後面加上 Port, 例如 http://203.123.1.2:" + std::to_string(serverPort));
    ui.appendLog("");
}

namespace {
// A decimal integer as typed, or false.
bool parsePort(const std::string& text, long& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    // strtol skips leading spaces and stops at the first non-digit; requiring the end at the
    // terminator and no leading space rejects "80x" and " 80", and errno catches values out of
    // range. The caller checks the port range.
    return errno == 0 && *end == '\0' && !std::isspace(static_cast<unsigned char>(text[0]));
}
}  // namespace

void TMainForm::serverSetupButtonClick()
{
    TServerSetupForm form;
    // Starting is offered only while the server has not been started.
    form.startEnabled = !serverStarted;
    {
        dbCursor<ServerSetup> setup(dbCursorForUpdate);
        if (setup.selectAll() != 0) {
            form.port = std::to_string(setup->port);
            form.autoStart = setup->autoStart;
            // When the server listens on a port other than the stored one, the form is told which
            // is in use.
            if (serverStarted && !serverStopped && runningPort != setup->port) form.portInUse = runningPort;
        }
        long current;
        // serverPort follows the stored value, so the later comparison is against it.
        if (parsePort(form.port, current)) serverPort = int(current);
    }
    // Commits before the modal dialog, so no transaction stays open while the user edits.
    db.commit();
    int result = ui.showServerSetup(form);
    if (result == TServerSetupForm::Cancel) return;
    long port;
    // A text that is not an integer or lies outside 1 to 65535 is refused before anything is
    // stored.
    if (!parsePort(form.port, port)) {
        ui.messageDialog("'" + form.port + "' is not a valid integer value");
        return;
    }
    if (port < 1 || port > 65535) {
        ui.messageDialog("Port 值必須在 1 至 65535 之間.");
        return;
    }
    {
        dbCursor<ServerSetup> setup(dbCursorForUpdate);
        if (setup.selectAll() != 0) {
            setup->port = int32_t(port);
            setup->autoStart = form.autoStart;
            setup.update();
        }
    }
    db.commit();
    // A running server keeps its port; a new one applies only after a restart.
    if (port != serverPort && serverStarted) ui.messageDialog("更改 Port 值後, 需要重新執行系統, 才會生效.");
    if (result == TServerSetupForm::Yes) startServer();
    serverPort = int(port);
    refreshStatus();
}

void TMainForm::backupButtonClick()
{
    {
        TBackupForm form(db, ui, clock);
        // Hooked before the dialog shows, so manual backups update the last-backup status.
        watchBackups(form);
        ui.showBackupDialog(form);
    }
    // Runs after the form's scope ends, so its work is committed only once it is destroyed.
    db.commit();
    refreshStatus();
}

void TMainForm::helpButtonClick()
{
    std::string page = db.programFolder + "/help/index.htm";
    std::error_code ec;
    // With an error_code, a failing check counts as a missing page instead of throwing.
    if (!fs::exists(page, ec))
        ui.appendLog("找不到說明書: " + page);
    else if (ui.openUrl(page))
        ui.appendLog("已在瀏覽器開啟說明書: " + page);
    else
        ui.appendLog("無法開啟瀏覽器, 請在瀏覽器開啟說明書: " + page);
}

std::string TMainForm::loginUrl() const
{
    // Built from runningPort, the port the server listens on now.
    return "http://localhost:" + std::to_string(runningPort) + "/";
}

void TMainForm::openLoginPage()
{
    if (!serverStarted || serverStopped) {
        ui.appendLog("伺服器還沒有開啟, 請按 [伺服器設定] 鈕開啟伺服器.");
        return;
    }
    if (!ui.openUrl(loginUrl())) ui.appendLog("無法開啟瀏覽器, 請在瀏覽器輸入 " + loginUrl());
}

HostStatus TMainForm::status()
{
    HostStatus s;
    // Running means started and not yet stopped.
    s.serverRunning = serverStarted && !serverStopped;
    s.port = s.serverRunning ? runningPort : serverPort;
    s.storedPort = serverPort;
    if (s.serverRunning) {
        s.urls = serverUrls(localInterfaceAddresses(), runningPort);
        s.loginUrl = loginUrl();
    }
    // The database is read only while open; if the read fails, storedPort stays serverPort and
    // loggedIn stays 0.
    if (db.isOpen()) {
        tryDatabaseWork(
            [&] {
                {
                    dbCursor<ServerSetup> setup;
                    if (setup.selectAll() != 0) s.storedPort = setup->port;
                    dbCursor<LoginSession> sessions;
                    s.loggedIn = int(sessions.selectAll());
                }
                db.commit();
            },
            "狀態沒有更新.");
    }
    s.lastBackupTime = lastBackupTime;
    s.lastBackupWhere = lastBackupWhere;
    s.lastBackupOk = lastBackupOk;
    s.lastBackupProblem = lastBackupProblem;
    return s;
}

void TMainForm::refreshStatus()
{
    ui.showStatus(status());
}

void TMainForm::watchBackups(TBackupForm& form)
{
    // The callback captures the form by reference, so it must not fire after that form is gone;
    // each caller here keeps the form in the scope where it is hooked.
    form.onArchive = [this, &form](const std::string& file, bool ok) {
        time_t now = clock();
        ui.appendLog(logTime(now) + (ok ? " 備份完成: " : " 備份失敗: ") + file);
        // The two archives of one automatic backup are one backup.
        if (now == lastBackupTime && ok && lastBackupOk)
            lastBackupWhere += " 及 " + file;
        else
            lastBackupWhere = file;
        // Set after the comparison above: two successful archives in the same second become "A 及
        // B", while a failure or a later second starts the list over.
        lastBackupTime = now;
        lastBackupOk = ok;
        // The failure reason is read from the form when the archive is reported.
        lastBackupProblem = ok ? "" : form.lastProblem;
    };
}

bool TMainForm::FormClose(bool ask)
{
    // Already closed: nothing to stop or back up, and closing is allowed.
    if (!db.isOpen()) return true;
    if (ask && !ui.confirmDialog("關閉系統?")) return false;
    // From here, lock waits longer than 3 s give up, so closing finishes.
    stopping = true;
    if (!serverStopped) {
        server.stop();
        serverStopped = true;
    }
    // Another program may hold the database too long: then leave without
    // the backup rather than not at all.
    tryDatabaseWork(
        [this] {
            // Ends any open transaction before the exit backup begins.
            db.commit();
            TBackupForm backup(db, ui, clock);
            watchBackups(backup);
            backup.runExitBackup();
            db.commit();
        },
        "這次離開沒有進行備份.");
    ui.showAbout();
    // Closing marks the file clean and removes the shared objects, so that
    // the administrators' tool and the next start find it as it was left.
    db.close();
    return true;
}

void TMainForm::backupTimerTimer()
{
    // Re-armed first, for 86400000 ms (24 hours), so the next day's backup still runs if this one
    // fails.
    ui.startTimer(86400000);
    bool done = tryDatabaseWork(
        [this] {
            {
                TBackupForm backup(db, ui, clock);
                watchBackups(backup);
                db.beginTransaction(dbDatabase::dbExclusiveLock);
                backup.runDailyBackup();
            }
            db.commit();
        },
        "這次沒有進行每日備份.");
    // The status is refreshed only when the backup work ended without a database error.
    if (done) refreshStatus();
}

// ---------------------------------------------------------------- first run

namespace {

// The company that makes and supports the program (its own first customer).
const char* vendorName = "雲杉資訊科技有限公司";
const char* vendorAddress = "香港九龍觀塘鴻圖道 57 號雲杉中心 18 樓";
const char* vendorPerson = "客戶服務部";
const char* vendorTelephone = "+852 2100 8001";
const char* vendorFax = "+852 2100 8002";
const char* vendorEmail = "service@yunshan.example";
const char* vendorWebsite = "http://www.yunshan.example";
const char* vendorRemark =
    "雲杉資訊科技有限公司專為中小型企業設計及支援商業軟件, 包括本客戶管理系統. "
    "本公司提供安裝, 培訓, 資料備份及系統維護服務, 如有任何查詢, 歡迎致電或電郵客戶服務部.";
const char* adminEmail = "admin@yunshan.example";

// Inserts a record with the given id and name and returns a reference to it, so a customer can be
// linked to it.
template <class T>
dbReference<T> insertClassification(const char* id, const char* name)
{
    T record;
    record.id = id;
    record.name = name;
    return dbReference<T>(insertWithOid(record));
}

}  // namespace

// Runs inside startUp's transaction on a first run. The administrator is inserted before the
// customer so createdBy can refer to it, and the customer goes in last, once every record it
// refers to exists.
void TMainForm::seedDatabase()
{
    ServerSetup setup;
    setup.port = 8001;
    setup.autoStart = true;
    dbCursor<ServerSetup>::insert(setup);
    // Kept in step with the row just inserted, unless an override is set.
    serverPort = portOverride != 0 ? portOverride : 8001;

    Customer vendor;
    vendor.id = "10000";
    vendor.name = vendorName;
    vendor.address = vendorAddress;
    vendor.person = vendorPerson;
    vendor.telephone = vendorTelephone;
    vendor.fax = vendorFax;
    vendor.email = vendorEmail;
    vendor.website = vendorWebsite;
    vendor.remark = vendorRemark;
    vendor.lastUpdate = vendor.createDate = dbDateTime(int32_t(clock()));

    // The buffer takes the texts that setEmployeePassword produces for the seeded administrator.
    vordaBuffer texts;
    Employee admin;
    admin.id = seededAdminId;
    setEmployeePassword(admin, seededAdminPassword, texts);
    admin.name = "Adminstrator";
    admin.hkid = "";
    admin.tel = "";
    admin.email = adminEmail;
    admin.remark = "";
    admin.permission = 32767;
    dbReference<Employee> adminRef(insertWithOid(admin));
    vendor.createdBy = vendor.modifiedBy = adminRef;

    BasicSetup basic;
    basic.row = 20;
    basic.customerCategory = "類別";
    basic.customerLevel = "級別";
    basic.customerArea = "地區";
    dbCursor<BasicSetup>::insert(basic);

    // Only the reference linked to the customer is kept; the other classifications are inserted
    // for choice later.
    vendor.category = insertClassification<CustomerCategory>("100", "軟件");
    insertClassification<CustomerCategory>("101", "硬件");
    insertClassification<CustomerCategory>("102", "其他");

    insertClassification<CustomerLevel>("100", "咨詢");
    insertClassification<CustomerLevel>("101", "接觸");
    insertClassification<CustomerLevel>("102", "客戶");
    vendor.level = insertClassification<CustomerLevel>("102", "VIP");

    vendor.area = insertClassification<CustomerArea>("100", "香港");
    insertClassification<CustomerArea>("101", "台灣");
    insertClassification<CustomerArea>("102", "其他");

    insertWithOid(vendor);
}
