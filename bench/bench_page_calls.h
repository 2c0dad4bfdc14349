#pragma once
// What the page benchmarks share beside their database: a page function
// called directly, as the dispatcher would call it, and checks of its reply.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine286/wwwapi.h"
#include "vorda/vorda_database.h"

// Calls `page` with the request text `query` (its variables parsed into
// `con`), then commits as the dispatcher does; an exception ends the call.
inline void callPage(vordaDatabase& db, WWWconnection& con, WWWpageFunction page, std::string query)
{
    con.reset();
    con.parseVariables(query.data(), query.size());
    try {
        page(con);
    } catch (...) {
    }
    db.commit();
}

// Aborts, showing the start of the reply, when the reply lacks `text`.
inline void expectInReply(const WWWconnection& con, const char* text)
{
    if (std::strstr(con.getReply(), text) == nullptr) {
        std::fprintf(stderr, "the page lacks \"%s\":\n%.3000s\n", text, con.getReply());
        std::abort();
    }
}

// The variable naming login session `number`, with its leading '&', for the
// end of a request text.
inline std::string sessionVariable(int32_t number)
{
    return "&session=" + std::to_string(number);
}
