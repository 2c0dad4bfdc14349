// The connection queue: pool limits, order of service, stopping, and idle
// or slow clients that must not hold up the others.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_helpers.h"

using namespace httptest;

namespace {

// A gate that "slow" pages wait at, and the order in which pages ran.
struct Gate {
    // One mutex guards every field of the gate; the test thread and the pages, which run on the
    // server's worker threads, all lock it.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // Counts arrivals at the gate since the last reset and is never decremented, so pages already
    // released still count.
    int waiting = 0;
    std::vector<std::string> served;

    // The gate is one object shared by every test, so SetUp calls this to start each test closed
    // and empty.
    void reset()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = false;
        waiting = 0;
        served.clear();
    }
    // open is set under the lock before notify_all, so a waiting page either sees it on its next
    // check or is woken by the notify.
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        open = true;
        changed.notify_all();
    }
    // Waits until n pages wait at the gate (bounded).
    bool awaitWaiting(int n)
    {
        // Returns the predicate's value: false means fewer than n slow pages arrived within 10
        // seconds, so the caller's ASSERT fails instead of the test hanging.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
    }
    std::vector<std::string> servedNow()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return served;
    }
} gate;

// Holds the worker that runs it until the gate opens or 20 seconds pass, then answers "slow done"
// either way.
bool slowPage(WWWconnection& con)
{
    std::unique_lock<std::mutex> lock(gate.mutex);
    // Counted and announced before waiting, so once awaitWaiting(n) returns, n workers are known
    // to be occupied here.
    gate.waiting++;
    gate.changed.notify_all();
    gate.changed.wait_for(lock, std::chrono::seconds(20), [] { return gate.open; });
    lock.unlock();
    pageHead(con);
    con.append("slow done");
    return true;
}

bool orderPage(WWWconnection& con)
{
    {
        std::lock_guard<std::mutex> guard(gate.mutex);
        // A request without n is recorded as "?" rather than building a string from a null
        // pointer.
        gate.served.push_back(con.get("n") != nullptr ? con.get("n") : "?");
    }
    pageHead(con);
    con.append("n=").append(con.get("n"));
    return true;
}

const WWWpage pages[] = {{"slow", slowPage}, {"order", orderPage}};

const std::string slowRequest = "GET /?page=slow HTTP/1.1\r\n\r\n";

std::string orderRequest(int n)
{
    return "GET /?page=order&n=" + std::to_string(n) + " HTTP/1.1\r\n\r\n";
}

class HttpQueue : public ::testing::Test {
protected:
    void SetUp() override { gate.reset(); }
    void TearDown() override { gate.release(); }
};

// Three slow requests fill three workers and a pool of three; a fourth connection must get no
// answer, and no page may run for it, until the gate opens.
TEST_F(HttpQueue, NextClientWaitsWhileAllConnectionsAreBusy)
{
    ServerOptions options;
    options.workers = 3;
    options.pool = 3;
    TestServer server(pages, std::size(pages), options);
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 3; i++) {
        busy.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(busy.back()->send(slowRequest));
    }
    // All three must be at the gate before the fourth client connects, so no worker is free to
    // take it.
    ASSERT_TRUE(gate.awaitWaiting(3));

    Client next(server.port);  // taken by the kernel's listen queue only
    ASSERT_TRUE(next.send(orderRequest(4)));
    EXPECT_FALSE(next.readable(300));
    EXPECT_TRUE(gate.servedNow().empty());

    gate.release();
    // After the release the held replies arrive, and then the queued request is served with n=4.
    for (auto& c : busy) EXPECT_EQ(parseReply(c->readAll()).body, "slow done");
    EXPECT_EQ(parseReply(next.readAll()).body, "n=4");
}

// One worker is held by a slow request while five order requests queue; once released they must
// run in the order they connected.
TEST_F(HttpQueue, ConnectionsAreServedInArrivalOrder)
{
    ServerOptions options;
    options.workers = 1;
    TestServer server(pages, std::size(pages), options);
    Client first(server.port);
    ASSERT_TRUE(first.send(slowRequest));
    ASSERT_TRUE(gate.awaitWaiting(1));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 1; i <= 5; i++) {
        clients.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(clients.back()->send(orderRequest(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    gate.release();
    for (int i = 1; i <= 5; i++) EXPECT_EQ(parseReply(clients[size_t(i - 1)]->readAll()).body, "n=" + std::to_string(i));
    // served records the order in which the pages ran, which the replies alone do not show.
    EXPECT_EQ(gate.servedNow(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

// Drives HTTPapi and QueueManager directly to check that stop ends the loop in start and that
// destroying the manager returns.
TEST_F(HttpQueue, StopWhileIdleEndsTheAcceptLoopAndTheWorkers)
{
    ServerOptions options;
    options.workers = 8;
    HTTPapi api(nullptr, std::size(pages), pages);
    ASSERT_TRUE(api.open("127.0.0.1:0"));
    auto queue = std::make_unique<QueueManager>(api, nullptr, 8, 10);
    // start returns only after stop, so it runs on its own thread and the future reports whether
    // it ended.
    auto loop = std::async(std::launch::async, [&] { queue->start(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue->stop();
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    queue->stop();  // a second stop does nothing
    // Destroyed on another thread so that workers that never end show up as a failed bounded wait
    // rather than a hung test.
    auto joined = std::async(std::launch::async, [&] { queue.reset(); });
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The request held at the gate when the server stops must still get its whole reply, and a client
// connecting afterwards must not be served.
TEST_F(HttpQueue, StopLetsASlowRequestFinish)
{
    // Held by pointer so the test destroys the server at a chosen point, after the gate has
    // opened.
    auto server = std::make_unique<TestServer>(pages, int(std::size(pages)));
    Client client(server->port);
    ASSERT_TRUE(client.send(slowRequest));
    ASSERT_TRUE(gate.awaitWaiting(1));
    server->stop();
    // New clients are no longer served.
    Client late(server->port);
    // After stop the connection may be refused or only taken by the kernel; either passes as long
    // as nothing is read back within 100 ms.
    if (late.connected) {
        late.send(orderRequest(1));
        EXPECT_FALSE(late.readable(100) && !late.readAll(100).empty());
    }
    gate.release();
    EXPECT_EQ(parseReply(client.readAll()).body, "slow done");
    server.reset();
    EXPECT_TRUE(gate.servedNow().empty());
}

// Fifty connections that send nothing, against two workers and a 30-second read time-out, must not
// delay a later client.
TEST_F(HttpQueue, IdleConnectionsDoNotHoldUpOtherClients)
{
    ServerOptions options;
    options.workers = 2;
    options.pool = 100;
    options.readTimeoutMs = 30000;  // far longer than the client waits
    TestServer server(pages, std::size(pages), options);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 50; i++) {
        idle.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(idle.back()->connected);
    }
    Client active(server.port);
    ASSERT_TRUE(active.send(orderRequest(7)));
    EXPECT_EQ(parseReply(active.readAll(5000)).body, "n=7");
    // Idle clients still get their answer once they speak.
    ASSERT_TRUE(idle.front()->send(orderRequest(8)));
    EXPECT_EQ(parseReply(idle.front()->readAll(5000)).body, "n=8");
}

// A silent client gets 408 once the 200 ms read time-out ends, well within the 5 seconds it reads
// for.
TEST_F(HttpQueue, SilentClientIsAnsweredWhenItsTimeRunsOut)
{
    ServerOptions options;
    options.workers = 1;
    options.readTimeoutMs = 200;
    TestServer server(pages, std::size(pages), options);
    Client silent(server.port);
    Reply r = parseReply(silent.readAll(5000));
    EXPECT_EQ(r.statusLine, "HTTP/1.1 408 Request Timeout");
}

// Reads from a kept-alive connection until `needle` has arrived (bounded).
std::string readUntil(Client& c, const std::string& needle, int timeoutMs = 5000)
{
    // Stops as soon as needle has arrived instead of waiting for the connection to close, so it
    // suits one the server keeps open; the deadline is fixed once, so the whole wait is at most
    // timeoutMs.
    std::string out;
    int64_t deadline = nowMs() + timeoutMs;
    char buf[4096];
    while (out.find(needle) == std::string::npos) {
        int64_t left = deadline - nowMs();
        if (left <= 0 || !c.readable(int(left))) break;
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        // 0 means the server closed the connection and a negative value an error; both end the
        // read.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

std::string postHead(size_t length)
{
    return "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// A request sent in pieces: what comes at once, then the rest, piece by piece.
struct Pieces {
    std::string first;
    std::vector<std::string> rest;
};

// Cuts the request line itself: the first piece lacks the protocol, the second ends the line and
// adds a header, the third is the blank line that ends the head.
Pieces slowHead(int n)
{
    return {"GET /?page=order&n=" + std::to_string(n), {" HTTP/1.1\r\nHost: x\r\n", "\r\n"}};
}

Pieces slowBody(int n)
{
    std::string body = "page=order&n=" + std::to_string(n);
    return {postHead(body.size()) + body.substr(0, 6), {body.substr(6)}};
}

// Bodies larger than the head's buffer, form and upload.
Pieces slowLargeBody(int n)
{
    // For n=100 the body is 100021 bytes: 6 go with the head, then bytes 6 to 50005, then the last
    // 50015 from offset 50006.
    std::string body = "page=order&n=" + std::to_string(n) + "&pad=" + std::string(100000, 'p');
    return {postHead(body.size()) + body.substr(0, 6), {body.substr(6, 50000), body.substr(50006)}};
}

Pieces slowUpload(int n)
{
    std::string body = "--B0und\r\nContent-Disposition: form-data; name=\"page\"\r\n\r\norder\r\n"
                       "--B0und\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n" + std::to_string(n) + "\r\n"
                       "--B0und\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n"
                       + std::string(100000, 'f') + "\r\n--B0und--\r\n";
    std::string head = "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B0und\r\nContent-Length: "
                       + std::to_string(body.size()) + "\r\n\r\n";
    // One body byte goes with the head, then 70000 bytes, then the rest from offset 70001.
    return {head + body.substr(0, 1), {body.substr(1, 70000), body.substr(70001)}};
}

// For each shape, ten clients stop part-way through a request on a server with two workers; a
// complete request must still be answered, and each partial one later with its own n.
TEST_F(HttpQueue, HalfSentRequestsDoNotHoldWorkersAndKeepWhatCameSoFar)
{
    for (auto pieces : {slowHead, slowBody, slowLargeBody, slowUpload}) {
        ServerOptions options;
        options.workers = 2;
        options.pool = 32;
        options.readTimeoutMs = 30000;  // far longer than the clients wait
        TestServer server(pages, std::size(pages), options);
        std::vector<std::unique_ptr<Client>> slow;
        for (int i = 0; i < 10; i++) {
            slow.push_back(std::make_unique<Client>(server.port));
            ASSERT_TRUE(slow.back()->connected);
            ASSERT_TRUE(slow.back()->send(pieces(100 + i).first));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Client active(server.port);
        ASSERT_TRUE(active.send(orderRequest(7)));
        EXPECT_EQ(parseReply(active.readAll(5000)).body, "n=7");
        // The rest arrives a piece at a time; each request is answered whole.
        for (size_t p = 0; p < pieces(0).rest.size(); p++) {
            for (int i = 0; i < 10; i++) ASSERT_TRUE(slow[size_t(i)]->send(pieces(100 + i).rest[p]));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(parseReply(slow[size_t(i)]->readAll(5000)).body, "n=" + std::to_string(100 + i));
        }
    }
}

TEST_F(HttpQueue, RequestSentByteByByteTimesOutFromItsStart)
{
    // The time-out is not renewed by each byte: a head or a body that
    // trickles in for longer than the read time-out is refused even though
    // it completes.
    std::string body = "page=order&n=1&padding=xxxxxxxxxxxxxxxx";
    // At 40 ms a byte, the 33-byte GET takes about 1320 ms and the 39-byte body about 1560 ms,
    // both well past the 400 ms limit.
    const std::pair<std::string, std::string> cases[] = {{"", orderRequest(1)}, {postHead(body.size()), body}};
    for (const auto& [atOnce, trickled] : cases) {
        ServerOptions options;
        options.workers = 1;
        options.readTimeoutMs = 400;
        TestServer server(pages, std::size(pages), options);
        Client c(server.port);
        ASSERT_TRUE(c.send(atOnce));
        for (char byte : trickled) {
            // Something to read or a failed send means the server has already answered or closed,
            // so trickling stops.
            if (c.readable(0) || !c.send(std::string(1, byte))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        EXPECT_EQ(parseReply(c.readAll(5000)).statusLine, "HTTP/1.1 408 Request Timeout") << trickled;
    }
}

TEST_F(HttpQueue, LargeBodyMustArriveAtTheMinimumRate)
{
    // A body has the read time-out plus the time it takes at the slowest
    // accepted rate, counted from the request's start.
    ServerOptions options;
    options.workers = 1;
    options.readTimeoutMs = 300;
    TestServer server(pages, std::size(pages), options);
    const size_t length = 2 * HTTPapi::minBodyRate;  // two seconds at that rate
    Client c(server.port);
    int64_t start = nowMs();
    ASSERT_TRUE(c.send(postHead(length) + "page=order"));
    Reply r = parseReply(c.readAll(10000));
    int64_t took = nowMs() - start;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 408 Request Timeout");
    // 300 ms of read time-out plus two seconds at the minimum rate is 2300 ms; the bound of 2200
    // leaves 100 ms of slack.
    EXPECT_GE(took, 2200);
    EXPECT_LT(took, 6000);
}

// With a pool of 100 full of idle connections, a new client must be served within a second by
// closing the connection silent longest, not by waiting out the 30-second time-out.
TEST_F(HttpQueue, IdlestConnectionIsClosedWhenThePoolRunsLow)
{
    ServerOptions options;
    options.workers = 2;
    options.pool = 100;
    options.readTimeoutMs = 30000;  // far longer than the test
    TestServer server(pages, std::size(pages), options);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 100; i++) {
        idle.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(idle.back()->connected);
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client active(server.port);
    int64_t start = nowMs();
    ASSERT_TRUE(active.send(orderRequest(5)));
    EXPECT_EQ(parseReply(active.readAll(5000)).body, "n=5");
    EXPECT_LT(nowMs() - start, 1000);
    // The first to come, silent since, was closed without a reply; the
    // last one is still open.
    EXPECT_TRUE(idle.front()->readable(1000));
    EXPECT_EQ(idle.front()->readAll(1000), "");
    EXPECT_FALSE(idle.back()->readable(0));
}

TEST_F(HttpQueue, KeptAliveIdleConnectionDoesNotHoldTheOnlyWorker)
{
    ServerOptions options;
    options.workers = 1;
    options.keepAlive = true;
    options.readTimeoutMs = 30000;
    TestServer server(pages, std::size(pages), options);
    Client kept(server.port);
    ASSERT_TRUE(kept.send("GET /?page=order&n=1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
    // readUntil is used since the kept connection stays open, so a read to its end would wait for
    // the time-out.
    EXPECT_NE(readUntil(kept, "n=1").find("Connection: Keep-Alive"), std::string::npos);
    Client other(server.port);
    ASSERT_TRUE(other.send(orderRequest(2)));
    EXPECT_EQ(parseReply(other.readAll(5000)).body, "n=2");
    // The kept connection still serves its next request.
    ASSERT_TRUE(kept.send(orderRequest(3)));
    EXPECT_EQ(parseReply(kept.readAll(5000)).body, "n=3");
}

}  // namespace
