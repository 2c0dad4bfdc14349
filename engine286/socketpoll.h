#pragma once
// Waiting for many sockets at once: the connection queue parks sockets here
// until their client sends something, so that no thread waits for any one
// of them.

#include <cstddef>

class socket_t;

class socket_poller {
public:
    socket_poller();
    ~socket_poller();
    socket_poller(const socket_poller&) = delete;
    socket_poller& operator=(const socket_poller&) = delete;

    bool isOk() const { return pollFd >= 0 && wakeFd >= 0; }
    // Reports the socket once when it has bytes or its peer closed; `tag`
    // (not null) is what wait hands back for it.
    bool watch(socket_t& socket, void* tag);
    void forget(socket_t& socket);
    // Makes a wait return at once (from any thread).
    void wake();
    // Waits at most timeoutMs (-1: without limit) for sockets; stores their
    // tags and returns how many, a wake counting as none.
    int wait(void** tags, int maxTags, int timeoutMs);

    // Raises the process's limit of open descriptors to at least n where the
    // system allows it, so that a full connection pool does not run out.
    static void reserveDescriptors(size_t n);

private:
    int pollFd = -1;
    int wakeFd = -1;
};
