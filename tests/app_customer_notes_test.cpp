// Contact notes on the customer's change page and the follow-up list, over
// HTTP.

#include <gtest/gtest.h>

#include <string>

#include "app/page_dates.h"
#include "support/customer_app.h"

namespace {

class CustomerNotesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        amy = t.app.addEmployee("amy", "pass", 1 | 8, "Amy");
        amySession = t.app.login("amy", "pass");
        ASSERT_GT(amySession, 0);
        mine = t.addCustomer({.id = "40000", .name = "Admin's customer"});
        amys = t.addCustomer({.id = "40001", .name = "Amy's customer", .createdBy = amy});
    }
    HttpReply addNote(int32_t customer, const std::string& text, const std::string& followUp = "",
                      const std::string& kind = "拜訪", int32_t as = 0)
    {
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

    CustomerApp t;
    int32_t amy = 0, amySession = 0, mine = 0, amys = 0;
};

TEST_F(CustomerNotesTest, NotesAreAddedAndShownNewestFirstBelowTheForm)
{
    std::string tomorrow = inputDate(dayStart(dbDateTime::current(), 1));
    HttpReply r = addNote(mine, "First call <b>\nasked for a quote", tomorrow, "電話");
    EXPECT_TRUE(has(r.body, "<title>成功加入聯絡記錄</title>")) << r.body;
    EXPECT_TRUE(has(r.body, "?page=updateCustomerForm&session=" + str(t.session) + "&oid=" + str(mine)));
    t.addNote(mine, t.admin, "Second, written later");  // same second: the newer record first

    std::string page = changePage(mine);
    size_t notes = page.find("聯絡記錄</TR>");
    ASSERT_NE(notes, std::string::npos) << page;
    EXPECT_LT(page.find("</FORM></CENTER>"), notes);  // below the change form, not inside it
    size_t second = page.find("Second, written later"), first = page.find("First call &lt;b&gt;<BR>asked for a quote");
    ASSERT_NE(first, std::string::npos) << page;
    EXPECT_LT(second, first);
    EXPECT_TRUE(has(page, "<TD>電話<TD>First call"));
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
    for (const Case& c : cases) {
        HttpReply r = addNote(mine, c.text, c.followUp, c.kind);
        EXPECT_TRUE(has(r.body, "<title>無法加入聯絡記錄</title>")) << c.message;
        EXPECT_TRUE(has(r.body, c.message)) << r.body;
    }
    EXPECT_EQ(t.rows<CustomerNote>(), 0u);
    EXPECT_TRUE(has(addNote(mine, "ok", "2026/1/2").body, "成功加入聯絡記錄"));
    EXPECT_TRUE(has(t.post({{"page", "insertCustomerNote"}, {"oid", "999999"}, {"kind", "電話"}, {"text", "x"}}).body,
                    "客戶錯誤."));
}

TEST_F(CustomerNotesTest, WithoutRight32OnlyOwnCustomersNotes)
{
    t.addNote(mine, t.admin, "Admin secret note");
    // Amy cannot read or add notes on a customer she is not responsible for.
    EXPECT_FALSE(has(changePage(mine, amySession), "Admin secret note"));
    EXPECT_TRUE(has(addNote(mine, "sneaky", "", "電話", amySession).body, "員工沒有使用這功能的權限."));
    EXPECT_EQ(t.rows<CustomerNote>(), 1u);
    // On her own customer she can.
    EXPECT_TRUE(has(addNote(amys, "Amy note", "", "電話", amySession).body, "成功加入聯絡記錄"));
    EXPECT_TRUE(has(changePage(amys, amySession), "Amy note"));
}

TEST_F(CustomerNotesTest, OwnNotesAreClosedAndDeletedOthersOnlyWithRight16)
{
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
    EXPECT_TRUE(has(noteAction("deleteCustomerNote", amys, oid_t(amys)).body, "聯絡記錄錯誤."));
    // The administrator has right 16.
    EXPECT_TRUE(has(noteAction("deleteCustomerNote", amys, amysNote).body, "成功刪除聯絡記錄"));
    EXPECT_EQ(t.rows<CustomerNote>(), 1u);
}

TEST_F(CustomerNotesTest, DeletingTheCustomerDeletesItsNotes)
{
    t.addNote(mine, t.admin, "one");
    t.addNote(mine, t.admin, "two");
    t.addNote(amys, amy, "stays");
    EXPECT_TRUE(has(t.get("page=deleteCustomer&oid=" + str(mine)).body, "成功刪除客戶"));
    EXPECT_EQ(t.rows<CustomerNote>(), 1u);
}

TEST_F(CustomerNotesTest, FollowUpsDueOverdueAndComingFourteenDays)
{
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
    size_t split = r.body.find("未來十四日");
    ASSERT_NE(split, std::string::npos) << r.body;
    auto at = [&](const char* text) { return r.body.find(text); };
    EXPECT_LT(at("overdue"), at("due today"));
    EXPECT_LT(at("due today"), split);
    EXPECT_GT(at("in five days"), split);
    EXPECT_LT(at("in five days"), at("in fourteen days"));
    for (const char* absent : {"in fifteen days", "done already", "no follow-up", "amy follow-up"})
        EXPECT_FALSE(has(r.body, absent)) << absent;
    EXPECT_TRUE(has(r.body, "<a href='?page=updateCustomerForm&session=" + str(t.session) + "&oid=" + str(mine) + "'>"));

    // Everyone's with right 32; without it the choice is not there.
    r = t.get("page=followUps&all=1");
    EXPECT_TRUE(has(r.body, "amy follow-up"));
    EXPECT_TRUE(has(r.body, "<TD>Amy<TD>"));
    r = t.get("page=followUps&all=1", amySession);
    EXPECT_TRUE(has(r.body, "amy follow-up"));
    EXPECT_FALSE(has(r.body, "overdue"));
    EXPECT_FALSE(has(r.body, "all=1"));
}

TEST_F(CustomerNotesTest, TheMenuOffersFollowUpsWithRight8)
{
    EXPECT_TRUE(has(t.get("page=mainMenu", amySession).body, "?page=followUps&session=" + str(amySession)));
    int32_t clerk = t.app.addEmployee("clerk", "pass", 1, "Clerk");
    (void)clerk;
    int32_t clerkSession = t.app.login("clerk", "pass");
    EXPECT_FALSE(has(t.get("page=mainMenu", clerkSession).body, "followUps"));
    EXPECT_TRUE(has(t.get("page=followUps", clerkSession).body, "員工沒有使用這功能的權限."));
}

}  // namespace
