/*
 * Test helpers over an AppServer in which the administrator is logged in. The constructor finds
 * the administrator's employee record and logs in, and throws unless both succeed. Customers and
 * notes are inserted directly and committed at once, referring to classification records found by
 * name. get and post attach the administrator's session unless another session is given.
 */
#include "support/customer_app.h"

#include <stdexcept>

#include "app/page_dates.h"
#include "app/record_insert.h"
#include "engine286/cursor.h"

size_t count(const std::string& body, const std::string& text)
{
    size_t n = 0;
    // Each search restarts one past the previous match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) n++;
    return n;
}

CustomerApp::CustomerApp()
{
    admin = oidOf<Employee>("Adminstrator");
    session = app.login("admin", "kwirt");
    if (admin == 0 || session == 0) throw std::runtime_error("the administrator cannot log in");
}

int32_t CustomerApp::addCustomer(const NewCustomer& c)
{
    Customer r;
    r.id = c.id.c_str();
    r.name = c.name.c_str();
    r.telephone = c.telephone;
    // Both creator and modifier become the given employee, or the administrator when createdBy is
    // 0.
    r.createdBy = r.modifiedBy = dbReference<Employee>(oid_t(c.createdBy != 0 ? c.createdBy : admin));
    // oidOf gives 0 for a name that is not in the table, which makes the reference oid 0.
    r.category = dbReference<CustomerCategory>(oid_t(oidOf<CustomerCategory>("軟件")));
    r.level = dbReference<CustomerLevel>(oid_t(oidOf<CustomerLevel>("VIP")));
    r.area = dbReference<CustomerArea>(oid_t(oidOf<CustomerArea>("香港")));
    r.createDate = r.lastUpdate = dbDateTime(c.lastUpdate);
    oid_t oid = insertWithOid(r);
    app.database().commit();
    return int32_t(oid);
}

oid_t CustomerApp::addNote(int32_t customer, int32_t employee, const std::string& text, bool withFollowUp,
                           int followUpDays, bool done)
{
    CustomerNote n;
    n.customer = dbReference<Customer>(oid_t(customer));
    n.employee = dbReference<Employee>(oid_t(employee));
    n.date = dbDateTime::current();
    n.kind = "電話";
    n.text = text.c_str();
    // Left unset when withFollowUp is false, whatever followUpDays is.
    if (withFollowUp) n.followUp = dayStart(dbDateTime::current(), followUpDays);
    n.done = done;
    oid_t oid = dbCursor<CustomerNote>::insert(n);
    app.database().commit();
    return oid;
}

HttpReply CustomerApp::get(const std::string& query, int32_t as)
{
    return app.get(query + "&session=" + str(as != 0 ? as : session));
}

HttpReply CustomerApp::post(std::map<std::string, std::string> fields, int32_t as)
{
    // Overwrites any session already in the fields; the map is taken by value, so the caller's
    // copy is unchanged.
    fields["session"] = str(as != 0 ? as : session);
    return app.post(fields);
}

std::map<std::string, std::string> CustomerApp::customerForm(const std::string& page, const std::string& id,
                                                             const std::string& name, const std::string& telephone)
{
    return {{"page", page},
            {"id", id},
            {"name", name},
            {"person", "Mr Lee"},
            {"telephone", telephone},
            {"fax", ""},
            {"email", "a@b.example"},
            {"website", "http://b.example"},
            {"address", "1 Road"},
            {"remark", "notes"},
            {"createdBy", str(admin)},
            {"category", str(oidOf<CustomerCategory>("軟件"))},
            {"level", str(oidOf<CustomerLevel>("VIP"))},
            {"area", str(oidOf<CustomerArea>("香港"))}};
}
