#pragma once
// A fresh program folder for a test of the host: a temporary folder with a
// login page, made the current directory, and the local time of Hong Kong;
// both are put back when it goes.

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

class ProgramFolder {
public:
    ProgramFolder();
    ~ProgramFolder();
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;
    const std::string& path() const { return dir.path(); }
    std::string file(const std::string& name) const { return dir.file(name); }

private:
    TempDir dir;
    std::filesystem::path saved;
};
