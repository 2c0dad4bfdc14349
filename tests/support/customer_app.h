#pragma once
// The program with a logged-in administrator, for tests of the customer
// pages: customers and notes made directly, pages fetched and forms posted
// with a session.

#include <cstdint>
#include <map>
#include <string>

#include "app/tables.h"
#include "engine286/cursor.h"
#include "support/app_server.h"

inline bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }
size_t count(const std::string& body, const std::string& text);
inline std::string str(int64_t n) { return std::to_string(n); }

class CustomerApp {
public:
    CustomerApp();

    struct NewCustomer {
        std::string id = "30000";
        std::string name = "name";
        int32_t createdBy = 0;  // the administrator when 0
        int32_t lastUpdate = 1000000;
        const char* telephone = "";
    };
    int32_t addCustomer(const NewCustomer& c);
    // A note written directly; `followUpDays` from today's start, none when
    // `withFollowUp` is false.
    oid_t addNote(int32_t customer, int32_t employee, const std::string& text, bool withFollowUp = false,
                  int followUpDays = 0, bool done = false);

    // GET with the session (the administrator's unless `as` is given).
    HttpReply get(const std::string& query, int32_t as = 0);
    HttpReply post(std::map<std::string, std::string> fields, int32_t as = 0);
    // The fields of the customer form as a browser posts them.
    std::map<std::string, std::string> customerForm(const std::string& page, const std::string& id,
                                                    const std::string& name, const std::string& telephone);

    template <class T>
    size_t rows()
    {
        dbCursor<T> c;
        size_t n = c.selectAll();
        app.database().commit();
        return n;
    }
    // The first record of T in table order with that name, 0 when none.
    template <class T>
    int32_t oidOf(const std::string& name);

    AppServer app;
    int32_t admin = 0, session = 0;
};

template <class T>
int32_t CustomerApp::oidOf(const std::string& name)
{
    int32_t oid = 0;
    dbCursor<T> c;
    if (c.selectAll() != 0) do {
            if (oid == 0 && c->name != nullptr && name == c->name) oid = int32_t(c.getOid());
        } while (c.next() != nullptr);
    app.database().commit();
    return oid;
}
