// Request handling over loopback: files, pages, bodies, error replies.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "engine286/database.h"
#include "http_test_helpers.h"
#include "support/temp_dir.h"

using namespace httptest;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// What the pages saw, for the tests to check.
std::mutex seenMutex;
// Written by uploadPage on a worker thread under seenMutex and read by the tests under the same
// mutex: the value of the file field as the page saw it.
std::string uploadPath;
// Checked while the page runs, since the stored upload is gone once the request is done.
bool uploadExisted = false;
std::string uploadContent;
// A copy of the uploaded-file record, empty when the request had no stored file named "file".
WWWconnection::UploadedFile uploadSeen;
bool uploadFound = false;
// True when the "note" field or the "empty" part was found as an uploaded file.
bool fieldCountedAsFile = false;
// Set by throwingPage on a worker thread and read by the test and by its checking thread, hence
// atomic.
std::atomic<oid_t> storedId{0};

// Mapped to the empty page name; the tests expect its text for "/" without an index file and for
// every file target the server refuses.
bool loginPage(WWWconnection& con)
{
    pageHead(con);
    con.append("login page");
    return true;
}

// Writes name=value; for each name listed in the "show" field, the value
// as `valueOf` finds it, "-" where it finds none.
template <class ValueOf>
void showValues(WWWconnection& con, ValueOf valueOf)
{
    std::string names = con.get("show") != nullptr ? con.get("show") : "";
    for (size_t p = 0; p <= names.size();) {
        // min turns npos into the end of the string, so the last name runs to the end.
        size_t comma = std::min(names.find(',', p), names.size());
        std::string name = names.substr(p, comma - p);
        const char* value = valueOf(name.c_str());
        std::string item = name + "=" + (value != nullptr ? value : "-") + ";";
        con.appendBytes(item.data(), item.size());
        p = comma + 1;
    }
}

// Writes name=value; for each request field listed in "show".
bool echoPage(WWWconnection& con)
{
    pageHead(con);
    showValues(con, [&](const char* name) { return con.get(name); });
    return true;
}

// Replies with size bytes of 'b', size given as a decimal field of the request.
bool bigPage(WWWconnection& con)
{
    pageHead(con);
    size_t size = std::strtoul(con.get("size"), nullptr, 10);
    std::string body(size, 'b');
    con.appendBytes(body.data(), body.size());
    return true;
}

// Writes nothing; ErrorReplies expects 404 for it, so a page that writes nothing is answered as
// not found.
bool nothingPage(WWWconnection&)
{
    return true;
}

// Stores an object, writes part of a page and fails.
bool throwingPage(WWWconnection& con)
{
    pageHead(con);
    con.append("before the failure");
    // The database's address arrives in the db field as hex, the form in which the test writes it
    // with %llx.
    dbDatabase* db = reinterpret_cast<dbDatabase*>(std::strtoull(con.get("db"), nullptr, 16));
    // The exclusive transaction is begun and never committed here; the exception leaves it for the
    // server to end.
    db->beginTransaction(dbDatabase::dbExclusiveLock);
    oid_t id = db->allocateId();
    offs_t pos = db->allocate(16);
    db->setPos(id, pos);
    uint32_t size = 16;
    // The first 4 of the 16 allocated bytes receive the value 16, written straight into the
    // database's memory at pos.
    std::memcpy(db->getBase() + pos, &size, sizeof size);
    // Recorded before throwing so the test knows which object to look for afterwards.
    storedId = id;
    throw std::runtime_error("page failed");
}

bool uploadPage(WWWconnection& con)
{
    pageHead(con);
    std::lock_guard<std::mutex> guard(seenMutex);
    const char* file = con.get("file");
    uploadPath = file != nullptr ? file : "";
    // Existence and content are read while the page runs, because the test later expects the
    // stored file removed.
    uploadExisted = !uploadPath.empty() && fs::exists(uploadPath);
    uploadContent = uploadExisted ? readFile(uploadPath) : "";
    const WWWconnection::UploadedFile* stored = con.uploadedFile("file");
    uploadFound = stored != nullptr;
    uploadSeen = stored != nullptr ? *stored : WWWconnection::UploadedFile{};
    // Neither a plain field nor a file part with an empty filename should count as an uploaded
    // file.
    fieldCountedAsFile = con.uploadedFile("note") != nullptr || con.uploadedFile("empty") != nullptr;
    const char* note = con.get("note");
    // The multipart test expects the note's < and > escaped in the reply; the mode is changed only
    // after the note has been written.
    con.append("note=").append(note).setMode(WWWconnection::markup);
    // "yes" only when the empty file part produced a field; the tests expect "no".
    con.append(";empty=").append(con.get("empty") != nullptr ? "yes" : "no");
    return true;
}

// Writes name=value; for each request header listed in "show", "-" when
// the request has none.
bool headersPage(WWWconnection& con)
{
    pageHead(con);
    showValues(con, [&](const char* name) { return con.requestHeader(name); });
    return true;
}

const WWWpage pages[] = {
    {"headers", headersPage},
    {"", loginPage},         {"echo", echoPage},         {"big", bigPage},
    {"nothing", nothingPage}, {"throws", throwingPage},   {"upload", uploadPage},
};

class HttpRequest : public ::testing::Test {
protected:
    // Builds a site with files that must be served, files that must not (database names and
    // backups, a hidden file, a source file, a file outside the folder) and links leading out of
    // the folder, to the database file and to a file inside.
    void SetUp() override
    {
        site = dir.file("site");
        fs::create_directories(site + "/sub");
        fs::create_directories(dir.file("uploads"));
        writeFile(site + "/style.css", "body { color: red }");
        // The explicit length 11 keeps the NUL bytes, where a string built from the literal alone
        // would stop at the first one.
        writeFile(site + "/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
        writeFile(site + "/sub/page.htm", "<p>sub page</p>");
        writeFile(site + "/script.JS", "var x = 1;");
        writeFile(dir.file("secret.htm"), "secret outside");
        writeFile(site + "/Tarnwicke.zrt", "database");
        writeFile(site + "/Tarnwicke0.zrb", "backup");
        writeFile(site + "/Tarnwicke.002", "backup volume");
        writeFile(site + "/.hidden.css", "hidden");
        writeFile(site + "/notes.cpp", "source");
        // Relative to the link's own folder, so it points at secret.htm outside the site.
        fs::create_symlink("../secret.htm", site + "/outside.css");
        fs::create_symlink("Tarnwicke.zrt", site + "/database.css");
        fs::create_symlink("style.css", site + "/alias.css");
        options.programFolder = site;
        options.uploadFolder = dir.file("uploads");
        // Long enough for ordinary requests; tests that wait for a time-out shorten it.
        options.readTimeoutMs = 2000;
    }

    // Sends a minimal GET with a Host header and parses the whole reply.
    Reply get(TestServer& server, const std::string& target)
    {
        return parseReply(roundTrip(server.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }

    TempDir dir;
    std::string site;
    ServerOptions options;
};

// The server's own replies (files and errors) say what pages say: the
// content type is as given, shown only in this site's frames, and this
// site's addresses go to nobody else.
void expectSafetyHeaders(Reply& r, const std::string& context)
{
    // context is added to any failure message, naming the request that failed.
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << context;
    EXPECT_EQ(r.headers["x-frame-options"], "SAMEORIGIN") << context;
    EXPECT_EQ(r.headers["referrer-policy"], "same-origin") << context;
}

// Besides plain files: a percent-encoded slash reaches the same file as a real one, an upper-case
// extension still gets its type, and a link to a file inside the folder is served as that file.
TEST_F(HttpRequest, ServesWebFilesWithTheirType)
{
    TestServer server(pages, std::size(pages), options);
    ASSERT_TRUE(server.opened);
    struct {
        const char* target;
        const char* type;
        std::string body;
    } cases[] = {
        {"/style.css", "text/css", "body { color: red }"},
        {"/logo.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11)},
        {"/sub/page.htm", "text/html; charset=utf-8", "<p>sub page</p>"},
        {"/sub%2Fpage.htm", "text/html; charset=utf-8", "<p>sub page</p>"},
        {"/script.JS", "application/javascript", "var x = 1;"},
        {"/alias.css", "text/css", "body { color: red }"},
    };
    for (const auto& c : cases) {
        Reply r = get(server, c.target);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << c.target;
        EXPECT_EQ(r.headers["content-type"], c.type) << c.target;
        // The length must match the bytes exactly, the PNG's NULs included.
        EXPECT_EQ(r.headers["content-length"], std::to_string(c.body.size())) << c.target;
        EXPECT_EQ(r.headers["connection"], "close") << c.target;
        expectSafetyHeaders(r, c.target);
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

// index.html is written after the server started and served on the next request, so its presence
// is checked per request.
TEST_F(HttpRequest, RootServesIndexOrTheLoginPage)
{
    TestServer server(pages, std::size(pages), options);
    Reply without = get(server, "/");
    EXPECT_EQ(without.body, "login page");
    // 10 is the length of "login page".
    EXPECT_EQ(without.headers["content-length"], "10");
    writeFile(site + "/index.html", "<p>index</p>");
    Reply with = get(server, "/");
    EXPECT_EQ(with.body, "<p>index</p>");
    EXPECT_EQ(with.headers["content-type"], "text/html; charset=utf-8");
}

// Each target, whether it climbs out by plain or encoded dots and slashes, follows a link out or
// to the database file, names a database, backup, hidden or source file, a folder, a missing file,
// a NUL or a 300-character name, gets the login page with 200, not an error.
TEST_F(HttpRequest, OnlyWebFilesInsideTheProgramFolderAreServed)
{
    TestServer server(pages, std::size(pages), options);
    for (const std::string& target : std::initializer_list<std::string>{
             "/../secret.htm", "//etc/passwd", "/%2Fetc%2Fpasswd", "/%2e%2e/secret.htm", "/sub/../../secret.htm",
          "/sub%2F..%2F..%2Fsecret.htm", "/sub/%2E%2E/style.css", "/outside.css", "/database.css",
          "/Tarnwicke.zrt", "/Tarnwicke0.zrb", "/Tarnwicke.002", "/.hidden.css", "/notes.cpp", "/sub",
          "/nosuch.css", "/style.css%00.png", "/" + std::string(300, 'a') + ".css"}) {
        Reply r = get(server, target);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << target;
        EXPECT_EQ(r.body, "login page") << target;
    }
}

TEST_F(HttpRequest, ErrorReplies)
{
    // Short so the cases that end in a time-out don't slow the test.
    options.readTimeoutMs = 300;
    TestServer server(pages, std::size(pages), options);
    // A lower-case method gets 405 like PUT; a bare-LF head is not taken as complete and times
    // out; the NUL header uses the s suffix so the NUL stays in the string; a multipart body one
    // byte over maxUploadLength and a plain 1 MiB body both get 413; a body shorter than its
    // Content-Length times out.
    struct {
        std::string request;
        std::string status;
    } cases[] = {
        {"GET /?page=nosuch HTTP/1.1\r\n\r\n", "404 Not found"},
        {"GET /?page=nothing HTTP/1.1\r\n\r\n", "404 Not found"},
        {"GET /?x=1 HTTP/1.1\r\n\r\n", "406 Not Acceptable"},
        {"GET /? HTTP/1.1\r\n\r\n", "406 Not Acceptable"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nx=1", "406 Not Acceptable"},
        {"PUT /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "405 Method not allowed"},
        {"POST /?page=echo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: "
             + std::to_string(HTTPapi::maxUploadLength + 1) + "\r\n\r\n",
         "413 Request Entity Too Large"},
        {"POST /?page=echo HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", "413 Request Entity Too Large"},
        {"get / HTTP/1.1\r\n\r\n", "405 Method not allowed"},
        {"GET nopath HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET /\r\n\r\n", "400 Bad Request"},
        {"POST nopath HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, "400 Bad Request"},
        {"POST /?page=echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "400 Bad Request"},
        {"POST /?page=echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "413 Request Entity Too Large"},
        {"GET / HTTP/1.1\n\n", "408 Request Timeout"},
        {"GET / HTTP/1.1\r\nHost: x\r\n", "408 Request Timeout"},
        {"", "408 Request Timeout"},
        {"POST /?page=echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "408 Request Timeout"},
    };
    // Each error reply says Connection: close, is HTML whose length matches its body, carries the
    // safety headers and has the body errorBody gives for its status.
    for (const auto& c : cases) {
        Reply r = parseReply(roundTrip(server.port, c.request));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 " + c.status) << c.request;
        EXPECT_EQ(r.headers["connection"], "close") << c.request;
        EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8") << c.request;
        EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size())) << c.request;
        expectSafetyHeaders(r, c.request);
        EXPECT_EQ(r.body, errorBody(c.status)) << c.request;
    }
}

TEST_F(HttpRequest, HeadLargerThanItsBufferIsRefused)
{
    TestServer server(pages, std::size(pages), options);
    // A 70000-byte header line is refused with 400 instead of being read on.
    std::string request = "GET /?page=echo HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
    Reply r = parseReply(roundTrip(server.port, request));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
}

TEST_F(HttpRequest, PostedFormsAndQueryStrings)
{
    TestServer server(pages, std::size(pages), options);
    std::string form = "a=1&b=x+y%21&c=from+body";
    std::string head = "POST /?page=echo&show=a,b,c&c=from+query HTTP/1.1\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                       + std::to_string(form.size()) + "\r\n\r\n";
    // Posted fields win over the query string of the address the form was
    // shown at (a form posts back to it).
    const std::string expected = "a=1;b=x y!;c=from body;";

    // The body together with the head, and the body sent on its own later.
    EXPECT_EQ(parseReply(roundTrip(server.port, head + form)).body, expected);
    // The same request with its body sent 50 ms after its head, so the body is read apart from the
    // head.
    Client late(server.port);
    ASSERT_TRUE(late.send(head));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(late.send(form));
    Reply r = parseReply(late.readAll());
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.headers["content-length"], std::to_string(expected.size()));

    // Header names in any case.
    std::string shouting = "POST /?page=echo&show=a HTTP/1.1\r\nCONTENT-LENGTH: 3\r\n\r\na=9";
    // Header names match in any case, and a value with no space after the colon is accepted.
    EXPECT_EQ(parseReply(roundTrip(server.port, shouting)).body, "a=9;");
    std::string lower = "POST /?page=echo&show=a HTTP/1.1\r\ncontent-length:3\r\n\r\na=8";
    EXPECT_EQ(parseReply(roundTrip(server.port, lower)).body, "a=8;");

    // Without a length the body is ignored.
    std::string noLength = "POST /?page=echo&show=a,q HTTP/1.1\r\nHost: x\r\n\r\na=1";
    // Without Content-Length the three body bytes are not read as fields, so a is "-" like q.
    EXPECT_EQ(parseReply(roundTrip(server.port, noLength)).body, "a=-;q=-;");

    // The page name may come from the body alone.
    std::string inBody = "POST / HTTP/1.1\r\nContent-Length: 19\r\n\r\npage=echo&show=page";
    // Content-Length 19 is exactly the length of "page=echo&show=page".
    EXPECT_EQ(parseReply(roundTrip(server.port, inBody)).body, "page=echo;");
}

// Four parts: the page field, a note with a line break and angle brackets, a file part with a
// lower-case disposition header and its own type, and a file part with an empty filename and no
// data, then the closing boundary.
std::string multipartBody(const std::string& boundary, const std::string& fileData)
{
    return "--" + boundary + "\r\n"
           "Content-Disposition: form-data; name=\"page\"\r\n\r\nupload\r\n"
           "--" + boundary + "\r\n"
           "Content-Disposition: form-data; name=\"note\"\r\n\r\nline one\r\nline <two>\r\n"
           "--" + boundary + "\r\n"
           "content-disposition: form-data; name=\"file\"; filename=\"picture.png\"\r\n"
           "Content-Type: image/png\r\n\r\n" + fileData + "\r\n"
           "--" + boundary + "\r\n"
           "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n\r\n"
           "--" + boundary + "--\r\n";
}

TEST_F(HttpRequest, MultipartFieldsAndFilesAreReadAndTheFileRemoved)
{
    TestServer server(pages, std::size(pages), options);
    // The fixed seed keeps the large file the same on every run.
    std::mt19937 random(7);
    std::string small = "tiny file\r\n-- not a boundary";
    // Larger than the body buffer, so that it is streamed in chunks, with
    // near-boundaries to be passed over.
    std::string large(2 * 1048576 + 333, '\0');
    for (char& c : large) c = char(random());
    // Plants "\r\n--XyZ12345", the real delimiter "\r\n--XyZ123456" less its last character, at
    // offsets 1048570, 1572858 and 2097146; the first crosses the 1 MiB mark of the data, and all
    // must stay file data.
    for (size_t at = 1048570; at < large.size(); at += 524288) large.replace(at, 12, "\r\n--XyZ12345");
    for (const std::string& data : {small, large}) {
        const std::string boundary = "XyZ123456";
        std::string body = multipartBody(boundary, data);
        std::string request = "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundary
                              + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        Reply r = parseReply(roundTrip(server.port, request));
        // Angle brackets in the note come back escaped, and the empty file part leaves no "empty"
        // field.
        EXPECT_EQ(r.body, "note=line one\r\nline &lt;two&gt;;empty=no");
        std::lock_guard<std::mutex> guard(seenMutex);
        EXPECT_TRUE(uploadExisted);
        // EXPECT_TRUE over == so a failure reports the size instead of printing megabytes of data.
        EXPECT_TRUE(uploadContent == data) << "upload of " << data.size() << " bytes differs";
        EXPECT_EQ(uploadPath.rfind(dir.file("uploads") + "/", 0), 0u) << uploadPath;
        // The stored file is removed once the request is done.
        EXPECT_FALSE(fs::exists(uploadPath)) << uploadPath;
        EXPECT_TRUE(uploadFound);
        EXPECT_EQ(uploadSeen.path, uploadPath);
        EXPECT_EQ(uploadSeen.clientName, "picture.png");
        EXPECT_EQ(uploadSeen.contentType, "image/png");
        EXPECT_EQ(uploadSeen.size, data.size());
        EXPECT_FALSE(fieldCountedAsFile) << "a field or an empty file part counted as a stored file";
    }
}

// A field named file holding the path of an existing file, in the query and in a form or multipart
// body, is only a value: no uploaded-file record, and the file is not removed.
TEST_F(HttpRequest, PlainVariableNamingAFileIsNoUploadedFile)
{
    TestServer server(pages, std::size(pages), options);
    std::string secret = dir.file("secret.htm");
    const std::string boundary = "Bnd42";
    std::string multipart = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"page\"\r\n\r\nupload\r\n"
                            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + secret
                            + "\r\n--" + boundary + "--\r\n";
    std::string form = "page=upload&file=" + secret;
    for (const auto& [type, body] : {std::pair{"application/x-www-form-urlencoded"s, form},
                                     std::pair{"multipart/form-data; boundary=" + boundary, multipart}}) {
        std::string request = "POST /?file=" + secret + " HTTP/1.1\r\nContent-Type: " + type
                              + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        Reply r = parseReply(roundTrip(server.port, request));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << type;
        std::lock_guard<std::mutex> guard(seenMutex);
        EXPECT_EQ(uploadPath, secret) << type;
        EXPECT_FALSE(uploadFound) << type;
        EXPECT_TRUE(fs::exists(secret)) << type;
    }
}

// Headers are found in any case, a trailing space is trimmed, an empty header gives an empty value
// and a missing one "-"; the second request on the connection must see only its own headers.
TEST_F(HttpRequest, RequestHeadersAreFoundByNameInAnyCase)
{
    options.keepAlive = true;
    TestServer server(pages, std::size(pages), options);
    Client c(server.port);
    ASSERT_TRUE(c.send("GET /?page=headers&show=host,ORIGIN,Referer,content-type,X-Empty,Cookie HTTP/1.1\r\n"
                       "Host: shop.example:8001\r\nOrigin:http://shop.example\r\nreferer: http://a/b?c=d \r\n"
                       "Content-Type: text/plain\r\nX-Empty:\r\nConnection: keep-alive\r\n\r\n"
                       // The next request on the connection has headers of its own.
                       "GET /?page=headers&show=Host,Origin HTTP/1.1\r\nhost: other\r\n\r\n"));
    std::string all = c.readAll();
    // The first body is followed directly by the second reply's status line.
    EXPECT_NE(all.find("\r\n\r\nhost=shop.example:8001;ORIGIN=http://shop.example;Referer=http://a/b?c=d;"
                       "content-type=text/plain;X-Empty=;Cookie=-;HTTP/1.1"),
              std::string::npos)
        << all;
    // The last 20 bytes are exactly the second body: 11 for "Host=other;" and 9 for "Origin=-;".
    EXPECT_EQ(all.substr(all.size() - 20), "Host=other;Origin=-;") << all;
}

TEST_F(HttpRequest, PageRepliesCarryTheirLength)
{
    TestServer server(pages, std::size(pages), options);
    for (size_t size : {size_t(0), size_t(999999), size_t(2000000)}) {
        Reply r = get(server, "/?page=big&size=" + std::to_string(size));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.headers["content-length"], std::to_string(size));
        EXPECT_EQ(r.body.size(), size);
    }
}

// The page writes part of a reply and leaves a half-made change before throwing; the reply must
// carry what it wrote, and the change must be gone.
TEST_F(HttpRequest, ThrowingPageRepliesWithWhatItWroteAndIsRolledBack)
{
    dbDatabase db;
    ASSERT_TRUE(db.open("httpthrow", dir.file("throw.zrt").c_str()));
    options.db = &db;
    {
        TestServer server(pages, std::size(pages), options);
        char address[32];
        std::snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(uintptr_t(&db)));
        Reply r = get(server, std::string("/?page=throws&db=") + address);
        EXPECT_EQ(r.body, "before the failure");
        // 18 is the length of "before the failure".
        EXPECT_EQ(r.headers["content-length"], "18");
        ASSERT_NE(storedId.load(), 0u);

        // Another thread gets the lock while the worker lives on (the page's
        // transaction has ended) and finds nothing of the failed page: its
        // half-made change was rolled back, not committed.
        auto check = std::async(std::launch::async, [&db] {
            // A thread other than the worker attaches before using the database.
            db.attach();
            db.beginTransaction(dbDatabase::dbSharedLock);
            bool readable = true;
            try {
                // getRow on the stored id is expected to throw, since the object was rolled back.
                db.getRow(storedId);
            } catch (...) {
                readable = false;
            }
            db.commit();
            db.detach();
            return readable;
        });
        // A shared lock not granted within 10 seconds means the page's exclusive transaction is
        // still open.
        ASSERT_EQ(check.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the page's transaction was left open";
        EXPECT_FALSE(check.get());
    }
    // Closed only after the server's scope has ended.
    db.close();
}

// Three requests in one send; the first two ask to be kept alive and the third does not, so its
// reply says Connection: close.
TEST_F(HttpRequest, KeptAliveConnectionServesRequestsInTurn)
{
    options.keepAlive = true;
    TestServer server(pages, std::size(pages), options);
    Client c(server.port);
    std::string first = "GET /?page=echo&show=n&n=1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    std::string second = "GET /style.css HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    std::string third = "GET /?page=echo&show=n&n=3 HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(c.send(first + second + third));
    std::string all = c.readAll();
    // Checked byte for byte: length 4 for "n=1;", Keep-Alive, and the page's content type.
    std::string expected1 = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: Keep-Alive\r\n"
                            "Content-type: text/html\r\n\r\nn=1;";
    ASSERT_EQ(all.substr(0, expected1.size()), expected1);
    // The file's body is followed at once by the next status line, so its length was exact.
    EXPECT_NE(all.find("body { color: red }HTTP/1.1 200 OK"), std::string::npos) << all;
    EXPECT_EQ(all.substr(all.size() - 4), "n=3;");
    EXPECT_NE(all.find("Connection: close"), std::string::npos);
}

// For a page, a file, the root, an unknown page and a request with no page, HEAD must give the
// same status and headers as GET and no body bytes.
TEST_F(HttpRequest, HeadIsAnsweredWithTheHeadOfTheGetReply)
{
    TestServer server(pages, std::size(pages), options);
    for (const char* target : {"/?page=echo&show=a&a=1", "/style.css", "/", "/?page=nosuch", "/?x=1"}) {
        Reply got = get(server, target);
        std::string raw = roundTrip(server.port, std::string("HEAD ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        Reply head = parseReply(raw);
        EXPECT_EQ(head.statusLine, got.statusLine) << target;
        EXPECT_EQ(head.headers, got.headers) << target;
        EXPECT_FALSE(got.body.empty()) << target;
        EXPECT_EQ(head.body, "") << target;
        // Nothing may follow the blank line that ends the head.
        EXPECT_EQ(raw.size(), raw.find("\r\n\r\n") + 4) << target;
    }
}

TEST_F(HttpRequest, QueryStringRules)
{
    TestServer server(pages, std::size(pages), options);
    std::string many;
    // Adds maxVariables - 2 names "v", so with page and show the query holds exactly maxVariables
    // variables; the third case adds one more and gets 413.
    for (size_t i = 2; i < WWWconnection::maxVariables; i++) many += "&v";
    struct {
        std::string query;
        std::string status;
        std::string body;
    } cases[] = {
        // A name without '=' ends at the next '&': the page is still found.
        {"flag&page=echo&show=flag,page", "200 OK", "flag=;page=echo;"},
        {"page=echo&show=show" + many, "200 OK", "show=show;"},
        {"page=echo&show=show" + many + "&one-too-many", "413 Request Entity Too Large",
         errorBody("413 Request Entity Too Large")},
    };
    for (const auto& c : cases) {
        Reply r = get(server, "/?" + c.query);
        EXPECT_EQ(r.statusLine, "HTTP/1.1 " + c.status) << c.query.substr(0, 40);
        EXPECT_EQ(r.body, c.body) << c.query.substr(0, 40);
    }
    // As many again in a posted form.
    std::string form = "page=echo&show=x" + many + "&x=1&y";
    Reply posted = parseReply(roundTrip(server.port, "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(form.size())
                                                       + "\r\n\r\n" + form));
    EXPECT_EQ(posted.statusLine, "HTTP/1.1 413 Request Entity Too Large");
}

// The files and folders below `folder`, as paths relative to it.
std::set<std::string> listing(const std::string& folder)
{
    // Paths relative to folder, folders included, so nested leftovers show up.
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        names.insert(fs::relative(e.path(), folder).string());
    }
    return names;
}

// A start removes the folder a crashed server left but keeps another running server's folder and
// foreign files; its own folder and the base are mode 0700; uploads go into its own folder and are
// removed after the request, and the folder itself goes when the server stops.
TEST_F(HttpRequest, UploadsLiveInAPrivateFolderThatAStartCleansUp)
{
    // What a server that crashed left, and the folder of one still running.
    std::string base = dir.file("uploads");
    fs::create_directories(base + "/run-crashed/sub");
    writeFile(base + "/run-crashed/upload-a1b2c3", "left over");
    writeFile(base + "/other-file", "not ours to remove");
    // The second server gets the same upload base as the first.
    ServerOptions otherOptions = options;
    TestServer running(pages, std::size(pages), otherOptions);
    std::string runningFolder = running.api.getUploadFolder();
    ASSERT_FALSE(runningFolder.empty());
    writeFile(runningFolder + "/upload-in-use", "in use");

    {
        TestServer server(pages, std::size(pages), options);
        std::string own = server.api.getUploadFolder();
        EXPECT_EQ(own.rfind(base + "/run-", 0), 0u) << own;
        EXPECT_FALSE(fs::exists(base + "/run-crashed"));
        EXPECT_TRUE(fs::exists(runningFolder + "/upload-in-use"));
        EXPECT_TRUE(fs::exists(base + "/other-file"));
        for (const std::string& folder : {base, own}) {
            struct stat st;
            // lstat, so a link in place of a folder is examined itself and not its target.
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        }

        std::string body = multipartBody("Q1w2", "picture bytes");
        Reply r = parseReply(roundTrip(server.port, "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=Q1w2"
                                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
        {
            std::lock_guard<std::mutex> guard(seenMutex);
            EXPECT_EQ(fs::path(uploadPath).parent_path().string(), own);
            EXPECT_EQ(uploadContent, "picture bytes");
        }
        // Nothing remains in the folder after the request.
        EXPECT_TRUE(fs::is_empty(own));
        // The server's end takes its folder with it.
        writeFile(own + "/upload-left", "x");
        // The file written after the request must go with the folder at stop.
        server.stop();
    }
    std::set<std::string> expected = {"other-file", fs::path(runningFolder).filename().string(),
                                      fs::path(runningFolder).filename().string() + "/upload-in-use"};
    // Only the foreign file and the running server's folder with its file remain.
    EXPECT_EQ(listing(base), expected);
}

// With a link in place of the upload folder, the upload gets 500 and nothing is written in the
// link's target.
TEST_F(HttpRequest, UploadFolderThatIsNotPrivateIsNotUsed)
{
    // A link in place of the folder, planted by somebody else.
    fs::create_directories(dir.file("elsewhere"));
    options.uploadFolder = dir.file("link");
    fs::create_directory_symlink(dir.file("elsewhere"), options.uploadFolder);
    TestServer server(pages, std::size(pages), options);
    std::string body = multipartBody("Q1w2", "picture bytes");
    Reply r = parseReply(roundTrip(server.port, "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=Q1w2"
                                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal server error");
    EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
}

// Bodies still arriving share one bound: four of 15 MiB take 60 of the 64 MiB, a fifth would need
// 75 and gets 503; once one of the four leaves, there is room again.
TEST_F(HttpRequest, BodiesOnTheirWayAreBoundedTogether)
{
    options.readTimeoutMs = 10000;
    options.pool = 16;
    TestServer server(pages, std::size(pages), options);
    const size_t length = 15 << 20;
    // The head ends with the first boundary line, so each body has begun but goes no further.
    std::string head = "POST /?page=upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=Zz9\r\n"
                       "Content-Length: " + std::to_string(length) + "\r\n\r\n--Zz9\r\n";
    // Four bodies of 15 MiB on their way fit within 64 MiB; a fifth does not.
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 4; i++) {
        slow.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(slow.back()->send(head));
        // No reply within 100 ms: each of the four is waiting for the rest of its body.
        EXPECT_FALSE(slow.back()->readable(100)) << i;
    }
    Reply refused = parseReply(roundTrip(server.port, head, 5000));
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
    // Once one of them gives up, there is room again.
    slow.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client next(server.port);
    ASSERT_TRUE(next.send(head));
    // The new client is kept waiting like the four, not refused.
    EXPECT_FALSE(next.readable(300));
    // No file is in the upload folder while the bodies are incomplete.
    EXPECT_TRUE(fs::is_empty(server.api.getUploadFolder()));
}

}  // namespace
