// Finding customers: the any-text search, the sortable list and the
// duplicate warning, over HTTP.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/customer_app.h"

namespace {

// Drives customer search and the duplicate check on insert and update over HTTP through
// CustomerApp. codes fetches the search page with a query string and pulls each listed customer's
// code out of the HTML, so tests compare whole lists in page order. It finds rows by the fixed
// cells just before the code column, so it picks up only rows whose cells read exactly VIP and 香港.
// Customers are seeded directly with t.addCustomer; a seeded customer with code 10000 and a page
// size of twenty also show in the results.
class CustomerSearchTest : public ::testing::Test {
protected:
    // The codes of the listed customers, in list order.
    std::vector<std::string> codes(const std::string& query)
    {
        std::string body = t.get("page=searchCustomer" + query).body;
        std::vector<std::string> out;
        const std::string cell = "<TD>VIP<TD>香港<TD>";
        // Searching again from one past each hit finds every row; the code runs up to the next
        // tag.
        for (size_t at = body.find(cell); at != std::string::npos; at = body.find(cell, at + 1)) {
            size_t start = at + cell.size();
            out.push_back(body.substr(start, body.find('<', start) - start));
        }
        return out;
    }
    CustomerApp t;
};

using Codes = std::vector<std::string>;

TEST_F(CustomerSearchTest, OneBoxFindsAnyPartRegardlessOfCaseWidthAndTelephonePunctuation)
{
    // The telephone is stored with a country prefix, spaces and a dash, so the cases below match
    // it by digits alone.
    t.addCustomer({.id = "A-100", .name = "ABC Trading", .lastUpdate = 2000000, .telephone = "+852 2100-0000"});
    t.addCustomer({.id = "A-200", .name = "Ｘｙｚ 有限公司", .lastUpdate = 2000001, .telephone = "2100 1111"});
    struct Case {
        std::string q;
        Codes codes;
    } cases[] = {
        {"abc", {"A-100"}},
        {"abc+trading", {"A-100"}},
        {urlEncode("ＡＢＣ"), {"A-100"}},
        {"xyz", {"A-200"}},
        {urlEncode("有限"), {"10000", "A-200"}},  // the seeded customer's name has it too
        {"21000000", {"A-100"}},
        {urlEncode("2100-0000"), {"A-100"}},
        {"85221000000", {"A-100"}},
        {"a-2", {"A-200"}},                        // the code, without its dash
        {"nothing+like+it", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(codes("&q=" + c.q), c.codes) << c.q;

    // The box is above the other filters and combines with them.
    HttpReply r = t.get("page=searchCustomer&q=abc");
    EXPECT_TRUE(has(r.body, "搜尋: <INPUT size=40 name=q value='abc'>"));
    EXPECT_LT(r.body.find("name=q"), r.body.find("<select name=category>"));
    // The box narrows together with the name filter: 2100 alone matches both customers, the name
    // keeps one.
    EXPECT_EQ(codes("&q=2100&name=Trading"), Codes{"A-100"});
    // Percent-encoded bytes that form no valid text match nothing rather than failing the page.
    EXPECT_EQ(codes("&q=%ff%27"), Codes{});  // odd bytes are just text
}

TEST_F(CustomerSearchTest, HeadersSortAndTheOrderTravelsWithPagingAndFilters)
{
    // Twenty-five customers with codes alternating upper and lower case C, so case-blind sorting
    // shows in the order; lastUpdate rises with i, making Cy the newest.
    for (int i = 0; i < 25; i++) {
        std::string code = "C" + std::string(1, char('a' + i));
        t.addCustomer({.id = i % 2 == 0 ? code : "c" + std::string(1, char('a' + i)), .name = "Same", .lastUpdate = 3000000 + i});
    }
    std::string s = str(t.session);
    HttpReply r = t.get("page=searchCustomer&q=same");
    EXPECT_TRUE(has(r.body, "<TH width=50><a href='?page=searchCustomer&session=" + s + "&q=same&sort=id'>編號</a>"));
    r = t.get("page=searchCustomer&q=same&sort=id");
    // Once sorted by a column, its header shows ▲ and links to the descending order.
    EXPECT_TRUE(has(r.body, "&q=same&sort=id&desc=1'>編號 ▲</a>"));
    EXPECT_TRUE(has(r.body, "<INPUT type=hidden value='id' name=sort>"));
    // The next-page link carries the query and sort, so page two keeps the order.
    EXPECT_TRUE(has(r.body, "&index=20&q=same&sort=id'\">"));

    Codes ascending = codes("&q=same&sort=id");
    ASSERT_EQ(ascending.size(), 20u);
    EXPECT_EQ(ascending[0], "Ca");  // letters without regard to case
    EXPECT_EQ(ascending[1], "cb");
    Codes rest = codes("&q=same&sort=id&index=20");
    // Twenty per page leaves these five, still case-blind ascending, for offset 20.
    EXPECT_EQ(rest, (Codes{"Cu", "cv", "Cw", "cx", "Cy"}));
    Codes descending = codes("&q=same&sort=id&desc=1");
    EXPECT_EQ(descending[0], "Cy");
    EXPECT_TRUE(has(t.get("page=searchCustomer&q=same&sort=id&desc=1").body, "'>編號 ▼</a>"));
    // Not a column: the usual order, newest change first.
    EXPECT_EQ(codes("&q=same&sort=oid")[0], "Cy");
    EXPECT_EQ(codes("&q=same&sort=name&desc=1&index=0").size(), 20u);
}

TEST_F(CustomerSearchTest, DuplicatesAreShownAndNothingIsStoredUntilConfirmed)
{
    int32_t abc = t.addCustomer({.id = "D-1", .name = "ABC Trading Co.", .telephone = "2100-0000"});
    size_t before = t.rows<Customer>();
    // The name differs from D-1's only in case, doubled space and missing period, yet it is
    // flagged.
    HttpReply r = t.post(t.customerForm("insertCustomer", "D-2", "abc  trading co", "555 1234"));
    EXPECT_TRUE(has(r.body, "<title>可能重複的客戶</title>")) << r.body;
    EXPECT_TRUE(has(r.body, "<TD>D-1<TD>ABC Trading Co.<TD>2100-0000"));
    EXPECT_TRUE(has(r.body, "?page=updateCustomerForm&session=" + str(t.session) + "&oid=" + str(abc)));
    EXPECT_TRUE(has(r.body, "<INPUT class=button type=submit value=仍然儲存>"));
    // Hidden fields resend the values exactly as typed, so confirming stores what was entered.
    EXPECT_TRUE(has(r.body, "<INPUT type=hidden name='name' value='abc  trading co'>"));
    EXPECT_EQ(t.rows<Customer>(), before);

    auto confirmed = t.customerForm("insertCustomer", "D-2", "abc  trading co", "555 1234");
    // confirmDuplicate=1 skips the check and stores the customer.
    confirmed["confirmDuplicate"] = "1";
    EXPECT_TRUE(has(t.post(confirmed).body, "成功加入客戶"));
    EXPECT_EQ(t.rows<Customer>(), before + 1);

    // The same telephone by its digits, and the same code.
    EXPECT_TRUE(has(t.post(t.customerForm("insertCustomer", "D-3", "Other", "(2100) 0000")).body, "可能重複的客戶"));
    EXPECT_TRUE(has(t.post(t.customerForm("insertCustomer", "D-1", "Other", "")).body, "可能重複的客戶"));
    // New code, name and no telephone: nothing matches, so it is stored at once.
    EXPECT_TRUE(has(t.post(t.customerForm("insertCustomer", "D-4", "Other", "")).body, "成功加入客戶"));

    // A change that keeps the name and telephone is not asked again; one
    // that takes another customer's telephone is.
    int32_t other = t.oidOf<Customer>("Other");
    auto change = t.customerForm("updateCustomer", "D-4", "Other", "");
    change["oid"] = str(other);
    change["version"] = "0";
    change["remark"] = "changed";
    EXPECT_TRUE(has(t.post(change).body, "成功更改客戶"));
    // The first change raised the version to 1; the form must send it for the next change to be
    // accepted.
    change["version"] = "1";
    change["telephone"] = "21000000";
    r = t.post(change);
    EXPECT_TRUE(has(r.body, "可能重複的客戶"));
    // The duplicate warning keeps the version, so confirming does not fail the version check.
    EXPECT_TRUE(has(r.body, "<INPUT type=hidden name='version' value='1'>"));
    change["confirmDuplicate"] = "1";
    EXPECT_TRUE(has(t.post(change).body, "成功更改客戶"));
}

TEST_F(CustomerSearchTest, DuplicatesOfOtherEmployeesAreOnlyCounted)
{
    t.addCustomer({.id = "E-1", .name = "Hidden Ltd", .telephone = "29990000"});
    int32_t amy = t.app.addEmployee("amy", "pass", 1 | 8, "Amy");
    int32_t amySession = t.app.login("amy", "pass");
    auto form = t.customerForm("insertCustomer", "E-2", "hidden ltd", "");
    form["createdBy"] = str(amy);
    HttpReply r = t.post(form, amySession);
    // Amy has no right 32, so the match on the administrator's customer is only counted and its
    // details stay hidden.
    EXPECT_TRUE(has(r.body, "另有 1 個由其他員工負責的客戶資料相同."));
    EXPECT_FALSE(has(r.body, "Hidden Ltd"));
}

}  // namespace
