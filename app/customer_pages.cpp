// The customer pages: the searchable, paged list, and a form and an action
// each for adding, changing and removing a customer.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "vorda/vorda_cursor.h"

namespace {

constexpr Markup notFoundMessage = "客戶錯誤.";

// A date as the host writes short dates; nothing for a missing date.
std::string shortDate(const dbDateTime& date)
{
    if (!date.isValid()) return "";
    time_t seconds = date.stamp;
    std::tm parts;
    if (localtime_r(&seconds, &parts) == nullptr) return "";
    char text[32];
    if (std::strftime(text, sizeof text, "%Y/%m/%d", &parts) == 0) return "";
    return text;
}

// The record a reference names, when it is a row of T's table; null for a
// null, stale or foreign id. `rows` is a selection of the whole table (in any
// order); its current row moves to the record found.
template <class T>
const T* rowOf(vordaCursor<T>& rows, dbReference<T> ref)
{
    if (ref.isNull()) return nullptr;
    return rows.find(ref);
}

// The same for a single look-up.
template <class T>
bool exists(dbReference<T> ref)
{
    vordaCursor<T> rows;
    rows.selectAll();
    return rowOf(rows, ref) != nullptr;
}

// The name of the record a reference names, or "" when there is none.
template <class T>
std::string nameOf(dbReference<T> ref)
{
    vordaCursor<T> rows;
    rows.selectAll();
    const T* record = rowOf(rows, ref);
    return record != nullptr && record->name != nullptr ? record->name : "";
}

// The classification values in code order, as the forms list them.
template <class T>
void selectByCode(vordaCursor<T>& cursor, dbQuery& query)
{
    query = "order by id";
    cursor.select(query);
}

// The logged-in employee's rights.
int32_t permissionOf(dbReference<Employee> employee)
{
    vordaCursor<Employee> rows;
    rows.selectAll();
    const Employee* e = rowOf(rows, employee);
    return e != nullptr ? e->permission : 0;
}

// Whether the employee may see and change customers of other employees.
bool mayReachOthers(int32_t permission) { return (permission & permOtherEmployeesCustomers) != 0; }

// Whether the logged-in employee may reach a customer for which `responsible`
// is responsible: his own always, others' only with the right 32.
bool mayReach(dbReference<Employee> me, int32_t permission, dbReference<Employee> responsible)
{
    return mayReachOthers(permission) || responsible.getOid() == me.getOid();
}

void writeCaption(Page& p, Markup opening, const std::string& caption, Markup closing)
{
    p << opening << html(caption) << closing;
}

void option(Page& p, int32_t oid, bool selected, const char* name)
{
    p << "<option value=" << number(oid);
    if (selected)
        p << " selected>";
    else
        p << ">";
    p << html(name) << "</option>";
}

// The option list of one classification: every value in code order, the
// chosen one selected (the first one when `chosen` is null).
template <class T>
void classOptions(Page& p, vordaCursor<T>& values, const dbReference<T>* chosen)
{
    bool first = true;
    for (T* v = values.at(size_t(0)); v != nullptr; v = values.next()) {
        option(p, v->oid, chosen != nullptr ? oid_t(v->oid) == chosen->getOid() : first, v->name);
        first = false;
    }
}

// The customer view table of the add, change and delete pages.
void customerView(Page& p, const BasicSettings& settings, const Customer& c)
{
    std::string employee = nameOf(c.createdBy);
    std::string category = nameOf(c.category);
    std::string level = nameOf(c.level);
    std::string area = nameOf(c.area);
    p << "<CENTER><TABLE bgcolor=#FFFFCC width=780>"
      << "<TR><TD width=110>編號:<TD>" << html(c.id)
      << "<TR><TD>負責員工:<TD>" << html(employee)
      << "<TR><TD>" << html(settings.customerCategory) << ":<TD>" << html(category)
      << "<TR><TD>" << html(settings.customerLevel) << ":<TD>" << html(level)
      << "<TR><TD>" << html(settings.customerArea) << ":<TD>" << html(area)
      << "<TR><TD>公司名稱:<TD>" << html(c.name)
      << "<TR><TD>聯絡人:<TD>" << html(c.person)
      << "<TR><TD>聯絡電腦:<TD>" << html(c.telephone)
      << "<TR><TD>傳真:<TD>" << html(c.fax)
      << "<TR><TD>電郵:<TD>" << html(c.email)
      << "<TR><TD>網站:<TD>" << html(c.website)
      << "</TABLE></CENTER>";
}

// The id proposed for a new customer: one above the greatest id (in text
// order) read as a number, 10000 for the first customer, nothing when the
// greatest id does not start with a positive number. The greatest id is
// found in one pass rather than by sorting every customer.
void writeProposedId(Page& p)
{
    dbCursor<Customer> cursor;
    cursor.selectAll();
    if (cursor.isEmpty()) {
        p << " value='" << number(10000) << "'>";
        return;
    }
    std::string greatestId;
    do {
        const char* id = cursor->id != nullptr ? cursor->id : "";
        if (std::strcmp(id, greatestId.c_str()) > 0) greatestId = id;
    } while (cursor.next() != nullptr);
    int64_t greatest = atolText(greatestId.c_str());
    if (greatest >= 1 && greatest < INT64_MAX)
        p << " value='" << number(greatest + 1) << "'>";
    else
        p << ">";
}

// What the customer form shows.
struct FormFill {
    const Customer* customer = nullptr;  // the values shown; null for an empty form
    bool stored = false;                 // the customer is stored: show its dates and last editor
    dbReference<Employee> employee;      // the responsible employee of an empty form
    bool onlyEmployee = false;           // offer only `employee` as the responsible one
};

void customerFormFields(Page& p, const BasicSettings& settings, const FormFill& fill)
{
    const Customer* c = fill.customer;
    if (c != nullptr && fill.stored) {
        p << "建立日期: " << html(shortDate(c->createDate));
        vordaCursor<Employee> employees;
        employees.selectAll();
        if (const Employee* editor = rowOf(employees, c->modifiedBy))
            p << "&nbsp;&nbsp;&nbsp;最近更改員工: " << html(editor->name);
        p << "&nbsp;&nbsp;&nbsp;最近更改日期: " << html(shortDate(c->lastUpdate));
    }
    p << "<P><TABLE bgcolor=#FFFFCC>"
      << "<TR><TD width=110>編號:<TD><input type=text name=id";
    if (c != nullptr)
        p << " value=" << attr(c->id) << ">";
    else
        writeProposedId(p);

    p << "<TR><TD>負責員工: <TD><select name=createdBy>";
    {
        oid_t chosen = c != nullptr ? c->createdBy.getOid() : fill.employee.getOid();
        vordaCursor<Employee> employees;
        employees.selectAll();
        for (Employee* e = employees.at(size_t(0)); e != nullptr; e = employees.next())
            if (!fill.onlyEmployee || oid_t(e->oid) == fill.employee.getOid())
                option(p, e->oid, oid_t(e->oid) == chosen, e->name);
    }
    p << "</select>";

    dbQuery q1, q2, q3;
    vordaCursor<CustomerCategory> categories;
    vordaCursor<CustomerLevel> levels;
    vordaCursor<CustomerArea> areas;
    selectByCode(categories, q1);
    selectByCode(levels, q2);
    selectByCode(areas, q3);
    writeCaption(p, "<TR><TD>", settings.customerCategory, ":<TD><select name=category>");
    classOptions(p, categories, c != nullptr ? &c->category : nullptr);
    p << "</select>";
    writeCaption(p, "&nbsp;&nbsp;&nbsp;", settings.customerLevel, ": <select name=level>");
    classOptions(p, levels, c != nullptr ? &c->level : nullptr);
    p << "</select>";
    writeCaption(p, "&nbsp;&nbsp;&nbsp;", settings.customerArea, ": <select name=area>");
    classOptions(p, areas, c != nullptr ? &c->area : nullptr);
    p << "</select>";

    auto field = [&](Markup opening, const char* text) {
        p << opening;
        if (c != nullptr) p << " value=" << attr(text);
    };
    field("<TR><TD>公司名稱:<TD><input type=text name=name size=100", c != nullptr ? c->name : nullptr);
    field("></TR><TR><TD>聯絡人:<TD><input type=text name=person", c != nullptr ? c->person : nullptr);
    field(">&nbsp;&nbsp;&nbsp;聯絡電話: <input type=text name=telephone", c != nullptr ? c->telephone : nullptr);
    field(">&nbsp;&nbsp;&nbsp;傳真: <input type=text name=fax", c != nullptr ? c->fax : nullptr);
    field("></TR><TR><TD>電郵:<TD><input type=text name=email size=100 ", c != nullptr ? c->email : nullptr);
    p << "></TR><TR><TD>網站:<TD><input type=text name=website size=100 ";
    if (c != nullptr)
        p << " value=" << attr(c->website);
    else
        p << " value='http://'";
    field("></TR><TR><TD>地址:<TD><input type=text name=address size=100 ", c != nullptr ? c->address : nullptr);
    p << "></TR><TR><TD>客戶摘要:<TD><textarea name=remark rows=15 cols=80>";
    if (c != nullptr) p << html(c->remark);
    p << "</textarea></TR></TABLE>";
}

// A reference posted in a form: the number read from the variable; true when
// it names a record of T's table.
template <class T>
bool postedReference(WWWconnection& con, const char* name, dbReference<T>& ref)
{
    int64_t n = requestIntegerOr(con, name, 0);
    ref = n > 0 && n <= int64_t(UINT32_MAX) ? dbReference<T>(oid_t(n)) : dbReference<T>();
    return exists(ref);
}

// Copies the posted customer fields into `c` (the request's texts live until
// the page ends) and returns the error text for references that name no
// record of their table; empty when all are sound.
Html readCustomer(WWWconnection& con, const BasicSettings& settings, Customer& c)
{
    c.id = requestTextOrEmpty(con, "id");
    c.name = requestTextOrEmpty(con, "name");
    c.person = requestTextOrEmpty(con, "person");
    c.telephone = requestTextOrEmpty(con, "telephone");
    c.fax = requestTextOrEmpty(con, "fax");
    c.address = requestTextOrEmpty(con, "address");
    c.email = requestTextOrEmpty(con, "email");
    c.website = requestTextOrEmpty(con, "website");
    c.remark = requestTextOrEmpty(con, "remark");
    Html errors;
    if (!postedReference(con, "createdBy", c.createdBy)) errors += "負責員工錯誤.<BR>";
    if (!postedReference(con, "category", c.category)) errors += html(settings.customerCategory) + "錯誤.<BR>";
    if (!postedReference(con, "level", c.level)) errors += html(settings.customerLevel) + "錯誤.<BR>";
    if (!postedReference(con, "area", c.area)) errors += html(settings.customerArea) + "錯誤.<BR>";
    return errors;
}

// A customer of the list: the time of its last change and its object id.
struct Match {
    int32_t lastUpdate;
    oid_t oid;
};

// The list's order: the most recently changed customer first; customers
// changed in the same second by their object ids, the newest first, so that
// the pages of a list never share or skip a customer.
bool listedBefore(const Match& a, const Match& b)
{
    return a.lastUpdate != b.lastUpdate ? a.lastUpdate > b.lastUpdate : a.oid > b.oid;
}

// The customers that meet the condition (all of them without one), in
// table order.
void collectMatches(dbQuery& condition, bool hasCondition, std::vector<Match>& matches)
{
    dbCursor<Customer> cursor;
    size_t n = hasCondition ? cursor.select(condition) : cursor.selectAll();
    matches.reserve(n);
    if (!cursor.isEmpty()) do {
            matches.push_back({cursor->lastUpdate.stamp, cursor.getOid()});
        } while (cursor.next() != nullptr);
}

// Puts the rows of the page shown, and only those, into the list's order:
// one pass over the matches instead of sorting them all.
void putPageInOrder(std::vector<Match>& matches, const ListPage& list)
{
    auto first = matches.begin() + list.index;
    auto last = matches.begin() + list.last();
    std::nth_element(matches.begin(), first, matches.end(), listedBefore);
    std::partial_sort(first, last, matches.end(), listedBefore);
}

// Adds one criterion to the condition: `alone` when it is the first one,
// `joined` (" and ...") after another.
template <class V>
void addCriterion(dbQuery& query, bool& started, const char* alone, const char* joined, const V& variable)
{
    if (started)
        query.add(joined);
    else
        query = alone;
    query, variable;
    started = true;
}

// The logged-in employee and his rights, for the pages that look at whose
// customer a record is.
struct LoggedInEmployee {
    dbReference<Employee> me;
    int32_t permission;
};
LoggedInEmployee loggedIn(int32_t session)
{
    dbReference<Employee> me = sessionEmployee(session);
    return {me, permissionOf(me)};
}

// The empty or filled form for the logged-in employee: without the right 32
// he is the only responsible employee offered.
FormFill formFor(const LoggedInEmployee& who, const Customer* customer, bool stored)
{
    FormFill fill;
    fill.customer = customer;
    fill.stored = stored;
    fill.employee = who.me;
    fill.onlyEmployee = !mayReachOthers(who.permission);
    return fill;
}

}  // namespace

bool searchCustomer(WWWconnection& con)
{
    int32_t session = checkSession(con, permCustomers);
    if (session == 0) return true;
    int64_t index = requestInteger(con, "index", 0);
    BasicSettings settings = basicSettings();
    LoggedInEmployee who = loggedIn(session);
    bool allCustomers = mayReachOthers(who.permission);

    pageHeader(con, "客戶列表", "formatTable('oTable');inputForm['name'].focus()");
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post>";
    hiddenField(p, "page", "searchCustomer");
    hiddenField(p, "session", session);

    // Every criterion is bound to the query, never pasted into its text.
    dbQuery query;
    bool started = false;
    int64_t category = requestIntegerOr(con, "category", 0);
    int64_t level = requestIntegerOr(con, "level", 0);
    int64_t area = requestIntegerOr(con, "area", 0);
    dbQuery q1, q2, q3;
    vordaCursor<CustomerCategory> categories;
    vordaCursor<CustomerLevel> levels;
    vordaCursor<CustomerArea> areas;
    selectByCode(categories, q1);
    selectByCode(levels, q2);
    selectByCode(areas, q3);
    auto choice = [&](auto& values, const std::string& caption, int64_t chosen, Markup any, Markup anyOther,
                      Markup closing) {
        p << html(caption) << ":" << (chosen == 0 ? any : anyOther);
        for (auto* v = values.at(size_t(0)); v != nullptr; v = values.next()) option(p, v->oid, v->oid == chosen, v->name);
        p << closing;
    };
    // A classification criterion compares the reference itself, so that no
    // customer's reference is followed; a number that cannot be an object
    // id matches no customer.
    bool matchesNothing = false;
    dbReference<CustomerCategory> categoryRef;
    dbReference<CustomerLevel> levelRef;
    dbReference<CustomerArea> areaRef;
    auto byValue = [&](int64_t chosen, auto& ref, const char* alone, const char* joined) {
        if (chosen == 0) return;
        if (chosen < 0 || chosen > int64_t(UINT32_MAX)) {
            matchesNothing = true;
            return;
        }
        ref = std::remove_reference_t<decltype(ref)>(oid_t(chosen));
        addCriterion(query, started, alone, joined, ref);
    };
    byValue(category, categoryRef, "category=", " and category=");
    choice(categories, settings.customerCategory, category, "<select name=category><option value=0 selected>所有</option>",
           "<select name=category><option value=0 >所有</option>", "</select>");
    byValue(level, levelRef, "level=", " and level=");
    choice(levels, settings.customerLevel, level, "<select name=level><option value=0 selected>所有</option>",
           "<select name=level><option value=0 >所有</option>", "</select>");
    byValue(area, areaRef, "area=", " and area=");
    choice(areas, settings.customerArea, area, "<select name=area><option value=0 selected>所有</option>",
           "<select name=area><option value=0 >所有</option>", "</select><P>");

    const char* id = requestTextOrEmpty(con, "id");
    const char* name = requestTextOrEmpty(con, "name");
    const char* person = requestTextOrEmpty(con, "person");
    const char* employee = requestTextOrEmpty(con, "employee");
    std::string namePattern = std::string("%") + name + "%";
    std::string personPattern = std::string("%") + person + "%";
    std::string employeePattern = std::string("%") + employee + "%";
    const char* nameLike = namePattern.c_str();
    const char* personLike = personPattern.c_str();
    const char* employeeLike = employeePattern.c_str();
    filterInput(p, "編號: <INPUT size=10 name=id", id);
    if (*id != '\0') addCriterion(query, started, "id=", " and id=", &id);
    filterInput(p, "公司名稱: <INPUT size=10 name=name", name);
    if (*name != '\0') addCriterion(query, started, "name like ", " and name like ", &nameLike);
    filterInput(p, "聯絡人: <INPUT size=10 name=person", person);
    if (*person != '\0') addCriterion(query, started, "person like ", " and person like ", &personLike);
    if (allCustomers) {
        filterInput(p, "負責員工: <INPUT size=10 name=employee", employee);
        // A customer without a responsible employee matches no name.
        if (*employee != '\0')
            addCriterion(query, started, "createdBy!=null and createdBy.name like ",
                         " and createdBy!=null and createdBy.name like ", &employeeLike);
    }
    p << "<P><INPUT class=button type=submit value=尋找><input class=button type=button value='加入' "
         "onClick=\"location='?page=insertCustomerForm&session="
      << number(session) << "';\">";

    if (!allCustomers) addCriterion(query, started, "createdBy=", " and createdBy=", who.me);
    std::vector<Match> matches;
    if (!matchesNothing) collectMatches(query, started, matches);
    int64_t total = int64_t(matches.size());

    if (total == 0) {
        p << "<P>沒有資料";
    } else {
        ListPage list = makeListPage(index, settings.rows, total);
        putPageInOrder(matches, list);
        // The criteria travel URL-encoded in the paging buttons' links.
        auto button = [&](Markup caption, int64_t to) {
            pagingButtonOpen(p, caption, "searchCustomer", session, to);
            if (category != 0) p << "&category=" << number(category);
            if (level != 0) p << "&level=" << number(level);
            if (area != 0) p << "&area=" << number(area);
            pagingCriterion(p, "&id=", id);
            pagingCriterion(p, "&name=", name);
            pagingCriterion(p, "&person=", person);
            pagingCriterion(p, "&employee=", employee);
            pagingButtonClose(p);
        };
        if (list.hasPrevious()) button("上一頁", list.previousIndex());
        if (list.hasNext()) button("下一頁", list.nextIndex());
        writeListRange(p, list);

        p << "<P><Table id=oTable width=780 border=1><TR><TH width=50>" << html(settings.customerCategory)
          << "<TH width=50>" << html(settings.customerLevel) << "<TH width=50>" << html(settings.customerArea)
          << "<TH width=50>編號<TH>公司名稱<TH width=100>聯絡人<TH width=100>負責員工<TH width=60>功能</TR>";
        vordaCursor<Employee> employees;
        employees.selectAll();
        dbCursor<Customer> customers;
        for (int64_t at = list.index; at < list.last(); at++) {
            const Customer* c = customers.at(matches[size_t(at)].oid);
            const CustomerCategory* rowCategory = rowOf(categories, c->category);
            const CustomerLevel* rowLevel = rowOf(levels, c->level);
            const CustomerArea* rowArea = rowOf(areas, c->area);
            const Employee* responsible = rowOf(employees, c->createdBy);
            p << "<TR><TD>" << html(rowCategory != nullptr ? rowCategory->name : nullptr)
      << "<TD>" << html(rowLevel != nullptr ? rowLevel->name : nullptr)
      << "<TD>" << html(rowArea != nullptr ? rowArea->name : nullptr)
      << "<TD>" << html(c->id) << "<TD>" << html(c->name) << "<TD>" << html(c->person)
      << "<TD>" << html(responsible != nullptr ? responsible->name : nullptr)
      << "<TD><a href='?page=updateCustomerForm&session=" << number(session) << "&oid=" << number(c->oid)
      << "'>更改</a>";
            if ((who.permission & permDeleteCustomers) != 0)
                p << " / <a href='?page=deleteCustomerForm&session=" << number(session) << "&oid=" << number(c->oid)
                  << "'>刪除</a>";
            p << "</TR>";
        }
        p << "</TABLE>";
    }
    p << "</FORM><P></CENTER>";
    return pageFooter(con);
}

bool insertCustomerForm(WWWconnection& con)
{
    int32_t session = checkSession(con, permCustomers);
    if (session == 0) return true;
    BasicSettings settings = basicSettings();
    LoggedInEmployee who = loggedIn(session);
    pageHeader(con, "加入客戶", "inputForm['name'].focus()");
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post>";
    hiddenField(p, "page", "insertCustomer");
    hiddenField(p, "session", session);
    customerFormFields(p, settings, formFor(who, nullptr, false));
    p << "<P><INPUT class=button type=submit value=加入>";
    pageButton(p, "返回列表", "searchCustomer", session);
    p << "</FORM></CENTER>";
    return pageFooter(con);
}

bool insertCustomer(WWWconnection& con)
{
    int32_t session = checkSession(con, permCustomers);
    if (session == 0) return true;
    BasicSettings settings = basicSettings();
    LoggedInEmployee who = loggedIn(session);
    Customer customer;
    Html errors = readCustomer(con, settings, customer);
    // Without the right 32 an employee adds customers only for himself.
    if (!customer.createdBy.isNull() && !mayReach(who.me, who.permission, customer.createdBy))
        return errorPage(con, noRightMessage);
    if (!errors.empty()) {
        // Nothing is stored; the form comes back with what was sent.
        pageHeader(con, "無法加入客戶");
        redMessage(con, errors);
        Page p(con);
        p << "<CENTER><FORM name=inputForm action='' method=post>";
        hiddenField(p, "page", "insertCustomer");
        hiddenField(p, "session", session);
        customerFormFields(p, settings, formFor(who, &customer, false));
        p << "<P><INPUT class=button type=submit value=加入>";
        pageButton(p, "返回列表", "searchCustomer", session);
        p << "</FORM></CENTER>";
        return pageFooter(con);
    }

    customer.createDate = customer.lastUpdate = dbDateTime::current();
    customer.modifiedBy = who.me;
    insertWithOid(customer);

    pageHeader(con, "成功加入客戶");
    Page p(con);
    customerView(p, settings, customer);
    p << "<P><CENTER>";
    pageButton(p, "加入新資料", "insertCustomerForm", session);
    pageButton(p, "返回列表", "searchCustomer", session);
    p << "</CENTER>";
    return pageFooter(con);
}

bool updateCustomerForm(WWWconnection& con)
{
    int32_t session = checkSession(con, permCustomers);
    if (session == 0) return true;
    dbCursor<Customer> cursor;
    int32_t oid = 0;
    if (!findRequested(con, cursor, oid)) return errorPage(con, notFoundMessage);
    LoggedInEmployee who = loggedIn(session);
    if (!mayReach(who.me, who.permission, cursor->createdBy)) return errorPage(con, noRightMessage);
    BasicSettings settings = basicSettings();
    pageHeader(con, "更改客戶");
    Page p(con);
    p << "<CENTER><FORM action='' method=post>";
    hiddenField(p, "page", "updateCustomer");
    hiddenField(p, "oid", oid);
    hiddenField(p, "version", cursor->version);
    hiddenField(p, "session", session);
    customerFormFields(p, settings, formFor(who, cursor.get(), true));
    p << "<P><INPUT class=button type=submit value=更改>";
    backButton(p);
    p << "</FORM></CENTER>";
    return pageFooter(con);
}

bool updateCustomer(WWWconnection& con)
{
    int32_t session = checkSession(con, permCustomers);
    if (session == 0) return true;
    dbCursor<Customer> cursor(dbCursorForUpdate);
    int32_t oid = 0;
    if (!findRequested(con, cursor, oid)) return errorPage(con, notFoundMessage);
    LoggedInEmployee who = loggedIn(session);
    if (!mayReach(who.me, who.permission, cursor->createdBy)) return errorPage(con, noRightMessage);
    BasicSettings settings = basicSettings();

    bool stale = !versionMatches(con, cursor->version, true);
    // The posted values over the stored record (dates and last editor stay).
    Customer posted = *cursor.get();
    Html errors = stale ? Html(versionMessage) : readCustomer(con, settings, posted);
    // Nor does he hand a customer to another employee.
    if (!stale && !posted.createdBy.isNull() && !mayReach(who.me, who.permission, posted.createdBy))
        return errorPage(con, noRightMessage);
    if (!errors.empty()) {
        // Nothing is stored. After a version conflict the form shows the
        // stored record (the other employee's change), else what was sent.
        pageHeader(con, "更改客戶錯誤");
        redMessage(con, errors);
        Page p(con);
        p << "<CENTER><FORM action='' method=post>";
        hiddenField(p, "page", "updateCustomer");
        hiddenField(p, "session", session);
        hiddenField(p, "oid", oid);
        hiddenField(p, "version", cursor->version);
        customerFormFields(p, settings, formFor(who, stale ? cursor.get() : &posted, true));
        p << "<P><INPUT class=button type=submit value=更改>";
        pageButton(p, "返回列表", "searchCustomer", session);
        p << "</FORM></CENTER>";
        return pageFooter(con);
    }

    posted.modifiedBy = who.me;
    posted.lastUpdate = dbDateTime::current();
    posted.version = int8_t(uint8_t(cursor->version) + 1);
    *cursor.get() = posted;
    cursor.update();

    pageHeader(con, "成功更改客戶");
    Page p(con);
    customerView(p, settings, posted);
    p << "<P><CENTER>";
    pageButton(p, "返回列表", "searchCustomer", session);
    p << "</CENTER>";
    return pageFooter(con);
}

bool deleteCustomerForm(WWWconnection& con)
{
    int32_t session = checkSession(con, permDeleteCustomers);
    if (session == 0) return true;
    dbCursor<Customer> cursor;
    int32_t oid = 0;
    if (!findRequested(con, cursor, oid)) return errorPage(con, notFoundMessage);
    LoggedInEmployee who = loggedIn(session);
    if (!mayReach(who.me, who.permission, cursor->createdBy)) return errorPage(con, noRightMessage);
    BasicSettings settings = basicSettings();
    pageHeader(con, "刪除客戶確認");
    Page p(con);
    customerView(p, settings, *cursor.get());
    p << "<P><CENTER>" << "是否確認刪除以上確認" << "<P>"
      << "<input type=button class=button value='是, 立即刪除' onClick=\"location='?page=deleteCustomer&session="
      << number(session) << "&oid=" << number(oid) << "';\">";
    backButton(p);
    p << "</CENTER>";
    return pageFooter(con);
}

bool deleteCustomer(WWWconnection& con)
{
    int32_t session = checkSession(con, permDeleteCustomers);
    if (session == 0) return true;
    dbCursor<Customer> cursor(dbCursorForUpdate);
    int32_t oid = 0;
    if (!findRequested(con, cursor, oid)) return errorPage(con, notFoundMessage);
    LoggedInEmployee who = loggedIn(session);
    if (!mayReach(who.me, who.permission, cursor->createdBy)) return errorPage(con, noRightMessage);
    BasicSettings settings = basicSettings();
    pageHeader(con, "成功刪除客戶");
    Page p(con);
    p << "<CENTER>以下客戶己成功被刪除:<P>";
    customerView(p, settings, *cursor.get());
    p << "<P>";
    pageButton(p, "返回列表", "searchCustomer", session);
    p << "</CENTER>";
    cursor.remove();
    return pageFooter(con);
}
