// Contact notes on a customer (below its change form, and the pages that
// add, close and delete one) and the follow-up list.

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/customer_access.h"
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
constexpr Markup noteNotFoundMessage = "聯絡記錄錯誤.";
constexpr const char* noteKinds[] = {"電話", "拜訪", "電郵", "會議", "其他"};
constexpr size_t longestNote = 8000;

// The notes of a customer, newest first.
std::vector<oid_t> notesOf(oid_t customer)
{
    struct Row {
        int32_t date;
        oid_t oid;
    };
    std::vector<Row> rows;
    dbReference<Customer> ref(customer);
    dbQuery byCustomer;
    byCustomer = "customer=", ref;
    dbCursor<CustomerNote> notes;
    if (notes.select(byCustomer) != 0) do {
            rows.push_back({notes->date.stamp, notes.getOid()});
        } while (notes.next() != nullptr);
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.date != b.date ? a.date > b.date : a.oid > b.oid; });
    std::vector<oid_t> oids;
    for (const Row& r : rows) oids.push_back(r.oid);
    return oids;
}

// Text of several lines: each line as HTML text, "<BR>" between them.
void writeLines(Page& p, const char* text)
{
    std::string_view rest = textOf(text);
    for (;;) {
        size_t end = rest.find('\n');
        std::string line(rest.substr(0, end));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        p << html(line);
        if (end == std::string_view::npos) break;
        p << "<BR>";
        rest.remove_prefix(end + 1);
    }
}

// A small form with one button that posts to a note page: the opening with
// the fields that name the note, then (after any more fields) the button.
void noteFormOpen(Page& p, Markup page, int32_t session, oid_t customer, oid_t note)
{
    p << "<FORM action='' method=post style='display:inline'>";
    hiddenField(p, "page", page);
    hiddenField(p, "session", session);
    hiddenField(p, "oid", int64_t(customer));
    hiddenField(p, "note", int64_t(note));
}

void noteFormClose(Page& p, Markup caption)
{
    p << "<INPUT class=button type=submit value='" << caption << "'></FORM>";
}

void noteButton(Page& p, Markup page, Markup caption, int32_t session, oid_t customer, oid_t note)
{
    noteFormOpen(p, page, session, customer, note);
    noteFormClose(p, caption);
}

// The employee may close and delete his own notes, and with right 16 those
// of the others.
bool mayChangeNote(const CustomerNote& note, dbReference<Employee> me, int32_t permission)
{
    return note.employee == me || (permission & permDeleteCustomers) != 0;
}

// The customer the request's `oid` names, when the session's employee may
// see its notes; otherwise the error page is written and false returned.
struct NoteContext : LoggedInEmployee {
    int32_t oid = 0;
};

bool openCustomerNotes(WWWconnection& con, NoteContext& context)
{
    context = {checkLoggedIn(con, permCustomers)};
    if (context.session == 0) return false;
    dbCursor<Customer> customer;
    if (!findRequested(con, customer, context.oid)) {
        errorPage(con, notFoundMessage);
        return false;
    }
    if (!mayReach(context.me, context.permission, customer->createdBy)) {
        errorPage(con, noRightMessage);
        return false;
    }
    return true;
}

// Positions `cursor` on the note the request's `note` names among the
// customer's notes.
bool findRequestedNote(WWWconnection& con, vordaCursor<CustomerNote>& cursor, oid_t customer)
{
    int64_t id = requestIntegerOr(con, "note", 0);
    if (id <= 0 || id > int64_t(UINT32_MAX)) return false;
    dbReference<Customer> ref(customer);
    dbQuery byCustomer;
    byCustomer = "customer=", ref;
    return cursor.select(byCustomer) != 0 && cursor.find(dbReference<CustomerNote>(oid_t(id))) != nullptr;
}

void backToCustomer(Page& p, int32_t session, int32_t oid)
{
    p << "<P><CENTER><input type=button class=button value='返回客戶資料' "
         "onClick=\"location='?page=updateCustomerForm&session="
      << number(session) << "&oid=" << number(oid) << "';\"></CENTER>";
}

// ---- the follow-up list ----

// What the follow-up list shows: whose follow-ups, from which row.
struct FollowUpView {
    int32_t session = 0;
    dbReference<Employee> me;
    int32_t permission = 0;
    bool everyone = false;  // everyone's (right 32 only); otherwise the employee's own
    int64_t index = 0;      // the first row shown
};

// Reads `all` and `index` (an index that is not a number ends the page).
FollowUpView followUpView(WWWconnection& con, int32_t session, dbReference<Employee> me, int32_t permission)
{
    FollowUpView v;
    v.session = session;
    v.me = me;
    v.permission = permission;
    v.everyone = mayReachOthers(permission) && requestIntegerOr(con, "all", 0) != 0;
    v.index = requestInteger(con, "index", 0);
    return v;
}

// The open follow-ups of the view whose day lies in [from, to), in the
// order of their day. The index on the follow-up day finds them, so only
// the notes of those days are looked at, and a note is read in full only
// when its row is shown.
class OpenFollowUps {
public:
    OpenFollowUps(const FollowUpView& v, int32_t from, int32_t to) : first(from), last(to - 1), employee(v.me)
    {
        // Text right after a bound value is query text, after other text a
        // string value: each part follows a value.
        // Most of the past ones are done: that is tested first.
        query = "followUp.stamp between", first, "and", last;
        if (v.everyone)
            query, "and done=false";
        else
            query, "and done=false and employee=", employee;
        notes.fetchOnMove = false;
        count = notes.select(query);
    }
    OpenFollowUps(const OpenFollowUps&) = delete;
    OpenFollowUps& operator=(const OpenFollowUps&) = delete;

    size_t size() const { return count; }
    // The notes at positions [from, to).
    std::vector<oid_t> range(size_t from, size_t to)
    {
        std::vector<oid_t> oids;
        if (from >= to || !notes.atRow(from)) return oids;
        do {
            oids.push_back(notes.getOid());
        } while (oids.size() < to - from && notes.nextRow());
        return oids;
    }

private:
    // Bound to the query by address: declared before it.
    int32_t first;
    int32_t last;
    dbReference<Employee> employee;
    dbQuery query;
    vordaCursor<CustomerNote> notes;
    size_t count = 0;
};

// The button that marks a follow-up done and comes back to the same place
// of the list.
void doneButton(Page& p, const FollowUpView& v, int64_t listIndex, oid_t customer, oid_t note)
{
    noteFormOpen(p, "updateCustomerNote", v.session, customer, note);
    hiddenField(p, "back", "followUps");
    hiddenField(p, "index", listIndex);
    if (v.everyone) hiddenField(p, "all", 1);
    noteFormClose(p, "完成");
}

// The rows of the given follow-ups.
void writeFollowUpTable(Page& p, const FollowUpView& v, int64_t listIndex, const std::vector<oid_t>& notes)
{
    p << "<P><Table width=780 border=1><TR><TH width=90>跟進日期<TH width=60>編號<TH width=160>公司名稱"
         "<TH width=50>類別<TH>內容";
    if (v.everyone) p << "<TH width=100>員工";
    p << "<TH width=120>功能</TR>";
    dbCursor<CustomerNote> note;
    std::vector<oid_t> customerIds;
    for (oid_t id : notes) customerIds.push_back(note.at(id)->customer.getOid());
    std::unordered_map<oid_t, CustomerLabel> labels = customerLabels(customerIds);
    vordaCursor<Employee> employees;
    employees.selectAll();
    for (oid_t id : notes) {
        note.at(id);
        oid_t customer = note->customer.getOid();
        auto found = labels.find(customer);
        const CustomerLabel* c = found != labels.end() ? &found->second : nullptr;
        p << "<TR><TD>" << html(shortDate(note->followUp)) << "<TD>" << html(c != nullptr ? c->id : "") << "<TD>"
          << html(c != nullptr ? c->name : "") << "<TD>" << html(note->kind) << "<TD>";
        writeLines(p, note->text);
        if (v.everyone) {
            const Employee* e = rowOf(employees, note->employee);
            p << "<TD>" << html(e != nullptr ? e->name : nullptr);
        }
        p << "<TD>";
        if (c != nullptr) {
            p << "<a href='?page=updateCustomerForm&session=" << number(v.session) << "&oid=" << number(c->oid)
              << "'>客戶資料</a>";
            // Only where the note page would accept it.
            if (mayChangeNote(*note.get(), v.me, v.permission) && mayReach(v.me, v.permission, c->createdBy))
                doneButton(p, v, listIndex, customer, id);
        }
        p << "</TR>";
    }
    p << "</TABLE>";
}

// One part of the list: its caption and count, then those of its rows
// that fall on the shown page, positions [from, to) of the part.
void writeFollowUpPart(Page& p, const FollowUpView& v, const ListPage& list, Markup caption, OpenFollowUps& part,
                       int64_t from, int64_t to)
{
    p << "<P><b>" << caption << "</b> (總數: " << number(int64_t(part.size())) << ")";
    if (part.size() == 0) {
        p << "<P>沒有資料";
        return;
    }
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, int64_t(part.size()));
    if (from < to) writeFollowUpTable(p, v, list.index, part.range(size_t(from), size_t(to)));
}

// The follow-ups due today or overdue, then those of the next 14 days,
// one page of rows at a time; `notice` (may be empty) above them.
bool writeFollowUps(WWWconnection& con, const FollowUpView& v, const Html& notice)
{
    dbDateTime now = dbDateTime::current();
    int32_t tomorrow = dayStart(now, 1).stamp;
    OpenFollowUps due(v, 0, tomorrow);
    OpenFollowUps coming(v, tomorrow, dayStart(now, 15).stamp);
    int64_t dueCount = int64_t(due.size());
    ListPage list = makeListPage(v.index, basicSettings().rows, dueCount + int64_t(coming.size()));

    pageHeader(con, "跟進事項");
    Page p(con);
    p << "<CENTER>";
    if (!notice.empty()) p << notice << "<P>";
    if (mayReachOthers(v.permission)) {
        if (v.everyone)
            p << "<a href='?page=followUps&session=" << number(v.session) << "'>只顯示自己的跟進事項</a>";
        else
            p << "<a href='?page=followUps&session=" << number(v.session) << "&all=1'>顯示所有員工的跟進事項</a>";
    }
    if (list.total != 0) {
        p << "<P>";
        auto button = [&](Markup caption, int64_t index) {
            pagingButtonOpen(p, caption, "followUps", v.session, index);
            if (v.everyone) p << "&all=1";
            pagingButtonClose(p);
        };
        if (list.hasPrevious()) button("上一頁", list.previousIndex());
        if (list.hasNext()) button("下一頁", list.nextIndex());
        writeListRange(p, list);
    }
    writeFollowUpPart(p, v, list, "今日及過期", due, list.index, list.last());
    writeFollowUpPart(p, v, list, "未來十四日", coming, list.index - dueCount, list.last() - dueCount);
    p << "</CENTER>";
    return pageFooter(con);
}

}  // namespace

void writeCustomerNotes(Page& p, int32_t session, oid_t customer, dbReference<Employee> me, int32_t permission)
{
    p << "<P><CENTER><TABLE id=noteTable width=780 border=1><TR><TH colspan=6>聯絡記錄</TR>"
         "<TR><TH width=110>日期<TH width=50>類別<TH>內容<TH width=90>跟進日期<TH width=80>員工<TH width=110>功能</TR>";
    std::vector<oid_t> notes = notesOf(customer);
    if (notes.empty()) p << "<TR><TD colspan=6>沒有資料</TR>";
    vordaCursor<Employee> employees;
    employees.selectAll();
    dbCursor<CustomerNote> note;
    for (oid_t id : notes) {
        note.at(id);
        const Employee* writer = rowOf(employees, note->employee);
        p << "<TR><TD>" << html(shortDateTime(note->date)) << "<TD>" << html(note->kind) << "<TD>";
        writeLines(p, note->text);
        p << "<TD>" << html(shortDate(note->followUp));
        if (note->followUp.isValid() && note->done) p << " (已完成)";
        p << "<TD>" << html(writer != nullptr ? writer->name : nullptr) << "<TD>";
        if (mayChangeNote(*note.get(), me, permission)) {
            if (!note->done) noteButton(p, "updateCustomerNote", "完成", session, customer, id);
            noteButton(p, "deleteCustomerNote", "刪除", session, customer, id);
        }
        p << "</TR>";
    }
    p << "</TABLE>";
    p << "<FORM name=noteForm action='' method=post>";
    hiddenField(p, "page", "insertCustomerNote");
    hiddenField(p, "session", session);
    hiddenField(p, "oid", int64_t(customer));
    p << "<TABLE bgcolor=#FFFFCC width=780><TR><TD width=110>類別:<TD><select name=kind>";
    for (const char* kind : noteKinds) p << "<option value=" << attr(kind) << ">" << html(kind) << "</option>";
    p << "</select>&nbsp;&nbsp;&nbsp;跟進日期: <input type=date name=followUp size=12> (年-月-日, 可留空)"
         "<TR><TD>內容:<TD><textarea name=text rows=3 cols=80></textarea></TR></TABLE>"
         "<P><INPUT class=button type=submit value=加入聯絡記錄></FORM></CENTER>";
}

void removeCustomerNotes(oid_t customer)
{
    dbReference<Customer> ref(customer);
    dbQuery byCustomer;
    byCustomer = "customer=", ref;
    dbCursor<CustomerNote> notes(dbCursorForUpdate);
    if (notes.select(byCustomer) != 0) notes.removeAllSelected();
}

bool insertCustomerNote(WWWconnection& con)
{
    NoteContext context;
    if (!openCustomerNotes(con, context)) return true;
    const char* kind = requestTextOrEmpty(con, "kind");
    const char* text = requestTextOrEmpty(con, "text");
    const char* followUp = requestTextOrEmpty(con, "followUp");
    Html errors;
    if (std::none_of(std::begin(noteKinds), std::end(noteKinds), [&](const char* k) { return std::strcmp(k, kind) == 0; }))
        errors += "類別錯誤.<BR>";
    if (std::strspn(text, " \t\r\n") == std::strlen(text)) errors += "請輸入內容.<BR>";
    if (std::strlen(text) > longestNote) errors += "內容太長.<BR>";
    CustomerNote note;
    if (*followUp != '\0' && !parseDay(followUp, note.followUp)) errors += "跟進日期錯誤, 請用 年-月-日 (例如 2024-03-15).<BR>";
    if (!errors.empty()) {
        pageHeader(con, "無法加入聯絡記錄");
        redMessage(con, errors);
        Page p(con);
        p << "<CENTER>";
        backButton(p);
        p << "</CENTER>";
        return pageFooter(con);
    }
    note.customer = dbReference<Customer>(oid_t(context.oid));
    note.employee = context.me;
    note.date = dbDateTime::current();
    note.kind = kind;
    note.text = text;
    dbCursor<CustomerNote>::insert(note);
    pageHeader(con, "成功加入聯絡記錄");
    Page p(con);
    p << "<CENTER><TABLE bgcolor=#FFFFCC width=780><TR><TD width=110>類別:<TD>" << html(kind) << "<TR><TD>內容:<TD>";
    writeLines(p, text);
    p << "<TR><TD>跟進日期:<TD>" << html(shortDate(note.followUp)) << "</TABLE></CENTER>";
    backToCustomer(p, context.session, context.oid);
    return pageFooter(con);
}

bool updateCustomerNote(WWWconnection& con)
{
    NoteContext context;
    if (!openCustomerNotes(con, context)) return true;
    vordaCursor<CustomerNote> note(dbCursorForUpdate);
    if (!findRequestedNote(con, note, oid_t(context.oid))) return errorPage(con, noteNotFoundMessage);
    if (!mayChangeNote(*note.get(), context.me, context.permission)) return errorPage(con, noRightMessage);
    // Marked done on the follow-up list: back to the same place of it.
    bool fromFollowUps = std::strcmp(requestTextOrEmpty(con, "back"), "followUps") == 0;
    FollowUpView list = followUpView(con, context.session, context.me, context.permission);
    note->done = true;
    note.update();
    if (fromFollowUps) return writeFollowUps(con, list, Html("聯絡記錄已完成."));
    pageHeader(con, "成功更改聯絡記錄");
    Page p(con);
    p << "<CENTER>聯絡記錄已完成.</CENTER>";
    backToCustomer(p, context.session, context.oid);
    return pageFooter(con);
}

bool deleteCustomerNote(WWWconnection& con)
{
    NoteContext context;
    if (!openCustomerNotes(con, context)) return true;
    vordaCursor<CustomerNote> note(dbCursorForUpdate);
    if (!findRequestedNote(con, note, oid_t(context.oid))) return errorPage(con, noteNotFoundMessage);
    if (!mayChangeNote(*note.get(), context.me, context.permission)) return errorPage(con, noRightMessage);
    note.remove();
    pageHeader(con, "成功刪除聯絡記錄");
    Page p(con);
    p << "<CENTER>聯絡記錄已刪除.</CENTER>";
    backToCustomer(p, context.session, context.oid);
    return pageFooter(con);
}

bool followUps(WWWconnection& con)
{
    LoggedInEmployee who = checkLoggedIn(con, permCustomers);
    if (who.session == 0) return true;
    return writeFollowUps(con, followUpView(con, who.session, who.me, who.permission), Html());
}
