// Error messages, volume names, MS-DOS date-time and the buffered streams
// used by both the archive writer and the reader.
#include "host/archive.h"
#include "host/archive_io.h"

#include "engine286/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::string_view archiveErrorMessage(ArchiveError code)
{
    switch (code) {
    case ArchiveError::none: return "";
    case ArchiveError::cannotReadFile: return "Cannot read file";
    case ArchiveError::overwritingFileFailed: return "Overwriting file failed";
    case ArchiveError::cannotReadArchive: return "Cannot read archive";
    case ArchiveError::cannotWriteArchive: return "Cannot write to archive";
    case ArchiveError::invalidArchiveType: return "Invalid archive type";
    case ArchiveError::compressionError: return "Compression error";
    case ArchiveError::cannotCreateTempFile: return "Cannot create temporary file to save the file IDs";
    }
    // Reached only for a value outside the named enumerators, such as an integer cast to
    // ArchiveError, because every case above returns.
    return "";
}

namespace {

// The reason an archive could not be written, from the failed system call.
std::string writeProblem(int error)
{
    // Related errno values share one message. Zero means the failing call left no system error, so
    // the text carries no detail. Any other value appends the system's own description.
    switch (error) {
    case EACCES:
    case EPERM: return "沒有權限寫入備份位置";
    case EROFS: return "備份位置只可讀取, 不能寫入";
    case EIO: return "磁碟讀寫錯誤";
    case ENOENT:
    case ENOTDIR: return "備份資料夾不存在";
    case EISDIR: return "備份檔案的名稱已被資料夾使用";
    case 0: return "無法寫入備份檔案";
    default: return "無法寫入備份檔案 (" + archive_io::errnoText(error) + ")";
    }
}

} // namespace

std::string backupProblemText(const ArchiveResult& result)
{
    // Tested before the error code, so a full disk gets its own text whatever stage failed.
    if (MappedFile::isNoSpace(result.systemError))
        return "磁碟空間不足, 備份沒有完成.";
    std::string reason;
    // A stop counts as cancelled only when no error code was recorded. A stop that meets a failure
    // reports the failure. Codes not singled out here fall back to result.message().
    if (result.stopped && result.code == ArchiveError::none)
        reason = "已取消";
    else if (result.code == ArchiveError::cannotWriteArchive)
        reason = writeProblem(result.systemError);
    else if (result.code == ArchiveError::cannotReadFile)
        reason = result.systemError == 0 ? "無法讀取資料庫檔案"
                                         : "無法讀取資料庫檔案 (" + archive_io::errnoText(result.systemError) + ")";
    else if (result.code == ArchiveError::compressionError)
        reason = "壓縮錯誤";
    else
        reason = std::string(result.message());
    return "備份沒有完成: " + reason + ".";
}

std::filesystem::path archiveVolumePath(const std::filesystem::path& previous, int volume)
{
    std::filesystem::path next = previous;
    std::string extension = ".";
    extension += archive_io::volumeDigits(volume);
    // replace_extension swaps only the last extension: "data.zip" with volume 1 gives "data.001",
    // and "data" gives the same.
    next.replace_extension(extension);
    return next;
}

namespace archive_io {

namespace {
constexpr std::size_t streamBufferSize = 256 * 1024;
}

std::string volumeDigits(int volume)
{
    char text[16];
    // Wraps into 0..999 even for negative input: 1000 gives "000", and -1 gives (-1 + 1000) % 1000
    // = 999, so "999".
    std::snprintf(text, sizeof text, "%03d", ((volume % 1000) + 1000) % 1000);
    return text;
}

std::uint32_t dosDateTimeFromTime(std::time_t t)
{
    std::tm tm{};
    // A time that localtime_r cannot convert, or one before 1980, clamps to the earliest date the
    // format holds: year field 0, month 1, day 1.
    if (!localtime_r(&t, &tm) || tm.tm_year < 80)
        return std::uint32_t(1u << 5 | 1u) << 16; // 1980-01-01 00:00:00
    // tm_year above 207 (after 2107) clamps to the last value the 7-bit year field holds:
    // 2107-12-31 23:59:58.
    if (tm.tm_year > 80 + 127)
        return std::uint32_t(127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
    std::uint32_t date = std::uint32_t(tm.tm_year - 80) << 9 | std::uint32_t(tm.tm_mon + 1) << 5 |
                         std::uint32_t(tm.tm_mday);
    std::uint32_t time = std::uint32_t(tm.tm_hour) << 11 | std::uint32_t(tm.tm_min) << 5 |
                         std::uint32_t(std::min(tm.tm_sec, 59) / 2);
    return date << 16 | time;
}

std::time_t timeFromDosDateTime(std::uint32_t dos)
{
    std::uint32_t date = dos >> 16;
    std::uint32_t time = dos & 0xffff;
    std::tm tm{};
    tm.tm_year = int(date >> 9) + 80;
    tm.tm_mon = int((date >> 5) & 15) - 1;
    tm.tm_mday = int(date & 31);
    tm.tm_hour = int(time >> 11);
    tm.tm_min = int((time >> 5) & 63);
    tm.tm_sec = int(time & 31) * 2;
    // -1 lets mktime decide whether daylight saving applies, as the packed value records local
    // time without it.
    tm.tm_isdst = -1;
    // Rejects fields the bit widths allow but a calendar does not: month 0 or 13..15, day 0, hour
    // 24..31, minute 60..63, and a seconds field of 30 or 31 (60 or 62). -1 matches what mktime
    // returns on failure.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return -1;
    return std::mktime(&tm);
}

std::string errnoText(int error)
{
    char text[256];
    // The GNU strerror_r returns the text, which may not be in our buffer.
    return strerror_r(error, text, sizeof text);
}

// ---- OutputFile

OutputFile::~OutputFile() { discard(); }

bool OutputFile::create(const std::filesystem::path& path)
{
    // An open descriptor is closed first, and its buffered bytes are dropped. O_TRUNC empties an
    // existing file. path_ is set after adopt because adopt clears it.
    discard();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    adopt(fd);
    path_ = path;
    return true;
}

bool OutputFile::createBeside(const std::filesystem::path& final, const std::string& prefix)
{
    discard();
    std::error_code ec;
    auto status = std::filesystem::status(final, ec);
    // An existing regular file lends its permission bits, so the replacement keeps its mode.
    // Otherwise the mode is 0644. createTempFile reports failure as a nonzero error number.
    unsigned mode = std::filesystem::is_regular_file(status) ? unsigned(status.permissions()) & 07777 : 0644;
    int fd = -1;
    std::string name;
    if (int rc = createTempFile(final.parent_path().string(), prefix, mode, fd, name); rc != 0) {
        error_ = rc;
        return false;
    }
    adopt(fd);
    path_ = name;
    return true;
}

void OutputFile::adopt(int fd)
{
    // Resets every counter and the sticky error_, so the stream starts fresh on the new
    // descriptor.
    discard();
    fd_ = fd;
    path_.clear();
    buffer_.resize(streamBufferSize);
    used_ = 0;
    position_ = 0;
    error_ = 0;
}

bool OutputFile::writeThrough(const unsigned char* data, std::size_t size)
{
    // write may take only part of the data, so the loop advances until all of it is taken. EINTR
    // is retried, and any other error is stored.
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            return false;
        }
        if (n == 0) {
            // Nothing taken and no reason given: retrying would never end.
            error_ = EIO;
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool OutputFile::write(const void* data, std::size_t size)
{
    // error_ is sticky: after one failure, every later write and flush fails without touching the
    // file.
    if (fd_ < 0 || error_ != 0)
        return false;
    auto bytes = static_cast<const unsigned char*>(data);
    // Counts every byte accepted into the stream, buffered or not.
    position_ += std::int64_t(size);
    if (used_ + size <= buffer_.size()) {
        std::memcpy(buffer_.data() + used_, bytes, size);
        used_ += size;
        return true;
    }
    // Data that does not fit pushes out what is buffered. For example, with the 256 KiB buffer
    // holding 200 KiB, a 100 KiB write flushes the 200 KiB and then buffers the 100 KiB. Data of
    // at least a whole buffer skips the copy and goes straight to the descriptor.
    if (!flush())
        return false;
    if (size >= buffer_.size())
        return writeThrough(bytes, size);
    std::memcpy(buffer_.data(), bytes, size);
    used_ = size;
    return true;
}

bool OutputFile::writeInt32(std::int32_t value)
{
    unsigned char bytes[4];
    putInt32(bytes, value);
    return write(bytes, 4);
}

bool OutputFile::flush()
{
    if (fd_ < 0 || error_ != 0)
        return false;
    bool ok = writeThrough(buffer_.data(), used_);
    // Cleared even on failure; the error is kept in error_ instead.
    used_ = 0;
    return ok;
}

bool OutputFile::close()
{
    if (fd_ < 0)
        return false;
    bool ok = flush();
    // A close error is recorded only when flushing succeeded, so the first error stays the one
    // reported.
    if (::close(fd_) != 0 && ok) {
        error_ = errno;
        ok = false;
    }
    fd_ = -1;
    return ok;
}

bool OutputFile::closeDurably()
{
    if (!flush())
        return false;
    // Data reaches the disk before close reports success. syncFile returns an error number, not
    // -1.
    if (int rc = syncFile(fd_); rc != 0) {
        error_ = rc;
        return false;
    }
    return close();
}

void OutputFile::discard()
{
    // Closes without flushing, so bytes still buffered are lost. The destructor takes this path
    // too.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    used_ = 0;
}

// ---- InputFile

InputFile::~InputFile() { close(); }

bool InputFile::open(const std::filesystem::path& path)
{
    close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return false;
    }
    buffer_.resize(streamBufferSize);
    begin_ = end_ = 0;
    position_ = 0;
    error_ = 0;
    return true;
}

void InputFile::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    begin_ = end_ = 0;
}

bool InputFile::fill()
{
    if (fd_ < 0 || error_ != 0)
        return false;
    for (;;) {
        // Refills the whole buffer with one read. A return of 0 means end of file and leaves the
        // buffer empty, so fill reports false.
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            return false;
        }
        begin_ = 0;
        end_ = std::size_t(n);
        return n > 0;
    }
}

// Returns fewer bytes than asked when the file ends, and -1 once a read has failed. position_
// advances only by the bytes delivered.
long InputFile::readSome(void* data, std::size_t size)
{
    auto out = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        if (begin_ == end_ && !fill())
            break;
        std::size_t n = std::min(size - done, end_ - begin_);
        std::memcpy(out + done, buffer_.data() + begin_, n);
        begin_ += n;
        done += n;
    }
    position_ += std::int64_t(done);
    if (error_ != 0)
        return -1;
    return long(done);
}

bool InputFile::read(void* data, std::size_t size)
{
    // Succeeds only when exactly size bytes arrive, so a short file counts as failure.
    return readSome(data, size) == long(size);
}

bool InputFile::readInt32(std::int32_t& value)
{
    unsigned char bytes[4];
    if (!read(bytes, 4))
        return false;
    value = getInt32(bytes);
    return true;
}

bool InputFile::skip(std::size_t size)
{
    // Consumes bytes through the buffer instead of seeking, so position_ stays exact. Returns
    // false if the file ends before size bytes are skipped.
    while (size > 0) {
        if (begin_ == end_ && !fill())
            return false;
        std::size_t n = std::min(size, end_ - begin_);
        begin_ += n;
        size -= n;
        position_ += std::int64_t(n);
    }
    return true;
}

} // namespace archive_io
