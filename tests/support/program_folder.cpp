/*
 * Saves the working directory, moves into the temporary folder with a login page, and sets TZ; the
 * destructor moves back and unsets TZ.
 */
#include "support/program_folder.h"

#include <cstdlib>
#include <ctime>

ProgramFolder::ProgramFolder() : saved(std::filesystem::current_path())
{
    std::filesystem::current_path(dir.path());
    writeFile(dir.file("login.htm"), "<html>login</html>");
    setenv("TZ", "Asia/Hong_Kong", 1);
    tzset();
}

ProgramFolder::~ProgramFolder()
{
    std::error_code ec;
    std::filesystem::current_path(saved, ec);
    unsetenv("TZ");
    tzset();
}
