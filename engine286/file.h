#pragma once
// The database file, mapped into memory as a whole.
//
// The file is mapped at the start of a 4 GB range of address space reserved
// at open, so growing the file never moves the view: pointers into the file
// stay valid for as long as the file is open.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

class MappedFile {
public:
    // Largest file the engine addresses (offsets are 32-bit).
    static constexpr uint64_t maxFileSize = 0xFFFFFFFFull;

    MappedFile() = default;
    ~MappedFile() { close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Each returns 0 or an errno value. A file of 4 GB or more gives EFBIG.
    int open(const char* fileName, const char* mappingName, bool readOnly, size_t initSize);
    int setSize(size_t newSize, const char* mappingName, bool zeroFill = true);
    int flush();
    int flush(size_t offset, size_t length);
    int close();
    int touch();
    // Told of each new allocation before it is written: pages past the
    // part of the file in use so far are faulted in writable a step ahead.
    void markAsDirty(size_t offset, size_t length);

    char* getAddr() const { return addr; }
    size_t getSize() const { return size; }
    bool isOpen() const { return fd >= 0; }

    // The system's text for an error code, or "unknown error code %u".
    static void errorText(int code, char* buf, size_t bufSize);

    // Whether an error code means that the disk (or the file size limit)
    // has no room for the file to grow.
    static bool isNoSpace(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }

private:
    int mapView(size_t length);
    // Makes the disk supply every block of [from, to), extending the file.
    int reserveBlocks(size_t from, size_t to);

    int fd = -1;
    bool readOnly = false;
    std::string mappingName;
    char* addr = nullptr;  // start of the reserved range and of the view
    size_t size = 0;
    size_t writtenAhead = 0;  // pages below this were in use or are faulted in
};

// Files that replace another one whole (backup archives, restored files)
// are written under a temporary name in the same folder, written through to
// the disk and renamed over the final name only once complete. Each call
// returns 0 or an errno value.

// Creates a new file `folder`/`prefix` followed by six random characters,
// open for writing, with the permission bits `mode`; `name` gets its path.
int createTempFile(const std::string& folder, const std::string& prefix, unsigned mode, int& fd,
                   std::string& name);
// Writes the file's data through to the disk.
int syncFile(int fd);
// Renames `from` over `to`; the folder of `to` is then written through to
// the disk as far as the system allows (that cannot undo the rename).
int replaceFile(const std::string& from, const std::string& to);
