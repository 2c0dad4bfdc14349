/*
 * Implements the host's user interface on Qt: log lines, the status panel, modal dialogs, file and
 * folder choosers, the backup progress dialog and the single-shot backup timer. The QtUi built
 * most recently is registered in activeUi, so runGuarded can put an error both in the log and in a
 * dialog. In unattended mode each dialog method returns at once with a no, empty or zero result,
 * and messages go to stderr. isOccupied combines the busy depth, the progress flag, the automatic
 * backup notice and any modal widget. The timer and the close dialogs use it to wait for other
 * work to end.
 */
#include "host/qt/qt_ui.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QScreen>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine286/database.h"
#include "host/main_form.h"
#include "host/qt/about_dialog.h"
#include "host/qt/backup_dialog.h"
#include "host/qt/folder_select_dialog.h"
#include "host/qt/main_window.h"
#include "host/qt/server_setup_dialog.h"
#include "host/qt/yes_no_dialog.h"

namespace {

// Set by each QtUi constructor, and cleared by a destructor only when it still points at that
// instance.
QtUi* activeUi = nullptr;

const char* backupFilter = "備份檔案 (*.zrb)";

}  // namespace

// dbException and std::exception are turned into a message here instead of leaving the event
// handler. A database error without text falls back to a text built from its error code. Other
// exception types are not caught.
void runGuarded(const std::function<void()>& handler)
{
    std::string text;
    try {
        handler();
        return;
    } catch (const dbException& e) {
        text = e.getMsg() != nullptr ? e.getMsg() : "資料庫錯誤 (" + std::to_string(e.getErrCode()) + ")";
    } catch (const std::exception& e) {
        text = e.what();
    }
    // With no QtUi registered, the text goes to stderr only.
    if (activeUi != nullptr) {
        // Shown, and kept in the log with its time.
        activeUi->appendLog(logTime(time(nullptr)) + " 錯誤: " + text);
        activeUi->messageDialog(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

QtUi::QtUi(QObject* parent) : QObject(parent)
{
    activeUi = this;
    backupTimer.setObjectName("backupTimer");
    // The timer is single shot, so each firing needs a new startTimer call. timerFired restarts it
    // itself only while the interface is occupied.
    backupTimer.setSingleShot(true);
    // A coarse timer may fire minutes early over a day: the backup must come
    // after midnight.
    backupTimer.setTimerType(Qt::PreciseTimer);
    connect(&backupTimer, &QTimer::timeout, this, &QtUi::timerFired);
}

QtUi::~QtUi()
{
    // The automatic backup notice may still exist at this point. Deleting a null pointer does
    // nothing.
    delete autoDialog;
    if (activeUi == this) activeUi = nullptr;
}

QWidget* QtUi::dialogOwner() const
{
    // Dialogs are parented to the top modal widget so that a dialog opened from another one stacks
    // above it. The main window is used only while it is visible; otherwise the dialog has no
    // parent.
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (mainWindow != nullptr && mainWindow->isVisible()) return mainWindow;
    return nullptr;
}

int QtUi::runModal(QWidget& widget)
{
    // Every caller in this file passes a QDialog subclass, and the static_cast relies on that.
    auto& dialog = static_cast<QDialog&>(widget);
    dialog.adjustSize();
    QScreen* screen = dialog.parentWidget() != nullptr ? dialog.parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr) dialog.move(screen->availableGeometry().center() - dialog.rect().center());
    // The hourglass of long work is not for the question asked meanwhile.
    bool waiting = QApplication::overrideCursor() != nullptr;
    // The override cursor works as a stack: the arrow is pushed over the wait cursor and popped
    // after the dialog, so the wait cursor comes back.
    if (waiting) QApplication::setOverrideCursor(Qt::ArrowCursor);
    int result = dialog.exec();
    if (waiting) QApplication::restoreOverrideCursor();
    return result;
}

bool QtUi::isOccupied() const
{
    return busyDepth > 0 || progressVisible || autoDialog != nullptr || QApplication::activeModalWidget() != nullptr;
}

void QtUi::closeDialogs()
{
    // Closing one modal dialog may reveal another beneath it, so the loop repeats up to 100 times.
    // It stops at the automatic backup notice, at a backup dialog still working, or when a dialog
    // stays active after being asked to close. The caller retries later.
    for (int tries = 0; tries < 100; tries++) {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == autoDialog) return;
        if (auto* backup = qobject_cast<QtBackupDialog*>(modal)) {
            if (backup->isBusy()) return;  // its work ends first
            backup->abandon();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else {
            modal->close();
        }
        if (QApplication::activeModalWidget() == modal) return;
    }
}

void QtUi::appendLog(const std::string& line)
{
    // Web workers log too: their lines are handed to the window's thread.
    if (QThread::currentThread() != thread()) {
        // The line is captured by value and queued to this object's thread, so the call still has
        // its text when it runs there.
        QMetaObject::invokeMethod(this, [this, line] { appendLog(line); }, Qt::QueuedConnection);
        return;
    }
    if (mainWindow != nullptr) mainWindow->appendLog(QString::fromStdString(line));
    // Without a window the line goes to stdout so it is not lost; logEcho sends it there as well.
    // The flush makes it appear at once when stdout is a file or pipe.
    if (logEcho || mainWindow == nullptr) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
}

void QtUi::showStatus(const HostStatus& status)
{
    if (mainWindow != nullptr) mainWindow->showStatus(status);
}

void QtUi::messageDialog(const std::string& text)
{
    if (unattended) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    QtYesNoDialog dialog(dialogOwner());
    dialog.setupMessage(text);
    runModal(dialog);
}

bool QtUi::confirmDialog(const std::string& text)
{
    // Unattended, every question is answered no, so nothing waits for a person.
    if (unattended) return false;
    QtYesNoDialog dialog(dialogOwner());
    dialog.setupQuestion(text);
    runModal(dialog);
    return dialog.answeredYes();
}

bool QtUi::askYesNo(const std::string& text, const std::string& yesCaption, const std::string& noCaption)
{
    if (unattended) return false;
    QtYesNoDialog dialog(dialogOwner());
    dialog.setupCustom(text, yesCaption, noCaption);
    runModal(dialog);
    return dialog.answeredYes();
}

std::optional<std::string> QtUi::chooseSaveFile(const std::string& title, const std::string& startFolder,
                                                const std::string& defaultName)
{
    if (unattended) return std::nullopt;
    QFileDialog dialog(dialogOwner(), QString::fromStdString(title), QString::fromStdString(startFolder));
    dialog.setObjectName("SaveDialog1");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(backupFilter);
    // The suffix is added when the typed name has none: "daily" becomes "daily.zrb".
    dialog.setDefaultSuffix("zrb");
    // The backup asks itself before it replaces a file.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.selectFile(QString::fromStdString(defaultName));
    // A cancel or an empty selection gives no file; otherwise the first selected file is returned.
    if (runModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

std::optional<std::string> QtUi::chooseOpenFile(const std::string& startFolder, const std::string& defaultName)
{
    if (unattended) return std::nullopt;
    QFileDialog dialog(dialogOwner(), "選擇備份檔案", QString::fromStdString(startFolder));
    dialog.setObjectName("OpenDialog1");
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Any name may be typed: the restore itself tells when the file is missing.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(backupFilter);
    dialog.setDefaultSuffix("zrb");
    dialog.selectFile(QString::fromStdString(defaultName));
    if (runModal(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

std::optional<std::string> QtUi::chooseFolder(const std::string& startFolder)
{
    if (unattended) return std::nullopt;
    QtFolderSelectDialog dialog(QString::fromStdString(startFolder), dialogOwner());
    if (runModal(dialog) != QDialog::Accepted) return std::nullopt;
    return dialog.folder().toStdString();
}

int QtUi::showServerSetup(TServerSetupForm& form)
{
    if (unattended) return 0;
    QtServerSetupDialog dialog(form, dialogOwner());
    return runModal(dialog);
}

void QtUi::showBackupDialog(TBackupForm& form)
{
    if (unattended) return;
    QtBackupDialog dialog(&form, dialogOwner());
    // The previous dialog is restored afterwards, so a nested dialog leaves the outer one as the
    // progress target. QPointer turns null if that dialog is destroyed meanwhile.
    QPointer<QtBackupDialog> previous = backupDialog;
    backupDialog = &dialog;
    runModal(dialog);
    backupDialog = previous;
}

QtBackupDialog* QtUi::progressDialog()
{
    return backupDialog.data();
}

void QtUi::showAutoBackupPanel(bool visible)
{
    if (visible) {
        // An open backup dialog shows the panel itself. Only when none is open is a separate
        // notice created and made the progress target.
        if (backupDialog == nullptr) {
            // The notice over which the backup runs; it blocks the other
            // windows, yet lets the event loop paint while the work goes on.
            autoDialog = new QtBackupDialog(nullptr, dialogOwner());
            autoDialog->setWindowModality(Qt::ApplicationModal);
            autoDialog->adjustSize();
            if (QScreen* screen = QGuiApplication::primaryScreen())
                autoDialog->move(screen->availableGeometry().center() - autoDialog->rect().center());
            autoDialog->show();
            backupDialog = autoDialog;
        }
        backupDialog->showAutoBackupPanel(true);
        // The notice gets to paint before the caller's work begins.
        QCoreApplication::processEvents();
        return;
    }
    if (backupDialog != nullptr) backupDialog->showAutoBackupPanel(false);
    if (autoDialog != nullptr) {
        // backupDialog is cleared only when it points at the notice, so an open backup dialog
        // stays the progress target.
        if (backupDialog == autoDialog) backupDialog = nullptr;
        autoDialog->hide();
        delete autoDialog;
        autoDialog = nullptr;
    }
}

void QtUi::showProgress(bool visible)
{
    // The flag is kept even when no dialog shows the progress, so isOccupied still reports the
    // work.
    progressVisible = visible;
    if (QtBackupDialog* dialog = progressDialog()) dialog->showProgress(visible);
    QCoreApplication::processEvents();
}

void QtUi::setProgress(int percent)
{
    if (QtBackupDialog* dialog = progressDialog()) dialog->setProgress(percent);
    // Called after every chunk of the archive: the window keeps painting
    // and answering while the work goes on.
    QCoreApplication::processEvents();
}

void QtUi::setBusy(bool busy)
{
    if (busy) {
        // Nested calls are counted. Each true pushes a wait cursor, each false pops one, and an
        // extra false is ignored: true, true, false leaves a depth of 1 and the wait cursor still
        // shown.
        busyDepth++;
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else if (busyDepth > 0) {
        busyDepth--;
        QApplication::restoreOverrideCursor();
    }
    if (QtBackupDialog* dialog = progressDialog()) dialog->setBusy(busy);
}

void QtUi::showAbout()
{
    // The main window is hidden even when unattended, before the about dialog.
    if (mainWindow != nullptr) mainWindow->hide();
    if (unattended) return;
    QtAboutDialog dialog;
    runModal(dialog);
}

bool QtUi::openUrl(const std::string& url)
{
    QString text = QString::fromStdString(url);
    // Only http and https addresses go to the browser as web links; anything else is opened as a
    // local path.
    bool web = text.startsWith("http://") || text.startsWith("https://");
    return QDesktopServices::openUrl(web ? QUrl(text) : QUrl::fromLocalFile(text));
}

void QtUi::startTimer(int64_t intervalMs)
{
    // QTimer takes an int number of milliseconds. The clamp keeps at most INT_MAX, about 24.8
    // days, and turns a negative interval into 0, which fires on the next event loop pass. A day
    // is 86,400,000 ms and fits.
    backupTimer.start(int(std::clamp<int64_t>(intervalMs, 0, INT_MAX)));
}

void QtUi::timerFired()
{
    // Not in the middle of other work or while a dialog waits: try again shortly.
    if (isOccupied()) {
        // The retry comes after one second, and the check repeats until the interface is free.
        backupTimer.start(1000);
        return;
    }
    // An unset handler leaves the firing unused; a set one runs guarded, so its errors are shown
    // rather than thrown.
    if (onTimer) runGuarded(onTimer);
}

void QtUi::endProcess(int code)
{
    // _Exit skips destructors and atexit handlers, so buffered output is flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(code);
}
