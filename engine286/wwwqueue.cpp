// QueueManager: the accept loop, a fixed pool of connection objects and the
// worker threads that serve them.
//
// An accepted connection waits in the parked list until bytes arrive (or
// its read time-out expires), watched by one thread with epoll; only then is
// it queued for a worker. A worker that finds a request incomplete (head or
// body) hands the connection back to the parked list with what came so far,
// and so does one whose kept-alive connection waits for its next request.
// So idle and slow clients occupy pool objects but never workers; and when
// the pool runs low, the one that has waited longest is closed.

#include <chrono>
#include <algorithm>
#include <climits>

#include "engine286/database.h"
#include "engine286/wwwapi.h"

namespace {

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

QueueManager::QueueManager(WWWapi& srv, dbDatabase* database, int nThreads, int connectionQueueLen)
    : nThreads(nThreads), server(&srv), db(database), readTimeout(srv.getReadTimeout())
{
    DB_ASSERT(nThreads >= 1 && connectionQueueLen >= 1);
    connections.reset(new WWWconnection[size_t(connectionQueueLen)]);
    for (int i = connectionQueueLen; --i >= 0;) {
        connections[size_t(i)].next = freeList;
        freeList = &connections[size_t(i)];
    }
    freeCount = connectionQueueLen;
    spareConnections = connectionQueueLen >= 100 ? connectionQueueLen / 20 : 0;
    // A socket for every pool object, and room for files and the database.
    socket_poller::reserveDescriptors(size_t(connectionQueueLen) + 256);
    DB_ASSERT(poller.isOk());
    threads.reset(new dbThread[size_t(nThreads)]);
    for (int i = 0; i < nThreads; i++) threads[size_t(i)].create(handleThread, this);
    watcher.create(watchThread, this);
}

QueueManager::~QueueManager()
{
    stop();
    for (int i = 0; i < nThreads; i++) threads[size_t(i)].join();
    watcher.join();
}

void QueueManager::handleThread(void* arg)
{
    static_cast<QueueManager*>(arg)->handle();
}

void QueueManager::watchThread(void* arg)
{
    static_cast<QueueManager*>(arg)->watch();
}

void QueueManager::start()
{
    mutex.lock();
    while (server != nullptr) {
        if (freeList == nullptr) {
            done.reset();
            done.wait(mutex);
            if (server == nullptr) break;
            if (freeList == nullptr) continue;
        }
        if (freeCount <= spareConnections) closeIdlest();
        WWWconnection* con = freeList;
        freeList = con->next;
        freeCount--;
        WWWapi* srv = server;
        mutex.unlock();
        bool accepted = srv->connect(*con);
        mutex.lock();
        if (!accepted || server == nullptr) {
            release(con);
            break;
        }
        con->acceptTime = nowMs();
        con->deadline = readTimeout >= 0 ? con->acceptTime + readTimeout : INT64_MAX;
        con->mayPark = true;
        // Through the watcher even when its request is there already, so
        // that connections reach the workers in the order their requests
        // came.
        park(con, false);
    }
    mutex.unlock();
}

void QueueManager::handle()
{
    if (db != nullptr) db->attach();
    mutex.lock();
    for (;;) {
        go.wait(mutex);
        if (server == nullptr) break;
        WWWconnection* con = waitList;
        DB_ASSERT(con != nullptr);
        waitList = con->next;
        if (waitList == nullptr) waitListTail = nullptr;
        WWWapi* srv = server;
        mutex.unlock();
        bool ok = true;
        try {
            ok = srv->serve(*con);
        } catch (...) {
            // Out of memory while serving: drop this client, keep serving.
            con->waitingForInput = false;
            con->setSocket(nullptr);
        }
        if (!ok) stop();
        mutex.lock();
        if (con->waitingForInput && server != nullptr) {
            park(con);
        } else {
            release(con);
        }
    }
    mutex.unlock();
    if (db != nullptr) db->detach();
}

void QueueManager::stop()
{
    mutex.lock();
    if (server == nullptr) {
        mutex.unlock();
        return;
    }
    WWWapi* srv = server;
    server = nullptr;
    srv->cancel();
    go.signal(unsigned(nThreads));
    done.signal();
    poller.wake();
    mutex.unlock();
}

// The following helpers run with the mutex held.

void QueueManager::release(WWWconnection* con)
{
    con->forgetHead();
    con->setSocket(nullptr);
    if (freeList == nullptr) done.signal();
    con->next = freeList;
    freeList = con;
    freeCount++;
}

void QueueManager::closeIdlest()
{
    // The parked list is ordered by deadline: its head has waited longest.
    WWWconnection* con = parkedHead;
    if (con == nullptr) return;
    unpark(con);
    release(con);
}

void QueueManager::enqueue(WWWconnection* con)
{
    con->next = nullptr;
    if (waitListTail != nullptr) {
        waitListTail->next = con;
    } else {
        waitList = con;
    }
    waitListTail = con;
    go.signal();
}

void QueueManager::park(WWWconnection* con, bool takeReady)
{
    if (takeReady && con->socket->inputReady()) {
        enqueue(con);
        return;
    }
    // The list stays ordered by deadline, so that the watcher finds the next
    // time-out at its head. New connections go to the end; a returning one
    // may have an earlier deadline, or a later one (a long body).
    WWWconnection* before = parkedTail;
    while (before != nullptr && before->deadline > con->deadline) before = before->parkedPrev;
    bool newHead = before == nullptr;
    con->parked = true;
    con->parkedPrev = before;
    con->parkedNext = before != nullptr ? before->parkedNext : parkedHead;
    if (con->parkedNext != nullptr) {
        con->parkedNext->parkedPrev = con;
    } else {
        parkedTail = con;
    }
    if (before != nullptr) {
        before->parkedNext = con;
    } else {
        parkedHead = con;
    }
    if (!poller.watch(*con->socket, con)) {
        // Cannot watch it: let a worker wait for it instead.
        unpark(con);
        con->mayPark = false;
        enqueue(con);
        return;
    }
    if (newHead) {
        // The watcher may be waiting for a later time-out or none.
        poller.wake();
    }
}

void QueueManager::unpark(WWWconnection* con)
{
    poller.forget(*con->socket);
    if (con->parkedPrev != nullptr) {
        con->parkedPrev->parkedNext = con->parkedNext;
    } else {
        parkedHead = con->parkedNext;
    }
    if (con->parkedNext != nullptr) {
        con->parkedNext->parkedPrev = con->parkedPrev;
    } else {
        parkedTail = con->parkedPrev;
    }
    con->parkedPrev = con->parkedNext = nullptr;
    con->parked = false;
}

void QueueManager::watch()
{
    void* ready[64];
    for (;;) {
        int timeout = -1;
        mutex.lock();
        if (server == nullptr) {
            mutex.unlock();
            break;
        }
        if (parkedHead != nullptr && parkedHead->deadline != INT64_MAX) {
            int64_t left = parkedHead->deadline - nowMs();
            timeout = left > 0 ? int(std::min<int64_t>(left, INT_MAX)) : 0;
        }
        mutex.unlock();

        int n = poller.wait(ready, 64, timeout);

        mutex.lock();
        if (server == nullptr) {
            mutex.unlock();
            break;
        }
        for (int i = 0; i < n; i++) {
            auto* con = static_cast<WWWconnection*>(ready[i]);
            if (con->parked) {
                unpark(con);
                enqueue(con);
            }
        }
        // Connections whose time ran out go to a worker, which answers them
        // at once: their read time is over.
        int64_t now = nowMs();
        while (parkedHead != nullptr && parkedHead->deadline <= now) {
            WWWconnection* con = parkedHead;
            unpark(con);
            enqueue(con);
        }
        mutex.unlock();
    }
}
