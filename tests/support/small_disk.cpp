/*
 * Mounts a size-limited tmpfs on a folder and records a failure message instead of throwing. fill
 * writes one file until writes fail, free deletes it, and the destructor detaches only a mount
 * that succeeded.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

SmallDisk::SmallDisk(const std::string& where, const std::string& size) : folder(where)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (::mount("tarnwicke-test", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        reason = std::string("a small tmpfs cannot be mounted here (") + std::strerror(errno) + ")";
    else
        isMounted = true;
}

SmallDisk::~SmallDisk()
{
    // MNT_DETACH unmounts even while files on the disk are still open.
    if (isMounted) ::umount2(folder.c_str(), MNT_DETACH);
}

void SmallDisk::fill()
{
    int fd = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<char> block(65536, 'f');
    // Up to 1000 blocks of 64 KiB fill the default 4m disk; the 512-byte writes then use up space
    // too small for a whole block.
    for (int i = 0; i < 1000; i++)
        if (::write(fd, block.data(), block.size()) <= 0) break;
    for (int i = 0; i < 1000; i++)
        if (::write(fd, block.data(), 512) <= 0) break;
    ::close(fd);
}

void SmallDisk::free()
{
    std::error_code ec;
    std::filesystem::remove(folder + "/filler", ec);
}
