// Hostile clients: idle connections, a client sending one byte a second,
// oversized heads and bodies, garbage and half-closed connections; meanwhile
// an ordinary request keeps being answered within seconds, and the program
// still ends cleanly on SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/running_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using namespace programtest;

const char* loginTitle = "客戶管理系統 (網上版) - 登入";

// Sends what it can of a request; a reset by the server is no error here.
void sendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += size_t(n);
    }
}

// Reads until the server closes, the time-out passes or `limit` bytes came.
std::string readReply(int fd, int timeoutMs, size_t limit = 1 << 20)
{
    std::string raw;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[8192];
    while (Clock::now() < deadline && raw.size() < limit) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        raw.append(buf, size_t(n));
    }
    return raw;
}

std::string statusLine(const std::string& raw)
{
    size_t end = raw.find("\r\n");
    return raw.empty() ? "(closed without reply)" : raw.substr(0, end);
}

long msSince(Clock::time_point t0)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The login page asked for once, and how long its answer took.
struct TimedReply {
    Reply reply;
    long ms;
};

TimedReply timedLoginPage(int port)
{
    auto t0 = Clock::now();
    Reply r = get(port, "page=login", 10000);
    return {r, msSince(t0)};
}

TEST(HostileClients, OthersKeepBeingServedAndTheProgramEndsCleanly)
{
    TempDir dir;
    copyWebFiles(dir.path());
    int port = freePort();
    Program program(dir.path(), port);
    ASSERT_TRUE(program.waitFor(welcome)) << program.text();
    ASSERT_TRUE(page(get(port, "page=login"), loginTitle));

    auto testStart = Clock::now();
    // Where each step starts, for reading the log of a slow run.
    auto step = [&](const char* what) { std::fprintf(stderr, "%ld step: %s\n", msSince(testStart), what); };
    // A normal client asks for the login page every 200 ms throughout.
    std::atomic<bool> done{false};
    std::atomic<long> probes{0}, probeFailures{0};
    std::atomic<long> slowestMs{0};
    std::thread probe([&] {
        for (int i = 0; i < 500 && !done; i++) {
            TimedReply probed = timedLoginPage(port);
            probes++;
            if (!page(probed.reply, loginTitle) || probed.ms > 3000) {
                probeFailures++;
                std::fprintf(stderr, "probe failed at %ld ms: %d %ld ms\n", msSince(testStart), probed.reply.status, probed.ms);
            }
            if (probed.ms > slowestMs) slowestMs = probed.ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    step("100 idle connections");
    // 100 idle connections, held open to the end.
    std::vector<int> idle;
    for (int i = 0; i < 100; i++) {
        int fd = connectTo(port, 5000);
        EXPECT_GE(fd, 0);
        if (fd >= 0) idle.push_back(fd);
    }
    // Two of them start a request and stop in the middle of it.
    for (size_t i = 0; i < 2 && i < idle.size(); i++) sendAll(idle[i], "GET /?page=lo");

    step("One byte a second");
    // One byte a second, for a bounded while.
    std::atomic<long> slowBytes{0};
    std::thread slow([&] {
        int fd = connectTo(port, 5000);
        std::string request = "GET /?page=login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        for (size_t i = 0; i < 8 && fd >= 0; i++) {
            sendAll(fd, request.substr(i, 1));
            slowBytes++;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (fd >= 0) ::close(fd);
    });

    step("A request head over");
    // A request head over 64 KB: refused, the connection closed.
    std::string bigHead;
    {
        int fd = connectTo(port, 10000);
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /?page=login HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(70 * 1024, 'a'));
        bigHead = statusLine(readReply(fd, 10000));
        ::close(fd);
    }
    step("A body announced");
    // A body announced beyond the limit: refused without reading it.
    std::string bigBody;
    {
        int fd = connectTo(port, 10000);
        ASSERT_GE(fd, 0);
        sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 4000000000\r\n\r\npage=login&" + std::string(64 * 1024, 'b'));
        bigBody = statusLine(readReply(fd, 10000));
        ::close(fd);
    }
    step("A large body");
    // A large body actually sent (8 MB of one field).
    std::string largeSent;
    {
        std::string body = "page=login&filler=" + std::string(8 << 20, 'c');
        int fd = connectTo(port, 20000);
        ASSERT_GE(fd, 0);
        sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        largeSent = statusLine(readReply(fd, 20000));
        ::close(fd);
    }
    step("A body shorter");
    // A body shorter than announced, the connection then left open.
    int shortBody = connectTo(port, 5000);
    sendAll(shortBody, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: 100000\r\n\r\npage=login");
    step("Garbage bytes");
    // Garbage bytes, with and without an end of head.
    std::string garbage;
    {
        std::mt19937 random(7);
        std::string bytes;
        for (int i = 0; i < 4096; i++) bytes += char(random());
        int fd = connectTo(port, 10000);
        ASSERT_GE(fd, 0);
        sendAll(fd, bytes + "\r\n\r\n");
        garbage = statusLine(readReply(fd, 10000));
        ::close(fd);
        fd = connectTo(port, 10000);
        sendAll(fd, bytes);
        ::close(fd);
        fd = connectTo(port, 10000);
        static const char odd[] = "\0\0\0\r\n\r\n\xff\xfe GARBAGE / HTTP/9.9\r\n\r\n";
        sendAll(fd, std::string(odd, sizeof odd - 1));
        garbage += " / " + statusLine(readReply(fd, 10000));
        ::close(fd);
    }
    step("Half-closed:");
    // Half-closed: a whole request, then no more sending; the reply still comes.
    std::string halfClosed;
    {
        int fd = connectTo(port, 10000);
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /?page=login HTTP/1.1\r\nHost: x\r\n\r\n");
        ::shutdown(fd, SHUT_WR);
        halfClosed = statusLine(readReply(fd, 10000));
        ::close(fd);
        // And half a request, then no more sending.
        fd = connectTo(port, 10000);
        sendAll(fd, "GET /?page=lo");
        ::shutdown(fd, SHUT_WR);
        halfClosed += " / " + statusLine(readReply(fd, 10000));
        ::close(fd);
    }
    step("Many connections");
    // Many connections opened and reset at once.
    for (int i = 0; i < 200; i++) {
        int fd = connectTo(port, 5000);
        if (fd < 0) continue;
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        if (i % 2 == 0) sendAll(fd, "GET /?page=login HTTP/1.1\r\n");
        ::close(fd);
    }

    slow.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    done = true;
    probe.join();
    bool stillRunning = program.running();
    std::printf("probes %ld, failed %ld, slowest %ld ms; idle connections %zu, slow client sent %ld bytes\n",
                long(probes), long(probeFailures), long(slowestMs), idle.size(), long(slowBytes));
    std::printf("head > 64 KB: %s; body over the limit: %s; 8 MB body: %s; garbage: %s; half-closed: %s\n",
                bigHead.c_str(), bigBody.c_str(), largeSent.c_str(), garbage.c_str(), halfClosed.c_str());
    EXPECT_GT(probes, 10);
    EXPECT_EQ(probeFailures, 0);
    EXPECT_LT(slowestMs, 3000);
    EXPECT_TRUE(stillRunning);
    // The refusal may be lost to the reset of a connection closed with unread bytes.
    EXPECT_TRUE(bigHead == "HTTP/1.1 400 Bad Request" || bigHead == "(closed without reply)") << bigHead;
    EXPECT_TRUE(bigBody == "HTTP/1.1 413 Request Entity Too Large" || bigBody == "(closed without reply)") << bigBody;
    EXPECT_EQ(halfClosed.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(page(get(port, "page=login"), loginTitle));

    for (int fd : idle) ::close(fd);
    ::close(shortBody);
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.text();
}

// Each client that has sent part of a request head holds one of the server's
// eight worker threads until the 30 s read time-out; ten such clients leave
// nobody to answer anyone else for those 30 s (seen: the login page took
// 10 s and more, or got no answer). Skipped until the server frees workers
// from slow heads.
TEST(HostileClients, TenHalfSentHeadsDoNotStopOthersBeingServed)
{
    TempDir dir;
    copyWebFiles(dir.path());
    int port = freePort();
    Program program(dir.path(), port);
    ASSERT_TRUE(program.waitFor(welcome)) << program.text();
    std::vector<int> slow;
    for (int i = 0; i < 10; i++) {
        int fd = connectTo(port, 5000);
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /?page=lo");
        slow.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TimedReply login = timedLoginPage(port);
    EXPECT_TRUE(page(login.reply, loginTitle));
    EXPECT_LT(login.ms, 3000);
    for (int fd : slow) ::close(fd);
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.text();
}

// Asks for the login page `times` times, `gapMs` apart; the slowest answer
// in milliseconds, or -1 when one failed.
long slowestLogin(int port, int times, int gapMs)
{
    long slowest = 0;
    for (int i = 0; i < times; i++) {
        TimedReply login = timedLoginPage(port);
        if (!page(login.reply, loginTitle)) return -1;
        slowest = std::max(slowest, login.ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    return slowest;
}

TEST(HostileClients, EightSlowBodiesDoNotDelayOthers)
{
    TempDir dir;
    copyWebFiles(dir.path());
    int port = freePort();
    Program program(dir.path(), port);
    ASSERT_TRUE(program.waitFor(welcome)) << program.text();
    ASSERT_TRUE(page(get(port, "page=login"), loginTitle));

    // As many clients as there are workers, each with a body too large for
    // the head's buffer (uploads and forms), sending a byte now and then.
    std::vector<int> slow;
    for (int i = 0; i < 8; i++) {
        int fd = connectTo(port, 5000);
        ASSERT_GE(fd, 0);
        bool upload = i % 2 == 0;
        std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: "
                           + std::string(upload ? "multipart/form-data; boundary=Sl0w" : "application/x-www-form-urlencoded")
                           + "\r\nContent-Length: " + std::to_string(upload ? 4000000 : 500000) + "\r\n\r\n";
        sendAll(fd, head + (upload ? "--Sl0w\r\n" : "page="));
        slow.push_back(fd);
    }
    long slowest = 0;
    for (int round = 0; round < 3; round++) {
        for (int fd : slow) sendAll(fd, "x");
        long ms = slowestLogin(port, 3, 150);
        ASSERT_GE(ms, 0) << "the login page failed while slow bodies arrived";
        slowest = std::max(slowest, ms);
    }
    std::fprintf(stderr, "slowest login page beside 8 slow bodies: %ld ms\n", slowest);
    EXPECT_LT(slowest, 1000);
    for (int fd : slow) ::close(fd);
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.text();
}

// The soft limit of open files of a process, from /proc.
long openFileLimit(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) return std::atol(line.c_str() + 26);
    }
    return -1;
}

TEST(HostileClients, ThousandIdleConnectionsDoNotStopOthers)
{
    // The test itself needs a descriptor for each connection.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) GTEST_SKIP() << "open file limit too low";
    if (limit.rlim_cur < 1200) {
        limit.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    TempDir dir;
    copyWebFiles(dir.path());
    int port = freePort();
    Program program(dir.path(), port);
    ASSERT_TRUE(program.waitFor(welcome)) << program.text();
    ASSERT_TRUE(page(get(port, "page=login"), loginTitle));
    // The program makes room for a socket per pool object.
    EXPECT_GE(openFileLimit(program.pid), 1100);

    std::vector<int> idle;
    for (int i = 0; i < 1000; i++) {
        int fd = connectTo(port, 5000);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long slowest = slowestLogin(port, 5, 100);
    std::fprintf(stderr, "slowest login page beside 1000 idle connections: %ld ms\n", slowest);
    EXPECT_GE(slowest, 0) << "the login page failed beside idle connections";
    EXPECT_LT(slowest, 1000);
    for (int fd : idle) ::close(fd);
    EXPECT_TRUE(page(get(port, "page=login"), loginTitle));
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.text();
}

TEST(HostileClients, UploadsStayOutOfTheProgramFolderAndAStartRemovesLeftovers)
{
    TempDir dir;
    std::string folder = dir.file("program");
    fs::create_directories(folder);
    copyWebFiles(folder);
    std::string tmp = dir.file("tmp");
    std::string base = tmp + "/tarnwicke-uploads-" + std::to_string(::geteuid());
    fs::create_directories(base + "/run-Crash1");
    std::ofstream(base + "/run-Crash1/upload-AbC123") << "what a crashed run left";
    ASSERT_EQ(setenv("TMPDIR", tmp.c_str(), 1), 0);
    int port = freePort();
    Program program(folder, port);
    ASSERT_TRUE(program.waitFor(welcome)) << program.text();
    ASSERT_TRUE(page(get(port, "page=login"), loginTitle));
    EXPECT_FALSE(fs::exists(base + "/run-Crash1"));
    std::vector<fs::path> runs;
    for (const auto& e : fs::directory_iterator(base)) runs.push_back(e.path());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(fs::status(runs[0]).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_all);

    std::set<std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(folder)) before.insert(e.path().string());
    std::string body = "--Up1\r\nContent-Disposition: form-data; name=\"page\"\r\n\r\nlogin\r\n"
                       "--Up1\r\nContent-Disposition: form-data; name=\"other\"; filename=\"a.txt\"\r\n\r\n"
                       + std::string(100000, 'a') + "\r\n--Up1--\r\n";
    Reply r = programtest::exchange(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=Up1\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_TRUE(page(r, loginTitle));
    // Over the limit: refused, and nothing kept.
    Reply big = programtest::exchange(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=Up1\r\n"
                               "Content-Length: 16777217\r\n\r\n" + body, 5000);
    EXPECT_EQ(big.status, 413);
    std::set<std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(folder)) after.insert(e.path().string());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(fs::is_empty(runs[0]));
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.text();
    EXPECT_FALSE(fs::exists(runs[0]));
}

}  // namespace
