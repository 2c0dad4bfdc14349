/*
 * Checks a file restored from a backup before it replaces a *.zrt database. It opens the file
 * read-only under a shared lock and runs the image consistency check. A failed open, a read
 * exception or any reported problems become one message; any other target name passes with an
 * empty string.
 */
#include "host/restore_check.h"

#include "engine286/database.h"
#include "engine286/dbcheck.h"

std::string restoredDatabaseProblem(const std::filesystem::path& finalName, const std::filesystem::path& restored)
{
    if (finalName.extension() != ".zrt") return "";
    dbDatabase db(dbDatabase::dbReadOnly);
    if (!db.open("restored", restored.c_str())) return "the restored database file cannot be opened";
    std::string problem;
    try {
        db.beginTransaction(dbDatabase::dbSharedLock);
        std::error_code ec;
        // A size that cannot be read is passed to the check as 0.
        size_t size = size_t(std::filesystem::file_size(restored, ec));
        dbCheckReport report = checkDatabaseImage(db.getBase(), ec ? 0 : size);
        if (!report.ok())
            problem = "the restored database file is damaged (" + std::to_string(report.problems.size()) +
                      " problems, the first: " + report.problems.front() + ")";
    } catch (const dbException&) {
        problem = "the restored database file cannot be read";
    }
    db.commit();
    db.close();
    return problem;
}
