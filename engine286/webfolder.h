#pragma once
// The web files the server hands out: files of a few web types inside the
// program folder, never a hidden one, a link leading out of the folder, or a
// file of another kind (the database, backups, sources).

#include <cstdint>
#include <string>

class WebFolder {
public:
    // An opened web file.
    class File {
    public:
        File() = default;
        ~File();
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        uint64_t size() const { return bytes; }
        const char* contentType() const { return type; }
        // Reads the whole file into `data` (size() bytes); false when it
        // could not be read completely.
        bool readAll(char* data);

    private:
        friend class WebFolder;
        int fd = -1;
        uint64_t bytes = 0;
        const char* type = nullptr;
    };

    WebFolder();
    ~WebFolder();
    WebFolder(const WebFolder&) = delete;
    WebFolder& operator=(const WebFolder&) = delete;

    void setFolder(const std::string& folder);
    const std::string& getFolder() const { return folder; }
    // Opens the regular web file a decoded request path names; false when
    // there is none that may be served.
    bool open(const std::string& path, File& file);

    // The Content-Type served for a file name, or null when such files are
    // not served.
    static const char* contentTypeOf(const std::string& fileName);

private:
    int openServable(const std::string& path, const char*& contentType);

    std::string folder;  // as resolved by realpath
    int rootFd = -1;     // the folder, opened for lookups
};
