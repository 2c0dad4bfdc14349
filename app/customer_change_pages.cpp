// The change history of customers: the newest entries below a customer's
// change form, all entries of one customer, and all entries of a period
// for the employee managers ("who deleted this customer?").

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/customer_access.h"
#include "app/customer_history.h"
#include "app/customer_notes.h"
#include "app/page_dates.h"
#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/record_names.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "vorda/vorda_cursor.h"

namespace {

constexpr Markup notFoundMessage = "客戶錯誤.";
// When a customer has more entries than this, the form shows only the newest ones and links to
// listCustomerChanges.
constexpr size_t entriesBelowForm = 20;

// One entry's date stamp and object id, which newestFirst sorts.
struct Row {
    int32_t date;
    oid_t oid;
};

// Entries newest first.
std::vector<oid_t> newestFirst(dbCursor<CustomerChange>& entries)
{
    std::vector<Row> rows;
    // The loop reads the current record before calling next(), so it runs only when the selection
    // holds at least one entry.
    if (!entries.isEmpty()) do {
            rows.push_back({entries->date.stamp, entries.getOid()});
        } while (entries.next() != nullptr);
    // Later stamps come first. Equal stamps put the larger oid first, so oids 9 and 7 from the
    // same second always appear as 9, 7.
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.date != b.date ? a.date > b.date : a.oid > b.oid; });
    std::vector<oid_t> oids;
    oids.reserve(rows.size());
    for (const Row& r : rows) oids.push_back(r.oid);
    return oids;
}

// Entries of a removed customer have had their customer reference cleared by recordCustomerChange,
// so this finds only entries of existing customers.
std::vector<oid_t> entriesOf(oid_t customer)
{
    dbReference<Customer> ref(customer);
    dbQuery byCustomer;
    byCustomer = "customer=", ref;
    dbCursor<CustomerChange> entries;
    entries.select(byCustomer);
    return newestFirst(entries);
}

// What an entry changed, one field a line: "caption: old → new"; a new
// customer shows only the new values, a removed one only the old.
void writeChanges(Page& p, const CustomerChange& entry)
{
    // The action is compared with the texts recordCustomerChange stores for a create and a remove.
    // Every other action, such as an update or an import, shows both sides.
    std::string action(textOf(entry.action));
    bool first = true;
    for (const CustomerFieldChange& f : changedFields(entry)) {
        if (!first) p << "<BR>";
        first = false;
        p << html(f.caption) << ": ";
        if (action == "建立")
            p << html(f.after);
        else if (action == "刪除")
            p << html(f.before);
        else
            p << html(f.before) << " → " << html(f.after);
    }
}

// The table of entries; with the customer's code and name (and a link to
// it while it exists) when `withCustomer`.
void writeEntries(Page& p, int32_t session, const std::vector<oid_t>& oids, bool withCustomer)
{
    p << "<TR><TH width=110>日期<TH width=80>員工<TH width=40>動作";
    if (withCustomer) p << "<TH width=60>編號<TH width=140>公司名稱";
    p << "<TH>內容</TR>";
    dbCursor<CustomerChange> entry;
    std::unordered_map<oid_t, CustomerLabel> labels;
    // The labels are fetched in one call for all entries. The cursor visits each entry here and
    // again below, so every customer id is known before any row is written.
    if (withCustomer) {
        std::vector<oid_t> customerIds;
        for (oid_t id : oids) customerIds.push_back(entry.at(id)->customer.getOid());
        labels = customerLabels(customerIds);
    }
    for (oid_t id : oids) {
        entry.at(id);
        p << "<TR><TD>" << html(shortDateTime(entry->date)) << "<TD>" << html(entry->employeeName) << "<TD>"
          << html(entry->action);
        if (withCustomer) {
            p << "<TD>" << html(entry->customerId) << "<TD>";
            // The name becomes a link only when customerLabels returned a label for the customer;
            // otherwise the stored name is plain text.
            auto found = labels.find(entry->customer.getOid());
            if (found != labels.end())
                p << "<a href='?page=updateCustomerForm&session=" << number(session) << "&oid=" << number(found->second.oid)
                  << "'>" << html(entry->customerName) << "</a>";
            else
                p << html(entry->customerName);
        }
        p << "<TD>";
        writeChanges(p, *entry.get());
        p << "</TR>";
    }
}

// The previous and next buttons; `carry` writes the criteria they carry.
template <class Carry>
void writePagingButtons(Page& p, const ListPage& list, Markup page, int32_t session, Carry carry)
{
    // Each button is opened for its target index, gets the carried criteria, and is then closed,
    // so the next page repeats the same query.
    auto button = [&](Markup caption, int64_t to) {
        pagingButtonOpen(p, caption, page, session, to);
        carry();
        pagingButtonClose(p);
    };
    if (list.hasPrevious()) button("上一頁", list.previousIndex());
    if (list.hasNext()) button("下一頁", list.nextIndex());
}

}  // namespace

void writeCustomerHistory(Page& p, int32_t session, oid_t customer)
{
    std::vector<oid_t> oids = entriesOf(customer);
    size_t total = oids.size();
    // total keeps the full count: with 35 entries, 20 rows appear and the link shows 35.
    if (oids.size() > entriesBelowForm) oids.resize(entriesBelowForm);
    p << "<P><CENTER><TABLE id=changeTable width=780 border=1><TR><TH colspan=4>更改記錄</TR>";
    if (oids.empty()) p << "<TR><TD colspan=4>沒有資料</TR>";
    else writeEntries(p, session, oids, false);
    p << "</TABLE>";
    if (total > oids.size())
        p << "<P><a href='?page=listCustomerChanges&session=" << number(session) << "&oid=" << number(int64_t(customer))
          << "'>所有更改記錄 (" << number(int64_t(total)) << ")</a>";
    p << "</CENTER>";
}

bool listCustomerChanges(WWWconnection& con)
{
    LoggedInEmployee who = checkLoggedIn(con, permCustomers);
    int32_t session = who.session;
    if (session == 0) return true;
    dbCursor<Customer> customer;
    int32_t oid = 0;
    if (!findRequested(con, customer, oid)) return errorPage(con, notFoundMessage);
    // The customer's createdBy is taken as its responsible employee. Without the right for others'
    // customers, an employee sees only histories of his own customers.
    if (!mayReach(who.me, who.permission, customer->createdBy)) return errorPage(con, noRightMessage);
    std::string code(textOf(customer->id));
    std::string name(textOf(customer->name));
    std::vector<oid_t> oids = entriesOf(oid_t(oid));
    BasicSettings settings = basicSettings();
    ListPage list = makeListPage(requestInteger(con, "index", 0), settings.rows, int64_t(oids.size()));

    pageHeader(con, "客戶更改記錄");
    Page p(con);
    p << "<CENTER>編號: " << html(code) << "&nbsp;&nbsp;&nbsp;公司名稱: " << html(name) << "<P>";
    if (oids.empty()) {
        p << "<P>沒有資料";
    } else {
        // The buttons carry the customer's oid, so the next page lists the same customer.
        writePagingButtons(p, list, "listCustomerChanges", session, [&] { p << "&oid=" << number(oid); });
        writeListRange(p, list);
        p << "<TABLE width=780 border=1>";
        // list.index and list.last() are used as offsets into oids, so both must lie within its
        // size.
        writeEntries(p, session,
                     std::vector<oid_t>(oids.begin() + list.index, oids.begin() + list.last()), false);
        p << "</TABLE>";
    }
    p << "<P><input type=button class=button value='返回客戶資料' onClick=\"location='?page=updateCustomerForm&session="
      << number(session) << "&oid=" << number(oid) << "';\"></CENTER>";
    return pageFooter(con);
}

bool searchCustomerChange(WWWconnection& con)
{
    // Searching all changes needs the employee-management right, not the customer right.
    int32_t session = checkSession(con, permEmployees);
    if (session == 0) return true;
    dbDateTime today = dayStart(dbDateTime::current());
    const char* fromText = requestTextOrEmpty(con, "from");
    const char* toText = requestTextOrEmpty(con, "to");
    // Without input the period runs from thirty days before today to today. A blank field keeps
    // its default; an unreadable one adds an error, and then no search runs.
    dbDateTime from = dayStart(today, -30), to = today;
    Html errors;
    if (*fromText != '\0' && !parseDay(fromText, from)) errors += "開始日期錯誤.<BR>";
    if (*toText != '\0' && !parseDay(toText, to)) errors += "結束日期錯誤.<BR>";
    int64_t employee = requestIntegerOr(con, "employee", 0);
    // The shown texts are made from the parsed dates, so the form and the paging buttons carry the
    // values actually searched.
    std::string fromShown = inputDate(from), toShown = inputDate(to);

    pageHeader(con, "更改記錄");
    if (!errors.empty()) redMessage(con, errors);
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post>";
    hiddenField(p, "page", "searchCustomerChange");
    hiddenField(p, "session", session);
    p << "由: <input type=date name=from value=" << attr(fromShown) << "> 至: <input type=date name=to value="
      << attr(toShown) << "> 員工: <select name=employee><option value=0>所有</option>";
    {
        vordaCursor<Employee> employees;
        employees.selectAll();
        // Every employee is offered, and the posted one stays selected so the form shows the
        // current filter.
        for (Employee* e = employees.at(size_t(0)); e != nullptr; e = employees.next())
        {
            p << "<option value=" << number(e->oid);
            if (e->oid == employee)
                p << " selected>";
            else
                p << ">";
            p << html(e->name) << "</option>";
        }
    }
    p << "</select> <INPUT class=button type=submit value=尋找></FORM>";

    std::vector<oid_t> oids;
    // The employee id must fit an oid. A negative or larger value, like a date error, leaves the
    // list empty.
    if (errors.empty() && employee >= 0 && employee <= int64_t(UINT32_MAX)) {
        // The period from the start of its first day to the end of its last.
        int32_t low = from.stamp, high = dayStart(to, 1).stamp - 1;
        dbReference<Employee> by{oid_t(employee)};
        dbQuery inPeriod;
        inPeriod = "date.stamp between", low, "and", high;
        // Employee 0 stands for all employees, so only a chosen employee narrows the query.
        if (employee != 0) inPeriod, " and employee=", by;
        dbCursor<CustomerChange> entries;
        entries.select(inPeriod);
        oids = newestFirst(entries);
    }
    if (oids.empty()) {
        p << "<P>沒有資料";
    } else {
        BasicSettings settings = basicSettings();
        // The index comes from the paging buttons, which carry from, to and employee so that every
        // page repeats this search.
        ListPage list = makeListPage(requestInteger(con, "index", 0), settings.rows, int64_t(oids.size()));
        writePagingButtons(p, list, "searchCustomerChange", session, [&] {
            p << "&from=" << url(fromShown) << "&to=" << url(toShown) << "&employee=" << number(employee);
        });
        writeListRange(p, list);
        p << "<TABLE id=oTable width=780 border=1>";
        writeEntries(p, session, std::vector<oid_t>(oids.begin() + list.index, oids.begin() + list.last()), true);
        p << "</TABLE>";
    }
    p << "</CENTER>";
    return pageFooter(con);
}
