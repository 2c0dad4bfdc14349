// How long a login takes now that passwords are slow hashes, and whether
// other pages stay quick while many logins are checked at once.
//
//     build-bench/bench/login_load build-bench/tarnwicke web
//
// Starts the program in a temporary folder on a free loopback port and
// prints: the time of one login (sequential logins), the time of a wrong
// password and of an unknown code, and the latency of the menu page alone
// and during bursts of 20 parallel logins. Bounded: a few hundred requests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so the program under test inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set once in main before any request, and read by every exchange.
int port = 0;

// Binding to port 0 lets the system choose an unused loopback port. The socket is closed and the
// port number is passed to the spawned program.
int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One request from a loopback address; the whole reply, or "" on failure.
std::string exchange(const std::string& request, const char* from = "127.0.0.1")
{
    // The 20-second receive timeout ends the read if the server stops answering.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Binding the source address makes the server see this address as the client.
    inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[16384];
        // Reads until the server closes the connection, which every request asks for with
        // Connection: close.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
    }
    ::close(fd);
    return reply;
}

std::string post(const std::string& body, const char* from = "127.0.0.1")
{
    return exchange("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    from);
}

std::string get(const std::string& query)
{
    return exchange("GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Only a reply with a frameset counts as a login. "…<frameset…session=42…" gives 42, and anything
// else gives 0, which main treats as a failed login.
int sessionOf(const std::string& reply)
{
    size_t at = reply.find("session=");
    return reply.find("<frameset") == std::string::npos || at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 8);
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Summary {
    double median, p95, max;
};

Summary summarise(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return {0, 0, 0};
    // For 20 samples the median is element 10, and p95 is element 19, the maximum. For 100 samples
    // they are elements 50 and 95.
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back()};
}

void print(const char* what, const std::vector<double>& ms)
{
    Summary s = summarise(ms);
    std::printf("%-44s n=%3zu  median %7.1f ms  p95 %7.1f ms  max %7.1f ms\n", what, ms.size(), s.median, s.p95, s.max);
}

// Times of `count` login attempts, each from its own address (so that
// failures never reach the throttle's limit for an address).
std::vector<double> timeLogins(const std::string& id, const std::string& password, int count, int firstHost)
{
    std::vector<double> ms;
    for (int i = 0; i < count; i++) {
        // Addresses start at 127.0.1.firstHost. Correct logins use hosts 1–20, wrong passwords
        // 30–37 and unknown codes 40–47, so no address is reused.
        std::string from = "127.0.1." + std::to_string(firstHost + i);
        auto start = Clock::now();
        post("page=checkLogin&id=" + id + "&password=" + password, from.c_str());
        ms.push_back(msSince(start));
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: login_load PROGRAM WEB_FOLDER\n");
        return 2;
    }
    std::string program = fs::absolute(argv[1]).string();
    // The process id in the folder name keeps concurrent runs apart.
    fs::path folder = fs::temp_directory_path() / ("tarnwicke-login-load-" + std::to_string(getpid()));
    fs::create_directories(folder);
    // The program's web files are copied from the second argument into the fresh folder.
    for (const char* f : {"login.htm", "style.css", "common.js", "introduction.htm"})
        fs::copy_file(fs::path(argv[2]) / f, folder / f, fs::copy_options::overwrite_existing);

    port = freePort();
    std::string portText = std::to_string(port), folderText = folder.string();
    std::vector<std::string> args = {program, "--folder", folderText, "--port", portText, "--no-browser", "--console"};
    std::vector<char*> argvList;
    for (std::string& a : args) argvList.push_back(a.data());
    argvList.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin and stdout go to /dev/null. Its stderr stays on this terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argvList[0], &actions, nullptr, argvList.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Waits up to 400 × 25 ms, about 10 seconds, for the login page to answer with status 200.
    for (int i = 0; i < 400 && get("page=login").rfind("HTTP/1.1 200", 0) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));

    // Logs in as the administrator, creates a "reader" employee with login permission, and logs in
    // as that employee to get a second session.
    int admin = sessionOf(post("page=checkLogin&id=admin&password=kwirt"));
    post("page=insertEmployee&session=" + std::to_string(admin) + "&id=reader&password=reader1&name=r&login=on");
    int reader = sessionOf(post("page=checkLogin&id=reader&password=reader1"));
    // Either session number being 0 means setup failed, so the child is killed and reaped before
    // exiting.
    if (admin == 0 || reader == 0) {
        std::fprintf(stderr, "could not log in\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    std::string menu = "page=mainMenu&session=" + std::to_string(reader);

    print("one login (correct password)", timeLogins("admin", "kwirt", 20, 1));
    // Wrong passwords and unknown codes in turns, below the throttle's limit
    // (four failures per code, one per address).
    std::vector<double> wrong, unknown;
    for (int i = 0; i < 8; i++) {
        // Even rounds use admin and odd rounds use reader, so each code gets four wrong passwords.
        std::vector<double> w = timeLogins(i % 2 == 0 ? "admin" : "reader", "wrong", 1, 30 + i);
        std::vector<double> u = timeLogins("nobody" + std::to_string(i), "wrong", 1, 40 + i);
        wrong.push_back(w[0]);
        unknown.push_back(u[0]);
    }
    print("one login (wrong password)", wrong);
    print("one login (unknown code)", unknown);

    std::vector<double> alone;
    for (int i = 0; i < 100; i++) {
        auto start = Clock::now();
        get(menu);
        alone.push_back(msSince(start));
    }
    print("menu page, no logins running", alone);

    // Bursts of 20 parallel logins; the menu is fetched throughout.
    std::vector<double> during, burst;
    for (int round = 0; round < 5; round++) {
        // Counts the logins still running. Each client thread decrements it when its reply
        // arrives.
        std::atomic<int> running{20};
        auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < 20; c++)
            clients.emplace_back([&running] {
                post("page=checkLogin&id=admin&password=kwirt");
                running--;
            });
        // The menu is fetched repeatedly while any login in the burst is running, so the number of
        // samples varies between rounds.
        while (running > 0) {
            auto asked = Clock::now();
            get(menu);
            during.push_back(msSince(asked));
        }
        for (std::thread& t : clients) t.join();
        // Measures from before the first thread starts until every thread has been joined.
        burst.push_back(msSince(start));
    }
    print("menu page during 20 parallel logins", during);
    print("burst of 20 parallel logins, whole", burst);

    // SIGTERM and then waitpid let the program shut down before its folder is removed.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fs::remove_all(folder);
    return 0;
}
