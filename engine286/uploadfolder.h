#pragma once
// Where the web server stores uploaded files: a folder of this user's only
// (mode 0700) outside the program folder, by default
// $TMPDIR/tarnwicke-uploads-<uid>, holding one folder per running server.
// A server's folder is locked while it runs; the folders of runs that ended
// without cleaning up (a crash) are removed when the next server starts.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class UploadFolder {
public:
    UploadFolder();
    // Removes this run's folder with what is left in it.
    ~UploadFolder();
    UploadFolder(const UploadFolder&) = delete;
    UploadFolder& operator=(const UploadFolder&) = delete;

    // $TMPDIR (or /tmp) and "/tarnwicke-uploads-" and the user id.
    static std::string defaultBase();
    // The folder holding the runs' folders; takes effect at the next prepare.
    void setBase(const std::string& folder);
    const std::string& getBase() const { return base; }

    // Removes what ended runs left and creates this run's folder (once).
    // False, with a message on the standard error stream, when it cannot.
    bool prepare();
    // Stores the bytes as a new file in this run's folder and tells its path
    // and identity; false (and nothing kept) when it cannot.
    bool store(const char* data, size_t size, std::string& path, uint64_t& device, uint64_t& inode);
    // Removes a stored file if it is still the very file that was stored.
    static void remove(const std::string& path, uint64_t device, uint64_t inode);
    // This run's folder, or empty before prepare succeeded.
    std::string path();

private:
    void removeEndedRuns();
    void removeOwnFolder();

    std::mutex mutex;
    std::string base;
    std::string folder;  // this run's
    int lockFd = -1;     // this run's folder, locked
};
