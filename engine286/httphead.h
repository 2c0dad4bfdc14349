#pragma once
// Parsing of an HTTP/1.1 request head: the request line and the header lines
// up to the blank line. Pure: it reads the bytes it is given and nothing
// else, so that the server's reading and its parsing can be tested apart.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct HttpRequestHead {
    enum Method { get, head, post };
    struct Header {
        std::string_view name;
        std::string_view value;  // without surrounding blanks
    };

    Method method = get;
    size_t headLength = 0;        // bytes up to and including the blank line
    std::string_view path;        // after the target's '/', before any '?'
    bool hasQuery = false;
    std::string_view query;       // after the '?'
    bool hasLength = false;
    uint64_t contentLength = 0;
    bool keepAlive = false;       // the client asked to keep the connection
    std::string_view contentType; // the first Content-Type header
    std::vector<Header> headers;  // every header line, in order
};

enum class HeadParse {
    complete,        // `head` describes the request
    incomplete,      // the blank line has not arrived yet
    badRequest,      // malformed: answered with "400 Bad Request"
    methodNotAllowed // neither GET, HEAD nor POST
};

// Parses the request head at the start of `data`. The views in `head` point
// into `data`. The bytes after the blank line are not looked at.
HeadParse parseRequestHead(const char* data, size_t length, HttpRequestHead& head);
