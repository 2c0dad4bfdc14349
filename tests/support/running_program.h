/*
 * Runs the real program as a child process on a loopback port and drives it with raw HTTP/1.1
 * requests. freePort picks a port. Program spawns the binary and captures its output with a reader
 * thread, and it can wait for text, for the exit, or for the end after a signal. exchange
 * connects, sends one request, reads until the connection closes, and splits the status, head and
 * body; post, get, login and page build on it. Once Program reaps its child, pid becomes -1 and
 * later calls skip waitpid.
 */
#pragma once
// The real program started in a temporary folder for tests that drive it over
// HTTP from outside: a free port, the running process with its output, and
// a small HTTP client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace programtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const char* welcome = "歡迎使用Vorda客戶管理系統 (網上版).";

inline int freePort()
{
    // Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The
    // socket is closed before returning, so nothing holds the port afterwards.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// The program in a folder; a thread collects its output so that its logging
// never blocks on a full pipe.
class Program {
public:
    // With `terminal` the program's input is a pseudo-terminal (a user at a
    // console), otherwise /dev/null (a service).
    Program(const std::string& folder, int port, bool terminal = false)
    {
        int out[2];
        // O_CLOEXEC keeps both pipe ends out of the child except through the dup2 actions below.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string input = "/dev/null";
        if (terminal) {
            // grantpt and unlockpt must succeed before the child can open the slave side by its
            // name; the master stays open in terminalFd until the destructor.
            terminalFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_GE(terminalFd, 0);
            EXPECT_EQ(grantpt(terminalFd), 0);
            EXPECT_EQ(unlockpt(terminalFd), 0);
            input = ptsname(terminalFd);
        }
        // Standard input is opened by path in the child: the terminal slave read-write without
        // making it the controlling terminal, or /dev/null read-only.
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), terminal ? O_RDWR | O_NOCTTY : O_RDONLY, 0);
        // Standard output and standard error share one pipe, so the captured text holds both in
        // the order they were written.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::string portText = std::to_string(port);
        std::vector<std::string> args = {TARNWICKE_BINARY_DIR "/tarnwicke", "--folder", folder, "--port", portText,
                                         "--no-browser", "--console"};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must outlive the posix_spawn call.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child inherits environ, including any TZ set by a ProgramFolder.
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd = out[0];
        // Reads until end-of-file or an error and retries on EINTR; each chunk is appended under
        // the mutex that text() also takes.
        reader = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(mutex);
                output.append(buf, size_t(n));
            }
        });
    }
    ~Program()
    {
        if (pid > 0) {
            // The child is killed and reaped first so that the pipe closes and join cannot hang. A
            // pid of -1 means the child was already reaped.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
        ::close(fd);
        if (terminalFd >= 0) ::close(terminalFd);
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return output;
    }
    // Waits until `what` appears in the output (at most `seconds`).
    bool waitFor(const std::string& what, int seconds = 30)
    {
        // Polls every 20 ms, so the default 30 seconds allows about 1500 checks.
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            if (text().find(what) != std::string::npos) return true;
            // If the child has ended, it is reaped and the reader is joined so that all of its
            // output is in; then the text is checked one last time.
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                if (reader.joinable()) reader.join();
                return text().find(what) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // With WNOHANG, waitpid returns 0 while the child lives. If the child has ended, this call
    // reaps it into status but leaves pid set.
    bool running() { return pid > 0 && waitpid(pid, &status, WNOHANG) == 0; }
    // Waits for the program to end by itself; the exit code, or -1.
    int wait()
    {
        if (pid > 0) {
            waitpid(pid, &status, 0);
            pid = -1;
        }
        if (reader.joinable()) reader.join();
        // A child ended by a signal gives -1. When pid was already -1, the status from the earlier
        // reap is reported.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Sends a signal and waits (at most 30 s) for the end; the exit code, or -1.
    int stop(int signal)
    {
        // The child was already reaped, so the stored status is reported.
        if (pid <= 0) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        kill(pid, signal);
        // 3000 polls of 10 ms give the 30 second limit.
        for (int i = 0; i < 3000; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After the limit, the child is killed and -1 is returned, whatever the exit would have
        // been.
        if (pid > 0) {  // did not end in time
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
            if (reader.joinable()) reader.join();
            return -1;
        }
        if (reader.joinable()) reader.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // -1 before a spawn and after a reap.
    pid_t pid = -1;
    // 0 until a waitpid fills it, and WIFEXITED reads that as exit code 0.
    int status = 0;

private:
    int fd = -1;
    int terminalFd = -1;
    std::thread reader;
    std::mutex mutex;
    std::string output;
};

// A connection to the program; `from` chooses the client's loopback address
// (127.0.0.1 when null).
inline int connectTo(int port, int timeoutMs, const char* from = nullptr)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The time-out applies to each send and each receive separately; 1500 ms becomes {1 s, 500000
    // µs}.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A status of 0 means no reply could be parsed.
struct Reply {
    int status = 0;
    bool complete = false;  // status line, head and exactly Content-Length bytes of body
    std::string head;       // status line and header lines
    std::string body;
};

// Sends one raw request and reads the reply until the server closes (or the
// time-out passes).
inline Reply exchange(int port, const std::string& request, int timeoutMs = 15000, const char* from = nullptr)
{
    Reply r;
    int fd = connectTo(port, timeoutMs, from);
    if (fd < 0) return r;
    std::string raw;
    // A short or failed send skips reading and leaves an empty Reply.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        char buf[16384];
        // The deadline bounds the whole read, while SO_RCVTIMEO bounds each recv; a receive
        // time-out returns -1 and ends the loop like a close.
        while (Clock::now() < deadline) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            raw.append(buf, size_t(n));
        }
    }
    ::close(fd);
    size_t headEnd = raw.find("\r\n\r\n");
    // Only replies that start with HTTP/1.1 and have a blank line after the head are parsed;
    // anything else keeps status 0.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) return r;
    // atoi reads the digits after the version, so "HTTP/1.1 200 OK" gives 200.
    r.status = std::atoi(raw.c_str() + 9);
    r.body = raw.substr(headEnd + 4);
    std::string head = raw.substr(0, headEnd);
    r.head = head;
    size_t cl = head.find("Content-Length: ");
    // The search is case-sensitive and expects exactly one space after the colon. "Content-Length:
    // 12" with a 12-byte body sets complete; without the header, complete stays false.
    if (cl != std::string::npos) r.complete = std::strtoull(head.c_str() + cl + 16, nullptr, 10) == r.body.size();
    return r;
}

inline std::string urlEncode(const std::string& s)
{
    // Letters, digits, '-', '_' and '.' stay as they are; every other byte becomes %XX, so "a b"
    // gives "a%20b" and each byte of a UTF-8 character is encoded separately.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Form fields url-encoded as a POST body.
inline std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string body;
    // '&' goes only between pairs: {{"a","1"},{"b","2"}} gives "a=1&b=2", and no fields give an
    // empty body.
    for (auto& [k, v] : fields) body += (body.empty() ? "" : "&") + urlEncode(k) + "=" + urlEncode(v);
    return body;
}

inline Reply post(int port, const std::vector<std::pair<std::string, std::string>>& fields, int timeoutMs = 15000)
{
    std::string body = formBody(fields);
    // Connection: close asks the server to close after the reply, which is the end that exchange
    // waits for.
    return exchange(port,
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    timeoutMs);
}

inline Reply get(int port, const std::string& query, int timeoutMs = 15000)
{
    // The query is inserted as given, without encoding.
    return exchange(port, "GET /?" + query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", timeoutMs);
}

inline bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// A good page: complete, 200, with that title.
inline bool page(const Reply& r, const std::string& title)
{
    // Requiring "</html>" as well as a complete body checks that the page was written to its end.
    return r.complete && r.status == 200 && has(r.body, "<title>" + title + "</title>") && has(r.body, "</html>");
}

[[maybe_unused]] int login(int port)
{
    // A successful login is recognised by a frameset page. The number after the first "session="
    // is the session, and 0 means the login failed.
    Reply r = post(port, {{"page", "checkLogin"}, {"id", "admin"}, {"password", "kwirt"}});
    size_t at = r.body.find("session=");
    if (!r.complete || !has(r.body, "<frameset") || at == std::string::npos) return 0;
    return std::atoi(r.body.c_str() + at + 8);
}

// The first option value of a <select name=NAME> in a page.
[[maybe_unused]] std::string firstOption(const std::string& body, const std::string& name)
{
    // The tag must match exactly, with an unquoted name; the value runs up to a space or '>', so
    // value=5> gives "5".
    size_t at = body.find("<select name=" + name + ">");
    if (at == std::string::npos) return "";
    at = body.find("value=", at);
    if (at == std::string::npos) return "";
    at += 6;
    size_t end = body.find_first_of(" >", at);
    return body.substr(at, end - at);
}

// Runs tarnwicke-db with arguments; its exit code and output.
[[maybe_unused]] int dbTool(const std::vector<std::string>& args, std::string& out)
{
    std::string command = TARNWICKE_BINARY_DIR "/tarnwicke-db";
    // Each argument is wrapped in single quotes for the shell that popen runs.
    for (const std::string& a : args) command += " '" + a + "'";
    // Standard error is merged into the captured output.
    command += " 2>&1";
    out.clear();
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void copyWebFiles(const std::string& folder)
{
    // With default options, copy_file throws if a target already exists or a source is missing.
    for (const char* f : {"login.htm", "style.css", "common.js", "introduction.htm"})
        fs::copy_file(std::string(TARNWICKE_SOURCE_DIR "/web/") + f, folder + "/" + f);
}

#if defined(__SANITIZE_ADDRESS__)
// True under AddressSanitizer, which is detected through GCC's macro or Clang's __has_feature.
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

}  // namespace programtest
