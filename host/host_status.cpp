/*
 * Turns the host's state into what the status view shows: serverUrls builds browser addresses from
 * local addresses and a port, and statusRows lays a HostStatus out as captioned rows.
 */
#include "host/host_status.h"

#include "host/main_form.h"

std::vector<std::string> serverUrls(const std::vector<std::string>& addresses, int port)
{
    std::vector<std::string> urls;
    for (const std::string& address : addresses) {
        std::string url = "http://";
        url += address;
        if (port != 80) {
            url += ':';
            url += std::to_string(port);
        }
        url += '/';
        urls.push_back(url);
    }
    return urls;
}

std::vector<StatusRow> statusRows(const HostStatus& status)
{
    std::vector<StatusRow> rows;
    rows.push_back({"伺服器", status.serverRunning ? "運行中" : "已停止"});
    std::string port = std::to_string(status.port);
    // While running, a port saved since the start differs from the one listened on, so the row
    // shows both.
    if (status.serverRunning && status.storedPort != status.port)
        port += " (已儲存 " + std::to_string(status.storedPort) + ", 重新執行系統後生效)";
    rows.push_back({"Port", port});
    if (status.serverRunning) {
        std::string caption = "網址";
        // Only the first address row keeps the caption; the rest and the login row continue it.
        // With no addresses, the login row takes the caption.
        for (const std::string& url : status.urls) {
            rows.push_back({caption, url, true});
            caption.clear();
        }
        rows.push_back({caption, status.loginUrl, true});
    }
    rows.push_back({"已登入員工", std::to_string(status.loggedIn)});
    if (status.lastBackupTime == 0) {
        rows.push_back({"最後備份", "未有備份"});
    } else {
        rows.push_back({"最後備份", logTime(status.lastBackupTime) + (status.lastBackupOk ? "" : " (失敗)")});
        rows.push_back({"備份位置", status.lastBackupWhere});
        if (!status.lastBackupOk && !status.lastBackupProblem.empty())
            rows.push_back({"失敗原因", status.lastBackupProblem});
    }
    return rows;
}
