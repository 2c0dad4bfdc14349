#pragma once
// What the main window shows beside its log: whether the web server runs,
// where browsers reach it, how many employees are logged in and the last
// backup. The console shows the same on request.

#include <ctime>
#include <string>
#include <vector>

struct HostStatus {
    bool serverRunning = false;
    int port = 0;                   // listened on; the stored one while not running
    int storedPort = 0;             // ServerSetup's port, used from the next start
    std::vector<std::string> urls;  // addresses under which browsers reach the server
    std::string loginUrl;           // the login page on this machine
    int loggedIn = 0;               // employees logged in (LoginSession records)
    time_t lastBackupTime = 0;      // 0: no backup known
    std::string lastBackupWhere;    // the archive file(s)
    bool lastBackupOk = true;
    std::string lastBackupProblem;  // why the last backup failed, when it did
};

// The addresses as browsers take them ("http://192.168.1.5:8001/"); the
// port is left out when it is 80.
std::vector<std::string> serverUrls(const std::vector<std::string>& addresses, int port);

// One line of the status: a caption (empty on the lines that continue the
// one before) and its text; links are addresses to open in the browser.
struct StatusRow {
    std::string caption;
    std::string text;
    bool link = false;
};
std::vector<StatusRow> statusRows(const HostStatus& status);
