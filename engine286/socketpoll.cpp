/*
 * Wraps epoll for one-shot read readiness. An eventfd is registered under a null tag so that wake
 * can interrupt wait from another thread, and wait filters that tag out and drains the counter.
 */
#include "engine286/socketpoll.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "engine286/unisock.h"

socket_poller::socket_poller()
{
    pollFd = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On either failure the object stays unusable and isOk reports false. A failed registration
    // also closes the eventfd.
    if (pollFd < 0 || wakeFd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(pollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
}

socket_poller::~socket_poller()
{
    if (pollFd >= 0) ::close(pollFd);
    if (wakeFd >= 0) ::close(wakeFd);
}

bool socket_poller::watch(socket_t& socket, void* tag)
{
    epoll_event ev{};
    // One-shot: after a report the socket stays registered but silent, and adding it again fails,
    // so forget it before watching it again.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = tag;
    return ::epoll_ctl(pollFd, EPOLL_CTL_ADD, socket.socketHandle(), &ev) == 0;
}

void socket_poller::forget(socket_t& socket)
{
    ::epoll_ctl(pollFd, EPOLL_CTL_DEL, socket.socketHandle(), nullptr);
}

void socket_poller::wake()
{
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
}

int socket_poller::wait(void** tags, int maxTags, int timeoutMs)
{
    epoll_event events[64];
    // At most 64 events are taken per call. An error such as an interrupted wait leaves n
    // negative, and the call returns 0.
    int n = ::epoll_wait(pollFd, events, maxTags < 64 ? maxTags : 64, timeoutMs);
    int found = 0;
    for (int i = 0; i < n; i++) {
        if (events[i].data.ptr == nullptr) {
            uint64_t count;
            ssize_t r = ::read(wakeFd, &count, sizeof count);
            (void)r;
        } else {
            tags[found++] = events[i].data.ptr;
        }
    }
    return found;
}

void socket_poller::reserveDescriptors(size_t n)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= n) return;
    // Only the soft limit is raised, to n, or to the hard limit when that is lower.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= n ? rlim_t(n) : limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}
