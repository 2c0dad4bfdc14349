/*
 * Keeps the backup settings in a BackupRecord row (the first one the cursor selects) and writes
 * and restores archives of the database file. The constructor copies the row into the public
 * control fields and FormClose writes them back; automaticBackup reads the row itself, so it sees
 * only settings that FormClose has already stored. Automatic backups rotate a number kept in the
 * row and write one file for each enabled folder through backupToFile, while backupClick and
 * restoreClick drive their dialogs through ui. archiveTo and restoreClick share partBaseName and
 * restoring with the disk-request callback, and every backup result passes through reportArchive,
 * which sets lastProblem.
 */
#include "host/backup_form.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "app/tables.h"
#include "engine286/cursor.h"
#include "host/archive.h"
#include "host/restore_check.h"

namespace fs = std::filesystem;

namespace {

// The least room a first volume needs to hold the archive's head and a chunk.
constexpr int64_t smallestVolume = BackupArchive::volumeMargin + 4096;

// Strips spaces, tabs, CR and LF at both ends; "  a b\n" gives "a b", and text made only of those
// characters gives an empty string.
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// An empty path is rejected before the filesystem is asked; the error_code overload turns a
// missing or unreadable path into false instead of throwing.
bool isFolder(const std::string& p)
{
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

bool exists(const std::string& p)
{
    std::error_code ec;
    return fs::exists(p, ec);
}

// Builds 00:00:00 of the local calendar day that contains now, the form in which backup dates are
// compared by day.
dbDateTime todayAtMidnight(time_t now)
{
    std::tm t;
    localtime_r(&now, &t);
    return dbDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, 0, 0, 0);
}

}  // namespace

std::string formatTimeOfDay(const dbDateTime& t)
{
    // A negative stamp marks no value. The % 100 keeps each field to two digits so the text fits
    // the eight-byte buffer.
    if (t.stamp < 0) return "00:00";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", int(t.hour()) % 100, int(t.minute()) % 100);
    return buf;
}

void setTimeOfDay(dbDateTime& t, const std::string& text, time_t now)
{
    // Accepts only two digits, a colon and two digits at the start; "7:30" or "ab:cd" leave t
    // untouched, and any characters after the fifth are ignored.
    if (text.size() < 5 || text[2] != ':') return;
    for (int i : {0, 1, 3, 4})
        if (!std::isdigit(static_cast<unsigned char>(text[size_t(i)]))) return;
    int hour = (text[0] - '0') * 10 + (text[1] - '0');
    int minute = (text[3] - '0') * 10 + (text[4] - '0');
    // The date is kept from t, or taken from now when t has no value; "07:30" on some day of t
    // gives that day at 07:30:00, and "23:59" gives 23:59:59.
    time_t base = t.stamp < 0 ? now : time_t(t.stamp);
    std::tm parts;
    localtime_r(&base, &parts);
    t = dbDateTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, hour, minute, minute == 59 ? 59 : 0);
}

TBackupForm::TBackupForm(vordaDatabase& database, HostUi& userInterface, std::function<time_t()> now)
    : db(database), ui(userInterface), clock(std::move(now))
{
    // When the table is empty a default row is inserted and committed, then everything is selected
    // again so that cursor points at the new row.
    dbCursor<BackupRecord> cursor(dbCursorForUpdate);
    if (cursor.selectAll() == 0) {
        BackupRecord record;
        record.lastBackupDate = todayAtMidnight(clock());
        record.everytime = false;
        record.everyday = true;
        record.lastBackup = 0;
        const std::string& folder = db.programFolder;
        // The default keep count is 3 when the program folder's path ends in "db" and 7 otherwise.
        record.totalBackup = folder.size() >= 2 && folder.compare(folder.size() - 2, 2, "db") == 0 ? 3 : 7;
        record.path = "";
        record.path2 = "";
        dbCursor<BackupRecord>::insert(record);
        db.commit();
        cursor.selectAll();
    }
    everyday = cursor->everyday;
    everytime = cursor->everytime;
    // A stored count outside 1 to 100 is clamped, so a stored 0 shows as 1.
    totalBackup = std::clamp(int(cursor->totalBackup), 1, 100);
    backupPath = cursor->backupPath;
    // A null stored string loads as an empty folder.
    path = cursor->path != nullptr ? cursor->path : "";
    backupPath2 = cursor->backupPath2;
    path2 = cursor->path2 != nullptr ? cursor->path2 : "";
    // Only the time-of-day part of lastBackupDate is shown and edited; FormClose writes it back
    // into that same field.
    backupTime = formatTimeOfDay(cursor->lastBackupDate);
    db.commit();
}

std::string TBackupForm::databaseFile() const
{
    // The database file is programFolder/dbName.zrt, the only file each backup archives.
    return db.programFolder + "/" + db.dbName + ".zrt";
}

std::vector<std::string> TBackupForm::automaticTargets(int n) const
{
    std::vector<std::string> targets;
    // With dbName "shop" and n 2 every target is named "shop2.zrb"; each enabled folder that is
    // not blank and exists gets one copy, and when none is usable the single copy goes to the
    // program folder.
    std::string name = db.dbName + std::to_string(n) + ".zrb";
    for (auto [use, folder] : {std::pair{backupPath, path}, std::pair{backupPath2, path2}}) {
        if (use && !trim(folder).empty() && isFolder(folder)) targets.push_back(folder + "/" + name);
    }
    if (targets.empty()) targets.push_back(db.programFolder + "/" + name);
    return targets;
}

void TBackupForm::runDailyBackup()
{
    automaticBackup(true);
}

void TBackupForm::runExitBackup()
{
    automaticBackup(false);
}

void TBackupForm::automaticBackup(bool daily)
{
    dbCursor<BackupRecord> cursor(dbCursorForUpdate);
    // Nothing runs when there is no settings row or when the matching switch (everyday for daily,
    // everytime for exit) is off; the commit still ends the cursor's work.
    if (cursor.selectAll() == 0 || !(daily ? cursor->everyday : cursor->everytime)) {
        db.commit();
        return;
    }
    time_t now = clock();
    dbDateTime today = todayAtMidnight(now);
    if (daily) {
        // The last date is moved to midnight of its own day and compared with today's midnight, so
        // at most one daily backup runs per calendar day. The new date keeps the stored time of
        // day, the value the form edits as backupTime.
        dbDateTime last = cursor->lastBackupDate;
        std::string kept = formatTimeOfDay(last);
        setTimeOfDay(last, "00:00", now);
        if (last == today) {
            db.commit();
            return;
        }
        cursor->lastBackupDate = today;
        setTimeOfDay(cursor->lastBackupDate, kept, now);
    }
    // The stored number picks this run's file, and the next number is saved before any archive is
    // written; with a keep count of 7 and lastBackup 6 this run writes number 6 and stores 0, so
    // files 0 to 6 are reused in turn.
    int n = cursor->lastBackup;
    int total = std::max(1, int(cursor->totalBackup));  // a count of 0 would divide by zero
    cursor->lastBackup = int8_t((n + 1) % total);
    cursor.update();
    db.commit();

    ui.showAutoBackupPanel(true);
    // The exclusive lock covers the whole series of targets; archiveTo itself commits and locks
    // again around each archive.
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    for (const std::string& target : automaticTargets(n)) backupToFile(target);
    ui.showAutoBackupPanel(false);
    db.commit();
}

int64_t TBackupForm::freeSpaceFor(const std::string& file) const
{
    // A bare file name has no parent, so the current folder is measured.
    fs::path folder = fs::path(file).parent_path();
    if (folder.empty()) folder = ".";
    struct statvfs st;
    // When statvfs fails, and when more than 2147483647 bytes are free, the limit is 2147483647.
    if (statvfs(folder.c_str(), &st) != 0) return 2147483647;
    uint64_t free = uint64_t(st.f_bavail) * st.f_frsize;
    if (free > 2147483647ull) return 2147483647;
    // 1024 bytes are kept back and the result is at least 1; with 5000 bytes free the limit is
    // 3976, and with 600 free it is 1.
    return std::max<int64_t>(int64_t(free) - 1024, 1);
}

bool TBackupForm::archiveTo(const std::string& file, int64_t maxVolumeSize)
{
    fs::path target(file);
    // Later volumes are named from the target's stem; for "/b/shop.zrb" partBaseName is "/b/shop."
    // and volume 2 becomes "/b/shop.002".
    partBaseName = (target.parent_path() / target.stem()).string() + ".";
    ArchiveResult result;
    if (maxVolumeSize < smallestVolume) {
        // Not even one chunk would fit: asking for another disk is no help.
        result.code = ArchiveError::cannotWriteArchive;
        result.systemError = ENOSPC;
        result.detail = file + ": too little free space for a backup";
        return reportArchive(file, result);
    }
    BackupArchive archive;
    archive.title = "Backup Vorda";
    archive.compressionLevel = BackupArchive::clFastest;
    archive.maxVolumeSize = maxVolumeSize;
    archive.onProgress = [this](const std::string&, int percent, bool&) { ui.setProgress(percent); };
    archive.onNeedDisk = [this](VolumeRequest& request) {
        // Declining the prompt makes the callback return false. During a backup the next volume's
        // path, and its size limit from the free space where it will be written, are set here.
        if (!ui.askYesNo("請輸入磁碟片#" + std::to_string(request.volume), "確定", "取消")) return false;
        if (!restoring) {
            // A file of that name is replaced only once the whole archive
            // has been written.
            char number[16];
            // The % 1000 keeps the number to three digits for the 16-byte buffer.
            std::snprintf(number, sizeof number, "%03d", request.volume % 1000);
            request.path = partBaseName + number;
            request.maxVolumeSize = freeSpaceFor(request.path.string());
        }
        return true;
    };
    // The commit ends any open transaction so the exclusive lock is taken afresh and held while
    // the database file is read, then released by the final commit.
    db.commit();
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    db.touch();
    result = archive.backup({fs::path(databaseFile())}, target);
    db.commit();
    return reportArchive(file, result);
}

bool TBackupForm::reportArchive(const std::string& file, const ArchiveResult& result)
{
    // lastProblem is cleared on success so callers show only the current failure; the detail goes
    // to stderr, the shorter problem text goes to the log, and onArchive learns the outcome either
    // way.
    lastProblem = result.ok() ? "" : backupProblemText(result);
    if (!result.ok() && !result.detail.empty()) std::fprintf(stderr, "backup %s: %s\n", file.c_str(), result.detail.c_str());
    if (onArchive) onArchive(file, result.ok());
    if (!result.ok()) ui.appendLog(lastProblem);
    return result.ok();
}

bool TBackupForm::backupToFile(const std::string& file)
{
    ui.showProgress(true);
    // Automatic backups pass the largest limit, so the volume size is not tied to the target's
    // free space; a failure shows lastProblem in a dialog.
    bool ok = archiveTo(file, 2147483647);
    ui.showProgress(false);
    if (!ok) ui.messageDialog("備份失敗.\n" + lastProblem);
    return ok;
}

void TBackupForm::backupClick()
{
    // The dialog starts in the first folder when that one is enabled and otherwise in the second;
    // a blank folder leaves the start empty, so only the default name is suggested.
    std::string start = backupPath ? path : path2;
    if (trim(start).empty()) start = "";
    std::optional<std::string> chosen = ui.chooseSaveFile("請輸入備份檔案", start, db.dbName + ".zrb");
    if (!chosen || chosen->empty()) return;
    std::string file = *chosen;
    if (fs::path(file).extension().empty()) file += ".zrb";
    // The existing file is replaced only by a complete archive.
    if (exists(file) && !ui.confirmDialog(file + "已存在, 取代它嗎?")) return;
    ui.setBusy(true);
    ui.showProgress(true);
    // The first volume's limit is the free space at the target; later volumes get theirs from
    // onNeedDisk.
    bool ok = archiveTo(file, freeSpaceFor(file));
    ui.showProgress(false);
    ui.messageDialog(ok ? "備份完成." : "備份失敗.\n" + lastProblem);
    ui.setBusy(false);
}

void TBackupForm::restoreClick()
{
    // Unlike backupClick, a blank folder falls back to the program folder.
    std::string start = trim(backupPath ? path : path2);
    if (start.empty()) start = db.programFolder;
    std::optional<std::string> chosen = ui.chooseOpenFile(start, db.dbName + ".zrb");
    if (!chosen || chosen->empty()) return;
    if (!exists(*chosen)) {
        ui.messageDialog("檔案不存在.");
        return;
    }
    if (!ui.confirmDialog("修復會取代現有的資料庫, 確定嗎?")) return;
    ui.setBusy(true);
    ui.showProgress(true);
    // The write lock keeps web requests waiting until the process ends. The
    // database stays open: closing it would release the lock and let those
    // requests run against a closed database. The restored file replaces the
    // database file only once it has been read completely.
    db.beginTransaction(dbDatabase::dbExclusiveLock);
    restoring = true;
    BackupArchive archive;
    archive.onProgress = [this](const std::string&, int percent, bool&) { ui.setProgress(percent); };
    archive.onNeedDisk = [this](VolumeRequest& request) {
        return ui.askYesNo("請輸入磁碟片#" + std::to_string(request.volume), "確定", "取消");
    };
    // restoredDatabaseProblem is handed to the archive as its check of the restored database.
    archive.onCheck = restoredDatabaseProblem;
    // The archive is extracted into the program folder, where databaseFile lives.
    ArchiveResult result = archive.restore(*chosen, db.programFolder);
    ui.showProgress(false);
    ui.setBusy(false);
    if (result.ok()) {
        ui.messageDialog("修復完成. 請重新執行程式.");
    } else {
        if (!result.detail.empty()) std::fprintf(stderr, "restore %s: %s\n", chosen->c_str(), result.detail.c_str());
        ui.messageDialog("修復失敗, 現有的資料庫沒有改變. 請重新執行程式.");
    }
    // The process ends after every restore, whether it worked or not, so this run never uses the
    // locked, open database again.
    ui.endProcess(0);
}

void TBackupForm::pathButtonClick()
{
    // A cancelled choice keeps the current folder.
    if (std::optional<std::string> folder = ui.chooseFolder(path)) path = *folder;
}

void TBackupForm::path2ButtonClick()
{
    if (std::optional<std::string> folder = ui.chooseFolder(path2)) path2 = *folder;
}

void TBackupForm::helpActionExecute()
{
    // Each help page that exists is opened, so up to three pages may open.
    for (const char* page : {"/help/BackupForm.htm", "/help/install.htm", "/server_help/backup.htm"}) {
        std::string file = db.programFolder + page;
        if (exists(file)) ui.openUrl(file);
    }
}

bool TBackupForm::FormClose()
{
    // Only enabled folders are checked and each must exist as a folder; two enabled folders must
    // differ as typed, since the comparison uses the untrimmed text. Any failure returns false
    // before the record is touched.
    if (backupPath && !isFolder(path)) {
        ui.messageDialog(path + "資料夾不存在.");
        return false;
    }
    if (backupPath2 && !isFolder(path2)) {
        ui.messageDialog(path2 + "資料夾不存在.");
        return false;
    }
    if (backupPath && backupPath2 && path == path2) {
        ui.messageDialog("兩個備份位置不能相同.");
        return false;
    }
    dbCursor<BackupRecord> cursor(dbCursorForUpdate);
    if (cursor.selectAll() != 0) {
        // The trimmed copies are stored as the folder paths; backupTime sets the time of day of
        // lastBackupDate, and text not in HH:MM form leaves it unchanged.
        std::string trimmed = trim(path), trimmed2 = trim(path2);
        cursor->everytime = everytime;
        cursor->everyday = everyday;
        cursor->totalBackup = int8_t(std::clamp(totalBackup, 1, 100));
        cursor->path = trimmed.c_str();
        cursor->path2 = trimmed2.c_str();
        cursor->backupPath = backupPath;
        cursor->backupPath2 = backupPath2;
        setTimeOfDay(cursor->lastBackupDate, backupTime, clock());
        cursor.update();
    }
    db.commit();
    return true;
}
