#pragma once
// The program's main window: the top bar of four buttons over the read-only
// log and, beside it, the state of the server (where browsers reach it, who
// is logged in, the last backup). What the buttons, the links and the close
// do is handed in by the host.

#include <QMainWindow>
#include <functional>
#include <string>

class QGridLayout;
class QPlainTextEdit;
struct HostStatus;

class QtMainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* caption = "客戶管理系統 (網上版)";

    explicit QtMainWindow(QWidget* parent = nullptr);

    void appendLog(const QString& line);
    QString logText() const;
    void showStatus(const HostStatus& status);

    std::function<void()> onServerSetup;
    std::function<void()> onBackup;
    std::function<void()> onHelp;
    std::function<void()> onOpenLoginPage;
    // A link of the status panel was clicked.
    std::function<void(const std::string& url)> onOpenUrl;
    // The close sequence: false keeps the window open.
    std::function<bool()> onClose;

    // Lets the next close through without running the close sequence (it
    // has run, or the program ends without it).
    void allowClose() { closeAllowed = true; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* makeStatusPanel(QWidget* parent);

    QPlainTextEdit* log;
    QGridLayout* statusGrid = nullptr;
    int logLines = 0;
    bool closeAllowed = false;
};
