// Contact notes on the customer's change page and the follow-up list, over
// HTTP.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_dates.h"
#include "support/customer_app.h"
#include "support/direct_records.h"

namespace {

// Drives the customer-note pages through CustomerApp's HTTP helpers: adding notes, listing them on
// the change page, closing and deleting them, and the follow-up list with its paging and
// per-employee rights. SetUp makes Amy, logs her in and adds two customers, one created by Amy and
// one without a creator, which the tests treat as the administrator's. Every helper takes an
// optional session; the tests treat calls left at 0 as made by the administrator. Records are set
// up either over HTTP or directly through t.addNote, whose trailing arguments the tests use as
// follow-up flag, day offset from today and done flag.
class CustomerNotesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Amy gets neither right 16 nor 32, so in these tests she reaches only customers she
        // created and closes or deletes only notes she wrote.
        amy = t.app.addEmployee("amy", "pass", 1 | 8, "Amy");
        amySession = t.app.login("amy", "pass");
        ASSERT_GT(amySession, 0);
        // No createdBy here, so this customer is not Amy's and only sessions with right 32 or the
        // administrator reach it.
        mine = t.addCustomer({.id = "40000", .name = "Admin's customer"});
        amys = t.addCustomer({.id = "40001", .name = "Amy's customer", .createdBy = amy});
    }
    HttpReply addNote(int32_t customer, const std::string& text, const std::string& followUp = "",
                      const std::string& kind = "拜訪", int32_t as = 0)
    {
        // followUp defaults to empty, which the tests treat as a note with no follow-up date.
        return t.post({{"page", "insertCustomerNote"},
                       {"oid", str(customer)},
                       {"kind", kind},
                       {"text", text},
                       {"followUp", followUp}},
                      as);
    }
    HttpReply noteAction(const char* page, int32_t customer, oid_t note, int32_t as = 0)
    {
        return t.post({{"page", page}, {"oid", str(customer)}, {"note", str(note)}}, as);
    }
    std::string changePage(int32_t customer, int32_t as = 0)
    {
        return t.get("page=updateCustomerForm&oid=" + str(customer), as).body;
    }
    // 完成 pressed on the follow-up list at `index`.
    HttpReply doneOnList(int32_t customer, oid_t note, int64_t index, int32_t as = 0)
    {
        // The back and index fields make the reply return to the follow-up list at that offset
        // instead of the customer's page.
        return t.post({{"page", "updateCustomerNote"},
                       {"oid", str(customer)},
                       {"note", str(note)},
                       {"back", "followUps"},
                       {"index", str(index)}},
                      as);
    }
    bool isDone(oid_t note)
    {
        // Reads the flag straight from storage rather than from a page, so a refused request that
        // still rendered something cannot pass as done.
        dbCursor<CustomerNote> c;
        bool done = c.at(note)->done;
        // Commits after the read so the cursor's access does not stay open into the next request.
        t.app.database().commit();
        return done;
    }

    CustomerApp t;
    int32_t amy = 0, amySession = 0, mine = 0, amys = 0;
};

TEST_F(CustomerNotesTest, NotesAreAddedAndShownNewestFirstBelowTheForm)
{
    // A date one day ahead, in the form an HTML date input sends.
    std::string tomorrow = inputDate(dayStart(dbDateTime::current(), 1));
    HttpReply r = addNote(mine, "First call <b>\nasked for a quote", tomorrow, "電話");
    EXPECT_TRUE(has(r.body, "<title>成功加入聯絡記錄</title>")) << r.body;
    EXPECT_TRUE(has(r.body, "?page=updateCustomerForm&session=" + str(t.session) + "&oid=" + str(mine)));
    t.addNote(mine, t.admin, "Second, written later");  // same second: the newer record first

    std::string page = changePage(mine);
    size_t notes = page.find("聯絡記錄</TR>");
    ASSERT_NE(notes, std::string::npos) << page;
    EXPECT_LT(page.find("</FORM></CENTER>"), notes);  // below the change form, not inside it
    // The markup in the text must arrive escaped and the newline turned into <BR>, so user text
    // cannot inject tags.
    size_t second = page.find("Second, written later"), first = page.find("First call &lt;b&gt;<BR>asked for a quote");
    ASSERT_NE(first, std::string::npos) << page;
    EXPECT_LT(second, first);
    EXPECT_TRUE(has(page, "<TD>電話<TD>First call"));
    // The follow-up date is shown in the short form, not the input form.
    EXPECT_TRUE(has(page, "<TD>" + shortDate(dayStart(dbDateTime::current(), 1))));
    EXPECT_TRUE(has(page, "<select name=kind><option value='電話'>電話</option><option value='拜訪'>拜訪</option>"));
    EXPECT_TRUE(has(page, "<input type=date name=followUp"));
}

TEST_F(CustomerNotesTest, BadNotesAreRefusedAndNothingIsStored)
{
    struct Case {
        const char* kind;
        std::string text;
        const char* followUp;
        const char* message;
    } cases[] = {
        {"聊天", "text", "", "類別錯誤."},
        {"電話", " \r\n ", "", "請輸入內容."},
        {"電話", std::string(9000, 'x'), "", "內容太長."},
        {"電話", "text", "2026-02-30", "跟進日期錯誤"},
        {"電話", "text", "tomorrow", "跟進日期錯誤"},
        {"電話", "text", "2026-1-2x", "跟進日期錯誤"},
    };
    // Each case must give both the refusal title and its own message; the message streamed on
    // failure names which case broke.
    for (const Case& c : cases) {
        HttpReply r = addNote(mine, c.text, c.followUp, c.kind);
        EXPECT_TRUE(has(r.body, "<title>無法加入聯絡記錄</title>")) << c.message;
        EXPECT_TRUE(has(r.body, c.message)) << r.body;
    }
    // After all six refusals no note exists, so a refusal stores nothing even partly.
    EXPECT_EQ(t.rows<CustomerNote>(), 0u);
    // Slashes and unpadded month and day are accepted, unlike the trailing letter refused above.
    EXPECT_TRUE(has(addNote(mine, "ok", "2026/1/2").body, "成功加入聯絡記錄"));
    // An oid that names no customer is refused before any note is made.
    EXPECT_TRUE(has(t.post({{"page", "insertCustomerNote"}, {"oid", "999999"}, {"kind", "電話"}, {"text", "x"}}).body,
                    "客戶錯誤."));
}

TEST_F(CustomerNotesTest, WithoutRight32OnlyOwnCustomersNotes)
{
    t.addNote(mine, t.admin, "Admin secret note");
    // Amy cannot read or add notes on a customer she is not responsible for.
    EXPECT_FALSE(has(changePage(mine, amySession), "Admin secret note"));
    EXPECT_TRUE(has(addNote(mine, "sneaky", "", "電話", amySession).body, "員工沒有使用這功能的權限."));
    // Still only the administrator's note: the refused add left no row.
    EXPECT_EQ(t.rows<CustomerNote>(), 1u);
    // On her own customer she can.
    EXPECT_TRUE(has(addNote(amys, "Amy note", "", "電話", amySession).body, "成功加入聯絡記錄"));
    EXPECT_TRUE(has(changePage(amys, amySession), "Amy note"));
}

TEST_F(CustomerNotesTest, OwnNotesAreClosedAndDeletedOthersOnlyWithRight16)
{
    // Both notes are open with a follow-up three days ahead; only the author differs.
    oid_t adminsNote = t.addNote(amys, t.admin, "by admin", true, 3);
    oid_t amysNote = t.addNote(amys, amy, "by amy", true, 3);
    std::string page = changePage(amys, amySession);
    EXPECT_EQ(count(page, "value='完成'"), 1u);  // only on her own note
    EXPECT_EQ(count(page, "value='刪除'"), 1u);

    EXPECT_TRUE(has(noteAction("updateCustomerNote", amys, adminsNote, amySession).body, "員工沒有使用這功能的權限."));
    EXPECT_TRUE(has(noteAction("deleteCustomerNote", amys, adminsNote, amySession).body, "員工沒有使用這功能的權限."));
    EXPECT_TRUE(has(noteAction("updateCustomerNote", amys, amysNote, amySession).body, "成功更改聯絡記錄"));
    EXPECT_TRUE(has(changePage(amys, amySession), " (已完成)"));
    // A note named together with another customer is not found.
    EXPECT_TRUE(has(noteAction("deleteCustomerNote", mine, amysNote).body, "聯絡記錄錯誤."));
    // The customer's own oid is not a note id, so a note id must name a note of that customer.
    EXPECT_TRUE(has(noteAction("deleteCustomerNote", amys, oid_t(amys)).body, "聯絡記錄錯誤."));
    // The administrator has right 16.
    EXPECT_TRUE(has(noteAction("deleteCustomerNote", amys, amysNote).body, "成功刪除聯絡記錄"));
    // Only the administrator's note remains after deleting Amy's.
    EXPECT_EQ(t.rows<CustomerNote>(), 1u);
}

TEST_F(CustomerNotesTest, DeletingTheCustomerDeletesItsNotes)
{
    t.addNote(mine, t.admin, "one");
    t.addNote(mine, t.admin, "two");
    t.addNote(amys, amy, "stays");
    EXPECT_TRUE(has(t.get("page=deleteCustomer&oid=" + str(mine)).body, "成功刪除客戶"));
    // Both notes of the deleted customer go; the note on Amy's customer stays.
    EXPECT_EQ(t.rows<CustomerNote>(), 1u);
}

TEST_F(CustomerNotesTest, FollowUpsDueOverdueAndComingFourteenDays)
{
    // Offsets run from three days overdue to fifteen ahead; the list keeps only open notes due up
    // to fourteen days ahead.
    t.addNote(mine, t.admin, "overdue", true, -3);
    t.addNote(mine, t.admin, "due today", true, 0);
    t.addNote(mine, t.admin, "in five days", true, 5);
    t.addNote(mine, t.admin, "in fourteen days", true, 14);
    t.addNote(mine, t.admin, "in fifteen days", true, 15);
    t.addNote(mine, t.admin, "done already", true, -1, true);
    t.addNote(mine, t.admin, "no follow-up");
    t.addNote(amys, amy, "amy follow-up", true, 1);

    HttpReply r = t.get("page=followUps");
    EXPECT_TRUE(has(r.body, "<title>跟進事項</title>"));
    // The heading that separates due-and-overdue rows from the coming ones; every position check
    // below is made against it.
    size_t split = r.body.find("未來十四日");
    ASSERT_NE(split, std::string::npos) << r.body;
    auto at = [&](const char* text) { return r.body.find(text); };
    EXPECT_LT(at("overdue"), at("due today"));
    EXPECT_LT(at("due today"), split);
    EXPECT_GT(at("in five days"), split);
    EXPECT_LT(at("in five days"), at("in fourteen days"));
    // Beyond fourteen days, already done, without a follow-up, or on a customer the default list
    // does not cover: none may appear.
    for (const char* absent : {"in fifteen days", "done already", "no follow-up", "amy follow-up"})
        EXPECT_FALSE(has(r.body, absent)) << absent;
    EXPECT_TRUE(has(r.body, "<a href='?page=updateCustomerForm&session=" + str(t.session) + "&oid=" + str(mine) + "'>"));

    // Everyone's with right 32; without it the choice is not there.
    r = t.get("page=followUps&all=1");
    EXPECT_TRUE(has(r.body, "amy follow-up"));
    EXPECT_TRUE(has(r.body, "<TD>Amy<TD>"));
    // Amy asks for all=1 too, but without right 32 she gets only her own list and no link offering
    // it.
    r = t.get("page=followUps&all=1", amySession);
    EXPECT_TRUE(has(r.body, "amy follow-up"));
    EXPECT_FALSE(has(r.body, "overdue"));
    EXPECT_FALSE(has(r.body, "all=1"));
}

TEST_F(CustomerNotesTest, FollowUpsArePagedOverdueBeforeComing)
{
    // Two rows per page, so five open follow-ups make three pages at offsets 0, 2 and 4.
    setListRows(t.app, 2);
    t.addNote(mine, t.admin, "coming-b", true, 4);
    // Added out of date order to show the list sorts by follow-up date, not by insertion.
    t.addNote(mine, t.admin, "overdue-a", true, -2);
    t.addNote(mine, t.admin, "due-today", true, 0);
    t.addNote(mine, t.admin, "coming-a", true, 3);
    t.addNote(mine, t.admin, "overdue-b", true, -1);
    t.addNote(mine, t.admin, "closed", true, -1, true);
    const std::string s = str(t.session);
    struct Case {
        const char* index;
        std::vector<const char*> shown;  // in this order
        const char* range;
        bool previous, next;
    } cases[] = {
        {"0", {"overdue-a", "overdue-b"}, "總數: 5 --- 顯示: 1 至 2", false, true},
        {"2", {"due-today", "未來十四日", "coming-a"}, "總數: 5 --- 顯示: 3 至 4", true, true},
        {"4", {"未來十四日", "coming-b"}, "總數: 5 --- 顯示: 5 至 5", true, false},
        {"99", {"未來十四日", "coming-b"}, "總數: 5 --- 顯示: 5 至 5", true, false},  // past the end: the last page
    };
    const char* all[] = {"overdue-a", "overdue-b", "due-today", "coming-a", "coming-b", "closed"};
    for (const Case& c : cases) {
        std::string page = t.get(std::string("page=followUps&index=") + c.index).body;
        SCOPED_TRACE(c.index);
        EXPECT_TRUE(has(page, c.range)) << page;
        // Section totals count every row in the section, not just those on the current page.
        EXPECT_TRUE(has(page, "今日及過期</b> (總數: 3)"));
        EXPECT_TRUE(has(page, "未來十四日</b> (總數: 2)"));
        // Each search starts at the previous hit, so the texts must occur in the listed order; on
        // a miss the position stays, so one miss does not fail all later texts.
        size_t at = 0;
        for (const char* text : c.shown) {
            size_t found = page.find(text, at);
            EXPECT_NE(found, std::string::npos) << text;
            at = found == std::string::npos ? at : found;
        }
        for (const char* text : all) {
            // Every note not expected on this page, including the closed one, must be absent.
            if (std::find(c.shown.begin(), c.shown.end(), std::string_view(text)) == c.shown.end()) {
                EXPECT_FALSE(has(page, text)) << text;
            }
        }
        // The previous and next buttons appear exactly where the case says, each linking back to
        // the list with the session.
        EXPECT_EQ(has(page, "value='上一頁' onClick=\"location='?page=followUps&session=" + s + "&index="), c.previous);
        EXPECT_EQ(has(page, "value='下一頁' onClick=\"location='?page=followUps&session=" + s + "&index="), c.next);
    }
    // The buttons keep everyone's list.
    EXPECT_TRUE(has(t.get("page=followUps&all=1").body, "&session=" + s + "&index=2&all=1'\">"));
    // A non-numeric index is answered with a not-found page rather than treated as 0.
    EXPECT_TRUE(has(t.get("page=followUps&index=x").body, "404"));
}

TEST_F(CustomerNotesTest, DoneOnTheFollowUpListRemovesTheRowAndComesBack)
{
    // Two rows per page: the two due notes fill offset 0 and coming-one is alone at offset 2.
    setListRows(t.app, 2);
    oid_t first = t.addNote(mine, t.admin, "first-due", true, -2);
    t.addNote(mine, t.admin, "second-due", true, -1);
    oid_t coming = t.addNote(mine, t.admin, "coming-one", true, 2);
    std::string page = t.get("page=followUps&index=2").body;
    // Each 完成 form on the list carries the note, back=followUps and the current index as hidden
    // fields.
    EXPECT_TRUE(has(page, "<INPUT type=hidden value=" + str(coming) + " name=note><INPUT type=hidden value=followUps "
                          "name=back><INPUT type=hidden value=2 name=index><INPUT class=button type=submit value='完成'>"))
        << page;

    // From the first page: the rows move up, the page stays.
    HttpReply r = doneOnList(mine, first, 0);
    EXPECT_TRUE(has(r.body, "<title>跟進事項</title>")) << r.body;
    EXPECT_TRUE(has(r.body, "聯絡記錄已完成."));
    // Three rows became two, and offset 0 still shows the first page with the remaining rows moved
    // up.
    EXPECT_TRUE(has(r.body, "總數: 2 --- 顯示: 1 至 2"));
    EXPECT_FALSE(has(r.body, "first-due"));
    EXPECT_TRUE(has(r.body, "second-due"));
    EXPECT_TRUE(has(r.body, "coming-one"));
    EXPECT_TRUE(isDone(first));
    // The only row of the last page: back on the page before it.
    r = doneOnList(mine, coming, 2);
    // Closing the only row at offset 2 leaves one row, so the reply shows the page before: rows 1
    // to 1.
    EXPECT_TRUE(has(r.body, "總數: 1 --- 顯示: 1 至 1")) << r.body;
    EXPECT_TRUE(has(r.body, "未來十四日</b> (總數: 0)<P>沒有資料"));
    // The customer's page keeps its own way back.
    oid_t other = t.addNote(mine, t.admin, "from the customer", true, 1);
    // Without back and index the reply links to the customer's change page, as after adding a
    // note.
    r = noteAction("updateCustomerNote", mine, other);
    EXPECT_TRUE(has(r.body, "成功更改聯絡記錄"));
    EXPECT_TRUE(has(r.body, "?page=updateCustomerForm&session=" + str(t.session) + "&oid=" + str(mine)));
}

TEST_F(CustomerNotesTest, FollowUpListOffersDoneOnlyWhereTheNotePageAllowsIt)
{
    // Bob has right 32 to see others' customers but not right 16, so he may close only his own
    // notes.
    int32_t bob = t.app.addEmployee("bob", "pass", 1 | 8 | 32, "Bob");  // others' customers, no right 16
    int32_t bobSession = t.app.login("bob", "pass");
    int32_t bobs = t.addCustomer({.id = "40002", .name = "Bob's customer", .createdBy = bob});
    oid_t adminsNote = t.addNote(amys, t.admin, "admin-on-amys", true, -1);
    oid_t amysNote = t.addNote(amys, amy, "amy-own", true, -1);
    oid_t bobsNote = t.addNote(bobs, bob, "bob-own", true, -1);
    // Amy wrote it, but the customer is no longer hers.
    oid_t movedNote = t.addNote(mine, amy, "amy-on-moved", true, -1);

    std::string amyList = t.get("page=followUps&all=1", amySession).body;
    EXPECT_TRUE(has(amyList, "amy-own"));
    EXPECT_FALSE(has(amyList, "admin-on-amys"));  // not hers, and no right 32
    EXPECT_FALSE(has(amyList, "bob-own"));
    // Amy wrote two of the listed notes, but the one on the administrator's customer gets no
    // button, because she could not close it there either.
    EXPECT_EQ(count(amyList, "value='完成'"), 1u);  // none on the moved customer's note
    EXPECT_TRUE(has(amyList, "value=" + str(amysNote) + " name=note>"));

    std::string bobList = t.get("page=followUps&all=1", bobSession).body;
    EXPECT_TRUE(has(bobList, "admin-on-amys"));
    EXPECT_TRUE(has(bobList, "amy-own"));
    // Bob sees Amy's customer's notes through right 32, yet only his own note offers the button.
    EXPECT_EQ(count(bobList, "value='完成'"), 1u);  // only his own
    EXPECT_TRUE(has(bobList, "value=" + str(bobsNote) + " name=note>"));

    struct Case {
        int32_t session;
        int32_t customer;
        oid_t note;
    } refused[] = {
        {amySession, amys, adminsNote},  // another's note, no right 16
        {bobSession, amys, adminsNote},  // right 32 but not 16
        {amySession, mine, movedNote},   // her note on a customer she may not reach
    };
    // Each refusal is checked both in the reply and in storage, so a wrong message with a stored
    // change still fails.
    for (const Case& c : refused) {
        EXPECT_TRUE(has(doneOnList(c.customer, c.note, 0, c.session).body, "員工沒有使用這功能的權限.")) << c.note;
        EXPECT_FALSE(isDone(c.note)) << c.note;
    }
    // His own note on his own customer closes without right 16.
    EXPECT_TRUE(has(doneOnList(bobs, bobsNote, 0, bobSession).body, "聯絡記錄已完成."));
    EXPECT_TRUE(isDone(bobsNote));
    // With right 16 the administrator closes anyone's.
    EXPECT_TRUE(has(doneOnList(amys, adminsNote, 0).body, "聯絡記錄已完成."));
    EXPECT_TRUE(has(doneOnList(amys, amysNote, 0).body, "聯絡記錄已完成."));
    EXPECT_TRUE(isDone(amysNote));
}

TEST_F(CustomerNotesTest, TheMenuOffersFollowUpsWithRight8)
{
    EXPECT_TRUE(has(t.get("page=mainMenu", amySession).body, "?page=followUps&session=" + str(amySession)));
    int32_t clerk = t.app.addEmployee("clerk", "pass", 1, "Clerk");
    (void)clerk;
    // The clerk has only right 1: the menu lacks the link and a direct request is refused.
    int32_t clerkSession = t.app.login("clerk", "pass");
    EXPECT_FALSE(has(t.get("page=mainMenu", clerkSession).body, "followUps"));
    EXPECT_TRUE(has(t.get("page=followUps", clerkSession).body, "員工沒有使用這功能的權限."));
}

}  // namespace
