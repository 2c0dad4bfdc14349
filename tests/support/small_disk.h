#pragma once
// A small disk for tests of what happens when it fills up: a tmpfs mounted
// on a folder for the life of the object. Mounting needs root; where it is
// not allowed, mounted() is false and whyNot() says why, for the skip message.

#include <string>

class SmallDisk {
public:
    // Mounts a tmpfs of `size` (for example "4m") on `folder`, creating it.
    explicit SmallDisk(const std::string& folder, const std::string& size = "4m");
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return isMounted; }
    const std::string& whyNot() const { return reason; }
    const std::string& path() const { return folder; }
    // Fills the disk with one file until it takes no more.
    void fill();
    // Removes what fill wrote.
    void free();

private:
    std::string folder;
    std::string reason;
    bool isMounted = false;
};
