// HTTPapi: HTTP/1.1 over an accepted socket. Serving a connection is a short
// loop: gather the request head, parse it, gather the body, dispatch. A
// queue-run connection never waits for its client on a worker: when the
// bytes it needs have not arrived, it is handed back to the queue with what
// came so far, and every request must have arrived by its deadline.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <strings.h>

#include "engine286/wwwapi.h"

namespace {

constexpr size_t maxServedFileSize = 0x40000000;
constexpr size_t maxBoundaryLength = 200;

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr int64_t noDeadline = INT64_MAX;

// Milliseconds left until `deadline`, or WAIT_FOREVER without one.
int timeLeft(int64_t deadline)
{
    if (deadline == noDeadline) return socket_t::WAIT_FOREVER;
    int64_t left = deadline - nowMs();
    return left > 0 ? int(std::min<int64_t>(left, INT_MAX)) : 0;
}

bool startsWithNoCase(const char* text, size_t length, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return length >= n && strncasecmp(text, prefix, n) == 0;
}

bool equalsNoCase(const char* text, size_t length, const char* word)
{
    return length == std::strlen(word) && strncasecmp(text, word, length) == 0;
}

// Finds `word` in [text, text + length) regardless of letter case.
const char* findNoCase(const char* text, size_t length, const char* word)
{
    size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= length; i++) {
        if (strncasecmp(text + i, word, n) == 0) return text + i;
    }
    return nullptr;
}

int hexValue(char c)
{
    signed char s = static_cast<signed char>(c);
    if (s >= 'a') return s - 87;
    if (s >= 'A') return s - 55;
    return s - 48;
}

// Decodes a request path: '+' is a space and %XX one byte.
std::string decodePath(const char* p, size_t length)
{
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        char c = p[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && length - i > 2) {
            c = char(((hexValue(p[i + 1]) << 4) | hexValue(p[i + 2])) & 0xFF);
            i += 2;
        }
        out.push_back(c);
    }
    return out;
}

// Reads the name and filename parameters of a Content-Disposition value.
void parseDisposition(const char* p, const char* end, std::string& name, bool& hasName,
                      std::string& fileName, bool& hasFileName)
{
    while (p < end && *p != ';') p++;  // the disposition type
    while (p < end) {
        p++;  // ';'
        while (p < end && (*p == ' ' || *p == '\t')) p++;
        const char* key = p;
        while (p < end && *p != '=' && *p != ';') p++;
        const char* keyEnd = p;
        while (keyEnd > key && (keyEnd[-1] == ' ' || keyEnd[-1] == '\t')) keyEnd--;
        std::string value;
        if (p < end && *p == '=') {
            p++;
            while (p < end && (*p == ' ' || *p == '\t')) p++;
            if (p < end && *p == '"') {
                const char* v = ++p;
                while (p < end && *p != '"') p++;
                value.assign(v, p);
                if (p < end) p++;
            } else {
                const char* v = p;
                while (p < end && *p != ';') p++;
                const char* ve = p;
                while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) ve--;
                value.assign(v, ve);
            }
        }
        if (equalsNoCase(key, size_t(keyEnd - key), "name")) {
            name = value;
            hasName = true;
        } else if (equalsNoCase(key, size_t(keyEnd - key), "filename")) {
            fileName = value;
            hasFileName = true;
        }
        while (p < end && *p != ';') p++;
    }
}

// The boundary parameter of a multipart Content-Type, or empty.
std::string boundaryOf(const char* type, size_t length)
{
    const char* b = findNoCase(type, length, "boundary=");
    if (b == nullptr) return {};
    const char* p = b + 9;
    const char* end = type + length;
    const char* v = p;
    if (p < end && *p == '"') {
        v = ++p;
        while (p < end && *p != '"') p++;
    } else {
        while (p < end && *p != ';' && *p != ' ' && *p != '\t') p++;
    }
    if (p == v || size_t(p - v) > maxBoundaryLength) return {};
    return std::string(v, p);
}

}  // namespace

// What one request owns: a copy of a body that came within the head's
// buffer, and the names of multipart fields. The variables point into them
// (and into the connection's body store) until the page has been produced.
struct HTTPapi::Request {
    std::unique_ptr<char[]> body;
    std::deque<std::string> copies;

    char* copy(const char* data, size_t length)
    {
        copies.emplace_back(data, length);
        return copies.back().data();
    }
};

HTTPapi::HTTPapi(dbDatabase* database, int nPages, const WWWpage* pages, bool keepAliveOn, int readTimeoutMs)
    : WWWapi(database, nPages, pages), readTimeout(readTimeoutMs), keepAlive(keepAliveOn)
{
}

HTTPapi::~HTTPapi() = default;

bool HTTPapi::open(const char* addr, socket_domain domain, int listenQueueSize)
{
    if (!WWWapi::open(addr, domain, listenQueueSize)) return false;
    // Uploads are refused when there is no folder for them; pages still work.
    uploads.prepare();
    return true;
}

void HTTPapi::closeConnection(WWWconnection& con, bool unreadInput)
{
    if (con.socket == nullptr) return;
    if (unreadInput) {
        // Take what the client sent and nobody read, so that closing does
        // not reset the connection before the client has read the reply.
        char scratch[4096];
        for (int i = 0; i < 64; i++) {
            if (con.socket->read(scratch, 1, sizeof scratch, 0) <= 0) break;
        }
    }
    con.socket->shutdown();
    con.socket->close();
    delete con.socket;
    con.socket = nullptr;
}

namespace {
// What every reply of the server's own says besides its content: browsers
// take the content type as given, show it only in this site's frames and
// send this site's addresses to nobody else.
constexpr char safetyHeaders[] =
    "X-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\nReferrer-Policy: same-origin\r\n";
}  // namespace

void HTTPapi::sendError(WWWconnection& con, const char* status)
{
    if (con.socket != nullptr) {
        char body[256];
        int bodyLength = std::snprintf(body, sizeof body,
                                       "<HTML><HEAD><TITLE>Invalid request to the database</TITLE>\r\n"
                                       "</HEAD><BODY>\n\r<H1>%s</H1>\n\r</BODY></HTML>\r\n\r\n",
                                       status);
        char text[768];
        int n = std::snprintf(text, sizeof text,
                              "HTTP/1.1 %s\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
                              "Content-Length: %d\r\n%s\r\n%s",
                              status, bodyLength, safetyHeaders, con.headOnly ? "" : body);
        con.socket->write(text, size_t(n));
    }
    closeConnection(con, true);
}

bool HTTPapi::sendReply(WWWconnection& con, size_t offset, size_t bodyStart)
{
    size_t end = con.headOnly ? bodyStart : con.replyLength;
    return con.socket->write(con.reply + offset, end - offset);
}

bool HTTPapi::handleRequest(WWWconnection& con, char* query, char* end)
{
    return handleRequest(con, query, end, false);
}

bool HTTPapi::handleRequest(WWWconnection& con, char* query, char* end, bool bodyFirst)
{
    con.utf8 = utf8;
    // A form posts back to the address of the page that showed it, query
    // string included (action=''); its own fields, read from the body
    // first, must win over that query string, or the form would only ever
    // reach the page that showed it.
    char* page = con.parseVariables(query, size_t(end - query), bodyFirst);
    if (con.tooManyVariables()) {
        con.reset();
        sendError(con, "413 Request Entity Too Large");
        return false;
    }
    if (page == nullptr) {
        sendError(con, "406 Not Acceptable");
        return false;
    }
    // Room for the status line and the Content-Length line of any length;
    // the exact text is written at the end of this area once the body's
    // length is known, and sending starts where it begins.
    static constexpr char statusLine[] = "HTTP/1.1 200 OK\r\nContent-Length: ";
    constexpr size_t prefixSize = sizeof statusLine - 1 + 10 + 2;
    char* r = con.reserve(prefixSize);
    std::memset(r, ' ', prefixSize - 2);
    r[prefixSize - 2] = '\r';
    r[prefixSize - 1] = '\n';
    const char* connection = con.keepAliveReply ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
    con.appendBytes(connection, std::strlen(connection));
    size_t pageStart = con.replyLength;

    dispatch(con, page);
    // The page is done with the uploaded files it has not taken over.
    con.forgetRequest();

    // The end of the header block: the first LF followed by LF or CR.
    const char* reply = con.reply;
    size_t length = con.replyLength;
    size_t bodyStart = 0;
    if (length >= pageStart) {
        for (size_t i = prefixSize - 1; i + 1 < length; i++) {
            if (reply[i] == '\n' && (reply[i + 1] == '\n' || reply[i + 1] == '\r')) {
                bodyStart = reply[i + 1] == '\n' ? i + 2 : i + 3;
                break;
            }
        }
    }
    if (bodyStart == 0 || con.socket == nullptr) {
        con.reset();
        sendError(con, "404 Not found");
        return false;
    }
    if (bodyStart > length) bodyStart = length;
    char status[64];
    int n = std::snprintf(status, sizeof status, "HTTP/1.1 200 OK\r\nContent-Length: %u\r\n",
                          unsigned(length - bodyStart));
    size_t offset = prefixSize - size_t(n);
    std::memcpy(con.reply + offset, status, size_t(n));
    return sendReply(con, offset, bodyStart) && con.keepAliveReply;
}

bool HTTPapi::serveFile(WWWconnection& con, const std::string& path, bool& keepOpen)
{
    WebFolder::File file;
    if (!webFolder.open(path, file)) {
        // Not a file that is served: the login page answers.
        char query[] = "page=";
        keepOpen = handleRequest(con, query, query + 5);
        return true;
    }
    uint64_t size = file.size();
    con.reset();
    char header[384];
    int n = std::snprintf(header, sizeof header,
                          "HTTP/1.1 200 OK\r\nContent-Length: %llu\r\nContent-Type: %s\r\nConnection: %s\r\n%s\r\n",
                          static_cast<unsigned long long>(size), file.contentType(),
                          con.keepAliveReply ? "Keep-Alive" : "close", safetyHeaders);
    con.appendBytes(header, size_t(n));
    size_t bodyStart = con.replyLength;
    char* data = nullptr;
    if (size <= maxServedFileSize) {
        try {
            data = con.reserve(size_t(size)) + bodyStart;
        } catch (const std::bad_alloc&) {
            data = nullptr;
        }
    }
    if (data == nullptr) {
        con.reset();
        sendError(con, "413 Request Entity Too Large");
        keepOpen = false;
        return false;
    }
    if (!file.readAll(data)) {
        con.reset();
        sendError(con, "500 Internal server error");
        keepOpen = false;
        return false;
    }
    bool sent = sendReply(con, 0, bodyStart);
    keepOpen = sent && con.keepAliveReply;
    return sent;
}

HTTPapi::Gathered HTTPapi::gather(WWWconnection& con, char* buffer, size_t& used, size_t end)
{
    int wait = timeLeft(con.deadline);
    if (con.mayPark && wait != 0 && !con.socket->inputReady()) {
        con.waitingForInput = true;
        return Gathered::waiting;
    }
    int n = con.socket->read(buffer + used, 1, end - used, wait);
    if (n < 0) return Gathered::closed;
    if (n == 0) return Gathered::timedOut;
    used += size_t(n);
    buffer[used] = '\0';
    return Gathered::some;
}

HTTPapi::Step HTTPapi::gatherHead(WWWconnection& con, HttpRequestHead& head)
{
    char* buffer = con.head.get();
    size_t& used = con.headUsed;
    size_t scanned = 0;  // no blank line ends before this
    for (;;) {
        size_t from = scanned >= 3 ? scanned - 3 : 0;
        if (used > from && ::memmem(buffer + from, used - from, "\r\n\r\n", 4) != nullptr) break;
        scanned = used;
        if (used >= headBufferSize) {
            sendError(con, "400 Bad Request");
            return Step::stop;
        }
        switch (gather(con, buffer, used, headBufferSize)) {
        case Gathered::some: break;
        case Gathered::waiting: return Step::stop;
        case Gathered::closed: closeConnection(con); return Step::stop;
        case Gathered::timedOut:
            if (con.laterRequest && used == 0) {
                closeConnection(con);  // an idle kept-alive connection
            } else {
                sendError(con, "408 Request Timeout");
            }
            return Step::stop;
        }
    }
    switch (parseRequestHead(buffer, used, head)) {
    case HeadParse::complete: break;
    case HeadParse::incomplete:
    case HeadParse::badRequest: sendError(con, "400 Bad Request"); return Step::stop;
    case HeadParse::methodNotAllowed: sendError(con, "405 Method not allowed"); return Step::stop;
    }
    con.headOnly = head.method == HttpRequestHead::head;
    con.keepAliveReply = keepAlive && head.keepAlive;
    for (const HttpRequestHead::Header& h : head.headers) {
        con.headers.push_back({std::string(h.name), std::string(h.value)});
    }
    return Step::go;
}

HTTPapi::Step HTTPapi::gatherBody(WWWconnection& con, const HttpRequestHead& head)
{
    if (head.method != HttpRequestHead::post || !head.hasLength) return Step::go;
    uint64_t length = head.contentLength;
    bool multipart = startsWithNoCase(head.contentType.data(), head.contentType.size(), "multipart/form-data");
    uint64_t limit = std::min<uint64_t>(maxBodyLength, multipart ? maxUploadLength : bodyBuffer - 1);
    if (length > limit) {
        sendError(con, "413 Request Entity Too Large");
        return Step::stop;
    }
    // Time for the body at the slowest rate accepted, counted from the
    // request's start like the head's.
    if (readTimeout >= 0) {
        con.deadline = con.acceptTime + readTimeout + int64_t(length * 1000 / minBodyRate);
    }
    char* buffer = con.head.get();
    size_t* used = &con.headUsed;
    size_t end = head.headLength + size_t(length);
    if (end > headBufferSize) {
        WWWconnection::BodyStore& store = con.body;
        if (store.data == nullptr) {
            // Bodies on their way may take only so much memory together.
            if (bodiesInFlight->fetch_add(length) + length > maxBodiesInFlight) {
                *bodiesInFlight -= length;
                sendError(con, "503 Service Unavailable");
                return Step::stop;
            }
            store.inFlight = bodiesInFlight;
            store.length = size_t(length);
            store.data.reset(new char[store.length + 1]);
            store.used = std::min(con.headUsed - head.headLength, store.length);
            std::memcpy(store.data.get(), con.head.get() + head.headLength, store.used);
            store.data[store.used] = '\0';
        }
        buffer = store.data.get();
        used = &store.used;
        end = store.length;
    }
    Gathered got = Gathered::some;
    while (*used < end && got == Gathered::some) got = gather(con, buffer, *used, end);
    switch (got) {
    case Gathered::some: return Step::go;
    case Gathered::waiting: return Step::stop;
    case Gathered::closed: {
        char text[64];
        con.socket->errorText(text, sizeof text);
        std::fprintf(stderr, "HTTPapi::readBody: Socket error: %s\n", text);
        closeConnection(con);
        return Step::stop;
    }
    case Gathered::timedOut: sendError(con, "408 Request Timeout"); return Step::stop;
    }
    return Step::stop;
}

HTTPapi::Step HTTPapi::readBody(WWWconnection& con, Request& req, const HttpRequestHead& head)
{
    if (head.method != HttpRequestHead::post || !head.hasLength) return Step::go;
    size_t length = size_t(head.contentLength);
    char* body = con.body.data.get();
    if (body == nullptr) {
        // The body came in the head's buffer, where the next request may
        // follow it: the copy is what is decoded in place.
        req.body.reset(new char[length + 1]);
        body = req.body.get();
        std::memcpy(body, con.head.get() + head.headLength, length);
        body[length] = '\0';
    }
    const char* type = head.contentType.data();
    size_t typeLength = head.contentType.size();
    if (startsWithNoCase(type, typeLength, "multipart/form-data")) {
        std::string boundary = boundaryOf(type, typeLength);
        if (boundary.empty()) return Step::go;
        return readMultipart(con, req, body, length, boundary);
    }
    if (startsWithNoCase(type, typeLength, "binary/octet-stream")) {
        // The last byte of such a body is its terminator.
        if (length > 0) {
            body[length - 1] = '\0';
            con.parseVariables(body, length - 1);
        }
    } else {
        con.parseVariables(body, length);
    }
    return Step::go;
}

HTTPapi::Step HTTPapi::readMultipart(WWWconnection& con, Request& req, char* body, size_t length,
                                     const std::string& boundary)
{
    const std::string delimiter = "\r\n--" + boundary;
    const size_t dl = delimiter.size();
    auto find = [&](const char* what, size_t whatLength, size_t from) -> size_t {
        if (from > length) return std::string::npos;
        const void* p = ::memmem(body + from, length - from, what, whatLength);
        return p != nullptr ? size_t(static_cast<const char*>(p) - body) : std::string::npos;
    };

    // The first delimiter may open the body without a line break before it.
    size_t pos;
    if (length >= dl - 2 && std::memcmp(body, delimiter.data() + 2, dl - 2) == 0) {
        pos = dl - 2;
    } else {
        pos = find(delimiter.data(), dl, 0);
        if (pos == std::string::npos) return Step::go;
        pos += dl;
    }
    // After a delimiter: "--" closes the body, else the part's line ends.
    while (length - pos >= 2 && !(body[pos] == '-' && body[pos + 1] == '-')) {
        size_t lineEnd = find("\r\n", 2, pos);
        if (lineEnd == std::string::npos) break;
        size_t headEnd = find("\r\n\r\n", 4, lineEnd);
        if (headEnd == std::string::npos) break;

        std::string name, fileName, partType;
        bool hasName = false, hasFileName = false;
        const char* h = body + lineEnd + 2;
        const char* hEnd = body + headEnd;
        while (h < hEnd) {
            const char* e = static_cast<const char*>(::memmem(h, size_t(hEnd - h), "\r\n", 2));
            if (e == nullptr) e = hEnd;
            const char* colon = static_cast<const char*>(std::memchr(h, ':', size_t(e - h)));
            if (colon != nullptr && equalsNoCase(h, size_t(colon - h), "content-disposition")) {
                parseDisposition(colon + 1, e, name, hasName, fileName, hasFileName);
            } else if (colon != nullptr && equalsNoCase(h, size_t(colon - h), "content-type")) {
                const char* v = colon + 1;
                while (v < e && (*v == ' ' || *v == '\t')) v++;
                partType.assign(v, e);
            }
            h = e + 2;
        }
        size_t dataStart = headEnd + 4;
        size_t dataEnd = find(delimiter.data(), dl, dataStart);
        bool complete = dataEnd != std::string::npos;
        if (!complete) dataEnd = length;

        if (hasName && hasFileName) {
            if (!fileName.empty() && int(con.uploads.size()) < maxUploadedFiles) {
                WWWconnection::StoredUpload u{name, {{}, fileName, partType, dataEnd - dataStart}, 0, 0};
                if (!uploads.store(body + dataStart, dataEnd - dataStart, u.file.path, u.device, u.inode)) {
                    sendError(con, "500 Internal server error");
                    return Step::stop;
                }
                con.uploads.push_back(u);
                con.addVariable(req.copy(name.data(), name.size()), req.copy(u.file.path.data(), u.file.path.size()));
            }
        } else if (hasName) {
            // The value is decoded nowhere: it is terminated where it ends.
            body[dataEnd] = '\0';
            con.addVariable(req.copy(name.data(), name.size()), body + dataStart);
        }
        if (!complete) break;
        pos = dataEnd + dl;
    }
    return Step::go;
}

bool HTTPapi::dispatchRequest(WWWconnection& con, const HttpRequestHead& head)
{
    Request req;
    if (readBody(con, req, head) == Step::stop) return false;
    if (con.tooManyVariables()) {
        con.reset();
        sendError(con, "413 Request Entity Too Large");
        return false;
    }
    // The query string is decoded in place in the head's buffer.
    char* buffer = con.head.get();
    char* query = head.hasQuery ? buffer + (head.query.data() - buffer) : nullptr;
    char* queryEnd = head.hasQuery ? query + head.query.size() : nullptr;
    if (head.method == HttpRequestHead::post) {
        if (head.hasQuery) return handleRequest(con, query, queryEnd, true);
        char empty[1] = {'\0'};
        return handleRequest(con, empty, empty, true);
    }
    if (head.hasQuery) return handleRequest(con, query, queryEnd, false);
    bool keepOpen = false;
    std::string path = head.path.empty() ? std::string("index.html") : decodePath(head.path.data(), head.path.size());
    serveFile(con, path, keepOpen);
    return keepOpen;
}

bool HTTPapi::serve(WWWconnection& con)
{
    if (con.socket == nullptr) return true;
    // A connection comes back here with the part of a request it sent so far.
    if (con.head == nullptr) {
        con.setPeer(con.socket->peerName());
        con.head.reset(new char[headBufferSize + 1]);
        con.headUsed = 0;
        con.laterRequest = false;
        if (con.acceptTime == 0) con.acceptTime = nowMs();
    }
    con.waitingForInput = false;
    // The buffers are dropped when serving ends, unless the connection is
    // handed back to the queue to wait for more of the request.
    struct HeadRelease {
        WWWconnection& con;
        ~HeadRelease()
        {
            if (!con.waitingForInput) con.forgetHead();
        }
    } headRelease{con};

    for (;;) {
        con.reset();
        con.forgetRequest();
        con.headOnly = false;
        con.deadline = readTimeout >= 0 ? con.acceptTime + readTimeout : noDeadline;
        HttpRequestHead head;
        if (gatherHead(con, head) == Step::stop) return true;
        if (gatherBody(con, head) == Step::stop) return true;
        bool keepOpen = dispatchRequest(con, head);
        if (!keepOpen || con.socket == nullptr) {
            closeConnection(con);
            return true;
        }
        // What follows this request is the start of the next one.
        size_t bodyInHead = 0;
        if (head.method == HttpRequestHead::post && head.hasLength) {
            bodyInHead = std::min<size_t>(con.headUsed - head.headLength, size_t(head.contentLength));
        }
        size_t next = head.headLength + bodyInHead;
        char* buffer = con.head.get();
        std::memmove(buffer, buffer + next, con.headUsed - next);
        con.headUsed -= next;
        buffer[con.headUsed] = '\0';
        con.body.release();
        con.acceptTime = nowMs();
        con.laterRequest = true;
    }
}
