#pragma once
// What every page shares: the database, the page skeleton, the error page,
// the red message box, the session and right check, reading request values,
// list paging and the record version check.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/markup.h"
#include "app/record_insert.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "engine286/wwwapi.h"
#include "vorda/vorda_buffer.h"

// The database the pages work on; set by the host before the server starts.
void setApplicationDatabase(dbDatabase* db);
dbDatabase& appDatabase();
// Begins the calling thread's exclusive transaction (pages run one at a time).
void beginPageTransaction();

// ---- the page skeleton ----
// The header lines of every page reply and the blank line that ends them.
void writeReplyHeaders(Page& p);
// Phones lay the page out for their own width instead of a desktop's.
constexpr Markup viewportDeclaration = "<meta name=viewport content='width=device-width, initial-scale=1'>";
// The reply headers, the document head with the title and the title bar.
void pageHeader(WWWconnection& con, const Html& title);
void pageHeader(WWWconnection& con, const Html& title, Markup onLoad);
inline void pageHeader(WWWconnection& con, Markup title) { pageHeader(con, Html(title)); }
inline void pageHeader(WWWconnection& con, Markup title, Markup onLoad) { pageHeader(con, Html(title), onLoad); }
bool pageFooter(WWWconnection& con);
// The text in red, centred; it may hold "<BR>".
void redMessage(WWWconnection& con, const Html& text);
inline void redMessage(WWWconnection& con, Markup text) { redMessage(con, Html(text)); }
// A whole page with the message and a close or back button.
bool errorPage(WWWconnection& con, const Html& message);
inline bool errorPage(WWWconnection& con, Markup message) { return errorPage(con, Html(message)); }

// ---- pieces every page family writes ----
// "<INPUT type=hidden value=" value " name=" name ">"
void hiddenField(Page& p, Markup name, int64_t value);
void hiddenField(Page& p, Markup name, Markup value);
// "<input type=button class=button value='" caption "' onClick=\"location='?page=" page "&session=" n "';\">"
void pageButton(Page& p, Markup caption, Markup page, int32_t session);
// The button back to the previous page of the browser.
void backButton(Page& p);
// A filter input of a list: `opening` ("名稱: <INPUT size=10 name=name"),
// the value when one was given, and ">".
void filterInput(Page& p, Markup opening, const char* text);
// A previous or next button of a list:
// "<input class=button type=button value='" caption "' onClick=\"location='?page=" page
// "&session=" n "&index=" index, the criteria, then "'\">".
void pagingButtonOpen(Page& p, Markup caption, Markup page, int32_t session, int64_t index);
// One criterion carried by a paging button, URL-encoded: `name` ("&id=")
// and the text, when the text is given.
void pagingCriterion(Page& p, Markup name, const char* text);
void pagingButtonClose(Page& p);

// ---- request values ----
// A request variable that is not a decimal integer ends the page: the
// dispatcher answers with what was written so far ("404 Not found" when
// nothing was).
struct BadRequestValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The text of a variable, or null when absent.
const char* requestText(WWWconnection& con, const char* name);
// The text of a variable, "" when absent.
const char* requestTextOrEmpty(WWWconnection& con, const char* name);
// A decimal integer; `defaultValue` when absent or empty; throws
// BadRequestValue for anything else.
int64_t requestInteger(WWWconnection& con, const char* name, int64_t defaultValue = 0);
// A decimal integer, or `fallback` when absent, empty or not a number.
int64_t requestIntegerOr(WWWconnection& con, const char* name, int64_t fallback);
// The C library's atol: leading blanks, sign and digits; 0 without digits.
int64_t atolText(const char* text);

// ---- sessions ----
// The session number of a valid session whose employee holds `right` (a
// permission bit), or 0 after writing an error page.
int32_t checkSession(WWWconnection& con, int32_t right);
// The employee of a checked session and his rights.
struct LoggedInEmployee {
    int32_t session = 0;  // 0: the check failed and the page has answered
    dbReference<Employee> me;
    int32_t permission = 0;
};
// checkSession that also gives whose session it is.
LoggedInEmployee checkLoggedIn(WWWconnection& con, int32_t right);
// The session's employee for the pages that check only that the session and
// its employee exist; writes "Session 錯誤." and returns 0 otherwise.
int32_t checkSessionOnly(WWWconnection& con, dbReference<Employee>& employee);
// The session check of the pages that need no right; writes the error page
// when the session is not valid for this request.
bool sessionOnlyValid(WWWconnection& con, int64_t number, dbCursor<LoginSession>& session, dbCursor<Employee>& employee);
// A new session number: random, 1..2147483646, held by no other session.
int32_t newSessionNumber();

// ---- shared look-ups ----
// The BasicSetup record's values (defaults when the record is missing).
struct BasicSettings {
    int rows = 20;
    std::string customerCategory;
    std::string customerLevel;
    std::string customerArea;
};
BasicSettings basicSettings();

// ---- lists with paging ----
// Where a list page starts and ends, made safe for any index and any number
// of rows per page: every page shows at least one row and moves on.
struct ListPage {
    int64_t index = 0;     // first row shown (0-based)
    int64_t rows = 1;      // rows per page, at least 1
    int64_t total = 0;
    int64_t last() const { return index + rows < total ? index + rows : total; }
    bool hasPrevious() const { return index != 0; }
    bool hasNext() const { return index + rows < total; }
    int64_t previousIndex() const { return index - rows > 0 ? index - rows : 0; }
    int64_t nextIndex() const { return index + rows; }
};
ListPage makeListPage(int64_t requestedIndex, int rowsSetting, int64_t total);
// Writes "<P>總數: ", total, " --- 顯示: ", first, " 至 ", last, "<P>".
void writeListRange(Page& p, const ListPage& page);

// ---- record versions ----
// Whether the posted version (read as atol reads it) matches the stored one;
// an empty or absent version never matches when `emptyIsStale`.
bool versionMatches(WWWconnection& con, int8_t stored, bool emptyIsStale);
constexpr Markup versionMessage = "資料版本錯誤, 有其他員工更改這資料, 以下是更新版本, 請重新更改.<BR>";
constexpr Markup basicSetupVersionMessage = "資料版本錯誤, 有其他員工更改, 以下是更新版本, 請重新更改.<BR>";
// What a page shows when the employee lacks the right it needs.
constexpr Markup noRightMessage = "員工沒有使用這功能的權限.";

// ---- records that pages create and address by `oid` ----
// Positions `cursor` on the record whose `oid` the request names. False
// when the variable is absent, not a positive number that fits, or names no
// record; a value that is not a number at all ends the page.
template <class Cursor>
bool findRequested(WWWconnection& con, Cursor& cursor, int32_t& oid)
{
    if (requestText(con, "oid") == nullptr) return false;
    int64_t n = requestInteger(con, "oid");
    if (n <= 0 || n > INT32_MAX) return false;
    oid = int32_t(n);
    dbQuery byOid;
    byOid = "oid=", oid;
    return cursor.select(byOid) != 0;
}

