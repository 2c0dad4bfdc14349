#pragma once
// The host's main logic: start-up, first-run seeding, the web server,
// the daily timer, the server setup exchange, help and the close sequence.

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "host/host_status.h"
#include "host/host_ui.h"
#include "vorda/vorda_database.h"

// The product's database, constructed as the host needs it.
std::unique_ptr<vordaDatabase> makeHostDatabase();

// Milliseconds from `now` until one second after the next local midnight.
int64_t msUntilAfterMidnight(time_t now);

// The machine's IPv4 addresses joined by " 或 "; empty when the host name
// does not resolve.
std::string localAddressList();

// Local date and time as the log shows it ("2024-05-31 17:04:09").
std::string logTime(time_t when);

// Text for the log when the server cannot listen.
std::string serverStartFailureText(int port, const std::string& reason);

class TMainForm {
public:
    TMainForm(vordaDatabase& db, HostUi& ui, ServerControl& server);
    ~TMainForm();
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // The clock (seconds); tests replace it.
    std::function<time_t()> clock = [] { return time(nullptr); };
    // Whether to open the browser when the server starts.
    bool openBrowser = true;
    // A port for this run only (0: the stored one).
    int portOverride = 0;

    // The start-up sequence; false when the program must end (the message
    // has been shown).
    bool FormShow();
    void startServer();
    void serverSetupButtonClick();
    void backupButtonClick();
    void helpButtonClick();
    // The close sequence; `ask` false skips the question (a service being
    // stopped). Returns false when the user cancelled.
    bool FormClose(bool ask = true);
    void backupTimerTimer();

    // What the window shows beside the log; reads the database (call it
    // with no transaction of this thread open).
    HostStatus status();
    // Shows the status in the user interface.
    void refreshStatus();
    // Opens the login page of the running server in the browser.
    void openLoginPage();

    bool isServerStarted() const { return serverStarted; }
    // Why the last start of the server failed; empty when it did not.
    const std::string& serverStartFailure() const { return serverFailure; }
    int getServerPort() const { return serverPort; }
    const std::string& loginPage() const { return startPage; }
    vordaDatabase& database() { return db; }
    HostUi& userInterface() { return ui; }

    // The first-run records; public for tests.
    void seedDatabase();

private:
    // Runs work that reads or changes the database. A wait for another
    // program's lock ends only while this program is being stopped; then,
    // or on another engine error, the work's changes are rolled back and the
    // log says what was not done. False when the work did not complete.
    bool tryDatabaseWork(const std::function<void()>& work, const std::string& notDone);
    // The start-up after the database is open.
    void startUp();
    // The backups a backup form makes go to the log and the status.
    void watchBackups(TBackupForm& form);
    std::string loginUrl() const;

    vordaDatabase& db;
    HostUi& ui;
    ServerControl& server;
    int serverPort = 0;
    bool serverStarted = false;
    bool serverStopped = false;
    int runningPort = 0;  // the port the server listens on, once started
    time_t lastBackupTime = 0;
    std::string lastBackupWhere;
    bool lastBackupOk = true;
    std::string lastBackupProblem;
    std::string startPage;  // login.htm
    std::string serverFailure;
};
