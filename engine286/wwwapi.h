#pragma once
// The embedded web server: the per-connection request and reply context
// (WWWconnection), the page dispatcher (WWWapi), HTTP/1.1 over it (HTTPapi)
// and the connection pool with its worker threads (QueueManager).
//
// How a program runs the server:
//
//     static const WWWpage pages[] = {{"", login}, {"login", login}, ...};
//     HTTPapi server(&db, std::size(pages), pages);
//     server.setUtf8(true);
//     server.setProgramFolder(programFolder);       // files are served from here
//     if (!server.open("localhost:8001")) { ...fail... }
//     QueueManager queue(server, &db);               // 8 workers, 1000 connections
//     queue.start();                                 // accept loop, until queue.stop()
//
// A page is a function `bool page(WWWconnection& con)` that reads request
// variables with con.get("name") and appends its reply with con.append(...):
// first the rest of its header lines and a blank line, then the body.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine286/httphead.h"
#include "engine286/socketpoll.h"
#include "engine286/sync_unix.h"
#include "engine286/unisock.h"
#include "engine286/uploadfolder.h"
#include "engine286/webfolder.h"

class dbDatabase;
class WWWconnection;

// The ELF string hash used for the variable table and the page table.
uint32_t stringHashFunction(const char* name);

typedef bool (*WWWpageFunction)(WWWconnection& con);
// Answers a page whose function failed with an engine error; its changes
// have been rolled back.
class dbException;
typedef void (*WWWfailureFunction)(WWWconnection& con, const char* page, const dbException& error);

// One entry of the page table a program passes to the server.
struct WWWpage {
    const char* name;
    WWWpageFunction handler;
};

class WWWconnection {
public:
    enum { markup = 0, value = 1 };
    static constexpr size_t hashTableSize = 1013;
    // A request with more variables is refused.
    static constexpr size_t maxVariables = 10000;
    static constexpr uint32_t initialReplyCapacity = 4096;

    WWWconnection();
    ~WWWconnection();
    WWWconnection(const WWWconnection&) = delete;
    WWWconnection& operator=(const WWWconnection&) = delete;

    // Forgets the reply and the variables of the previous request.
    void reset();

    // Makes room for n more bytes and counts them as written; returns the
    // buffer's start (the caller writes at the old reply length).
    char* reserve(size_t n);
    void appendBytes(const char* data, size_t n);
    void setMode(int newMode) { mode = char(newMode); }
    int getMode() const { return mode; }
    // Appends markup as it is or a value HTML-escaped, by the current mode,
    // and then switches to the other mode. A null text counts as empty.
    WWWconnection& append(const char* text);
    WWWconnection& appendNumber(int n);

    // Adds a variable; false (and tooManyVariables() true) past maxVariables.
    bool addVariable(char* name, char* value);
    bool tooManyVariables() const { return variableCount > maxVariables; }
    // The value of the last variable added with this name, or null.
    char* get(const char* name);
    // Decodes name=value pairs in place, adds them, returns get("page").
    // With keepExisting, a name that already has a value keeps it.
    char* parseVariables(char* data, size_t length, bool keepExisting = false);

    // The value of a header of the current request, its name compared
    // without regard to letter case; null when the request has none.
    const char* requestHeader(const char* name) const;

    // A file that the server itself stored from a multipart part of the
    // current request. It is removed after the request unless the page moved
    // it away.
    struct UploadedFile {
        std::string path;
        std::string clientName;   // the file name the client gave
        std::string contentType;  // as the client declared it
        uint64_t size = 0;
    };
    // The file stored for the form field, or null: a plain variable of the
    // same name never counts.
    const UploadedFile* uploadedFile(const char* field) const;

    const char* getPeer() const { return peer; }
    const char* getReply() const { return reply; }
    uint32_t getReplyLength() const { return replyLength; }
    uint32_t getReplyCapacity() const { return replyCapacity; }
    socket_t* getSocket() const { return socket; }
    bool getUtf8() const { return utf8; }
    // Hands an accepted socket to the connection, deleting one it still holds.
    void setSocket(socket_t* s);

private:
    friend class WWWapi;
    friend class HTTPapi;
    friend class QueueManager;

    struct Variable {
        Variable* next;
        char* name;
        char* value;
        uint64_t hash;
    };
    // A request body too large for the head's buffer, gathered here while it
    // arrives; its size counts against the server's bytes in flight.
    struct BodyStore {
        std::unique_ptr<char[]> data;
        size_t length = 0;
        size_t used = 0;
        std::shared_ptr<std::atomic<size_t>> inFlight;
        ~BodyStore() { release(); }
        void release()
        {
            if (inFlight != nullptr) *inFlight -= length;
            inFlight.reset();
            data.reset();
            length = used = 0;
        }
    };

    void setPeer(char* text);
    static uint64_t variableHash(const char* name);
    // Forgets the headers and uploaded files of the previous request.
    void forgetRequest();

    struct Header {
        std::string name;
        std::string value;
    };
    struct StoredUpload {
        std::string field;
        UploadedFile file;
        uint64_t device;
        uint64_t inode;
    };
    std::vector<Header> headers;
    std::vector<StoredUpload> uploads;

    socket_t* socket = nullptr;
    char* reply;
    uint32_t replyCapacity;
    uint32_t replyLength = 0;
    char* peer = nullptr;
    WWWconnection* next = nullptr;
    char mode = markup;
    Variable* variables[hashTableSize];
    Variable* freeVariables = nullptr;
    size_t freeCount = 0;
    static constexpr size_t keptVariableEntries = 1024;
    size_t variableCount = 0;
    bool utf8 = false;

    // Kept by the server: whether this request's reply keeps the connection,
    // whether it is sent without its body (HEAD), when the current request
    // began and by when it must have arrived (monotonic milliseconds).
    bool keepAliveReply = false;
    bool headOnly = false;
    int64_t acceptTime = 0;
    int64_t deadline = 0;
    // Links of the queue's list of connections waiting for bytes.
    WWWconnection* parkedPrev = nullptr;
    WWWconnection* parkedNext = nullptr;
    bool parked = false;

    // A request still arriving: its head, or a body small enough to share
    // the head's buffer. A server run by the queue (mayPark) does not wait
    // for the rest of it: it keeps what came so far here, sets
    // waitingForInput and returns, and the queue hands the connection back
    // when more bytes arrive or its time runs out.
    std::unique_ptr<char[]> head;
    size_t headUsed = 0;
    bool laterRequest = false;  // a kept-alive connection past its first request
    bool mayPark = false;
    bool waitingForInput = false;
    BodyStore body;
    void forgetHead();
};

class WWWapi {
public:
    static constexpr size_t pageTableSize = 113;

    WWWapi(dbDatabase* db, int nPages, const WWWpage* pages);
    virtual ~WWWapi();
    WWWapi(const WWWapi&) = delete;
    WWWapi& operator=(const WWWapi&) = delete;

    // Listens on "host:port" (port 0 takes a free port, see getPort).
    bool open(const char* address = "localhost:8001", socket_domain domain = sock_global_domain,
              int listenQueueSize = socket_t::DEFAULT_LISTEN_QUEUE_SIZE);
    // Waits for a client and hands its socket to the connection.
    bool connect(WWWconnection& con);
    // Makes a pending connect return false; callable from another thread.
    void cancel();
    void close();
    // Calls the page's function and commits the thread's transaction; when
    // the page fails with an exception its changes are rolled back instead.
    // True whether or not the page exists.
    bool dispatch(WWWconnection& con, const char* page);
    void setFailureHandler(WWWfailureFunction handler) { onFailure = handler; }
    // Serves one accepted connection.
    virtual bool serve(WWWconnection& con) = 0;
    // How long a worker waits for a request; -1 without limit.
    virtual int getReadTimeout() const { return socket_t::WAIT_FOREVER; }

    // The port the server listens on, or -1 when it does not.
    int getPort() const;
    // Why the last open failed: an errno value, or a negative socket code.
    int getOpenError() const { return openError; }

protected:
    struct PageEntry {
        std::string name;
        WWWpageFunction handler;
        uint32_t hash;
        PageEntry* chain;
    };

    socket_t* sock = nullptr;
    std::atomic<bool> canceled{false};
    int openError = 0;
    std::string address;
    dbDatabase* db;
    PageEntry* pageTable[pageTableSize];
    WWWfailureFunction onFailure = nullptr;
    std::vector<PageEntry> entries;
};

class HTTPapi : public WWWapi {
public:
    static constexpr size_t headBufferSize = 65536;
    static constexpr size_t defaultBodyBufferSize = 1048576;
    static constexpr int defaultReadTimeout = 30000;     // milliseconds
    static constexpr size_t defaultMaxBodyLength = 0x40000000;
    static constexpr int maxUploadedFiles = 64;           // file parts kept per request
    // A multipart body (uploads) may be this long; all bodies being received
    // at once that do not fit in their head's buffer together this long.
    static constexpr size_t maxUploadLength = size_t(16) << 20;
    static constexpr size_t maxBodiesInFlight = size_t(64) << 20;
    // A body must arrive within the read time-out plus the time it takes at
    // this rate (bytes per second).
    static constexpr size_t minBodyRate = 65536;

    HTTPapi(dbDatabase* db, int nPages, const WWWpage* pages, bool keepAlive = false,
            int readTimeoutMs = defaultReadTimeout);
    ~HTTPapi() override;

    // Listens, and prepares the folder for uploaded files, removing what a
    // server that ended without cleaning up left there.
    bool open(const char* address = "localhost:8001", socket_domain domain = sock_global_domain,
              int listenQueueSize = socket_t::DEFAULT_LISTEN_QUEUE_SIZE);
    bool serve(WWWconnection& con) override;
    // Dispatches the page named by the query's variables and sends the reply.
    // True when the connection stays open for another request.
    bool handleRequest(WWWconnection& con, char* query, char* end);

    int getReadTimeout() const override { return readTimeout; }
    void setReadTimeout(int timeoutMs) { readTimeout = timeoutMs; }
    void setUtf8(bool on) { utf8 = on; }
    // The folder static files are served from (default: the current folder).
    void setProgramFolder(const std::string& folder) { webFolder.setFolder(folder); }
    const std::string& getProgramFolder() const { return webFolder.getFolder(); }
    // The folder in which the private folders for uploaded files are made
    // (default: UploadFolder::defaultBase()).
    void setUploadFolder(const std::string& folder) { uploads.setBase(folder); }
    // This server's own folder of uploaded files (empty before the first).
    std::string getUploadFolder() { return uploads.path(); }
    void setMaxBodyLength(size_t length) { maxBodyLength = length; }
    // The longest url-encoded body is one byte shorter (at least 256 bytes).
    void setBodyBufferSize(size_t size) { bodyBuffer = size < 256 ? 256 : size; }

    static const char* contentTypeOf(const std::string& fileName) { return WebFolder::contentTypeOf(fileName); }

private:
    struct Request;
    enum class Step { go, stop };
    enum class Gathered { some, waiting, closed, timedOut };

    bool handleRequest(WWWconnection& con, char* query, char* end, bool bodyFirst);
    Step gatherHead(WWWconnection& con, HttpRequestHead& head);
    Step gatherBody(WWWconnection& con, const HttpRequestHead& head);
    // Parses the request's body into variables and stored files.
    Step readBody(WWWconnection& con, Request& req, const HttpRequestHead& head);
    Step readMultipart(WWWconnection& con, Request& req, char* body, size_t length, const std::string& boundary);
    bool dispatchRequest(WWWconnection& con, const HttpRequestHead& head);
    // Reads some more of a request into buffer[used, end) before the
    // request's deadline; a queue-run connection is handed back instead of
    // waiting.
    Gathered gather(WWWconnection& con, char* buffer, size_t& used, size_t end);
    bool serveFile(WWWconnection& con, const std::string& path, bool& keepOpen);
    void sendError(WWWconnection& con, const char* status);
    void closeConnection(WWWconnection& con, bool unreadInput = false);
    // Sends the reply from `offset`, without its body when the request was HEAD.
    bool sendReply(WWWconnection& con, size_t offset, size_t bodyStart);

    int readTimeout;
    bool keepAlive;
    bool utf8 = false;
    size_t maxBodyLength = defaultMaxBodyLength;
    size_t bodyBuffer = defaultBodyBufferSize;
    std::shared_ptr<std::atomic<size_t>> bodiesInFlight = std::make_shared<std::atomic<size_t>>(0);
    WebFolder webFolder;
    UploadFolder uploads;
};

// A counting semaphore that wakes one waiter per unit, so that handing a
// connection over wakes one worker rather than all of them.
class WorkSemaphore {
public:
    void signal(unsigned n = 1)
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            count += n;
        }
        if (n == 1) {
            ready.notify_one();
        } else {
            ready.notify_all();
        }
    }
    // Releases `outer` while waiting for a unit and takes it again.
    void wait(dbMutex& outer)
    {
        outer.unlock();
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [this] { return count > 0; });
            count -= 1;
        }
        outer.lock();
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    unsigned count = 0;
};

class QueueManager {
public:
    QueueManager(WWWapi& server, dbDatabase* db, int nThreads = 8, int connectionQueueLen = 1000);
    // Stops the queue and waits for its threads. The thread running start()
    // must have returned from it first.
    ~QueueManager();
    QueueManager(const QueueManager&) = delete;
    QueueManager& operator=(const QueueManager&) = delete;

    // The accept loop: runs in the calling thread until stop().
    void start();
    // Stops accepting and ends the workers after their current connection.
    void stop();

private:
    static void handleThread(void* arg);
    static void watchThread(void* arg);
    void handle();
    void watch();
    // Parks a connection until its client sends; with takeReady, one that
    // has bytes waiting goes to the workers at once.
    void park(WWWconnection* con, bool takeReady = true);
    void unpark(WWWconnection* con);
    void enqueue(WWWconnection* con);
    void release(WWWconnection* con);

    std::unique_ptr<WWWconnection[]> connections;
    WWWconnection* freeList = nullptr;
    WWWconnection* waitList = nullptr;
    dbMutex mutex;
    WorkSemaphore go;
    dbLocalEvent done;
    std::unique_ptr<dbThread[]> threads;
    int nThreads;
    WWWapi* server;
    dbDatabase* db;
    WWWconnection* waitListTail = nullptr;

    // Accepted connections wait here, oldest first, until their first bytes
    // arrive, so that idle clients never hold a worker.
    WWWconnection* parkedHead = nullptr;
    WWWconnection* parkedTail = nullptr;
    socket_poller poller;
    dbThread watcher;
    int readTimeout;
    // When fewer pool objects than this are free, the connection that has
    // waited longest for its client is closed to make room.
    int freeCount = 0;
    int spareConnections = 0;
    void closeIdlest();
};
