// The customer pages: the searchable, paged list, and a form and an action
// each for adding, changing and removing a customer.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/customer_access.h"
#include "app/customer_duplicates.h"
#include "app/customer_history.h"
#include "app/customer_notes.h"
#include "app/customer_selection.h"
#include "app/page_dates.h"
#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/record_names.h"
#include "app/text_normalise.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "vorda/vorda_cursor.h"

namespace {

// Shown by the change and delete pages, and their forms, when findRequested finds no customer for
// the request.
constexpr Markup notFoundMessage = "客戶錯誤.";

// The classification values in code order, as the forms list them.
template <class T>
void selectByCode(vordaCursor<T>& cursor, dbQuery& query)
{
    // The query is filled through the caller's reference, so each caller keeps one dbQuery per
    // cursor (q1, q2, q3) beside the cursors it selects.
    query = "order by id";
    cursor.select(query);
}

// Only the caption, which comes from the settings, is escaped. The opening and closing markup is
// written as it stands.
void writeCaption(Page& p, Markup opening, const std::string& caption, Markup closing)
{
    p << opening << html(caption) << closing;
}

// The option's value is the record's oid, so a posted select reads back as a number that
// postedReference turns into a reference.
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
    // When no value is chosen, the first row in code order is selected. For example, values with
    // oids 7, 3 and 9 in that order and a null `chosen` mark 7.
    bool first = true;
    for (T* v = values.at(size_t(0)); v != nullptr; v = values.next()) {
        // When a reference is chosen, only the row whose oid equals it is marked. If no row
        // matches, no option carries `selected`, and the browser shows the first one.
        option(p, v->oid, chosen != nullptr ? oid_t(v->oid) == chosen->getOid() : first, v->name);
        first = false;
    }
}

// The customer view table of the add, change and delete pages.
void customerView(Page& p, const BasicSettings& settings, const Customer& c)
{
    // The four references are turned into names before the table is written, so the table itself
    // only escapes text.
    std::string employee = nameOf(c.createdBy);
    std::string category = nameOf(c.category);
    std::string level = nameOf(c.level);
    std::string area = nameOf(c.area);
    // Every value goes through html(), so customer text containing markup characters shows as
    // text. The three classification captions come from the settings, so renaming them there
    // renames these rows too.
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
    // Every customer is read once. The cursor is not ordered, so the loop keeps a running maximum.
    dbCursor<Customer> cursor;
    cursor.selectAll();
    // Every branch must close the input tag itself, because the caller writes nothing after this
    // call.
    if (cursor.isEmpty()) {
        p << " value='" << number(10000) << "'>";
        return;
    }
    std::string greatestId;
    do {
        // A null id counts as empty text, which loses against any non-empty id.
        const char* id = cursor->id != nullptr ? cursor->id : "";
        // strcmp compares text, not numbers. With ids "9998" and "10000", the greatest is "9998",
        // so 9999 is proposed.
        if (std::strcmp(id, greatestId.c_str()) > 0) greatestId = id;
    } while (cursor.next() != nullptr);
    // The greatest text is read as a number. For example, "10042" gives 10042, and the form
    // proposes 10043.
    int64_t greatest = atolText(greatestId.c_str());
    // The upper bound keeps greatest + 1 from overflowing. Zero, negative values and INT64_MAX
    // leave the field empty, but the tag is still closed.
    if (greatest >= 1 && greatest < INT64_MAX)
        p << " value='" << number(greatest + 1) << "'>";
    else
        p << ">";
}

// What the customer form shows.
struct FormFill {
    const Customer* customer = nullptr;  // the values shown; null for an empty form
    bool stored = false;                 // the customer is stored: show its dates and last editor
    // This employee is also the only one kept when onlyEmployee filters the list. On a filled
    // form, the selection follows the customer's createdBy instead.
    dbReference<Employee> employee;      // the responsible employee of an empty form
    bool onlyEmployee = false;           // offer only `employee` as the responsible one
};

// The field names written here must match the names that readCustomer and postedFieldsAgain read.
// The caller supplies the surrounding form and its hidden page, session, oid and version fields.
void customerFormFields(Page& p, const BasicSettings& settings, const FormFill& fill)
{
    const Customer* c = fill.customer;
    // A form sent back with errors after an insert passes stored=false, so this header never shows
    // for a record that does not exist yet.
    if (c != nullptr && fill.stored) {
        p << "建立日期: " << html(shortDate(c->createDate));
        vordaCursor<Employee> employees;
        employees.selectAll();
        // If no employee row matches the last editor, only that part is left out; both dates still
        // show.
        if (const Employee* editor = rowOf(employees, c->modifiedBy))
            p << "&nbsp;&nbsp;&nbsp;最近更改員工: " << html(editor->name);
        p << "&nbsp;&nbsp;&nbsp;最近更改日期: " << html(shortDate(c->lastUpdate));
    }
    p << "<P><TABLE bgcolor=#FFFFCC>"
      << "<TR><TD width=110>編號:<TD><input type=text name=id";
    // A filled form shows the posted or stored id unchanged. Only the empty form asks
    // writeProposedId, which closes the tag.
    if (c != nullptr)
        p << " value=" << attr(c->id) << ">";
    else
        writeProposedId(p);

    p << "<TR><TD>負責員工: <TD><select name=createdBy>";
    {
        // On a filled form, the customer's responsible employee is preselected. On an empty form,
        // the logged-in employee is.
        oid_t chosen = c != nullptr ? c->createdBy.getOid() : fill.employee.getOid();
        vordaCursor<Employee> employees;
        employees.selectAll();
        // The filter only shapes the form. insertCustomer and updateCustomer still check the
        // posted createdBy with mayReach, because a request need not come from this form.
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
    // The select names category, level and area are the variables that readCustomer reads back
    // through postedReference.
    writeCaption(p, "<TR><TD>", settings.customerCategory, ":<TD><select name=category>");
    classOptions(p, categories, c != nullptr ? &c->category : nullptr);
    p << "</select>";
    writeCaption(p, "&nbsp;&nbsp;&nbsp;", settings.customerLevel, ": <select name=level>");
    classOptions(p, levels, c != nullptr ? &c->level : nullptr);
    p << "</select>";
    writeCaption(p, "&nbsp;&nbsp;&nbsp;", settings.customerArea, ": <select name=area>");
    classOptions(p, areas, c != nullptr ? &c->area : nullptr);
    p << "</select>";

    // Each opening ends inside an open input tag, and the value is added only on a filled form.
    // That is why the next opening starts with '>': it closes the previous tag.
    auto field = [&](Markup opening, const char* text) {
        p << opening;
        if (c != nullptr) p << " value=" << attr(text);
    };
    field("<TR><TD>公司名稱:<TD><input type=text name=name size=100", c != nullptr ? c->name : nullptr);
    field("></TR><TR><TD>聯絡人:<TD><input type=text name=person", c != nullptr ? c->person : nullptr);
    field(">&nbsp;&nbsp;&nbsp;聯絡電話: <input type=text name=telephone", c != nullptr ? c->telephone : nullptr);
    field(">&nbsp;&nbsp;&nbsp;傳真: <input type=text name=fax", c != nullptr ? c->fax : nullptr);
    field("></TR><TR><TD>電郵:<TD><input type=text name=email size=100 ", c != nullptr ? c->email : nullptr);
    // The website field is written separately, because an empty form prefills a scheme prefix
    // instead of leaving the field blank.
    p << "></TR><TR><TD>網站:<TD><input type=text name=website size=100 ";
    if (c != nullptr)
        p << " value=" << attr(c->website);
    else
        p << " value='http://'";
    field("></TR><TR><TD>地址:<TD><input type=text name=address size=100 ", c != nullptr ? c->address : nullptr);
    // The remark goes inside a textarea, so it is html-escaped rather than attr-escaped.
    p << "></TR><TR><TD>客戶摘要:<TD><textarea name=remark rows=15 cols=80>";
    if (c != nullptr) p << html(c->remark);
    p << "</textarea></TR></TABLE>";
}

// A reference posted in a form: the number read from the variable; true when
// it names a record of T's table.
template <class T>
bool postedReference(WWWconnection& con, const char* name, dbReference<T>& ref)
{
    // A missing or unreadable variable gives 0, which the next line maps to a null reference.
    int64_t n = requestIntegerOr(con, name, 0);
    // Only values from 1 to UINT32_MAX become a reference, so the cast to oid_t cannot truncate.
    // For example, -5 or 4294967296 give a null reference.
    ref = n > 0 && n <= int64_t(UINT32_MAX) ? dbReference<T>(oid_t(n)) : dbReference<T>();
    // ref is assigned before the check. The caller's record therefore carries the posted value
    // whether or not it names a stored record.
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
    // All four references are checked, so one message lists every bad one instead of stopping at
    // the first. The text fields are not checked here.
    Html errors;
    if (!postedReference(con, "createdBy", c.createdBy)) errors += "負責員工錯誤.<BR>";
    if (!postedReference(con, "category", c.category)) errors += html(settings.customerCategory) + "錯誤.<BR>";
    if (!postedReference(con, "level", c.level)) errors += html(settings.customerLevel) + "錯誤.<BR>";
    if (!postedReference(con, "area", c.area)) errors += html(settings.customerArea) + "錯誤.<BR>";
    return errors;
}

// The empty or filled form for the logged-in employee: without the right 32
// he is the only responsible employee offered.
FormFill formFor(const LoggedInEmployee& who, const Customer* customer, bool stored)
{
    // The caller passes stored=false for an insert even when the form comes back filled with the
    // posted values, so no dates are shown.
    FormFill fill;
    fill.customer = customer;
    fill.stored = stored;
    fill.employee = who.me;
    // This is the same mayReachOthers test that searchCustomer uses to decide between all
    // customers and the employee's own.
    fill.onlyEmployee = !mayReachOthers(who.permission);
    return fill;
}

// Whether the employee has seen the possible duplicates and still stores.
bool duplicatesConfirmed(WWWconnection& con) { return requestIntegerOr(con, "confirmDuplicate", 0) == 1; }

// The posted customer fields again, as hidden fields of the confirmation.
void postedFieldsAgain(Page& p, WWWconnection& con)
{
    // The list must hold every variable that the insert and change actions read, version included.
    // A name left out here would be lost when the employee confirms.
    for (const char* name : {"id", "createdBy", "category", "level", "area", "name", "person", "telephone", "fax",
                             "email", "website", "address", "remark", "version"}) {
        const char* value = requestText(con, name);
        // Variables absent from the request are not repeated. For example, an insert posts no oid
        // or version, so none are sent.
        if (value == nullptr) continue;
        p << "<INPUT type=hidden name=" << attr(name) << " value=" << attr(value) << ">";
    }
}

// When other customers may be the same company, shows them and asks to
// confirm; nothing is stored meanwhile. Returns whether the page was
// written. Customers the employee may not reach are only counted.
bool warnOfDuplicates(WWWconnection& con, const LoggedInEmployee& who, int32_t session, const Customer& posted,
                      const Customer* stored, int32_t oid, Markup page)
{
    // The confirmation form posts confirmDuplicate=1. The second submit therefore skips the search
    // and goes on to store.
    if (duplicatesConfirmed(con)) return false;
    // A change that keeps the code, name and telephone warns no more than
    // the customer's first entry did.
    auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
    // stored is null for an insert, so this shortcut applies only to changes. A change of address
    // or remark alone is stored without a warning.
    if (stored != nullptr && text(stored->id) == text(posted.id) &&
        normaliseText(text(stored->name)) == normaliseText(text(posted.name)) &&
        telephoneDigits(text(stored->telephone)) == telephoneDigits(text(posted.telephone)))
        return false;
    // The customer's own oid is passed so that a change does not list the customer itself. An
    // insert passes 0.
    std::vector<oid_t> duplicates = possibleDuplicates(posted, oid_t(oid));
    if (duplicates.empty()) return false;
    // Nothing is written before this point. A false return therefore leaves the response for the
    // caller to write.
    pageHeader(con, "可能重複的客戶");
    redMessage(con, "以下客戶的編號、公司名稱或聯絡電話與輸入的資料相同, 可能是同一客戶.<BR>");
    Page p(con);
    p << "<CENTER><TABLE width=780 border=1><TR><TH width=60>編號<TH>公司名稱<TH width=120>聯絡電話<TH width=100>負責員工"
         "<TH width=60>功能</TR>";
    vordaCursor<Employee> employees;
    employees.selectAll();
    dbCursor<Customer> other;
    int64_t hidden = 0;
    // Duplicates the employee may not reach reveal only their number, never their fields.
    for (oid_t id : duplicates) {
        other.at(id);
        if (!mayReach(who.me, who.permission, other->createdBy)) {
            hidden++;
            continue;
        }
        const Employee* responsible = rowOf(employees, other->createdBy);
        // Each row opens the change form in a new window, so the confirmation page and its hidden
        // fields stay open.
        p << "<TR><TD>" << html(other->id) << "<TD>" << html(other->name) << "<TD>" << html(other->telephone) << "<TD>"
          << html(responsible != nullptr ? responsible->name : nullptr)
          << "<TD><a href='?page=updateCustomerForm&session=" << number(session) << "&oid=" << number(other->oid)
          << "' target=_blank>查看</a></TR>";
    }
    p << "</TABLE>";
    if (hidden != 0) p << "<P>另有 " << number(hidden) << " 個由其他員工負責的客戶資料相同.";
    p << "<P>是否仍然儲存?<P><FORM action='' method=post>";
    // The confirmation goes back to the same action, insertCustomer or updateCustomer. That action
    // reads and checks the fields again before storing.
    hiddenField(p, "page", page);
    hiddenField(p, "session", session);
    // An insert has no oid yet, so none is sent. A change needs its oid for findRequested.
    if (oid != 0) hiddenField(p, "oid", oid);
    hiddenField(p, "confirmDuplicate", 1);
    postedFieldsAgain(p, con);
    p << "<INPUT class=button type=submit value=仍然儲存>"
         "<input type=button class=button value='返回修改' onClick=javascript:history.go(-1)></FORM></CENTER>";
    pageFooter(con);
    // true tells the caller that the response is complete and that nothing may be stored.
    return true;
}

}  // namespace

bool searchCustomer(WWWconnection& con)
{
    // A session of 0 means the login or permission check failed. The handler then returns true
    // without writing anything further.
    LoggedInEmployee who = checkLoggedIn(con, permCustomers);
    int32_t session = who.session;
    if (session == 0) return true;
    // index is the first row of the requested page, 0 when the variable is missing.
    int64_t index = requestInteger(con, "index", 0);
    BasicSettings settings = basicSettings();
    // The same flag limits the selection to the employee's own customers and hides the employee
    // filter below.
    bool allCustomers = mayReachOthers(who.permission);
    CustomerCriteria criteria = customerCriteria(con);

    pageHeader(con, "客戶列表", "formatTable('oTable');inputForm['name'].focus()");
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post>";
    hiddenField(p, "page", "searchCustomer");
    hiddenField(p, "session", session);
    // The order chosen by a column header stays while the criteria change.
    if (!criteria.sort.empty()) {
        // The sort value is attribute-escaped because it comes back from the request.
        p << "<INPUT type=hidden value=" << attr(criteria.sort) << " name=sort>";
        if (criteria.descending) hiddenField(p, "desc", 1);
    }
    filterInput(p, "搜尋: <INPUT size=40 name=q", criteria.q.c_str());
    p << " (編號、名稱、聯絡人、電話、傳真、電郵、網站、地址或摘要的任何部分)<P>";

    dbQuery q1, q2, q3;
    vordaCursor<CustomerCategory> categories;
    vordaCursor<CustomerLevel> levels;
    vordaCursor<CustomerArea> areas;
    selectByCode(categories, q1);
    selectByCode(levels, q2);
    selectByCode(areas, q3);
    // A generic lambda, so one body serves all three cursor types. The "all" option, value 0, is
    // marked when the criterion is 0; otherwise the matching value is marked.
    auto choice = [&](auto& values, const std::string& caption, int64_t chosen, Markup any, Markup anyOther,
                      Markup closing) {
        p << html(caption) << ":" << (chosen == 0 ? any : anyOther);
        for (auto* v = values.at(size_t(0)); v != nullptr; v = values.next()) option(p, v->oid, v->oid == chosen, v->name);
        p << closing;
    };
    choice(categories, settings.customerCategory, criteria.category,
           "<select name=category><option value=0 selected>所有</option>",
           "<select name=category><option value=0 >所有</option>", "</select>");
    choice(levels, settings.customerLevel, criteria.level, "<select name=level><option value=0 selected>所有</option>",
           "<select name=level><option value=0 >所有</option>", "</select>");
    choice(areas, settings.customerArea, criteria.area, "<select name=area><option value=0 selected>所有</option>",
           "<select name=area><option value=0 >所有</option>", "</select><P>");
    filterInput(p, "編號: <INPUT size=10 name=id", criteria.id.c_str());
    filterInput(p, "公司名稱: <INPUT size=10 name=name", criteria.name.c_str());
    filterInput(p, "聯絡人: <INPUT size=10 name=person", criteria.person.c_str());
    // Employees who see only their own customers get no employee filter.
    if (allCustomers) filterInput(p, "負責員工: <INPUT size=10 name=employee", criteria.employee.c_str());
    p << "<P><INPUT class=button type=submit value=尋找><input class=button type=button value='加入' "
         "onClick=\"location='?page=insertCustomerForm&session="
      << number(session) << "';\">";
    if ((who.permission & permImportExport) != 0) {
        // The export takes what the list shows: the same criteria and
        // order, every row.
        p << "<input class=button type=button value='匯出' onClick=\"location='?page=exportCustomer&session="
          << number(session);
        // Paging buttons and the export pass true. The column headers pass false and append their
        // own sort, so this argument decides whether the current order goes along.
        writeCustomerCriteria(p, criteria, true);
        p << "';\">";
        pageButton(p, "匯入", "importCustomerForm", session);
    }

    // The selection holds only oids. Records are read later, and only for the rows on the shown
    // page.
    CustomerSelection selection(criteria, who.me, allCustomers);
    int64_t total = int64_t(selection.size());
    if (total == 0) {
        p << "<P>沒有資料";
    } else {
        // The page's bounds come from the requested index, the rows per page in the settings and
        // the total. range then takes the oids from list.index to list.last().
        ListPage list = makeListPage(index, settings.rows, total);
        std::vector<oid_t> shown = selection.range(size_t(list.index), size_t(list.last()));
        auto button = [&](Markup caption, int64_t to) {
            pagingButtonOpen(p, caption, "searchCustomer", session, to);
            writeCustomerCriteria(p, criteria, true);
            pagingButtonClose(p);
        };
        // Each paging button carries the criteria, so the next page keeps the same filter and
        // order.
        if (list.hasPrevious()) button("上一頁", list.previousIndex());
        if (list.hasNext()) button("下一頁", list.nextIndex());
        writeListRange(p, list);

        // Each header sorts by its column; the sorted one's second click
        // reverses the order.
        auto header = [&](Markup opening, const char* column, const Html& caption) {
            // For example, a list sorted by name ascending shows ▲ on the name header, which links
            // with desc=1. When clicked, it shows ▼ and links without desc. The other headers
            // always link in ascending order.
            bool sorted = criteria.sort == column;
            p << opening << "<a href='?page=searchCustomer&session=" << number(session);
            writeCustomerCriteria(p, criteria, false);
            p << "&sort=" << url(column);
            if (sorted && !criteria.descending) p << "&desc=1";
            p << "'>" << caption;
            if (sorted) p << (criteria.descending ? Markup(" ▼") : Markup(" ▲"));
            p << "</a>";
        };
        p << "<P><Table id=oTable width=780 border=1><TR>";
        header("<TH width=50>", "category", Html() + html(settings.customerCategory));
        header("<TH width=50>", "level", Html() + html(settings.customerLevel));
        header("<TH width=50>", "area", Html() + html(settings.customerArea));
        header("<TH width=50>", "id", Html("編號"));
        header("<TH>", "name", Html("公司名稱"));
        header("<TH width=100>", "person", Html("聯絡人"));
        header("<TH width=100>", "employee", Html("負責員工"));
        p << "<TH width=60>功能</TR>";
        vordaCursor<Employee> employees;
        employees.selectAll();
        dbCursor<Customer> customers;
        for (oid_t oid : shown) {
            // Each shown record is read by its oid.
            const Customer* c = customers.at(oid);
            // The lookups use the cursors already read for the filter selects, so no query runs
            // per row. A reference without a row passes null to html().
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
            // The delete link appears only with permDeleteCustomers. deleteCustomerForm and
            // deleteCustomer check that permission again.
            if ((who.permission & permDeleteCustomers) != 0)
                p << " / <a href='?page=deleteCustomerForm&session=" << number(session) << "&oid=" << number(c->oid)
                  << "'>刪除</a>";
            p << "</TR>";
        }
        p << "</TABLE>";
    }
    p << "</FORM><P></CENTER>";
    // The footer's result is the handler's result.
    return pageFooter(con);
}

bool insertCustomerForm(WWWconnection& con)
{
    LoggedInEmployee who = checkLoggedIn(con, permCustomers);
    int32_t session = who.session;
    if (session == 0) return true;
    BasicSettings settings = basicSettings();
    pageHeader(con, "加入客戶", "inputForm['name'].focus()");
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post>";
    hiddenField(p, "page", "insertCustomer");
    hiddenField(p, "session", session);
    // The form is empty and not stored, so an id is proposed and the logged-in employee is
    // preselected.
    customerFormFields(p, settings, formFor(who, nullptr, false));
    p << "<P><INPUT class=button type=submit value=加入>";
    pageButton(p, "返回列表", "searchCustomer", session);
    p << "</FORM></CENTER>";
    return pageFooter(con);
}

bool insertCustomer(WWWconnection& con)
{
    LoggedInEmployee who = checkLoggedIn(con, permCustomers);
    int32_t session = who.session;
    if (session == 0) return true;
    BasicSettings settings = basicSettings();
    Customer customer;
    // Reference errors are collected here but reported only after the rights check on the posted
    // employee.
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
        // The form is sent back with the posted values and stored=false, so no dates and no
        // proposed id appear.
        customerFormFields(p, settings, formFor(who, &customer, false));
        p << "<P><INPUT class=button type=submit value=加入>";
        pageButton(p, "返回列表", "searchCustomer", session);
        p << "</FORM></CENTER>";
        return pageFooter(con);
    }

    // The duplicate check runs only once the fields are sound. The confirmation posts back here
    // with the same fields.
    if (warnOfDuplicates(con, who, session, customer, nullptr, 0, "insertCustomer")) return true;

    // Both dates get the same moment, and the inserting employee becomes the last editor.
    customer.createDate = customer.lastUpdate = dbDateTime::current();
    customer.modifiedBy = who.me;
    // The new oid is needed for the history entry, because a record gets its oid only when it is
    // inserted.
    oid_t oid = insertWithOid(customer);
    // A create has no old record, so the history receives null for it.
    recordCustomerChange(CustomerChangeAction::create, oid, nullptr, &customer, who.me);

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
    LoggedInEmployee who = checkLoggedIn(con, permCustomers);
    int32_t session = who.session;
    if (session == 0) return true;
    dbCursor<Customer> cursor;
    int32_t oid = 0;
    // findRequested reads the requested oid and positions the cursor. A false result means there
    // is no such customer.
    if (!findRequested(con, cursor, oid)) return errorPage(con, notFoundMessage);
    if (!mayReach(who.me, who.permission, cursor->createdBy)) return errorPage(con, noRightMessage);
    BasicSettings settings = basicSettings();
    pageHeader(con, "更改客戶");
    Page p(con);
    p << "<CENTER><FORM action='' method=post>";
    hiddenField(p, "page", "updateCustomer");
    hiddenField(p, "oid", oid);
    // The version travels with the form, so updateCustomer can tell whether the record changed
    // after this form was shown.
    hiddenField(p, "version", cursor->version);
    hiddenField(p, "session", session);
    customerFormFields(p, settings, formFor(who, cursor.get(), true));
    p << "<P><INPUT class=button type=submit value=更改>";
    backButton(p);
    p << "</FORM></CENTER>";
    // The notes come after the closing form tag, because they carry a form of their own.
    writeCustomerNotes(p, session, oid_t(oid), who.me, who.permission);
    writeCustomerHistory(p, session, oid_t(oid));
    return pageFooter(con);
}

bool updateCustomer(WWWconnection& con)
{
    LoggedInEmployee who = checkLoggedIn(con, permCustomers);
    int32_t session = who.session;
    if (session == 0) return true;
    // The cursor is opened for update, because the same record is written back below.
    dbCursor<Customer> cursor(dbCursorForUpdate);
    int32_t oid = 0;
    if (!findRequested(con, cursor, oid)) return errorPage(con, notFoundMessage);
    if (!mayReach(who.me, who.permission, cursor->createdBy)) return errorPage(con, noRightMessage);
    BasicSettings settings = basicSettings();

    // A stale version means another change was stored after the form was shown.
    bool stale = !versionMatches(con, cursor->version, true);
    // The posted values over the stored record (dates and last editor stay).
    Customer posted = *cursor.get();
    // After a version conflict, the posted fields are not read at all. posted keeps the stored
    // values, and the dates, last editor and version stay as stored.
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
        // The stored version goes out again, so the next submit is checked against the record now
        // shown.
        hiddenField(p, "version", cursor->version);
        customerFormFields(p, settings, formFor(who, stale ? cursor.get() : &posted, true));
        p << "<P><INPUT class=button type=submit value=更改>";
        pageButton(p, "返回列表", "searchCustomer", session);
        p << "</FORM></CENTER>";
        return pageFooter(con);
    }

    // The stored record is passed so that a change keeping the id, name and telephone skips the
    // warning.
    if (warnOfDuplicates(con, who, session, posted, cursor.get(), oid, "updateCustomer")) return true;

    posted.modifiedBy = who.me;
    posted.lastUpdate = dbDateTime::current();
    // The increment goes through uint8_t so that it wraps. For example, a stored -1 reads as 255,
    // and 255 + 1 becomes 0.
    posted.version = int8_t(uint8_t(cursor->version) + 1);
    // The history is written before the record is overwritten, while the cursor still holds the
    // old values.
    recordCustomerChange(CustomerChangeAction::update, oid_t(oid), cursor.get(), &posted, who.me);
    *cursor.get() = posted;
    // The record is written only after every check above has passed. Every earlier return leaves
    // it unchanged.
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
    LoggedInEmployee who = checkLoggedIn(con, permDeleteCustomers);
    int32_t session = who.session;
    if (session == 0) return true;
    dbCursor<Customer> cursor;
    int32_t oid = 0;
    if (!findRequested(con, cursor, oid)) return errorPage(con, notFoundMessage);
    if (!mayReach(who.me, who.permission, cursor->createdBy)) return errorPage(con, noRightMessage);
    BasicSettings settings = basicSettings();
    pageHeader(con, "刪除客戶確認");
    Page p(con);
    customerView(p, settings, *cursor.get());
    // The confirmation is a plain link carrying the oid. deleteCustomer repeats the permission and
    // reach checks.
    p << "<P><CENTER>" << "是否確認刪除以上確認" << "<P>"
      << "<input type=button class=button value='是, 立即刪除' onClick=\"location='?page=deleteCustomer&session="
      << number(session) << "&oid=" << number(oid) << "';\">";
    backButton(p);
    p << "</CENTER>";
    return pageFooter(con);
}

bool deleteCustomer(WWWconnection& con)
{
    LoggedInEmployee who = checkLoggedIn(con, permDeleteCustomers);
    int32_t session = who.session;
    if (session == 0) return true;
    dbCursor<Customer> cursor(dbCursorForUpdate);
    int32_t oid = 0;
    if (!findRequested(con, cursor, oid)) return errorPage(con, notFoundMessage);
    if (!mayReach(who.me, who.permission, cursor->createdBy)) return errorPage(con, noRightMessage);
    BasicSettings settings = basicSettings();
    // The page is written from the record before the record is removed.
    pageHeader(con, "成功刪除客戶");
    Page p(con);
    p << "<CENTER>以下客戶己成功被刪除:<P>";
    customerView(p, settings, *cursor.get());
    p << "<P>";
    pageButton(p, "返回列表", "searchCustomer", session);
    p << "</CENTER>";
    // The history keeps what the customer was; its notes go with it.
    recordCustomerChange(CustomerChangeAction::remove, oid_t(oid), cursor.get(), nullptr, who.me);
    removeCustomerNotes(oid_t(oid));
    // The record is removed last, after its history entry and its notes.
    cursor.remove();
    return pageFooter(con);
}
