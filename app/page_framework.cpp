/*
 * The shared plumbing of every page: the one database pointer the host sets, the HTML skeleton
 * each page writes around its body, the error page, parsing of request variables, the session
 * checks and list paging. The session checks begin the exclusive page transaction before reading
 * sessions; checkSessionOnly does so only once the number is positive. When a check fails it has
 * already written a whole error page, so the caller only returns. The header, body and footer
 * pieces each write to the same connection in the order they are called.
 */
#include "app/page_framework.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/customer_keys.h"
#include "app/sessions.h"
#include "engine286/cursor.h"
#include "engine286/query.h"

namespace {
// Null until setApplicationDatabase runs; appDatabase asserts that it was set.
dbDatabase* database = nullptr;
}

void setApplicationDatabase(dbDatabase* db)
{
    database = db;
    forgetCustomerKeys();
}

dbDatabase& appDatabase()
{
    DB_ASSERT(database != nullptr);
    return *database;
}

void beginPageTransaction()
{
    // Exclusive, so no two pages' transactions overlap.
    appDatabase().beginTransaction(dbDatabase::dbExclusiveLock);
}

// ---------------------------------------------------------------- writing

void writeReplyHeaders(Page& p)
{
    // The server writes the status line, Content-Length and Connection;
    // the page ends the header block. Pages are shown only in this
    // application's own frames.
    p << "Content-Type: text/html; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "X-Frame-Options: SAMEORIGIN\r\n"
         "Referrer-Policy: same-origin\r\n"
         "\r\n";
}

namespace {

void documentStart(Page& p, const Html& title)
{
    writeReplyHeaders(p);
    p << "<LINK href='style.css' type=text/css rel=stylesheet>"
      << "<SCRIPT language=javascript src='common.js'></SCRIPT>" << viewportDeclaration
      << "<html><head><meta http-equiv=Content-Type content=text/html; charset=utf-8><meta "
         "http-equiv=Content-Style-Type content=text/css><title>"
      << title << "</title></head>";
}

void titleBar(Page& p, const Html& title)
{
    p << "<TABLE height=80 cellSpacing=0 cellPadding=0 width=481 bgColor=white border=0>        <TR>          <TD  "
         "vAlign=bottom width='90%'><font size=5 color=#0000FF><b>"
      << title
      << "</b></font></TD></TR>        <TR height='5%'><TD style='BORDER-TOP: #bcbcbc 2px solid' "
         "width='80%'>&nbsp;</TD>        </TABLE>";
}

}  // namespace

void pageHeader(WWWconnection& con, const Html& title)
{
    Page p(con);
    documentStart(p, title);
    p << "<body bgcolor=#FFFFFF text=#000000>";
    titleBar(p, title);
}

void pageHeader(WWWconnection& con, const Html& title, Markup onLoad)
{
    Page p(con);
    documentStart(p, title);
    // The script is the page's own; written as attribute text, its quotes
    // become entities that the browser reads back.
    p << "<body bgcolor=#FFFFFF text=#000000 onLoad=\"" << html(onLoad.data()) << "\">";
    titleBar(p, title);
}

bool pageFooter(WWWconnection& con)
{
    Page(con) << "</body></html>";
    return true;
}

void redMessage(WWWconnection& con, const Html& text)
{
    Page(con) << "<P><CENTER><FONT COLOR=#FF0000>" << text << "</FONT></CENTER><P>";
}

bool errorPage(WWWconnection& con, const Html& message)
{
    pageHeader(con, "錯誤信息");
    Page p(con);
    p << "<CENTER>" << message;
    // Only these exact texts, the login and expired-session messages, get a button that closes the
    // window. Any other message, even one differing by a single character, gets the back button.
    if (message == "員工還沒有登入權限" || message == "員工或密碼錯誤" || message == "這登入Session 已無法使用, 請重新登入.")
        p << "<p><input type=button class=button value='關閉視窗' onClick=window.close()></CENTER>";
    else
        p << "<p><input type=button class=button value='返回上一頁' onClick=javascript:history.go(-1)></CENTER>";
    // Always true, like pageFooter, so a page can end with return errorPage(...).
    return pageFooter(con);
}

void hiddenField(Page& p, Markup name, int64_t value)
{
    p << "<INPUT type=hidden value=" << number(value) << " name=" << name << ">";
}

void hiddenField(Page& p, Markup name, Markup value)
{
    p << "<INPUT type=hidden value=" << value << " name=" << name << ">";
}

void pageButton(Page& p, Markup caption, Markup page, int32_t session)
{
    p << "<input type=button class=button value='" << caption << "' onClick=\"location='?page=" << page
      << "&session=" << number(session) << "';\">";
}

void backButton(Page& p)
{
    p << "<input type=button class=button value='返回上一頁' onClick=javascript:history.go(-1)>";
}

void filterInput(Page& p, Markup opening, const char* text)
{
    p << opening;
    // Null and "" both leave the input with no value attribute; other text is escaped by attr.
    if (text != nullptr && *text != '\0') p << " value=" << attr(text);
    p << ">";
}

void pagingButtonOpen(Page& p, Markup caption, Markup page, int32_t session, int64_t index)
{
    // Leaves both the quoted URL and the onClick attribute open. Callers add a pagingCriterion for
    // each criterion and must finish with pagingButtonClose, which writes the closing quote,
    // double quote and bracket.
    p << "<input class=button type=button value='" << caption << "' onClick=\"location='?page=" << page
      << "&session=" << number(session) << "&index=" << number(index);
}

void pagingCriterion(Page& p, Markup name, const char* text)
{
    // An empty criterion is left out of the URL, so the next page sees it as absent.
    if (text != nullptr && *text != '\0') p << name << url(text);
}

void pagingButtonClose(Page& p)
{
    p << "'\">";
}

// ---------------------------------------------------------------- request values

const char* requestText(WWWconnection& con, const char* name)
{
    return con.get(name);
}

const char* requestTextOrEmpty(WWWconnection& con, const char* name)
{
    const char* text = con.get(name);
    return text != nullptr ? text : "";
}

namespace {
bool parseDecimal(const char* text, int64_t& result)
{
    // Leading blanks are refused because strtoll would skip them. An empty text is refused because
    // strtoll would read it as 0, with end pointing at the terminator.
    if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
    char* end = nullptr;
    // Cleared so that an ERANGE left by this call alone marks overflow, as for
    // "99999999999999999999".
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    // Any trailing character fails the whole value: "-3" gives -3, while "12a", " 12" and "1.5"
    // give false.
    if (errno != 0 || *end != '\0') return false;
    result = v;
    return true;
}
}  // namespace

int64_t requestInteger(WWWconnection& con, const char* name, int64_t defaultValue)
{
    const char* text = con.get(name);
    // Absent and empty both give the default before parsing, so only non-empty junk throws.
    if (text == nullptr || *text == '\0') return defaultValue;
    int64_t v;
    if (!parseDecimal(text, v)) throw BadRequestValue(std::string(name) + " is not a number");
    return v;
}

int64_t requestIntegerOr(WWWconnection& con, const char* name, int64_t fallback)
{
    int64_t v;
    // Null, empty and malformed values all end in parseDecimal's false, so this never throws.
    return parseDecimal(con.get(name), v) ? v : fallback;
}

int64_t atolText(const char* text)
{
    if (text == nullptr) return 0;
    // No error check: "12a" gives 12, "abc" gives 0, and an overflow gives strtoll's limit.
    return std::strtoll(text, nullptr, 10);
}

// ---------------------------------------------------------------- sessions

namespace {

// The session record with that number, or false.
bool findSessionNumbered(dbCursor<LoginSession>& cursor, int32_t number)
{
    dbQuery q;
    q = "session=", number;
    return cursor.select(q) != 0;
}

}  // namespace

LoggedInEmployee checkLoggedIn(WWWconnection& con, int32_t right)
{
    // Begun before any check, so the session look-up below runs inside the page's exclusive
    // transaction.
    beginPageTransaction();
    if (con.get("session") == nullptr) {
        errorPage(con, "找不到 Session.");
        return {};
    }
    // A present but non-numeric value throws BadRequestValue here instead of writing an error
    // page.
    int64_t number = requestInteger(con, "session");
    if (number <= 0) {
        errorPage(con, "Session 值錯誤.");
        return {};
    }
    dbCursor<LoginSession> session;
    dbCursor<Employee> employee;
    // findSession is given the request's peer address. Every state other than valid gets the
    // re-login message here, whereas sessionOnlyValid tells the states apart.
    if (findSession(number, con.getPeer(), session, employee) != SessionState::valid) {
        errorPage(con, "這登入Session 已無法使用, 請重新登入.");
        return {};
    }
    // right is a bit mask, and the employee passes when any of its bits is set in his permission:
    // right 6 passes permission 2.
    if ((employee->permission & right) == 0) {
        errorPage(con, noRightMessage);
        return {};
    }
    // The employee is kept as a reference by object id, since the cursor ends with this function.
    return {int32_t(number), dbReference<Employee>(employee.getOid()), employee->permission};
}

int32_t checkSession(WWWconnection& con, int32_t right)
{
    return checkLoggedIn(con, right).session;
}

bool sessionOnlyValid(WWWconnection& con, int64_t number, dbCursor<LoginSession>& session, dbCursor<Employee>& employee)
{
    switch (findSession(number, con.getPeer(), session, employee)) {
    case SessionState::valid:
        return true;
    // Only a session held from another address gets the re-login message; every other invalid
    // state gets the plain error.
    case SessionState::otherAddress:
        errorPage(con, "這登入Session 已無法使用, 請重新登入.");
        return false;
    default:
        errorPage(con, "Session 錯誤.");
        return false;
    }
}

int32_t checkSessionOnly(WWWconnection& con, dbReference<Employee>& employeeRef)
{
    // An absent value gives 0 without throwing, but a present non-numeric one still throws. Unlike
    // checkLoggedIn, the number is checked before the transaction starts.
    int64_t number = con.get("session") != nullptr ? requestInteger(con, "session") : 0;
    if (number <= 0) {
        errorPage(con, "Session 錯誤.");
        return 0;
    }
    beginPageTransaction();
    dbCursor<LoginSession> session;
    dbCursor<Employee> employee;
    if (!sessionOnlyValid(con, number, session, employee)) return 0;
    employeeRef = dbReference<Employee>(employee.getOid());
    return int32_t(number);
}

int32_t newSessionNumber()
{
    uint32_t r = 0;
    // getrandom can return fewer bytes or fail when interrupted, so it is retried until it reports
    // all four bytes.
    while (getrandom(&r, sizeof r, 0) != sizeof r) {
    }
    // Drops the sign bit, then maps into 1..2147483646. For example, r = 0 gives 1, and r =
    // 0xFFFFFFFF gives 2147483647 % 2147483646 + 1 = 2.
    int32_t n = int32_t((r & 0x7FFFFFFFu) % 2147483646u) + 1;
    dbCursor<LoginSession> session;
    while (findSessionNumbered(session, n)) n = n == 2147483646 ? 1 : n + 1;
    return n;
}

// ---------------------------------------------------------------- shared look-ups

BasicSettings basicSettings()
{
    BasicSettings settings;
    dbCursor<BasicSetup> cursor;
    // Only the first BasicSetup record is read. Without one, the defaults of 20 rows and empty
    // texts stay; null texts become "".
    if (cursor.selectAll() != 0) {
        settings.rows = cursor->row;
        settings.customerCategory = cursor->customerCategory != nullptr ? cursor->customerCategory : "";
        settings.customerLevel = cursor->customerLevel != nullptr ? cursor->customerLevel : "";
        settings.customerArea = cursor->customerArea != nullptr ? cursor->customerArea : "";
    }
    return settings;
}

ListPage makeListPage(int64_t requestedIndex, int rowsSetting, int64_t total)
{
    ListPage page;
    // A rows setting of 0 or less becomes 1, so paging always moves forward.
    page.rows = rowsSetting < 1 ? 1 : rowsSetting;
    page.total = total;
    page.index = requestedIndex < 0 ? 0 : requestedIndex;
    // An index past the end moves to the start of the last page. With total 45, rows 20 and index
    // 60, (44 / 20) * 20 = 40, so rows 41 to 45 are shown.
    if (total > 0 && page.index >= total) page.index = ((total - 1) / page.rows) * page.rows;
    return page;
}

void writeListRange(Page& p, const ListPage& page)
{
    // Shows 1-based positions: index 40 of 45 with 20 rows prints 41 至 45.
    p << "<P>總數: " << number(page.total) << " --- 顯示: " << number(page.index + 1) << " 至 "
      << number(page.last()) << "<P>";
}

bool versionMatches(WWWconnection& con, int8_t stored, bool emptyIsStale)
{
    const char* text = con.get("version");
    // An absent or empty version matches only a stored 0, and only when emptyIsStale is false.
    if (text == nullptr || *text == '\0') return !emptyIsStale && stored == 0;
    // Read as atol reads it, so "3x" matches 3 and "abc" matches 0.
    return atolText(text) == int64_t(stored);
}
