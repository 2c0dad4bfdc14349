/*
 * Implements the TCP socket layer over BSD sockets and IPv4. The factories build a unix_socket and
 * call open or connect on it, and every public call leaves its outcome in errorCode for isOk and
 * errorText: the class's own negative codes or a positive errno. `state` gates reads and writes,
 * so only an opened, connected or accepted socket does I/O. A listening socket is non-blocking and
 * owns an eventfd, so accept can wait on both and cancelAccept can wake it from another thread.
 * Accepted sockets come from the private descriptor constructor.
 */
#include "engine286/unisock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>

namespace {

// The host part of an address must be shorter than this; open and connect size their host buffers
// by it.
constexpr size_t maxHostLength = 256;
constexpr int lingerSeconds = 10;
constexpr int listenSendBufferSize = 1048576;

// Uses the steady clock, so deadlines do not move when the wall clock is changed.
int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits until `fd` is ready for `events` or the time runs out. Returns 1 when
// ready, 0 on time-out, -1 on error (errno set).
int waitFor(int fd, short events, int timeoutMs)
{
    // A negative time-out waits without limit; the deadline is then unused and poll gets -1.
    int64_t deadline = timeoutMs < 0 ? 0 : nowMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            int64_t left = deadline - nowMs();
            // The time left is recomputed on each pass, so an interrupted poll does not restart
            // the full wait: with 500 ms given and a signal after 300 ms, the next poll waits 200
            // ms.
            wait = left > 0 ? int(left) : 0;
        }
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, wait);
        // poll also counts error and hang-up conditions as ready, so the caller's next recv or
        // accept reports them.
        if (rc >= 0) return rc > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

bool setOption(int fd, int level, int name, const void* value, socklen_t size)
{
    return ::setsockopt(fd, level, name, value, size) == 0;
}

}  // namespace

// ---------------------------------------------------------------- factories

socket_t* socket_t::createGlobal(const char* address, int listenQueueSize)
{
    auto* s = new unix_socket(address);
    s->open(listenQueueSize);
    return s;
}

socket_t* socket_t::connect(const char* address, socket_domain, int maxAttempts, int timeBetweenAttempts)
{
    // Every domain is served by TCP.
    auto* s = new unix_socket(address);
    s->connect(maxAttempts, timeBetweenAttempts);
    return s;
}

// ---------------------------------------------------------------- unix_socket

unix_socket::unix_socket(const char* addr)
{
    // A null address stays null, and splitAddress then fails, giving bad_address.
    if (addr != nullptr) {
        size_t n = std::strlen(addr) + 1;
        address = new char[n];
        std::memcpy(address, addr, n);
    }
}

// errorCode starts at ok and cancelFd stays -1, so accept and cancelAccept on an accepted socket
// report not_opened.
unix_socket::unix_socket(int acceptedFd) : errorCode(ok), fd(acceptedFd)
{
    state = ss_open;
}

// close() releases only the stream descriptor, so the eventfd of a listening socket is closed
// here.
unix_socket::~unix_socket()
{
    close();
    if (cancelFd >= 0) ::close(cancelFd);
    delete[] address;
}

// Splits "host:port" at the first colon: "db.local:8080" gives "db.local" and 8080, and ":80"
// gives an empty host. The port must be all digits up to the end, so any text after them,
// including a second colon, is rejected.
bool unix_socket::splitAddress(char* host, size_t hostSize, uint16_t& port)
{
    if (address == nullptr) return false;
    const char* colon = std::strchr(address, ':');
    if (colon == nullptr) return false;
    size_t hostLength = size_t(colon - address);
    // Both limits keep room for the terminating zero in the caller's buffer.
    if (hostLength >= maxHostLength || hostLength >= hostSize) return false;
    const char* p = colon + 1;
    if (*p < '0' || *p > '9') return false;
    unsigned long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + unsigned(*p - '0');
        // Checked after each digit, so a long digit string is rejected before the value can
        // overflow.
        if (value > 65535) return false;
    }
    if (*p != '\0') return false;
    std::memcpy(host, address, hostLength);
    host[hostLength] = '\0';
    port = uint16_t(value);
    return true;
}

namespace {

// Resolves an IPv4 host name; the caller frees the list with freeaddrinfo.
addrinfo* resolve(const char* host)
{
    // Asks for IPv4 stream addresses only, matching the sockaddr_in casts of the callers.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &result) != 0) return nullptr;
    return result;
}

}  // namespace

bool unix_socket::open(int listenQueueSize)
{
    char host[maxHostLength];
    uint16_t port;
    if (!splitAddress(host, sizeof host, port)) {
        errorCode = bad_address;
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (host[0] == '\0' || strcasecmp(host, "localhost") == 0) {
        // Reachable from the other machines of the network too.
        local.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        addrinfo* list = resolve(host);
        if (list == nullptr) {
            errorCode = bad_address;
            return false;
        }
        // Binds to the first address the name resolves to.
        local.sin_addr = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
        freeaddrinfo(list);
    }
    // Non-blocking so that accept4 returns at once when no connection waits, letting accept poll
    // this descriptor together with cancelFd.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        errorCode = errno;
        return false;
    }
    cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int on = 1;
    // A failed eventfd leaves errno set, so this one condition reports whichever step failed.
    // SO_REUSEADDR lets a restarted server bind the port while earlier connections linger in
    // TIME_WAIT.
    if (cancelFd < 0 || !setOption(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on)
        || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::listen(fd, listenQueueSize) != 0) {
        errorCode = errno;
        ::close(fd);
        fd = -1;
        return false;
    }
    // Options accepted sockets take over from the listening one: closing
    // waits up to 10 s for unsent data, small replies go out at once, and
    // a large send buffer. The buffer size is a wish; the others must hold.
    linger l{1, lingerSeconds};
    if (!setOption(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l)
        || !setOption(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on)) {
        errorCode = errno;
        ::close(fd);
        fd = -1;
        return false;
    }
    int sendBuffer = listenSendBufferSize;
    setOption(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    errorCode = ok;
    state = ss_open;
    return true;
}

// Tries every resolved address in each attempt. A refused connection moves on to the next address,
// and any other error ends the call at once. After a pass in which all were refused it sleeps
// timeBetweenAttempts seconds: with 3 attempts, 1 second and one refusing address, that is 3
// connects, 2 sleeps, then connection_failed.
bool unix_socket::connect(int maxAttempts, int timeBetweenAttempts)
{
    char host[maxHostLength];
    uint16_t port;
    if (!splitAddress(host, sizeof host, port)) {
        errorCode = bad_address;
        return false;
    }
    addrinfo* list = resolve(host);
    if (list == nullptr) {
        errorCode = bad_address;
        return false;
    }
    for (int attempt = 1;; attempt++) {
        for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
            sockaddr_in peer = *reinterpret_cast<sockaddr_in*>(a->ai_addr);
            peer.sin_port = htons(port);
            // A client socket is blocking, so a read without a time-out waits inside recv.
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                errorCode = errno;
                freeaddrinfo(list);
                return false;
            }
            int rc;
            do {
                rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
            } while (rc != 0 && errno == EINTR);
            if (rc == 0) {
                int on = 1;
                if (!setOption(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on)) {
                    errorCode = errno;
                    ::close(fd);
                    fd = -1;
                    freeaddrinfo(list);
                    return false;
                }
                freeaddrinfo(list);
                errorCode = ok;
                state = ss_open;
                return true;
            }
            errorCode = errno;
            ::close(fd);
            fd = -1;
            if (errorCode != ECONNREFUSED) {
                freeaddrinfo(list);
                return false;
            }
        }
        // maxAttempts of 1 or less gives a single pass.
        if (attempt >= maxAttempts) break;
        if (timeBetweenAttempts > 0) std::this_thread::sleep_for(std::chrono::seconds(timeBetweenAttempts));
    }
    freeaddrinfo(list);
    errorCode = connection_failed;
    return false;
}

// Stops once minSize bytes are in. With a time-out it first takes whatever is queued and polls
// only when nothing is: for min 4, max 16 and 100 ms, if 2 bytes arrive and then nothing, it
// returns 2 with errorCode ok after 100 ms.
int unix_socket::read(void* buffer, size_t minSize, size_t maxSize, int timeoutMs)
{
    if (state != ss_open) {
        errorCode = not_opened;
        return -1;
    }
    // With maxSize 0 the loop never runs and 0 is returned; with minSize 0 the first chunk
    // received ends it.
    if (minSize > maxSize) minSize = maxSize;
    char* dst = static_cast<char*>(buffer);
    size_t received = 0;
    int64_t deadline = timeoutMs < 0 ? 0 : nowMs() + timeoutMs;
    while (received < maxSize) {
        // With a time-out, take what is there first and wait only when
        // nothing is.
        ssize_t n = ::recv(fd, dst + received, maxSize - received, timeoutMs >= 0 ? MSG_DONTWAIT : 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (timeoutMs >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                int64_t left = deadline - nowMs();
                int rc = waitFor(fd, POLLIN, left > 0 ? int(left) : 0);
                if (rc < 0) {
                    errorCode = errno;
                    return -1;
                }
                if (rc == 0) {
                    errorCode = ok;
                    return int(received);
                }
                continue;
            }
            errorCode = errno;
            return -1;
        }
        // The peer closed the stream; bytes already gathered by this call are not reported.
        if (n == 0) {
            errorCode = broken_pipe;
            return -1;
        }
        received += size_t(n);
        if (received >= minSize) break;
    }
    errorCode = ok;
    return int(received);
}

bool unix_socket::write(const void* buffer, size_t size)
{
    if (state != ss_open) {
        errorCode = not_opened;
        return false;
    }
    const char* src = static_cast<const char*>(buffer);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would
        // stop the process.
        ssize_t n = ::send(fd, src, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN here means the write time-out expired.
            errorCode = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
            return false;
        }
        if (n == 0) {
            errorCode = broken_pipe;
            return false;
        }
        src += n;
        size -= size_t(n);
    }
    errorCode = ok;
    return true;
}

// Reads one byte per call so that nothing after the zero byte is taken from the stream; all bytes
// share one deadline. A full buffer without a zero byte, or size 0, gives false.
bool unix_socket::readString(char* buffer, size_t size, int timeoutMs)
{
    int64_t deadline = timeoutMs < 0 ? 0 : nowMs() + timeoutMs;
    for (size_t i = 0; i < size; i++) {
        int left = -1;
        if (timeoutMs >= 0) {
            int64_t l = deadline - nowMs();
            left = l > 0 ? int(l) : 0;
        }
        int n = read(buffer + i, 1, 1, left);
        if (n < 0) return false;
        if (n == 0) return false;  // the time ran out
        if (buffer[i] == '\0') return true;
    }
    return false;
}

bool unix_socket::writeString(const char* text)
{
    return write(text, std::strlen(text) + 1);
}

// The class's negative codes map to fixed texts and positive ones are errno values; the text is
// cut by snprintf to fit `size`.
void unix_socket::errorText(char* buffer, size_t size)
{
    if (size == 0) return;
    char scratch[128];
    const char* msg;
    switch (errorCode) {
    case ok: msg = "ok"; break;
    case not_opened: msg = "socket not opened"; break;
    case bad_address: msg = "bad address"; break;
    case connection_failed: msg = "exceed limit of attempts of connection to server"; break;
    case broken_pipe: msg = "connection is broken"; break;
    default:
        // The GNU strerror_r returns a pointer, which may point to a static string rather than
        // into scratch.
        msg = strerror_r(errorCode, scratch, sizeof scratch);
        if (msg == nullptr || std::strncmp(msg, "Unknown error", 13) == 0) {
            std::snprintf(scratch, sizeof scratch, "unknown error code %u", unsigned(errorCode));
            msg = scratch;
        }
        break;
    }
    std::snprintf(buffer, size, "%s", msg);
}

socket_t* unix_socket::accept()
{
    // Only a successfully opened listening socket has an eventfd.
    if (state != ss_open || cancelFd < 0) {
        errorCode = not_opened;
        return nullptr;
    }
    for (;;) {
        // Checked on every pass, so once cancelled every later accept returns null with ECANCELED.
        if (cancelled) {
            errorCode = ECANCELED;
            return nullptr;
        }
        // Take a waiting connection at once; wait only when there is none.
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        int s = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
        if (s < 0) {
            switch (errno) {
            case EAGAIN:
#if EAGAIN != EWOULDBLOCK
            case EWOULDBLOCK:
#endif
            {
                pollfd p[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
                if (::poll(p, 2, -1) < 0 && errno != EINTR) {
                    errorCode = errno;
                    return nullptr;
                }
                // The eventfd is never read, so it stays readable; the flag alone keeps later
                // calls cancelled.
                if (p[1].revents != 0) cancelled = true;
                continue;
            }
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue;  // the client went away before we took it
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM: {
                // Out of descriptors or memory for now: wait a little, still
                // listening for a cancel, and try again.
                pollfd c{cancelFd, POLLIN, 0};
                ::poll(&c, 1, 100);
                continue;
            }
            default:
                errorCode = errno;
                return nullptr;
            }
        }
        // Linger, no send coalescing, the send buffer size and the write
        // time-out come from the listening socket.
        errorCode = ok;
        // Built from the bare descriptor: it has no address and no eventfd.
        auto* accepted = new unix_socket(s);
        // Kept in network byte order, so peerName can format it without asking the kernel.
        if (peer.sin_family == AF_INET) accepted->peerAddress = peer.sin_addr.s_addr;
        return accepted;
    }
}

// Sets the flag before writing the eventfd: an accept already inside poll wakes, and one not yet
// there sees the flag on its next pass, even if the write failed.
bool unix_socket::cancelAccept()
{
    if (cancelFd < 0) {
        errorCode = not_opened;
        return false;
    }
    cancelled = true;
    uint64_t one = 1;
    // The listening socket stays open until its owner closes it: closing it
    // here would race with the descriptor use in the accepting thread.
    ssize_t n = ::write(cancelFd, &one, sizeof one);
    (void)n;
    errorCode = ok;
    return true;
}

// Moves an open socket to ss_shutdown even when the call fails, after which read and write report
// not_opened; on any other state it just returns true.
bool unix_socket::shutdown()
{
    if (state == ss_open) {
        state = ss_shutdown;
        if (::shutdown(fd, SHUT_RDWR) != 0) {
            errorCode = errno;
            return false;
        }
    }
    errorCode = ok;
    return true;
}

// Idempotent through `state`. A socket that was never opened is already ss_close, so close(-1) is
// never called. EINTR is counted as success.
bool unix_socket::close()
{
    if (state == ss_close) return true;
    state = ss_close;
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) {
        errorCode = errno;
        return false;
    }
    errorCode = ok;
    return true;
}

char* unix_socket::peerName()
{
    if (state != ss_open) {
        errorCode = not_opened;
        return nullptr;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = peerAddress;
    socklen_t size = sizeof peer;
    // A stored address of 0, as on a client socket, falls back to asking the kernel.
    if (peerAddress == 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        errorCode = errno;
        return nullptr;
    }
    char text[INET_ADDRSTRLEN];
    if (peer.sin_family != AF_INET || ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) {
        errorCode = EAFNOSUPPORT;
        return nullptr;
    }
    size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    errorCode = ok;
    return copy;
}

bool unix_socket::inputReady()
{
    // A closed socket says yes, so the caller's read reports the error; a poll error also counts
    // as ready.
    if (fd < 0) return true;
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) != 0;
}

int unix_socket::localPort()
{
    if (fd < 0) return -1;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return -1;
    return ntohs(local.sin_port);
}

// A zero timeval, as for any time-out of 0 or below, means sends wait without limit; 2500 ms
// becomes 2 s and 500000 µs.
void unix_socket::setWriteTimeout(int timeoutMs)
{
    if (fd < 0) return;
    timeval tv{};
    if (timeoutMs > 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
    }
    setOption(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
