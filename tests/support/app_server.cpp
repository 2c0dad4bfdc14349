#include "support/app_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "app/pages.h"
#include "app/passwords.h"
#include "app/record_insert.h"
#include "app/tables.h"
#include "engine286/cursor.h"

namespace fs = std::filesystem;

AppServer::AppServer()
{
    // Kept so that the destructor can put the working directory back.
    savedFolder = fs::current_path().string();
    fs::current_path(dir.path());
    writeFile(dir.file("login.htm"), "<html><body>LOGIN FORM</body></html>");
    writeFile(dir.file("style.css"), "body{}");
    db = makeHostDatabase();
    // The start-up sequence runs against a stand-in server; the real one
    // then listens on a free port instead of the stored one.
    form = std::make_unique<TMainForm>(*db, ui, stand_in);
    form->openBrowser = false;
    if (!form->FormShow()) throw std::runtime_error("the program did not start");
    server = std::make_unique<WebServer>(*db);
    std::string error;
    // Port 0 is passed instead of a stored port, and port() reads the port actually in use from
    // the server afterwards.
    if (!server->start(0, error)) throw std::runtime_error("cannot listen: " + error);
}

AppServer::~AppServer()
{
    // The server is stopped and destroyed before the database is closed, and the working directory
    // is restored last.
    server->stop();
    server.reset();
    db->close();
    fs::current_path(savedFolder);
}

std::string urlEncode(const std::string& text)
{
    // Letters, digits and "-_.~" are kept. Every other byte becomes %XX in uppercase hex, one
    // escape per byte of a multi-byte character, so "a b" gives "a%20b".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int32_t sessionIn(const std::string& body)
{
    size_t at = body.find("session=");
    if (at == std::string::npos) return 0;
    // atol reads the digits after the first "session=", so "x session=42&y" gives 42, and a match
    // with no digits gives 0.
    return int32_t(std::atol(body.c_str() + at + 8));
}

HttpReply AppServer::request(const std::string& bytes, const char* from)
{
    HttpReply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If the connection fails, raw stays empty, so status and body come back empty.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        size_t done = 0;
        // send may write only part of the buffer, so it is repeated until every byte is out;
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
        char buf[65536];
        // With "Connection: close" the reply ends when the server closes the socket. The single
        // deadline bounds all the reads together.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.raw.append(buf, size_t(n));
        }
    }
    ::close(fd);
    size_t lineEnd = reply.raw.find("\r\n");
    // Without a CRLF, substr(0, npos) takes the whole of raw as the status.
    reply.status = reply.raw.substr(0, lineEnd);
    size_t headEnd = reply.raw.find("\r\n\r\n");
    reply.body = headEnd == std::string::npos ? "" : reply.raw.substr(headEnd + 4);
    return reply;
}

HttpReply AppServer::get(const std::string& query, const char* from)
{
    return request("GET /?" + query + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", from);
}

HttpReply AppServer::post(const std::map<std::string, std::string>& fields, const char* from)
{
    std::string body;
    // std::map gives the fields in key order, so id=a and page "x y" become "id=a&page=x%20y".
    for (auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += urlEncode(name) + "=" + urlEncode(value);
    }
    return request("POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: "
                   "application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body,
                   from);
}

int32_t AppServer::login(const std::string& id, const std::string& password, const char* from)
{
    HttpReply r = post({{"page", "checkLogin"}, {"id", id}, {"password", password}}, from);
    // A reply with a frameset but no "session=" also yields 0.
    if (r.body.find("<frameset") == std::string::npos) return 0;
    return sessionIn(r.body);
}

int32_t AppServer::addEmployee(const std::string& id, const std::string& password, int32_t permission,
                               const std::string& name)
{
    vordaBuffer texts;
    Employee e;
    e.id = id.c_str();
    setEmployeePassword(e, password.c_str(), texts);
    e.name = name.c_str();
    e.permission = permission;
    oid_t oid = insertWithOid(e);
    // Committed at once so that the running server sees the new employee.
    db->commit();
    return int32_t(oid);
}
