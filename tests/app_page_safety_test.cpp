// What a hostile employee can put into records, settings and requests lands
// on the pages as text, never as markup or script; and every page reply
// carries the headers that keep browsers from guessing, framing or leaking.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/record_insert.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "support/app_server.h"
#include "support/direct_records.h"

namespace {

// Substring test used by every check, so only a fragment of a page needs to match.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }
std::string str(int64_t n) { return std::to_string(n); }

// A markup payload; tagAsText is the form it must take on a page, and any page showing it
// unescaped would contain "<img", which the tests reject.
const std::string tag = "<img src=x onerror=alert(1)>";
const std::string tagAsText = "&lt;img src=x onerror=alert(1)&gt;";

// Each test starts logged in as the administrator; get and post add that session to every request.
class PageSafetyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = app.login("admin", "kwirt");
        ASSERT_GT(session, 0);
        s = str(session);
    }

    HttpReply get(const std::string& query) { return app.get(query + "&session=" + s); }
    HttpReply post(std::map<std::string, std::string> fields)
    {
        // fields is taken by value, so the session overwrites any field of that name in the
        // caller's copy only.
        fields["session"] = s;
        return app.post(fields);
    }

    // The three classification captions of the basic setup.
    void setCaptions(const std::string& caption)
    {
        // Writes the same text into all three captions of the row the cursor stands on after
        // selectAll, then commits so the pages read it.
        dbCursor<BasicSetup> c(dbCursorForUpdate);
        c.selectAll();
        c->customerCategory = c->customerLevel = c->customerArea = caption.c_str();
        c.update();
        app.database().commit();
    }

    // Inserts a customer directly, bypassing the insert page and its checks, with creator and
    // modifier set to the employee the cursor finds first.
    int32_t addCustomer(const std::string& id, const std::string& name, const std::string& person)
    {
        Customer r;
        r.id = id.c_str();
        r.name = name.c_str();
        r.person = person.c_str();
        dbCursor<Employee> admin;
        admin.selectAll();
        r.createdBy = r.modifiedBy = dbReference<Employee>(admin.getOid());
        app.database().commit();
        // insertWithOid returns the new object id, which the pages take as their oid parameter.
        oid_t oid = insertWithOid(r);
        app.database().commit();
        return int32_t(oid);
    }

    AppServer app;
    int32_t session = 0;
    std::string s;
};

TEST_F(PageSafetyTest, CaptionsLandAsTextInTitlesMessagesAndErrorPages)
{
    setCaptions(tag);
    struct Case {
        std::string request;
        std::string expected;  // where the caption shows, escaped
    } cases[] = {
        {"page=updateCustomerCategoryForm&oid=999999", "<CENTER>客戶" + tagAsText + "錯誤."},
        {"page=deleteCustomerLevelForm", "<CENTER>客戶" + tagAsText + "錯誤."},
        {"page=deleteCustomerArea&oid=1", "<CENTER>客戶" + tagAsText + "錯誤."},
        {"page=insertCustomerAreaForm", "<title>加入客戶" + tagAsText + "</title>"},
        {"page=insertCustomerCategory&name=", "<FONT COLOR=#FF0000>客戶" + tagAsText + "名稱錯誤.<BR>"},
        {"page=searchCustomer", "&sort=category'>" + tagAsText + "</a><TH width=50>"},
        {"page=insertCustomerForm", "<TR><TD>" + tagAsText + ":<TD><select name=category>"},
        {"page=insertCustomer&category=0&level=0&area=0", "<FONT COLOR=#FF0000>負責員工錯誤.<BR>" + tagAsText + "錯誤.<BR>"},
        {"page=updateBasicSetupForm", "name=customerArea value='" + tagAsText + "'>"},
    };
    // For each request the caption must appear escaped at the expected place, and no raw image tag
    // may appear anywhere on the page.
    for (const Case& c : cases) {
        HttpReply r = get(c.request);
        EXPECT_TRUE(has(r.body, c.expected)) << c.request;
        EXPECT_FALSE(has(r.body, "<img")) << c.request;
    }
}

TEST_F(PageSafetyTest, RecordValuesLandAsTextAndQuotedAttributes)
{
    // opener holds no quote or angle bracket and would only turn into attributes in an unquoted
    // value; quote would end a single-quoted attribute.
    const std::string opener = "x onfocus=alert(1) autofocus";
    const std::string quote = "' onfocus='alert(1)";
    int32_t customer = addCustomer("55555", tag, opener);
    // An area with code 7 whose name carries the quote payload.
    addClassification<CustomerArea>(app, "7", quote);
    // The clerk's display name is the opener payload, with only the login and customer rights.
    int32_t clerk = app.addEmployee("clerk", "secret", permLogin | permCustomers, opener);
    {
        // Identity number and e-mail are set directly so the personal form has three fields
        // holding the payload.
        dbCursor<Employee> e(dbCursorForUpdate);
        e.at(oid_t(clerk));
        e->hkid = e->email = opener.c_str();
        e.update();
        app.database().commit();
    }
    int32_t c = app.login("clerk", "secret");

    HttpReply r = get("page=searchCustomer");
    // In table cells the opener appears unchanged, since it has no markup characters; only the tag
    // is escaped.
    EXPECT_TRUE(has(r.body, "<TD>55555<TD>" + tagAsText + "<TD>x onfocus=alert(1) autofocus<TD>"));
    r = get("page=updateCustomerForm&oid=" + str(customer));
    EXPECT_TRUE(has(r.body, "name=name size=100 value='" + tagAsText + "'"));
    // In attributes the opener stays harmless only because the value is enclosed in single quotes.
    EXPECT_TRUE(has(r.body, "name=person value='x onfocus=alert(1) autofocus'"));
    // The area name appears in the option text with each quote turned into &#39;.
    EXPECT_TRUE(has(r.body, ">&#39; onfocus=&#39;alert(1)</option>"));
    // The personal form and menu are fetched with the clerk's session, so they show the clerk's
    // own record.
    r = app.get("page=personalEmployeeForm&session=" + str(c));
    EXPECT_TRUE(has(r.body, "name=name size=100 value='x onfocus=alert(1) autofocus'>"));
    EXPECT_TRUE(has(r.body, "name=hkid value='x onfocus=alert(1) autofocus'>"));
    EXPECT_TRUE(has(r.body, "name=email size=100 value='x onfocus=alert(1) autofocus'>"));
    r = app.get("page=mainMenu&session=" + str(c));
    EXPECT_TRUE(has(r.body, "員工名稱:x onfocus=alert(1) autofocus<P>"));
    // Both customer pages again with the administrator session, checked for any raw image tag.
    for (const std::string& page : {std::string("searchCustomer"), std::string("updateCustomerForm&oid=") + str(customer)})
        EXPECT_FALSE(has(get("page=" + page).body, "<img")) << page;
}

TEST_F(PageSafetyTest, FiltersAreQuotedInInputsAndEncodedInPagingButtons)
{
    // Two rows per page, so three matching records need a second page.
    setListRows(app, 2);
    // The filter mixes a quote, script, spaces, a double quote and markup in one value.
    const std::string hostile = "');alert(1);// x onfocus=alert(2) \"<b>";
    // How the filter must look inside the input's single-quoted value attribute.
    const std::string inInput = "value='&#39;);alert(1);// x onfocus=alert(2) &quot;&lt;b&gt;'>";
    // How the same filter must look inside the paging link: fully percent-encoded.
    const std::string inLink = "%27%29%3Balert%281%29%3B%2F%2F%20x%20onfocus%3Dalert%282%29%20%22%3Cb%3E";
    for (int i = 0; i < 3; i++) {
        // Three records of each kind named with the filter text plus a digit, so each filtered
        // list totals 3.
        addClassification<CustomerCategory>(app, "c" + str(i), hostile + str(i));
        app.addEmployee("e" + str(i), "secret", permLogin, hostile + str(i));
        addCustomer("6000" + str(i), hostile + str(i), "p");
    }
    struct Case {
        std::string page;
        std::string shownTotal;
    } cases[] = {
        {"searchCustomerCategory", "總數: 3"},
        {"searchEmployee", "總數: 3"},
        {"searchCustomer", "總數: 3"},
    };
    for (const Case& c : cases) {
        // The filter reaches the page URL-encoded, as a browser would send it.
        HttpReply r = get("page=" + c.page + "&name=" + urlEncode(hostile));
        EXPECT_TRUE(has(r.body, c.shownTotal)) << c.page;
        EXPECT_TRUE(has(r.body, "name=name " + inInput)) << c.page;
        // The next-page link starts at index 2, the third row, and ends with the closing quote of
        // location and of onClick.
        std::string next = "&index=2&name=" + inLink + "'\">";
        ASSERT_TRUE(has(r.body, next)) << c.page;
        // The raw breakout never appears; an entity inside the link would fail too, since a
        // browser decodes &#39; back into a quote before the script runs.
        EXPECT_FALSE(has(r.body, "');alert")) << c.page;
        EXPECT_FALSE(has(r.body, "&#39;);alert(1);//&")) << c.page;

        // The page the button leads to reads the same filter.
        size_t start = r.body.find("value='下一頁' onClick=\"location='?") + std::string("value='下一頁' onClick=\"location='?").size();
        size_t end = r.body.find("'\">", start);
        // The query is requested as it stands, so it must carry the session itself.
        r = app.get(r.body.substr(start, end - start));
        // The second page shows the third and last row of the same three.
        EXPECT_TRUE(has(r.body, c.shownTotal + " --- 顯示: 3 至 3")) << c.page;
        EXPECT_TRUE(has(r.body, "name=name " + inInput)) << c.page;
    }
}

TEST_F(PageSafetyTest, EveryPageReplyCarriesTheSafetyHeaders)
{
    int32_t customer = addCustomer("70000", "Acme", "Lee");
    // Pages with and without a session, an error page for an unknown object id, and both login
    // outcomes sent by GET.
    std::vector<std::string> requests = {
        "page=",
        "page=login",
        "page=mainMenu&session=" + s,
        "page=searchEmployee&session=" + s,
        "page=insertEmployeeForm&session=" + s,
        "page=personalEmployeeForm&session=" + s,
        "page=updateBasicSetupForm&session=" + s,
        "page=searchCustomerLevel&session=" + s,
        "page=searchCustomer&session=" + s,
        "page=updateCustomerForm&session=" + s + "&oid=" + str(customer),
        "page=deleteCustomerForm&session=" + s + "&oid=" + str(customer),
        "page=updateCustomerForm&session=" + s + "&oid=99999",
        "page=searchCustomer",
        "page=checkLogin&id=admin&password=wrong",
        "page=checkLogin&id=admin&password=kwirt",
    };
    for (const std::string& q : requests) {
        HttpReply r = app.get(q);
        // head runs through the CRLF that ends the last header line, so each header can be matched
        // with CRLF on both sides.
        std::string head = r.raw.substr(0, r.raw.find("\r\n\r\n") + 2);
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << q;
        // Matching with CRLF before and after makes the name start a line and the value match
        // exactly.
        EXPECT_TRUE(has(head, "\r\nContent-Type: text/html; charset=utf-8\r\n")) << q << head;
        EXPECT_TRUE(has(head, "\r\nX-Content-Type-Options: nosniff\r\n")) << q;
        EXPECT_TRUE(has(head, "\r\nX-Frame-Options: SAMEORIGIN\r\n")) << q;
        EXPECT_TRUE(has(head, "\r\nReferrer-Policy: same-origin\r\n")) << q;
        // No header text may appear in the body.
        EXPECT_FALSE(has(r.body, "Content-type")) << q;
    }
    // The logout page last: it ends the session.
    HttpReply r = app.get("page=logout&session=" + s);
    // The logout reply carries the headers too; it comes last because it ends the session the list
    // uses.
    EXPECT_TRUE(has(r.raw.substr(0, r.raw.find("\r\n\r\n") + 2), "\r\nX-Frame-Options: SAMEORIGIN\r\n"));
}

}  // namespace
