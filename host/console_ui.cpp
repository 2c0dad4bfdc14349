/*
 * Serves the program's dialogs as text on a pair of streams: messages go to out, answers are read
 * line by line from in, and most prompts take Enter for the bracketed default and "-" to cancel.
 * When interactive is false every read returns no value without printing its prompt, and the first
 * end of input turns interactive off for good. A progress bar is redrawn in place with carriage
 * returns while progressVisible is set, and appendLog and showProgress end that line before other
 * output. showBackupDialog and showServerSetup loop over menus that call the forms' own methods.
 */
#include "host/console_ui.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <thread>
#include <cstdlib>
#include <iostream>

#include "engine286/version.h"
#include "host/backup_form.h"
#include "host/server_setup_form.h"

extern char** environ;

// True when DISPLAY or WAYLAND_DISPLAY is set to a non-empty value; an empty variable counts as
// unset.
bool displayAvailable()
{
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x) || (wayland != nullptr && *wayland);
}

ConsoleUi::ConsoleUi(std::istream& input, std::ostream& output, bool isInteractive, bool browser)
    : in(input), out(output), interactive(isInteractive), browserAllowed(browser)
{
}

void ConsoleUi::appendLog(const std::string& line)
{
    // Starts a new line first when the progress bar is showing, so the log line does not overwrite
    // it.
    if (progressVisible) out << "\n";
    out << line << std::endl;
}

void ConsoleUi::messageDialog(const std::string& text)
{
    out << "【信息】 " << text << std::endl;
    // In interactive use the message waits for Enter; otherwise it is only printed.
    if (interactive) readLine("按 Enter 繼續 (確定) ");
}

std::optional<std::string> ConsoleUi::readLine(const std::string& prompt)
{
    if (!interactive) return std::nullopt;
    out << prompt << std::flush;
    std::string line;
    if (!std::getline(in, line)) {
        interactive = false;  // input is gone: behave as a service from now on
        return std::nullopt;
    }
    // A trailing CR from Windows line endings is dropped, so "y\r" and "-\r" compare as typed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool ConsoleUi::readYesNo(const std::string& prompt, bool defaultValue)
{
    // Only the first letter counts, in either case: "Yes" gives true, "no" gives false, Enter or
    // end of input gives the default, and anything else asks again.
    for (;;) {
        std::optional<std::string> answer = readLine(prompt);
        if (!answer) return defaultValue;
        if (answer->empty()) return defaultValue;
        char c = char(std::tolower(static_cast<unsigned char>((*answer)[0])));
        if (c == 'y') return true;
        if (c == 'n') return false;
    }
}

bool ConsoleUi::confirmDialog(const std::string& text)
{
    out << "【信息】 " << text << std::endl;
    return readYesNo("是 (Y) / 否 (N) [N]: ", false);
}

bool ConsoleUi::askYesNo(const std::string& text, const std::string& yesCaption, const std::string& noCaption)
{
    out << "【信息】 " << text << std::endl;
    return readYesNo(yesCaption + " (Y) / " + noCaption + " (N) [N]: ", false);
}

std::optional<std::string> ConsoleUi::chooseSaveFile(const std::string& title, const std::string& startFolder,
                                                     const std::string& defaultName)
{
    // With startFolder "/b" and defaultName "shop.zrb" the suggestion is "/b/shop.zrb", returned
    // for an empty line; "-" or no input cancels.
    std::string suggestion = startFolder.empty() ? defaultName : startFolder + "/" + defaultName;
    out << title << " (備份檔案 *.zrb)" << std::endl;
    std::optional<std::string> line = readLine("檔案 [" + suggestion + "] (輸入 - 取消): ");
    if (!line || *line == "-") return std::nullopt;
    return line->empty() ? suggestion : *line;
}

std::optional<std::string> ConsoleUi::chooseOpenFile(const std::string& startFolder, const std::string& defaultName)
{
    std::string suggestion = startFolder.empty() ? defaultName : startFolder + "/" + defaultName;
    out << "選擇備份檔案 (*.zrb)" << std::endl;
    std::optional<std::string> line = readLine("檔案 [" + suggestion + "] (輸入 - 取消): ");
    if (!line || *line == "-") return std::nullopt;
    return line->empty() ? suggestion : *line;
}

std::optional<std::string> ConsoleUi::chooseFolder(const std::string& startFolder)
{
    out << "資料" << std::endl;
    std::optional<std::string> line = readLine("資料夾 [" + startFolder + "] (輸入 - 取消): ");
    if (!line || *line == "-") return std::nullopt;
    // Enter returns startFolder itself.
    return line->empty() ? startFolder : *line;
}

int ConsoleUi::showServerSetup(TServerSetupForm& form)
{
    // Without a terminal the setup counts as cancelled.
    if (!interactive) return TServerSetupForm::Cancel;
    out << "\n== " << TServerSetupForm::caption << " ==\n" << TServerSetupForm::note << std::endl;
    if (form.portInUse != 0) out << TServerSetupForm::portInUseText(form.portInUse) << std::endl;
    // An empty answer keeps the current port, and the autoStart question defaults to its current
    // value; given text replaces the port unchecked here.
    std::optional<std::string> port = readLine(std::string(TServerSetupForm::portLabel) + " [" + form.port + "]: ");
    if (port && !port->empty()) form.port = *port;
    form.autoStart = readYesNo(std::string(TServerSetupForm::autoStartLabel) + " (Y/N) [" +
                                   (form.autoStart ? "Y" : "N") + "]: ",
                               form.autoStart);
    // The menu repeats until a valid choice: 1/F4, 2/F5 and 3/F12 give OK, Yes and Cancel, option
    // 2 only while startEnabled, and end of input gives Cancel.
    for (;;) {
        out << "  1) " << TServerSetupForm::saveCaption << "\n";
        if (form.startEnabled) out << "  2) " << TServerSetupForm::startCaption << "\n";
        out << "  3) " << TServerSetupForm::cancelCaption << std::endl;
        std::optional<std::string> choice = readLine("> ");
        if (!choice) return TServerSetupForm::Cancel;
        if (*choice == "1" || *choice == "F4") return TServerSetupForm::OK;
        if (form.startEnabled && (*choice == "2" || *choice == "F5")) return TServerSetupForm::Yes;
        if (*choice == "3" || *choice == "F12") return TServerSetupForm::Cancel;
    }
}

void ConsoleUi::showBackupDialog(TBackupForm& form)
{
    if (!interactive) return;
    for (;;) {
        auto box = [](bool on) { return on ? "[x]" : "[ ]"; };
        out << "\n== 備份 ==\n"
            << "自動備份: a) 每日 " << box(form.everyday) << "   b) 每次離開 " << box(form.everytime) << "\n"
            << "c) 保留數目: " << form.totalBackup << "\n"
            << "d) 備份位置一: " << box(form.backupPath) << " " << form.path << "\n"
            << "e) 備份位置二: " << box(form.backupPath2) << " " << form.path2 << "\n"
            << "如果選擇兩個備份位置, 自動備份會建立兩份備份檔在兩個位置. 如果兩個都不選擇, 自動備份會在資料庫位置建立一份備份.\n"
            << "f) 執行備份   g) 執行修復 (會取代現有資料庫)   h) 說明 F1   i) 關閉 Esc" << std::endl;
        std::optional<std::string> choice = readLine("> ");
        // On end of input the settings are stored and the dialog closes whatever FormClose
        // returns, because readLine would return nothing on every later pass.
        if (!choice) {
            form.FormClose();
            return;
        }
        const std::string& c = *choice;
        if (c == "a") {
            form.everyday = !form.everyday;
        } else if (c == "b") {
            form.everytime = !form.everytime;
        } else if (c == "c") {
            std::optional<std::string> n = readLine("保留數目 (1-100): ");
            if (n && !n->empty()) {
                // atoi gives 0 for text that is not a number, so such text, like any value outside
                // 1 to 100, leaves totalBackup unchanged.
                int value = std::atoi(n->c_str());
                if (value >= 1 && value <= 100) form.totalBackup = value;
            }
        } else if (c == "d" || c == "e") {
            // use refers to the form's own flag, so the answer is stored directly; the folder is
            // asked for only when the location is switched on.
            bool& use = c == "d" ? form.backupPath : form.backupPath2;
            use = readYesNo("使用這個位置 (Y/N) [" + std::string(use ? "Y" : "N") + "]: ", use);
            if (use) {
                if (c == "d")
                    form.pathButtonClick();
                else
                    form.path2ButtonClick();
            }
        } else if (c == "f") {
            form.backupClick();
        } else if (c == "g") {
            form.restoreClick();
        } else if (c == "h" || c == "F1") {
            form.helpActionExecute();
        } else if (c == "i" || c == "Esc") {
            // Closes only when FormClose accepts the folders; otherwise its message has been shown
            // and the menu comes back.
            if (form.FormClose()) return;
        }
    }
}

void ConsoleUi::showAutoBackupPanel(bool visible)
{
    // Hiding prints nothing.
    if (visible) out << "資料庫備份中，請稍後.... " << std::endl;
}

void ConsoleUi::showProgress(bool visible)
{
    // Hiding ends the bar's line with a newline, and only when a bar was being drawn in
    // interactive use.
    if (!visible && progressVisible && interactive) out << std::endl;
    progressVisible = visible;
}

void ConsoleUi::setProgress(int percent)
{
    if (!progressVisible || !interactive) return;
    percent = std::clamp(percent, 0, 100);
    // The bar has 20 cells of 5% each: 47% fills 9 cells and leaves 11 blank.
    int filled = percent / 5;
    out << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(20 - filled), ' ') << "] " << percent << "%"
        << std::flush;
}

void ConsoleUi::showAbout()
{
    out << "\n== 關於我們 ==\n客戶管理系統 (網上版)\n版本 " << versionText() << std::endl;
}

bool ConsoleUi::openUrl(const std::string& url)
{
    // Returns false without spawning when browsers are not allowed.
    if (!browserAllowed) return false;
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to /dev/null so its messages do not mix with the console.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    bool started = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) == 0;
    if (started) {
        // Reap it in the background so no zombie stays behind.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    }
    // The file actions are needed only during posix_spawnp and are released whether or not the
    // child started.
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

void ConsoleUi::startTimer(int64_t intervalMs)
{
    timerArmed = true;
    timerDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
}

int64_t ConsoleUi::timerRemainingMs() const
{
    // -1 means no timer is armed, and a deadline already passed reads as 0; steady_clock keeps the
    // wait unaffected by changes to the wall clock.
    if (!timerArmed) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timerDeadline - std::chrono::steady_clock::now());
    return std::max<int64_t>(0, left.count());
}

void ConsoleUi::endProcess(int code)
{
    // std::_Exit runs no destructors or atexit handlers and flushes no streams, so out and all C
    // output streams are flushed first.
    out << std::flush;
    std::fflush(nullptr);
    std::_Exit(code);
}

void ConsoleUi::printMenu()
{
    // The menu is printed only in interactive use.
    if (!interactive) return;
    out << "\n客戶管理系統 (網上版): 1) 伺服器設定  2) 資料庫備份  3) 說明  4) 離開  5) 狀態" << std::endl;
}

void ConsoleUi::printStatus()
{
    out << "\n== 狀態 ==" << std::endl;
    // Rows with an empty caption are indented four spaces under the row above.
    for (const StatusRow& row : statusRows(lastStatus))
        out << (row.caption.empty() ? "    " : row.caption + ": ") << row.text << std::endl;
}
