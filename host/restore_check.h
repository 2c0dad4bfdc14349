#pragma once
// The check a database file restored from a backup must pass before it may
// replace the database: the archive format has no checksum for stored
// chunks, so damage inside one is found only here.

#include <filesystem>
#include <string>

// What is wrong with `restored` when it is to become the database file
// `finalName`; empty when it opens read-only and its consistency check
// finds nothing, or when `finalName` is not a database file (*.zrt).
std::string restoredDatabaseProblem(const std::filesystem::path& finalName, const std::filesystem::path& restored);
