// The employee pages: the list with its filters, adding, changing and
// deleting employees (right 4), and every employee's own data (session only).

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/passwords.h"
#include "app/sessions.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "vorda/vorda_buffer.h"
#include "vorda/vorda_cursor.h"

namespace {

constexpr Markup codeError = "員工編號錯誤.<BR>";
constexpr Markup passwordError = "密碼最少要輸入四個字.<BR>";
constexpr Markup employeeError = "員工錯誤.";
// Counted in bytes by strlen, so a text in a multibyte encoding can reach four bytes with fewer
// than four characters.
constexpr size_t minimumPasswordLength = 4;

// The check boxes of the employee form and the permission bits they set.
struct PermissionBox {
    const char* name;
    int32_t bit;
};
// Order matters: employeeForm pairs entry i here with entry i of its boxOpenings, so both lists
// must keep the same boxes in the same order.
constexpr PermissionBox permissionBoxes[] = {
    {"login", permLogin},
    {"setup", permSetup},
    {"emp", permEmployees},
    {"customer", permCustomers},
    {"deleteCustomer", permDeleteCustomers},
    {"updateCustomer", permOtherEmployeesCustomers},
    {"importExport", permImportExport},
};

// A null pointer and an empty text count alike, so an absent request variable and an empty field
// are treated the same way.
bool isEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// What a posted password asks for. Pages never show a password, so on a
// change form an empty one keeps the stored password; a new one has at
// least 4 bytes.
enum class PasswordChange { keep, set, tooShort };
// Examples: a null text on a new employee becomes "" with length 0, which is tooShort; "" on a
// change form is keep; "abc" is tooShort on either form; "abcd" is set.
PasswordChange postedPassword(const char* text, bool emptyKeepsStored)
{
    if (isEmpty(text) && emptyKeepsStored) return PasswordChange::keep;
    return std::strlen(text != nullptr ? text : "") < minimumPasswordLength ? PasswordChange::tooShort
                                                                              : PasswordChange::set;
}

// The password field's note: the rule, before any error shows it.
void passwordNote(Page& p, bool emptyKeepsStored)
{
    if (emptyKeepsStored)
        p << "&nbsp;(留空即不更改密碼; 新密碼最少要輸入四個字)";
    else
        p << "&nbsp;(最少要輸入四個字)";
}

// A submitted employee form as a record, but for the password (see
// postedPassword); absent variables stay null. The texts belong to the
// request, which outlives the page.
void readEmployeeForm(WWWconnection& con, Employee& record)
{
    record.id = requestText(con, "id");
    record.name = requestText(con, "name");
    record.hkid = requestText(con, "hkid");
    record.tel = requestText(con, "tel");
    record.email = requestText(con, "email");
    record.remark = requestText(con, "remark");
    // Cleared first so that any box not ticked ends up without its right. Only the presence of a
    // box's variable counts, not its value, because a browser sends nothing for an unticked
    // checkbox.
    record.permission = 0;
    for (const PermissionBox& box : permissionBoxes)
        if (requestText(con, box.name) != nullptr) record.permission |= box.bit;
}

// Whether an employee already uses the code. The code is bound as a
// parameter, so any text (quotes too) is looked up as it is.
bool codeInUse(const char* code)
{
    // A null code is looked up as the empty text.
    const char* key = code != nullptr ? code : "";
    dbQuery byId;
    // The query is given the address of key, so key has to stay in scope until select runs below.
    byId = "id=", &key;
    dbCursor<Employee> cursor;
    // A nonzero count of matching records means the code is taken.
    return cursor.select(byId) != 0;
}

// The employee form, empty (every right ticked) or filled from a record.
// The password field is always empty; `changing` says that leaving it empty
// keeps the stored password.
void employeeForm(Page& p, const Employee* record, bool changing)
{
    struct TextField {
        Markup opening;
        // Pointer to member, so that one loop can write the four text rows with their stored
        // values.
        const char* Employee::*field;
    };
    static const TextField fields[] = {
        {"<TR><TD>員工名稱:<TD><input type=text name=name size=100", &Employee::name},
        {"<TR><TD>身份證編號:<TD><input type=text name=hkid", &Employee::hkid},
        {"<TR><TD>聯絡電話:<TD><input type=text name=tel", &Employee::tel},
        {"<TR><TD>電郵:<TD><input type=text name=email size=100", &Employee::email},
    };
    // Each opening writes the label of the box before it and then starts the next box. The last
    // label is written after the loop. There are seven openings, matched to permissionBoxes by
    // index.
    static const Markup boxOpenings[] = {
        "<TR><TD>權限:<TD><input type=checkbox name=login",
        ">登入<br><input type=checkbox name=setup",
        ">基本設定<br><input type=checkbox name=emp",
        ">員工管理<br><input type=checkbox name=customer",
        ">客戶管理<br><input type=checkbox name=deleteCustomer",
        ">刪除客戶<br><input type=checkbox name=updateCustomer",
        ">查詢和更改其他員工客戶<br><input type=checkbox name=importExport",
    };
    p << "<TABLE bgcolor=#FFFFCC width=780>"
      << "<TR><TD width=110>員工編號:<TD><input type=text name=id";
    // Only a filled form gets values; a new form leaves every field blank.
    if (record != nullptr) p << " value=" << attr(record->id);
    p << "></TR><TR><TD>登入密碼:<TD><input type=password name=password>";
    passwordNote(p, changing);
    p << "</TR>";
    for (const TextField& f : fields) {
        p << f.opening;
        if (record != nullptr) p << " value=" << attr(record->*f.field);
        p << "></TR>";
    }
    p << "<TR><TD>備註:<TD><textarea name=remark rows=5 cols=80>";
    if (record != nullptr) p << html(record->remark);
    p << "</textarea></TR>";
    for (size_t i = 0; i < std::size(permissionBoxes); i++) {
        p << boxOpenings[i];
        // With no record, every box is ticked, so a new employee starts with all rights unless
        // some are cleared.
        if (record == nullptr || (record->permission & permissionBoxes[i].bit) != 0) p << " checked";
    }
    // Closes the last box with its label and ends the table.
    p << ">匯入匯出客戶</TABLE>";
}

// An employee's data for reading; the password and the rights are not shown.
void employeeTable(Page& p, const Employee& record)
{
    p << "<CENTER><TABLE bgcolor=#FFFFCC width=780>"
      << "<TR><TD width=110>員工編號:<TD>" << html(record.id) << "</TR>"
      << "<TR><TD>員工名稱:<TD>" << html(record.name) << "</TR>"
      << "<TR><TD>身份證編號:<TD>" << html(record.hkid) << "</TR>"
      << "<TR><TD>聯絡電話:<TD>" << html(record.tel) << "</TR>"
      << "<TR><TD>電郵:<TD>" << html(record.email) << "</TR>"
      << "<TR><TD>備註:<TD>" << html(record.remark) << "</TR>"
      << "</TABLE></CENTER>";
}

void backToEmployeesButton(Page& p, int32_t session)
{
    pageButton(p, "返回員工管理", "searchEmployee", session);
}

// A previous or next page button of the list, repeating the filters.
void listButton(Page& p, Markup caption, int32_t session, int64_t index, const char* id, const char* name)
{
    // The filters go into the button, so paging keeps the same selection as the current list.
    pagingButtonOpen(p, caption, "searchEmployee", session, index);
    pagingCriterion(p, "&id=", id);
    pagingCriterion(p, "&name=", name);
    pagingButtonClose(p);
}

}  // namespace

// A zero from checkSession means the session lacks the employee right, and the function returns at
// once without writing this page.
bool searchEmployee(WWWconnection& con)
{
    int32_t n = checkSession(con, permEmployees);
    if (n == 0) return true;
    // The row the list should start from. makeListPage turns it into the page that is shown.
    int64_t requestedIndex = requestInteger(con, "index");
    const char* id = requestTextOrEmpty(con, "id");
    const char* name = requestTextOrEmpty(con, "name");

    // The filters are bound as parameters; the name matches anywhere.
    std::string pattern = std::string("%") + name + "%";
    // Points into pattern, which stays alive until the select below reads the bound parameter.
    const char* patternText = pattern.c_str();
    dbQuery filter;
    // Only the id: exact match. Both: the exact id and a name containing the text. Only the name:
    // a name containing it, so "Li" becomes the pattern "%Li%". Neither: the query stays as
    // constructed.
    if (*id != '\0') {
        filter = "id=", &id;
        // The comma appends a second condition to the query already started.
        if (*name != '\0') filter, " and name like ", &patternText;
    } else if (*name != '\0') {
        filter = "name like", &patternText;
    }

    pageHeader(con, "員工列表", "formatTable('oTable');inputForm['name'].focus()");
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post>";
    hiddenField(p, "page", "searchEmployee");
    hiddenField(p, "session", n);
    filterInput(p, "員工編號: <INPUT size=10 name=id", id);
    filterInput(p, "員工名稱: <INPUT size=10 name=name", name);
    p << "<P><INPUT class=button type=submit value=尋找><input class=button type=button value='加入員工' "
         "onClick=\"location='?page=insertEmployeeForm&session="
      << number(n) << "';\">";

    // Rows per page come from the basic settings.
    int rows = basicSettings().rows;
    vordaCursor<Employee> cursor;
    // The number of matching records. Zero shows the no-data message instead of a table.
    size_t total = cursor.select(filter);
    if (total == 0) {
        p << "<P>沒有資料";
    } else {
        ListPage list = makeListPage(requestedIndex, rows, int64_t(total));
        if (list.hasPrevious()) listButton(p, "上一頁", n, list.previousIndex(), id, name);
        if (list.hasNext()) listButton(p, "下一頁", n, list.nextIndex(), id, name);
        writeListRange(p, list);
        p << "<P><Table id=oTable width=780 border=1><TR><TH width=60>員工編號<TH>員工名稱<TH width=80>電話<TH "
             "width=150>電郵<TH width=60>功能</TR>";
        int64_t written = 0;
        // Starts at the page's first record and stops after list.rows records or when the cursor
        // runs out. With 20 rows and index 40, records 40 to 59 are written.
        for (Employee* e = cursor.at(size_t(list.index)); e != nullptr && written < list.rows; e = cursor.next()) {
            // The links carry the object id, not the code, so the later pages find the record even
            // when the code changes.
            p << "<TR><TD>" << html(e->id) << "<TD>" << html(e->name) << "<TD>" << html(e->tel) << "<TD>"
              << html(e->email) << "<TD><a href='?page=updateEmployeeForm&session=" << number(n)
              << "&oid=" << number(e->oid) << "'>更改</a>"
              << " / <a href='?page=deleteEmployeeForm&session=" << number(n) << "&oid=" << number(e->oid)
              << "'>刪除</a>"
              << "</TR>";
            written += 1;
        }
        p << "</TABLE>";
    }
    p << "</FORM><P></CENTER>";
    return pageFooter(con);
}

bool insertEmployeeForm(WWWconnection& con)
{
    int32_t n = checkSession(con, permEmployees);
    if (n == 0) return true;
    pageHeader(con, "加入員工", "inputForm['id'].focus()");
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post>";
    hiddenField(p, "page", "insertEmployee");
    hiddenField(p, "session", n);
    employeeForm(p, nullptr, false);
    p << "<P><INPUT class=button type=submit value=加入>";
    backToEmployeesButton(p, n);
    p << "</FORM></CENTER>";
    return pageFooter(con);
}

bool insertEmployee(WWWconnection& con)
{
    int32_t n = checkSession(con, permEmployees);
    if (n == 0) return true;
    Employee record;
    readEmployeeForm(con, record);
    // The password is read apart from the form, since readEmployeeForm leaves it out.
    const char* password = requestText(con, "password");

    Html errors;
    // The checks collect every error, so one answer shows all the problems at once.
    if (isEmpty(record.id)) errors += codeError;
    // For a new employee an empty or missing password counts as too short, because nothing is
    // stored to keep.
    if (postedPassword(password, false) == PasswordChange::tooShort) errors += passwordError;
    if (codeInUse(record.id)) errors += "員工編號已存在.";

    if (errors.empty()) {
        // The buffer is declared in this branch so it lasts while the record is stored and shown.
        vordaBuffer texts;
        setEmployeePassword(record, password, texts);
        insertWithOid(record);
        pageHeader(con, "成功加入員工");
        Page p(con);
        employeeTable(p, record);
        p << "<P><CENTER>";
        pageButton(p, "加入新員工", "insertEmployeeForm", n);
        backToEmployeesButton(p, n);
        p << "</CENTER>";
    } else {
        pageHeader(con, "無法加入員工");
        redMessage(con, errors);
        Page p(con);
        p << "<CENTER><FORM action='' method=post>";
        hiddenField(p, "page", "insertEmployee");
        hiddenField(p, "session", n);
        // The form is refilled with what was submitted, so the user corrects it instead of
        // retyping. The password field is empty again.
        employeeForm(p, &record, false);
        p << "<P><INPUT class=button type=submit value=加入>";
        backToEmployeesButton(p, n);
        p << "</FORM></CENTER>";
    }
    return pageFooter(con);
}

bool updateEmployeeForm(WWWconnection& con)
{
    int32_t n = checkSession(con, permEmployees);
    if (n == 0) return true;
    dbCursor<Employee> employee;
    int32_t oid = 0;
    if (!findRequested(con, employee, oid)) return errorPage(con, employeeError);

    pageHeader(con, "更改員工");
    Page p(con);
    p << "<CENTER><FORM action='' method=post>";
    hiddenField(p, "page", "updateEmployee");
    hiddenField(p, "oid", oid);
    // The version goes with the form, so updateEmployee can tell when someone else changed the
    // record in between.
    hiddenField(p, "version", employee->version);
    hiddenField(p, "session", n);
    employeeForm(p, employee.get(), true);
    p << "<P><INPUT class=button type=submit value=更改>";
    backButton(p);
    p << "</FORM></CENTER>";
    return pageFooter(con);
}

bool updateEmployee(WWWconnection& con)
{
    int32_t n = checkSession(con, permEmployees);
    if (n == 0) return true;
    // Opened for update, because the record is changed in place and written back below.
    dbCursor<Employee> employee(dbCursorForUpdate);
    int32_t oid = 0;
    if (!findRequested(con, employee, oid)) return errorPage(con, employeeError);

    // The stored record as it was; nothing changes the database before the
    // checks are done, so its texts stay valid.
    const Employee stored = *employee.get();
    // Aliases the cursor's current object, so readEmployeeForm overwrites it in place. Only stored
    // keeps the values as they were.
    Employee& record = *employee.get();
    readEmployeeForm(con, record);
    const char* password = requestText(con, "password");
    PasswordChange change = postedPassword(password, true);

    Html errors;
    bool staleVersion = !versionMatches(con, stored.version, true);
    if (isEmpty(record.id)) errors += codeError;
    if (change == PasswordChange::tooShort) errors += passwordError;
    // Checked only when the code changed; otherwise the employee's own record would count as
    // taken. Resubmitting "A01" unchanged makes no lookup.
    if (std::strcmp(record.id != nullptr ? record.id : "", stored.id != nullptr ? stored.id : "") != 0 &&
        codeInUse(record.id))
        errors += "員工編號已存在.<BR>";
    if (staleVersion) errors += versionMessage;

    if (errors.empty()) {
        vordaBuffer texts;
        if (change == PasswordChange::set) setEmployeePassword(record, password, texts);
        // The version wraps through eight unsigned bits: a stored -1 is 255, plus 1 gives 256,
        // which becomes 0.
        record.version = int8_t(uint8_t(stored.version) + 1);
        employee.update();
        // Called after the update with the code as it now stands.
        followCodeChange(dbReference<Employee>(employee.getOid()), record.id);
        pageHeader(con, "成功更改員工");
        Page p(con);
        employeeTable(p, record);
        p << "<P><CENTER>";
        backToEmployeesButton(p, n);
        p << "</CENTER>";
        // The success page returns here; the error page below is reached only with errors.
        return pageFooter(con);
    }

    pageHeader(con, "更改員工錯誤");
    redMessage(con, errors);
    Page p(con);
    p << "<CENTER><FORM action='' method=post>";
    hiddenField(p, "page", "updateEmployee");
    hiddenField(p, "session", n);
    hiddenField(p, "oid", oid);
    // The stored version is sent back. After a conflict this is the current version, so a
    // resubmission of the shown record can pass the check.
    hiddenField(p, "version", stored.version);
    // After a version conflict the form shows the stored record, as the
    // message announces; otherwise the values just submitted.
    employeeForm(p, staleVersion ? &stored : &record, true);
    p << "<P><INPUT class=button type=submit value=更改>";
    backToEmployeesButton(p, n);
    p << "</FORM></CENTER>";
    return pageFooter(con);
}

bool deleteEmployeeForm(WWWconnection& con)
{
    int32_t n = checkSession(con, permEmployees);
    if (n == 0) return true;
    dbCursor<Employee> employee;
    int32_t oid = 0;
    if (!findRequested(con, employee, oid)) return errorPage(con, employeeError);

    pageHeader(con, "刪除員工確認");
    Page p(con);
    employeeTable(p, *employee.get());
    p << "<P><CENTER>是否確認刪除以上員工嗎?<P>"
      << "<input type=button class=button value='是, 立即刪除' onClick=\"location='?page=deleteEmployee&session="
      << number(n) << "&oid=" << number(employee->oid) << "';\">";
    backButton(p);
    p << "</CENTER>";
    return pageFooter(con);
}

bool deleteEmployee(WWWconnection& con)
{
    int32_t n = checkSession(con, permEmployees);
    if (n == 0) return true;
    dbCursor<Employee> employee(dbCursorForUpdate);
    int32_t oid = 0;
    if (!findRequested(con, employee, oid)) return errorPage(con, employeeError);

    dbReference<Employee> ref(employee.getOid());
    dbQuery byCreator;
    // Matches customers whose createdBy refers to this employee.
    byCreator = "createdBy=", ref;
    dbCursor<Customer> customers;
    // Any such customer blocks the deletion, and nothing is removed.
    if (customers.select(byCreator) != 0) return errorPage(con, "還有客戶資料使用這資料, 不能刪除.");

    pageHeader(con, "成功刪除員工");
    Page p(con);
    p << "<CENTER>以下員工己成功被刪除:<P>";
    // Shown before the remove below, while the cursor still holds the record.
    employeeTable(p, *employee.get());
    p << "<P>";
    backToEmployeesButton(p, n);
    p << "</CENTER>";
    // Its sessions end with it: the object id may later name someone else.
    removeEmployeeSessions(ref);
    employee.remove();
    return pageFooter(con);
}

namespace {

// The personal data form's start, up to its password field, which is always
// empty: leaving it empty keeps the stored password. `cellWidth` is the
// first cell's attribute as each page writes it.
void personalFormStart(Page& p, int32_t n, Markup cellWidth)
{
    p << "<CENTER><FORM action='' method=post>"
      << "<INPUT type=hidden value=personalEmployee name=page><TABLE bgcolor=#FFFFCC width=780>";
    hiddenField(p, "session", n);
    // cellWidth is written into the tag exactly as given.
    p << "<TR><TD " << cellWidth << ">登入密碼:<TD><input type=password name=password>";
    passwordNote(p, true);
    p << "</TR>";
}

}  // namespace

bool personalEmployeeForm(WWWconnection& con)
{
    dbReference<Employee> ref;
    // Any logged-in session passes without needing a right. ref is set to the session's own
    // employee.
    int32_t n = checkSessionOnly(con, ref);
    if (n == 0) return true;
    dbCursor<Employee> employee;
    // The record comes from the session, not from the request, so this page only ever shows the
    // user's own data.
    employee.at(ref.getOid());

    pageHeader(con, "更改個人資料");
    Page p(con);
    personalFormStart(p, n, "width=110");
    p << "<TR><TD>員工名稱:<TD><input type=text name=name size=100 value=" << attr(employee->name) << "></TR>"
      << "<TR><TD>身份證編號:<TD><input type=text name=hkid value=" << attr(employee->hkid) << "></TR>"
      << "<TR><TD>聯絡電話:<TD><input type=text name=tel value=" << attr(employee->tel) << "></TR>"
      << "<TR><TD>電郵:<TD><input type=text name=email size=100 value=" << attr(employee->email) << "></TR>"
      << "<TR height=80><TD colspan=2><div align=center><INPUT class=button type=submit value=更改></TABLE></FORM>";
    return pageFooter(con);
}

bool personalEmployee(WWWconnection& con)
{
    dbReference<Employee> ref;
    int32_t n = checkSessionOnly(con, ref);
    if (n == 0) return true;
    dbCursor<Employee> employee(dbCursorForUpdate);
    employee.at(ref.getOid());

    vordaBuffer texts;
    Employee& record = *employee.get();
    // Only name, identity number, phone and email are taken from the request. The code, remark and
    // rights stay as stored, so no one changes their own rights here.
    record.name = texts.put(requestText(con, "name"));
    record.hkid = texts.put(requestText(con, "hkid"));
    record.tel = texts.put(requestText(con, "tel"));
    record.email = texts.put(requestText(con, "email"));
    const char* password = requestText(con, "password");
    PasswordChange change = postedPassword(password, true);

    // A short password stops everything: the page returns before the update, so the database keeps
    // its values. The form is refilled with what was submitted.
    if (change == PasswordChange::tooShort) {
        pageHeader(con, "更改員工錯誤");
        redMessage(con, passwordError);
        Page p(con);
        personalFormStart(p, n, "wisth=110");
        p << "<TR><TD>員工名稱:<TD><input type=text name=name size=100 value=" << attr(record.name) << "></TR>"
          << "<TR><TD>身份證編號:<TD><input type=text name=hkid value=" << attr(record.hkid) << "></TR>"
          << "<TR><TD>聯絡電話:<TD><input type=text name=tel value=" << attr(record.tel) << "></TR>"
          << "<TR><TD>電郵:<TD><input type=text name=email size=100 value=" << attr(record.email) << "></TR>"
          << "<TR height=80><TD colspan=2><div align=center><INPUT class=button type=submit "
             "value=更改></div></TABLE></FORM></CENTER>";
        return pageFooter(con);
    }

    // An empty password on this form is keep and leaves the stored one as it is.
    if (change == PasswordChange::set) setEmployeePassword(record, password, texts);
    // The change counts as a new version, so that a change form opened
    // before it cannot silently undo it.
    record.version = int8_t(uint8_t(record.version) + 1);
    // The code is shown after the update, so it is kept apart from the
    // stored record.
    std::string id = record.id != nullptr ? record.id : "";
    employee.update();
    pageHeader(con, "成功更改個人資料");
    Page p(con);
    // Shows the code kept before the update, together with the four fields this page can change.
    p << "<CENTER><TABLE bgcolor=#FFFFCC width=780>"
      << "<TR><TD width=110>員工編號:<TD>" << html(id) << "</TR>"
      << "<TR><TD>員工名稱:<TD>" << html(record.name) << "</TR>"
      << "<TR><TD>身份證編號:<TD>" << html(record.hkid) << "</TR>"
      << "<TR><TD>聯絡電話:<TD>" << html(record.tel) << "</TR>"
      << "<TR><TD>電郵:<TD>" << html(record.email) << "</TR>"
      << "</TABLE></CENTER>";
    return pageFooter(con);
}
