/*
 * Parses an HTTP request head in place, without copying. parseRequestHead finds the blank line,
 * checks the method, hands the request line to parseTarget, then splits each header line at its
 * first colon and passes Content-Length values to parseLength. Every string_view in the result
 * points into the caller's buffer, so the buffer must outlive the head.
 */
#include "engine286/httphead.h"

#include <strings.h>

#include <cstring>

namespace {

bool equalsNoCase(std::string_view text, const char* word)
{
    return text.size() == std::strlen(word) && strncasecmp(text.data(), word, text.size()) == 0;
}

bool startsWithNoCase(std::string_view text, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

bool containsNoCase(std::string_view text, const char* word)
{
    size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= text.size(); i++) {
        if (strncasecmp(text.data() + i, word, n) == 0) return true;
    }
    return false;
}

std::string_view trimmed(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// The target of the request line, from its '/' to the space before the
// version; false when it has no such form.
bool parseTarget(std::string_view line, size_t methodLength, HttpRequestHead& head)
{
    std::string_view target = line.substr(methodLength);
    if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
        // Absolute form: the path follows the authority.
        size_t authority = target.find("//") + 2;
        size_t limit = target.find(' ', authority);
        if (limit == std::string_view::npos) limit = target.size();
        size_t slash = target.substr(0, limit).find('/', authority);
        target.remove_prefix(slash != std::string_view::npos ? slash : limit);
    }
    size_t space = target.find(' ');
    if (target.empty() || target[0] != '/' || space == std::string_view::npos) return false;
    // The leading '/' is dropped, so the target "/ HTTP/1.1" gives an empty path.
    target = target.substr(1, space - 1);
    size_t question = target.find('?');
    head.hasQuery = question != std::string_view::npos;
    head.path = target.substr(0, question);
    if (head.hasQuery) head.query = target.substr(question + 1);
    return true;
}

// A Content-Length value: decimal digits only; larger values than fit are
// kept as the largest number.
bool parseLength(std::string_view v, uint64_t& length)
{
    if (v.empty()) return false;
    uint64_t value = 0;
    for (char d : v) {
        if (d < '0' || d > '9') return false;
        // Once value passes (UINT64_MAX - 9) / 10 it becomes UINT64_MAX, and every later digit
        // keeps it there, so the multiplication never overflows.
        value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + uint64_t(d - '0');
    }
    length = value;
    return true;
}

}  // namespace

HeadParse parseRequestHead(const char* data, size_t length, HttpRequestHead& head)
{
    // Cleared first, so no field from an earlier call survives an incomplete or failed parse.
    head = HttpRequestHead{};
    const void* blank = ::memmem(data, length, "\r\n\r\n", 4);
    if (blank == nullptr) return HeadParse::incomplete;
    head.headLength = size_t(static_cast<const char*>(blank) - data) + 4;
    std::string_view text(data, head.headLength);
    // A NUL byte anywhere in the head makes the whole request bad.
    if (text.find('\0') != std::string_view::npos) return HeadParse::badRequest;

    size_t lineEnd = text.find("\r\n");
    std::string_view line = text.substr(0, lineEnd);
    size_t methodLength;
    // Methods match case-sensitively and need the following space, so "get /" gives
    // methodNotAllowed.
    if (line.substr(0, 4) == "GET ") {
        head.method = HttpRequestHead::get;
        methodLength = 4;
    } else if (line.substr(0, 5) == "HEAD ") {
        head.method = HttpRequestHead::head;
        methodLength = 5;
    } else if (line.substr(0, 5) == "POST ") {
        head.method = HttpRequestHead::post;
        methodLength = 5;
    } else {
        return HeadParse::methodNotAllowed;
    }
    if (!parseTarget(line, methodLength, head)) return HeadParse::badRequest;

    bool lengthValid = true;
    // The loop stops at the final "\r\n" of the blank line, and each find succeeds because the
    // head ends with "\r\n\r\n". Lines without a colon are skipped and not recorded.
    for (size_t at = lineEnd + 2; at + 2 < head.headLength;) {
        size_t e = text.find("\r\n", at);
        std::string_view headerLine = text.substr(at, e - at);
        at = e + 2;
        size_t colon = headerLine.find(':');
        if (colon == std::string_view::npos) continue;
        HttpRequestHead::Header h{headerLine.substr(0, colon), trimmed(headerLine.substr(colon + 1))};
        head.headers.push_back(h);
        if (equalsNoCase(h.name, "content-length")) {
            uint64_t value = 0;
            // A non-digit value, or one that differs from an earlier Content-Length, makes the
            // result badRequest. Parsing still goes on, and contentLength keeps the last value.
            // Repeated equal values are accepted.
            if (!parseLength(h.value, value) || (head.hasLength && value != head.contentLength)) lengthValid = false;
            head.hasLength = true;
            head.contentLength = value;
        } else if (equalsNoCase(h.name, "connection")) {
            // Any value containing "keep-alive", ignoring case (for example "close, Keep-Alive"),
            // sets keepAlive. Nothing here clears it again.
            if (containsNoCase(h.value, "keep-alive")) head.keepAlive = true;
        } else if (equalsNoCase(h.name, "content-type") && head.contentType.empty()) {
            head.contentType = h.value;
        }
    }
    return lengthValid ? HeadParse::complete : HeadParse::badRequest;
}
