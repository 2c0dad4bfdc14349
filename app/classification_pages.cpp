// The three customer classifications (CustomerCategory, CustomerLevel,
// CustomerArea): list, add, change and delete their values. The families
// differ only in their table, page names, display name and the customer
// field that uses them, so the pages are written once over the record type.

#include <cstdint>
#include <string>

#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "engine286/query.h"
#include "vorda/vorda_cursor.h"

namespace {

// What sets one family apart from the others.
struct Family {
    // The seven page names are the request 'page' values this file's forms, links and buttons
    // point at; each equals the name of one wrapper function at the end of the file, so renaming a
    // page means changing both.
    Markup searchPage;
    Markup insertFormPage;
    Markup insertPage;
    Markup updateFormPage;
    Markup updatePage;
    Markup deleteFormPage;
    Markup deletePage;
    Markup listTitle;
    std::string BasicSettings::*caption;  // the display name in BasicSetup
    // usedBy ends in '=' because deleteClass binds a reference after it to build the condition,
    // e.g. "category=" followed by the record's reference.
    const char* usedBy;                   // condition on Customer naming a value
};

// Declared for every type but defined only by the three specializations below, so instantiating
// the pages with any other record type fails to link.
template <class T>
const Family& family();

template <>
const Family& family<CustomerCategory>()
{
    // A function-local static is built on the first call, and the language runs that construction
    // only once even when several threads call at the same time.
    static const Family f{"searchCustomerCategory", "insertCustomerCategoryForm", "insertCustomerCategory",
                          "updateCustomerCategoryForm", "updateCustomerCategory", "deleteCustomerCategoryForm",
                          "deleteCustomerCategory", "客戶第一分類列表", &BasicSettings::customerCategory,
                          "category="};
    return f;
}

template <>
const Family& family<CustomerLevel>()
{
    static const Family f{"searchCustomerLevel", "insertCustomerLevelForm", "insertCustomerLevel",
                          "updateCustomerLevelForm", "updateCustomerLevel", "deleteCustomerLevelForm",
                          "deleteCustomerLevel", "客戶第二分類列表", &BasicSettings::customerLevel, "level="};
    return f;
}

template <>
const Family& family<CustomerArea>()
{
    static const Family f{"searchCustomerArea", "insertCustomerAreaForm", "insertCustomerArea",
                          "updateCustomerAreaForm", "updateCustomerArea", "deleteCustomerAreaForm",
                          "deleteCustomerArea", "客戶第三分類列表", &BasicSettings::customerArea, "area="};
    return f;
}

// The display name of the family's classification, read at the start of a page.
template <class T>
std::string captionOf()
{
    // The pointer to member picks this family's field out of the current settings, and the string
    // is copied, so a page keeps the caption it started with.
    return basicSettings().*(family<T>().caption);
}


// Whether a value of the table already has that name.
template <class T>
bool nameExists(const char* name)
{
    dbQuery byName;
    // The query binds the address of the local `name`, so that variable must still exist when
    // select runs; the match is on the exact name, an empty one included.
    byName = "name=", &name;
    dbCursor<T> cursor;
    return cursor.select(byName) != 0;
}

// The code proposed for a new value: one above the greatest code (in text
// order) read as a number, 100 for an empty table, nothing when the greatest
// code is not a positive number.
template <class T>
void writeProposedCode(Page& p)
{
    dbQuery byCodeDown;
    // Ids are text, so the descending order is by text: with ids "100" and "101" the first row is
    // "101", and 102 is proposed.
    byCodeDown = "order by id desc";
    dbCursor<T> cursor;
    if (cursor.select(byCodeDown) == 0) {
        p << " value='" << number(100) << "'";
        return;
    }
    int64_t greatest = atolText(cursor->id);
    // A greatest code that reads as 0 or less, or as INT64_MAX where adding one would overflow,
    // writes no value attribute, so the field starts empty.
    if (greatest > 0 && greatest < INT64_MAX) p << " value='" << number(greatest + 1) << "'";
}

// The form's two fields, filled from a record, or with a proposed code when
// there is none.
template <class T>
void classForm(Page& p, const char* id, const char* name, bool filled)
{
    // id and name are read only when filled is true; the insert form passes null for both and gets
    // a proposed code instead.
    p << "<TABLE bgcolor=#FFFFCC width=780>"
      << "<TR><TD width=110>編號:<TD><input type=text name=id";
    if (filled)
        p << " value=" << attr(id);
    else
        writeProposedCode<T>(p);
    p << "></TR><TR><TD>名稱:<TD><input type=text name=name size=100";
    if (filled) p << " value=" << attr(name);
    p << "></TR></TABLE>";
}

// Read-only display of one value, used by the success pages and the delete confirmation; both
// texts go through html() rather than attr().
void classTable(Page& p, const char* id, const char* name)
{
    p << "<CENTER><TABLE bgcolor=#FFFFCC width=780>"
      << "<TR><TD width=110>編號:<TD>" << html(id) << "</TR>"
      << "<TR><TD>名稱:<TD>" << html(name) << "</TR>"
      << "</TABLE></CENTER>";
}

void backToListButton(Page& p, const Family& f, int32_t session)
{
    pageButton(p, "返回列表", f.searchPage, session);
}

// The page for a missing record.
bool notFound(WWWconnection& con, const std::string& caption)
{
    // Every page that looks a record up through findRequested ends here when that fails, naming
    // the family's caption.
    return errorPage(con, "客戶" + html(caption) + "錯誤.");
}

// ---------------------------------------------------------------- pages


template <class T>
bool searchClass(WWWconnection& con)
{
    const Family& f = family<T>();
    int32_t session = checkSession(con, permSetup);
    // A zero session means checkSession refused the request; the page returns true without writing
    // anything more.
    if (session == 0) return true;
    int64_t index = requestInteger(con, "index", 0);
    const char* id = requestTextOrEmpty(con, "id");
    const char* name = requestTextOrEmpty(con, "name");
    // An empty filter adds no condition, so with both filters empty every value is listed.
    bool byId = *id != '\0';
    bool byName = *name != '\0';
    // The settings are copied once; their rows field is the page size handed to makeListPage.
    BasicSettings settings = basicSettings();

    pageHeader(con, f.listTitle, "formatTable('oTable');inputForm['name'].focus()");
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post>";
    hiddenField(p, "page", f.searchPage);
    hiddenField(p, "session", session);
    filterInput(p, "編號: <INPUT size=10 name=id", id);
    filterInput(p, "名稱: <INPUT size=10 name=name", name);
    p << "<P><INPUT class=button type=submit value=尋找><input class=button type=button value='加入' "
         "onClick=\"location='?page="
      << f.insertFormPage << "&session=" << number(session) << "';\">";

    // The filters are bound, never pasted into the condition.
    std::string pattern = std::string("%") + name + "%";
    const char* namePattern = pattern.c_str();
    dbQuery query;
    // All four shapes end in order by id, so each index position names the same row on the next
    // request unless the table changes.
    if (byId && byName)
        query = "id=", &id, " and name like ", &namePattern, " order by id";
    else if (byId)
        query = "id=", &id, " order by id";
    else if (byName)
        query = "name like ", &namePattern, " order by id";
    else
        query = "order by id";
    vordaCursor<T> cursor;
    // select returns how many values match; that total drives both the empty message and the
    // paging.
    int64_t total = int64_t(cursor.select(query));
    if (total == 0) {
        p << "<P>沒有資料";
    } else {
        ListPage list = makeListPage(index, settings.rows, total);
        // Each paging button repeats the current id and name filters in its link, so moving to
        // another page keeps the same search.
        auto button = [&](Markup caption, int64_t to) {
            pagingButtonOpen(p, caption, f.searchPage, session, to);
            pagingCriterion(p, "&id=", id);
            pagingCriterion(p, "&name=", name);
            pagingButtonClose(p);
        };
        if (list.hasPrevious()) button("上一頁", list.previousIndex());
        if (list.hasNext()) button("下一頁", list.nextIndex());
        writeListRange(p, list);
        p << "<P><Table id=oTable width=780 border=1><TR><TH width=60>編號<TH>名稱<TH width=60>功能</TR>";
        T* row = cursor.at(size_t(list.index));
        // The walk starts at list.index and stops after list.rows rows or when next() yields null:
        // with 20 rows per page and 45 matches, index 40 shows the last 5.
        for (int64_t shown = 0; row != nullptr && shown < list.rows; shown++, row = cursor.next()) {
            // The change and delete links carry the record's oid, which those pages read back
            // through findRequested.
            p << "<TR><TD>" << html(row->id) << "<TD>" << html(row->name) << "<TD><a href='?page="
              << f.updateFormPage << "&session=" << number(session) << "&oid=" << number(row->oid)
              << "'>更改</a>"
              << " / <a href='?page=" << f.deleteFormPage << "&session=" << number(session) << "&oid="
              << number(row->oid) << "'>刪除</a>"
              << "</TR>";
        }
        p << "</TABLE>";
    }
    p << "</FORM><P></CENTER>";
    return pageFooter(con);
}

template <class T>
bool insertClassForm(WWWconnection& con)
{
    const Family& f = family<T>();
    int32_t session = checkSession(con, permSetup);
    if (session == 0) return true;
    std::string caption = captionOf<T>();
    pageHeader(con, "加入客戶" + html(caption), "inputForm['id'].focus()");
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post>";
    hiddenField(p, "page", f.insertPage);
    hiddenField(p, "session", session);
    // Without a record, classForm proposes a code for the id field and leaves the name empty.
    classForm<T>(p, nullptr, nullptr, false);
    p << "<P><INPUT class=button type=submit value=加入>";
    backToListButton(p, f, session);
    p << "</FORM></CENTER>";
    return pageFooter(con);
}

template <class T>
bool insertClass(WWWconnection& con)
{
    const Family& f = family<T>();
    int32_t session = checkSession(con, permSetup);
    if (session == 0) return true;
    std::string caption = captionOf<T>();
    const char* id = requestTextOrEmpty(con, "id");
    const char* name = requestTextOrEmpty(con, "name");

    // Both checks run before deciding, so one refusal page can list every problem; only the name
    // is checked, and the id is stored as sent.
    Html errors;
    if (*name == '\0') errors += "客戶" + html(caption) + "名稱錯誤.<BR>";
    if (nameExists<T>(name)) errors += "客戶" + html(caption) + "名稱已存在.";

    if (!errors.empty()) {
        pageHeader(con, "無法加入客戶" + html(caption));
        redMessage(con, errors);
        Page p(con);
        p << "<CENTER><FORM action='' method=post>";
        hiddenField(p, "page", f.insertPage);
        hiddenField(p, "session", session);
        // The refusal form is refilled with what was sent, so no new code is proposed over the
        // user's id.
        classForm<T>(p, id, name, true);
        p << "<P><INPUT class=button type=submit value=加入>";
        backToListButton(p, f, session);
        p << "</FORM></CENTER>";
        return pageFooter(con);
    }

    // The request's texts live until the page ends, past the insert.
    T record;
    record.id = id;
    record.name = name;
    insertWithOid(record);

    pageHeader(con, "成功加入客戶" + html(caption));
    Page p(con);
    classTable(p, id, name);
    p << "<P><CENTER>";
    pageButton(p, "加入新資料", f.insertFormPage, session);
    backToListButton(p, f, session);
    p << "</CENTER>";
    return pageFooter(con);
}

template <class T>
bool updateClassForm(WWWconnection& con)
{
    const Family& f = family<T>();
    int32_t session = checkSession(con, permSetup);
    if (session == 0) return true;
    std::string caption = captionOf<T>();
    dbCursor<T> cursor;
    int32_t oid = 0;
    // findRequested fills cursor and oid from the request; when it fails, the not-found page is
    // the whole answer.
    if (!findRequested(con, cursor, oid)) return notFound(con, caption);

    pageHeader(con, "更改客戶" + html(caption));
    Page p(con);
    p << "<CENTER><FORM action='' method=post>";
    hiddenField(p, "page", f.updatePage);
    // The oid and version go back with the form, so updateClass finds the same record and can
    // compare its version with the one this form was drawn from.
    hiddenField(p, "oid", cursor->oid);
    hiddenField(p, "version", cursor->version);
    hiddenField(p, "session", session);
    classForm<T>(p, cursor->id, cursor->name, true);
    p << "<P><INPUT class=button type=submit value=更改>";
    backButton(p);
    p << "</FORM></CENTER>";
    return pageFooter(con);
}

template <class T>
bool updateClass(WWWconnection& con)
{
    const Family& f = family<T>();
    int32_t session = checkSession(con, permSetup);
    if (session == 0) return true;
    std::string caption = captionOf<T>();
    // Opened for update because a valid submission changes the record through this cursor.
    dbCursor<T> cursor(dbCursorForUpdate);
    int32_t oid = 0;
    if (!findRequested(con, cursor, oid)) return notFound(con, caption);

    const char* id = requestTextOrEmpty(con, "id");
    const char* name = requestTextOrEmpty(con, "name");
    // The stored name is copied before any field is overwritten; a null name reads as empty.
    std::string storedName = cursor->name != nullptr ? cursor->name : "";
    Html errors;
    if (*name == '\0') errors += "客戶" + html(caption) + "名稱錯誤.<BR>";
    // Keeping the record's own name is not a duplicate: renaming "A" to "A" skips nameExists,
    // while renaming it to an existing "B" is refused.
    if (storedName != name && nameExists<T>(name)) errors += "客戶" + html(caption) + "名稱已存在.<BR>";
    // The version check runs even when other checks failed, so a conflict is reported alongside
    // them.
    bool stale = !versionMatches(con, cursor->version, true);
    if (stale) errors += versionMessage;

    if (!errors.empty()) {
        // Nothing is stored; the form shows the stored record after a
        // version conflict, as the message announces, else what was sent.
        pageHeader(con, "更改客戶" + html(caption) + "錯誤");
        redMessage(con, errors);
        Page p(con);
        p << "<CENTER><FORM action='' method=post>";
        hiddenField(p, "page", f.updatePage);
        hiddenField(p, "session", session);
        hiddenField(p, "oid", oid);
        // The version written is the stored one, so after a conflict the next submission is
        // compared against the current record.
        hiddenField(p, "version", cursor->version);
        if (stale)
            classForm<T>(p, cursor->id, cursor->name, true);
        else
            classForm<T>(p, id, name, true);
        p << "<P><INPUT class=button type=submit value=更改>";
        backToListButton(p, f, session);
        p << "</FORM></CENTER>";
        return pageFooter(con);
    }

    cursor->id = id;
    cursor->name = name;
    // The version counts through 8 unsigned bits, so it wraps instead of overflowing: a stored -1
    // is 255, plus one is 256, and that converts back to 0.
    cursor->version = int8_t(uint8_t(cursor->version) + 1);
    cursor.update();

    pageHeader(con, "成功更改客戶" + html(caption));
    Page p(con);
    classTable(p, id, name);
    p << "<P><CENTER>";
    backToListButton(p, f, session);
    p << "</CENTER>";
    return pageFooter(con);
}

template <class T>
bool deleteClassForm(WWWconnection& con)
{
    const Family& f = family<T>();
    int32_t session = checkSession(con, permSetup);
    if (session == 0) return true;
    std::string caption = captionOf<T>();
    // A read-only cursor is enough: this page only shows the record and a button whose link
    // carries its oid to the delete page.
    dbCursor<T> cursor;
    int32_t oid = 0;
    if (!findRequested(con, cursor, oid)) return notFound(con, caption);

    pageHeader(con, "刪除客戶" + html(caption) + "確認");
    Page p(con);
    classTable(p, cursor->id, cursor->name);
    p << "<P><CENTER>" << "是否確認刪除以上" << html(caption) << "確認" << "<P>"
      << "<input type=button class=button value='是, 立即刪除' onClick=\"location='?page=" << f.deletePage
      << "&session=" << number(session) << "&oid=" << number(cursor->oid) << "';\">";
    backButton(p);
    p << "</CENTER>";
    return pageFooter(con);
}

template <class T>
bool deleteClass(WWWconnection& con)
{
    const Family& f = family<T>();
    int32_t session = checkSession(con, permSetup);
    if (session == 0) return true;
    std::string caption = captionOf<T>();
    dbCursor<T> cursor(dbCursorForUpdate);
    int32_t oid = 0;
    if (!findRequested(con, cursor, oid)) return notFound(con, caption);

    // Only the family's own customer field keeps a value in use.
    dbReference<T> ref(cursor.getOid());
    dbQuery byValue;
    // The condition reads usedBy followed by ref, such as category= this record's reference; any
    // customer it finds stops the deletion before anything is removed.
    byValue = f.usedBy, ref;
    dbCursor<Customer> users;
    if (users.select(byValue) != 0) return errorPage(con, "還有客戶資料使用這資料, 不能刪除.");

    pageHeader(con, "成功刪除客戶" + html(caption));
    Page p(con);
    p << "<CENTER>以下客戶" << html(caption) << "己成功被刪除:<P>";
    classTable(p, cursor->id, cursor->name);
    p << "<P>";
    backToListButton(p, f, session);
    p << "</CENTER>";
    // Removal waits until classTable has read the record's id and name through the cursor for the
    // success page.
    cursor.remove();
    return pageFooter(con);
}

}  // namespace

// Each public page function instantiates one template for one record type; the seven functions of
// a family carry the same names as that family's Family entries.
bool searchCustomerCategory(WWWconnection& con) { return searchClass<CustomerCategory>(con); }
bool insertCustomerCategoryForm(WWWconnection& con) { return insertClassForm<CustomerCategory>(con); }
bool insertCustomerCategory(WWWconnection& con) { return insertClass<CustomerCategory>(con); }
bool updateCustomerCategoryForm(WWWconnection& con) { return updateClassForm<CustomerCategory>(con); }
bool updateCustomerCategory(WWWconnection& con) { return updateClass<CustomerCategory>(con); }
bool deleteCustomerCategoryForm(WWWconnection& con) { return deleteClassForm<CustomerCategory>(con); }
bool deleteCustomerCategory(WWWconnection& con) { return deleteClass<CustomerCategory>(con); }

bool searchCustomerLevel(WWWconnection& con) { return searchClass<CustomerLevel>(con); }
bool insertCustomerLevelForm(WWWconnection& con) { return insertClassForm<CustomerLevel>(con); }
bool insertCustomerLevel(WWWconnection& con) { return insertClass<CustomerLevel>(con); }
bool updateCustomerLevelForm(WWWconnection& con) { return updateClassForm<CustomerLevel>(con); }
bool updateCustomerLevel(WWWconnection& con) { return updateClass<CustomerLevel>(con); }
bool deleteCustomerLevelForm(WWWconnection& con) { return deleteClassForm<CustomerLevel>(con); }
bool deleteCustomerLevel(WWWconnection& con) { return deleteClass<CustomerLevel>(con); }

bool searchCustomerArea(WWWconnection& con) { return searchClass<CustomerArea>(con); }
bool insertCustomerAreaForm(WWWconnection& con) { return insertClassForm<CustomerArea>(con); }
bool insertCustomerArea(WWWconnection& con) { return insertClass<CustomerArea>(con); }
bool updateCustomerAreaForm(WWWconnection& con) { return updateClassForm<CustomerArea>(con); }
bool updateCustomerArea(WWWconnection& con) { return updateClass<CustomerArea>(con); }
bool deleteCustomerAreaForm(WWWconnection& con) { return deleteClassForm<CustomerArea>(con); }
bool deleteCustomerArea(WWWconnection& con) { return deleteClass<CustomerArea>(con); }
