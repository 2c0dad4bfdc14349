/*
 * Keeps uploaded request bodies as files in a folder of this run, made inside a base folder that
 * belongs to this user. prepare makes the base private, deletes run folders whose directory lock
 * nobody holds, then creates this run's folder with mkdtemp and keeps an exclusive flock on it for
 * as long as the object keeps the folder. That lock is what tells other servers the folder is
 * still in use. store writes one file there and reports its device and inode, and remove deletes a
 * path only while it still has that identity. The mutex guards base, folder and lockFd; setBase
 * and the destructor drop the current run folder, so the next prepare starts over.
 */
#include "engine286/uploadfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine286/file.h"

namespace {

constexpr char runPrefix[] = "run-";

// The folder exists as a real folder of this user that nobody else may use,
// creating it when it does not.
bool privateFolder(const std::string& path)
{
    // EEXIST is accepted so an existing base goes on to the checks; lstat rather than stat makes a
    // symlink in the base's place fail S_ISDIR.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Group and other bits are stripped, e.g. 0755 becomes 0700; a failing chmod refuses the
    // folder.
    return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace

UploadFolder::UploadFolder() : base(defaultBase()) {}

UploadFolder::~UploadFolder()
{
    removeOwnFolder();
}

std::string UploadFolder::defaultBase()
{
    const char* tmp = std::getenv("TMPDIR");
    // A relative or empty TMPDIR falls back to /tmp; trimming makes "/var/tmp/" and "/var/tmp" the
    // same base.
    std::string dir = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir + "/tarnwicke-uploads-" + std::to_string(::geteuid());
}

void UploadFolder::setBase(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(mutex);
    removeOwnFolder();
    base = folder;
}

void UploadFolder::removeOwnFolder()
{
    // The lock is dropped only after the tree is gone, so other servers see the folder as live
    // until then.
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    ::close(lockFd);
    lockFd = -1;
    folder.clear();
}

void UploadFolder::removeEndedRuns()
{
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> ended;
    while (dirent* e = ::readdir(dir)) {
        if (std::strncmp(e->d_name, runPrefix, sizeof runPrefix - 1) != 0) continue;
        std::string run = base + "/" + e->d_name;
        // A running server holds the lock on its folder; a folder whose lock
        // is free belongs to a run that has ended.
        int fd = ::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock also conflicts with this process's own lockFd, so this run's folder is never
        // counted as ended.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ended.push_back(run);
        ::close(fd);
    }
    ::closedir(dir);
    // Deleting waits until the directory stream is closed; errors are ignored.
    for (const std::string& run : ended) {
        std::error_code ec;
        std::filesystem::remove_all(run, ec);
    }
}

bool UploadFolder::prepare()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!folder.empty()) return true;
    if (!privateFolder(base)) {
        std::fprintf(stderr, "UploadFolder: cannot use %s for uploaded files\n", base.c_str());
        return false;
    }
    removeEndedRuns();
    std::string pattern = base + "/" + runPrefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        std::fprintf(stderr, "UploadFolder: cannot create a folder in %s: %s\n", base.c_str(), std::strerror(errno));
        return false;
    }
    lockFd = ::open(name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Without the lock, another server could remove the folder as ended, so a failure undoes the
    // creation.
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        if (lockFd >= 0) ::close(lockFd);
        lockFd = -1;
        ::rmdir(name.data());
        return false;
    }
    folder = name.data();
    return true;
}

std::string UploadFolder::path()
{
    std::lock_guard<std::mutex> guard(mutex);
    return folder;
}

bool UploadFolder::store(const char* data, size_t size, std::string& path, uint64_t& device, uint64_t& inode)
{
    if (!prepare()) return false;
    int fd = -1;
    if (createTempFile(this->path(), "upload-", 0600, fd, path) != 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    // A short write continues from where it stopped and EINTR retries; a zero or failing write
    // ends with failure.
    while (ok && size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            data += n;
            size -= size_t(n);
        }
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return false;
    }
    device = uint64_t(st.st_dev);
    inode = uint64_t(st.st_ino);
    return true;
}

void UploadFolder::remove(const std::string& path, uint64_t device, uint64_t inode)
{
    struct stat st;
    // lstat gives a symlink its own inode, so a link or another file put at the path is left
    // alone.
    if (::lstat(path.c_str(), &st) == 0 && uint64_t(st.st_dev) == device && uint64_t(st.st_ino) == inode) {
        ::unlink(path.c_str());
    }
}
