/*
 * Opens files for the web server from one folder, resolved once, and serves only names whose
 * extension is in a fixed table. openServable refuses absolute paths, "..", NUL bytes and any
 * component starting with a dot. It then opens the file through openat2, held beneath rootFd and
 * with links refused. Only when that call is missing or meets a link does it fall back to realpath
 * and a prefix check. open keeps regular files only and hands the descriptor, size and content
 * type to a File, whose destructor closes it.
 */
#include "engine286/webfolder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

WebFolder::File::~File()
{
    if (fd >= 0) ::close(fd);
}

bool WebFolder::File::readAll(char* data)
{
    uint64_t got = 0;
    while (got < bytes) {
        // read may return fewer bytes, so it loops; EINTR retries, while end of file or an error
        // (EAGAIN included, the file being non-blocking) stops early and makes the result false.
        ssize_t r = ::read(fd, data + got, size_t(bytes - got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += uint64_t(r);
    }
    return got == bytes;
}

WebFolder::WebFolder()
{
    setFolder(".");
}

WebFolder::~WebFolder()
{
    if (rootFd >= 0) ::close(rootFd);
}

void WebFolder::setFolder(const std::string& path)
{
    // Resolving links here makes the later prefix check compare real paths; if realpath fails the
    // path is kept as given.
    char* real = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
    folder = real != nullptr ? real : path;
    std::free(real);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (rootFd >= 0) ::close(rootFd);
    // If this open fails, rootFd is -1 and openServable uses only the realpath route.
    rootFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

const char* WebFolder::contentTypeOf(const std::string& fileName)
{
    size_t slash = fileName.rfind('/');
    size_t dot = fileName.rfind('.');
    // A dot before the last slash belongs to a folder, e.g. "a.b/readme" has no extension and gets
    // null.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    std::string ext = fileName.substr(dot + 1);
    // Lowercasing lets "LOGO.PNG" match "png".
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    static const struct {
        const char* ext;
        const char* type;
    } types[] = {
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css"},
        {"js", "application/javascript"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain; charset=utf-8"},
    };
    for (const auto& t : types) {
        if (ext == t.ext) return t.type;
    }
    return nullptr;
}

bool WebFolder::open(const std::string& path, File& file)
{
    const char* type = nullptr;
    int fd = openServable(path, type);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (file.fd >= 0) ::close(file.fd);
    file.fd = fd;
    file.bytes = uint64_t(st.st_size);
    file.type = type;
    return true;
}

int WebFolder::openServable(const std::string& path, const char*& contentType)
{
    if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos
        || path.find("..") != std::string::npos) {
        return -1;
    }
    // No hidden files or folders.
    for (size_t i = 0; i < path.size(); i++) {
        // E.g. ".git/config" and "img/.x.png" are both refused.
        if (path[i] == '.' && (i == 0 || path[i - 1] == '/')) return -1;
    }
    contentType = contentTypeOf(path);
    if (contentType == nullptr) return -1;
    // Non-blocking, so that a pipe under a web file's name cannot hold a
    // worker; regular files read as usual.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (rootFd >= 0) {
        // One call that refuses anything outside the folder and any link.
        open_how how{};
        how.flags = flags;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        int fd = int(::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how));
        // Errors such as ENOENT are final; a link met (ELOOP), a kernel without openat2 (ENOSYS)
        // or a path leaving the folder (EXDEV) go on to the checked fallback.
        if (fd >= 0 || (errno != ELOOP && errno != ENOSYS && errno != EXDEV)) return fd;
    }
    // A link on the way: it may be followed as long as it stays inside the
    // folder and leads to a web file.
    std::string full = folder + "/" + path;
    char* real = ::realpath(full.c_str(), nullptr);
    if (real == nullptr) return -1;
    std::string resolved = real;
    std::free(real);
    // The trailing slash keeps "/srv/web2/x" from passing as inside "/srv/web".
    std::string inside = folder == "/" ? "/" : folder + "/";
    if (resolved.compare(0, inside.size(), inside) != 0) return -1;
    // The type is taken again from the target, so a link named x.html that leads to a file of
    // another type is refused.
    contentType = contentTypeOf(resolved);
    if (contentType == nullptr) return -1;
    return ::open(resolved.c_str(), flags);
}
