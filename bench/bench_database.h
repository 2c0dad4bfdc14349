#pragma once
// What the page benchmarks share: the program's database opened in a fresh
// temporary folder (removed again at the end) with the pages working on it,
// and classification values made the way the classification pages make them.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/page_framework.h"
#include "host/main_form.h"
#include "vorda/vorda_database.h"

class BenchDatabase {
public:
    // `name` starts the folder's name, below the current folder.
    explicit BenchDatabase(const char* name)
    {
        std::string pattern = std::filesystem::current_path().string() + "/" + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        std::filesystem::current_path(folder);
        db = makeHostDatabase();
        if (!db->open("Tarnwicke")) std::abort();
        setApplicationDatabase(db.get());
    }
    ~BenchDatabase()
    {
        db->close();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    BenchDatabase(const BenchDatabase&) = delete;
    BenchDatabase& operator=(const BenchDatabase&) = delete;

    std::string folder;
    std::unique_ptr<vordaDatabase> db;
};

// One value of classification T per name, with the codes 100, 101, ...
template <class T>
std::vector<oid_t> benchClassValues(const char* const* names, int n)
{
    std::vector<oid_t> oids;
    for (int i = 0; i < n; i++) {
        std::string id = std::to_string(100 + i);
        T record;
        record.id = id.c_str();
        record.name = names[i];
        oids.push_back(insertWithOid(record));
    }
    return oids;
}
