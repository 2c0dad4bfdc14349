// WWWconnection (request variables and the reply) and WWWapi (listening,
// accepting and page dispatch).

#include "engine286/wwwapi.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "engine286/database.h"
#include "engine286/uploadfolder.h"

// Each byte is shifted in four bits at a time, and the top nibble is folded into bits 4 to 7 and
// cleared, so the result stays below 2^28. Bytes are sign-extended first. E.g. "ab": 0x61, then
// (0x61<<4)+0x62 = 0x672.
uint32_t stringHashFunction(const char* name)
{
    uint32_t h = 0;
    for (const char* p = name; *p != '\0'; p++) {
        h = (h << 4) + uint32_t(int32_t(static_cast<signed char>(*p)));
        uint32_t g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// ---------------------------------------------------------------- WWWconnection

WWWconnection::WWWconnection()
{
    // One byte past the capacity holds the NUL that reserve keeps after the reply.
    reply = new char[initialReplyCapacity + 1];
    reply[0] = '\0';
    replyCapacity = initialReplyCapacity;
    for (auto& chain : variables) chain = nullptr;
}

WWWconnection::~WWWconnection()
{
    delete socket;
    delete[] peer;
    // forgetRequest removes leftover uploads, and reset moves the variable entries onto the free
    // list, which the loop below then deletes.
    forgetRequest();
    reset();
    delete[] reply;
    while (freeVariables != nullptr) {
        Variable* v = freeVariables;
        freeVariables = v->next;
        delete v;
    }
}

void WWWconnection::reset()
{
    replyLength = 0;
    reply[0] = '\0';
    mode = markup;
    // Names and values point into the request's buffers and are not owned; only the entries are
    // recycled, keeping at most keptVariableEntries and deleting the rest.
    if (variableCount == 0) return;
    for (auto& chain : variables) {
        while (chain != nullptr) {
            Variable* v = chain;
            chain = v->next;
            if (freeCount < keptVariableEntries) {
                v->next = freeVariables;
                freeVariables = v;
                freeCount++;
            } else {
                delete v;  // a rare request with very many variables
            }
        }
    }
    variableCount = 0;
}

void WWWconnection::setSocket(socket_t* s)
{
    // Handing back the socket the connection already holds must not delete it.
    if (s != socket) delete socket;
    socket = s;
}

const char* WWWconnection::requestHeader(const char* name) const
{
    for (const Header& h : headers) {
        if (strcasecmp(h.name.c_str(), name) == 0) return h.value.c_str();
    }
    return nullptr;
}

const WWWconnection::UploadedFile* WWWconnection::uploadedFile(const char* field) const
{
    // The last part of that name wins, as with variables.
    for (auto u = uploads.rbegin(); u != uploads.rend(); ++u) {
        if (u->field == field) return &u->file;
    }
    return nullptr;
}

void WWWconnection::forgetRequest()
{
    // An uploaded file still where it was written (the very file, not
    // something a page put under its name) is removed.
    for (const StoredUpload& u : uploads) UploadFolder::remove(u.file.path, u.device, u.inode);
    uploads.clear();
    headers.clear();
}

void WWWconnection::forgetHead()
{
    forgetRequest();
    // release gives the body's length back to the shared in-flight counter.
    body.release();
    head.reset();
    headUsed = 0;
    laterRequest = false;
    waitingForInput = false;
}

void WWWconnection::setPeer(char* text)
{
    delete[] peer;
    peer = text;
}

char* WWWconnection::reserve(size_t n)
{
    size_t needed = size_t(replyLength) + n;
    // The cap keeps the length within uint32_t with room for the NUL, and throws instead of
    // wrapping.
    if (needed > 0xFFFFFFF0u) throw std::bad_alloc();
    // E.g. capacity 4096, length 4000, n 200: needed 4200, so the new capacity is 8192 (the larger
    // of double and needed).
    if (needed >= replyCapacity) {
        size_t capacity = size_t(replyCapacity) * 2;
        if (capacity < needed) capacity = needed;
        if (capacity > 0xFFFFFFF0u) capacity = 0xFFFFFFF0u;
        char* grown = new char[capacity + 1];
        std::memcpy(grown, reply, replyLength);
        delete[] reply;
        reply = grown;
        replyCapacity = uint32_t(capacity);
    }
    replyLength = uint32_t(needed);
    reply[replyLength] = '\0';
    return reply;
}

void WWWconnection::appendBytes(const char* data, size_t n)
{
    // The offset is read before reserve, which advances replyLength and may move the buffer.
    uint32_t at = replyLength;
    std::memcpy(reserve(n) + at, data, n);
}

WWWconnection& WWWconnection::append(const char* text)
{
    if (text == nullptr) text = "";
    // Modes alternate with each call, so in append("<td>").append(name).append("</td>") only name
    // is escaped.
    if (mode == markup) {
        // Page texts are kept in UTF-8, so the utf8 setting needs no
        // conversion here.
        appendBytes(text, std::strlen(text));
        mode = value;
        return *this;
    }
    mode = markup;
    if (text[0] == ' ' && text[1] == '\0') {
        appendBytes("&nbsp;", 6);
        return *this;
    }
    // The first pass sizes the escaped text so reserve runs once, e.g. "a<b" needs 1+4+1 = 6
    // bytes.
    size_t n = 0;
    for (const char* p = text; *p != '\0'; p++) {
        switch (*p) {
        case '"': n += 6; break;
        case '&': n += 5; break;
        case '<':
        case '>': n += 4; break;
        case '\'': n += 5; break;
        default: n += 1;
        }
    }
    uint32_t at = replyLength;
    char* dst = reserve(n) + at;
    for (const char* p = text; *p != '\0'; p++) {
        const char* s;
        size_t len;
        switch (*p) {
        case '"': s = "&quot;"; len = 6; break;
        case '&': s = "&amp;"; len = 5; break;
        case '<': s = "&lt;"; len = 4; break;
        case '>': s = "&gt;"; len = 4; break;
        case '\'': s = "&#39;"; len = 5; break;
        default: *dst++ = *p; continue;
        }
        std::memcpy(dst, s, len);
        dst += len;
    }
    return *this;
}

WWWconnection& WWWconnection::appendNumber(int n)
{
    char digits[16];
    // It goes through append, so the number is written as markup or as a value according to the
    // current mode, and the mode flips.
    std::snprintf(digits, sizeof digits, "%d", n);
    return append(digits);
}

bool WWWconnection::addVariable(char* name, char* value)
{
    // The count stops at maxVariables+1, so tooManyVariables stays true and further calls cannot
    // overflow it.
    if (++variableCount > maxVariables) {
        variableCount = maxVariables + 1;
        return false;
    }
    Variable* v = freeVariables;
    if (v != nullptr) {
        freeVariables = v->next;
        freeCount--;
    } else {
        v = new Variable;
    }
    v->name = name;
    v->value = value;
    v->hash = variableHash(name);
    // A new entry goes to the chain's head, so get finds the latest one of a name first.
    Variable*& chain = variables[v->hash % hashTableSize];
    v->next = chain;
    chain = v;
    return true;
}

char* WWWconnection::get(const char* name)
{
    uint64_t h = variableHash(name);
    for (Variable* v = variables[h % hashTableSize]; v != nullptr; v = v->next) {
        // Comparing the 64-bit hash first skips most string comparisons.
        if (v->hash == h && std::strcmp(v->name, name) == 0) return v->value;
    }
    return nullptr;
}

namespace {

inline int hexDigit(char c)
{
    signed char s = static_cast<signed char>(c);
    // 'a'..'f' and 'A'..'F' give 10..15 and digits give 0..9, e.g. 'c' - 87 = 12; other bytes are
    // not checked.
    if (s >= 'a') return s - 87;
    if (s >= 'A') return s - 55;
    return s - 48;
}

// Copies bytes from `src` to `dst` (dst <= src) decoding '+' and %XX, up to
// `end` or the first byte that is one of `stops`, which is skipped. Returns
// the new src and tells which stop byte was met (0 at the end).
char* decodeUntil(char*& dst, char* src, char* end, const char* stops, char& stopped)
{
    // A NUL byte in the data is copied and never taken as a stop, since strchr would match the
    // stop list's terminator.
    while (src < end && (*src == '\0' || std::strchr(stops, *src) == nullptr)) {
        char c = *src++;
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && end - src >= 2) {
            // E.g. "%41" gives (4<<4)|1 = 0x41.
            c = char(((hexDigit(src[0]) << 4) | hexDigit(src[1])) & 0xFF);
            src += 2;
        }
        *dst++ = c;
    }
    stopped = src < end ? *src : '\0';
    return src < end ? src + 1 : src;
}

// SipHash-2-4 of a name under a key drawn once per process, so that
// nobody outside can choose names that all fall into one chain.
uint64_t rotl(uint64_t x, int b)
{
    // Every call passes 13, 16, 17, 21 or 32, so neither shift reaches 64.
    return (x << b) | (x >> (64 - b));
}

void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

struct HashKey {
    uint64_t k0, k1;
    HashKey()
    {
        std::random_device random;
        // Each half of the key joins two draws of random_device, which returns 32-bit values.
        k0 = (uint64_t(random()) << 32) ^ random();
        k1 = (uint64_t(random()) << 32) ^ random();
    }
};

}  // namespace

uint64_t WWWconnection::variableHash(const char* name)
{
    // A function-local static is initialised once, on the first call, even when several threads
    // call at the same time.
    static const HashKey key;
    uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull, v1 = key.k1 ^ 0x646f72616e646f6dull;
    uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull, v3 = key.k1 ^ 0x7465646279746573ull;
    size_t length = std::strlen(name);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    uint64_t m;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        // memcpy reads each 8-byte word without needing alignment, in the host's byte order.
        std::memcpy(&m, p + i, 8);
        v3 ^= m;
        sipRound(v0, v1, v2, v3);
        sipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last block carries the length's low byte in its top byte and the 0 to 7 remaining bytes
    // below it, e.g. "page" gives 4<<56 with its four bytes in the low 32 bits.
    m = uint64_t(length) << 56;
    for (size_t j = 0; i + j < length; j++) m |= uint64_t(p[i + j]) << (8 * j);
    v3 ^= m;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= m;
    // The finalisation is four more rounds after flipping v2's low byte, then all four words are
    // folded together.
    v2 ^= 0xff;
    for (int r = 0; r < 4; r++) sipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

char* WWWconnection::parseVariables(char* data, size_t length, bool keepExisting)
{
    // The byte at data[length] must be writable: a value that runs to the
    // end is terminated there.
    char* end = data + length;
    while (data < end) {
        char* name = data;
        char* dst = data;
        char stop;
        char* src = decodeUntil(dst, data, end, "=&", stop);
        char* nameEnd = dst;
        // stop is '&' or 0 here.
        if (stop != '=') {
            // A name without a value ends at the next '&' or at the end.
            *nameEnd = '\0';
            // E.g. "flag&x=1" adds flag with an empty value, since nameEnd now points at a NUL.
            if (!keepExisting || get(name) == nullptr) addVariable(name, nameEnd);
            data = src;
            continue;
        }
        // The value is decoded right after the name's terminator; decoded
        // text is never longer than its source, so it never overtakes it.
        char* value = nameEnd + 1;
        dst = value;
        src = decodeUntil(dst, src, end, "&", stop);
        *dst = '\0';
        *nameEnd = '\0';
        if (!keepExisting || get(name) == nullptr) addVariable(name, value);
        data = src;
    }
    return get("page");
}

// ---------------------------------------------------------------- WWWapi

WWWapi::WWWapi(dbDatabase* database, int nPages, const WWWpage* pages) : db(database)
{
    // pageTable chains point into entries, so entries must not grow after the loop below.
    for (auto& chain : pageTable) chain = nullptr;
    entries.reserve(size_t(nPages > 0 ? nPages : 0));
    for (int i = 0; i < nPages; i++) {
        const char* name = pages[i].name != nullptr ? pages[i].name : "";
        entries.push_back(PageEntry{name, pages[i].handler, stringHashFunction(name), nullptr});
    }
    // Chains are linked only after every push_back, so no reallocation moves an entry; later
    // entries go first, so for a repeated name the last one in the array is the one dispatched.
    for (auto& e : entries) {
        PageEntry*& chain = pageTable[e.hash % pageTableSize];
        e.chain = chain;
        chain = &e;
    }
}

WWWapi::~WWWapi()
{
    close();
}

bool WWWapi::open(const char* addr, socket_domain domain, int listenQueueSize)
{
    (void)domain;  // TCP is the only transport
    // Opening again drops the previous listener.
    delete sock;
    address = addr != nullptr ? addr : "localhost:8001";
    sock = socket_t::createGlobal(address.c_str(), listenQueueSize);
    canceled = false;
    if (sock->isOk()) {
        // A client that stops reading cannot hold a worker for ever.
        sock->setWriteTimeout(getReadTimeout());
        openError = 0;
        return true;
    }
    openError = static_cast<unix_socket*>(sock)->getErrorCode();
    char text[64];
    sock->errorText(text, sizeof text);
    std::fprintf(stderr, "WWWapi::open: create socket failed: %s\n", text);
    return false;
}

bool WWWapi::connect(WWWconnection& con)
{
    DB_ASSERT(sock != nullptr);
    // The previous reply, variables and socket are dropped first, so a failed accept leaves the
    // connection without a socket.
    con.reset();
    delete con.socket;
    con.socket = nullptr;
    socket_t* s = sock->accept();
    if (s != nullptr) {
        con.socket = s;
        return true;
    }
    // cancel sets canceled before waking accept, so the failure it causes is not reported.
    if (!canceled) {
        char text[64];
        sock->errorText(text, sizeof text);
        std::fprintf(stderr, "WWWapi::connect: accept failed: %s\n", text);
    }
    return false;
}

void WWWapi::cancel()
{
    canceled = true;
    if (sock != nullptr) sock->cancelAccept();
}

void WWWapi::close()
{
    delete sock;
    sock = nullptr;
    address.clear();
}

int WWWapi::getPort() const
{
    return sock != nullptr && sock->isOk() ? sock->localPort() : -1;
}

bool WWWapi::dispatch(WWWconnection& con, const char* page)
{
    uint32_t h = stringHashFunction(page);
    for (PageEntry* e = pageTable[h % pageTableSize]; e != nullptr; e = e->chain) {
        if (e->hash == h && e->name == page) {
            bool failed = false;
            // A failure answer replaces only what this page wrote, starting from this length, and
            // restarts in markup mode.
            const uint32_t pageStart = con.replyLength;
            auto answerFailure = [&](const dbException& error) {
                if (onFailure == nullptr) return;
                con.replyLength = pageStart;  // what the page wrote goes
                con.setMode(WWWconnection::markup);
                onFailure(con, page, error);
            };
            try {
                e->handler(con);
            } catch (const dbException& error) {
                failed = true;
                // Every exception rolls back the transaction, but only a dbException gets an
                // answer through onFailure.
                if (db != nullptr) db->rollback();
                answerFailure(error);
            } catch (...) {
                failed = true;  // the reply keeps what the page wrote before it failed
                if (db != nullptr) db->rollback();
            }
            // Commit happens only when the page returned normally; the page's bool result is not
            // looked at.
            if (db != nullptr && !failed) {
                try {
                    db->commit();
                } catch (const dbException& error) {
                    // The commit could not write: nothing of the page stays.
                    db->rollback();
                    answerFailure(error);
                }
            }
            break;
        }
    }
    // True even when no page matched, in which case nothing was called and the reply is unchanged.
    return true;
}
