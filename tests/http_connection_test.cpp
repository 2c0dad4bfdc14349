// Request variables (in-place decoding) and the reply's append rule.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine286/wwwapi.h"

namespace {

// One query text and, for each name looked up afterwards, the value it must yield.
struct DecodeCase {
    std::string input;
    std::vector<std::pair<std::string, const char*>> expected;  // null: no such variable
};

// parseVariables decodes the buffer in place, so every case gets its own writable copy rather than
// pointing into the string literal.
TEST(RequestVariables, DecodeInPlace)
{
    const DecodeCase cases[] = {
        {"id=1&id=2", {{"id", "2"}}},
        // A name without '=' ends at the next '&'.
        {"flag&x=1", {{"flag", ""}, {"x", "1"}, {"flag&x", nullptr}}},
        {"flag&page=login", {{"flag", ""}, {"page", "login"}}},
        {"a&&b", {{"a", ""}, {"b", ""}, {"", ""}}},
        {"x=", {{"x", ""}}},
        {"x", {{"x", ""}}},
        {"a=%41%2b+", {{"a", "A+ "}}},
        {"a=%zz", {{"a", "3"}}},
        {"a+b%3D=c%26d&e=f", {{"a b=", "c&d"}, {"e", "f"}}},
        {"=v&w", {{"", "v"}, {"w", ""}}},
        {"a=1&", {{"a", "1"}}},
        {"a=%4", {{"a", "%4"}}},
        {"a=%", {{"a", "%"}}},
        {"%", {{"%", ""}}},
        {"a=x=y", {{"a", "x=y"}}},
        {"page=login&session=12", {{"page", "login"}, {"session", "12"}}},
    };
    WWWconnection con;
    for (const auto& c : cases) {
        // Without reset the variables of the previous case would still answer get, as
        // ResetForgetsTheVariables shows.
        con.reset();
        // Exactly the text plus one writable byte, so that reading or
        // writing past it is caught under the address sanitizer.
        std::vector<char> buf(c.input.begin(), c.input.end());
        buf.push_back('#');
        // Only the text's length is passed, so the '#' must never be read or overwritten.
        char* page = con.parseVariables(buf.data(), c.input.size());
        for (const auto& [name, value] : c.expected) {
            const char* got = con.get(name.c_str());
            if (value == nullptr) {
                EXPECT_EQ(got, nullptr) << c.input << " / " << name;
            } else {
                ASSERT_NE(got, nullptr) << c.input << " / " << name;
                EXPECT_STREQ(got, value) << c.input << " / " << name;
            }
        }
        // The returned pointer is the same one get("page") yields, including null when the query
        // has no page variable.
        EXPECT_EQ(page, con.get("page")) << c.input;
    }
}

TEST(RequestVariables, AtMostTenThousandPerRequest)
{
    WWWconnection con;
    // Runs once at the limit and once just past it, to show where the limit lies.
    for (size_t count : {WWWconnection::maxVariables, WWWconnection::maxVariables + 1}) {
        con.reset();
        std::string query;
        // With 10001 names the query ends "v9999=9999&v10000=10000&".
        for (size_t i = 0; i < count; i++) query += "v" + std::to_string(i) + "=" + std::to_string(i) + "&";
        query += "#";
        // The length excludes the '#' appended above, which only guards against overrunning the
        // buffer.
        con.parseVariables(query.data(), query.size() - 1);
        EXPECT_EQ(con.tooManyVariables(), count > WWWconnection::maxVariables) << count;
        // The first 10000 variables are still kept when the limit is passed; only the extra one,
        // v10000, is dropped.
        EXPECT_STREQ(con.get("v9999"), "9999") << count;
        EXPECT_EQ(con.get("v10000"), nullptr) << count;
    }
    // The next request starts counting afresh.
    con.reset();
    char one[] = "a=1";
    con.parseVariables(one, 3);
    EXPECT_FALSE(con.tooManyVariables());
}

TEST(RequestVariables, ResetForgetsTheVariables)
{
    WWWconnection con;
    char text[] = "a=1&b=2";
    con.parseVariables(text, sizeof text - 1);
    con.reset();
    EXPECT_EQ(con.get("a"), nullptr);
    char again[] = "b=3";
    con.parseVariables(again, sizeof again - 1);
    EXPECT_STREQ(con.get("b"), "3");
    EXPECT_EQ(con.get("a"), nullptr);
}

struct AppendCase {
    // Each text alternates the mode: markup, then an escaped value, then markup again.
    std::vector<const char*> texts;  // appended in turn, starting in markup mode
    std::string expected;
};

TEST(Reply, AppendAlternatesMarkupAndEscapedValues)
{
    // A value of exactly one space becomes &nbsp;, while two spaces stay as they are. An empty or
    // null value still takes its step, so the "&" after "<b>" is escaped. Markup text and UTF-8
    // bytes pass through unchanged.
    const AppendCase cases[] = {
        {{"<td>", " ", "</td>"}, "<td>&nbsp;</td>"},
        {{"<td>", "  ", "</td>"}, "<td>  </td>"},
        {{"<input value='", "O'Brien & \"Sons\" <b>", "'>"},
         "<input value='O&#39;Brien &amp; &quot;Sons&quot; &lt;b&gt;'>"},
        {{"<a>", "", "<b>", "&"}, "<a><b>&amp;"},
        {{"<a>", nullptr, "<b>"}, "<a><b>"},
        {{"<p>&amp;", "caf\xc3\xa9", "\xe7\xb8\xbd"}, "<p>&amp;caf\xc3\xa9\xe7\xb8\xbd"},
    };
    for (const auto& c : cases) {
        WWWconnection con;
        for (const char* t : c.texts) con.append(t);
        EXPECT_EQ(std::string(con.getReply(), con.getReplyLength()), c.expected);
        // The reply stays zero-terminated just past its length, so it can also be read as a C
        // string.
        EXPECT_EQ(con.getReply()[con.getReplyLength()], '\0');
    }
}

TEST(Reply, NumbersTakeTheValueStep)
{
    WWWconnection con;
    // setMode puts the next append back in markup after the value "x".
    con.append("<b>").append("x").setMode(WWWconnection::markup);
    // Each number takes the value step, so "!" is appended as markup.
    con.append("n=").appendNumber(-42).append("!").appendNumber(7);
    EXPECT_STREQ(con.getReply(), "<b>xn=-42!7");
}

TEST(Reply, GrowsByDoubling)
{
    WWWconnection con;
    EXPECT_EQ(con.getReplyCapacity(), 4096u);
    std::string text(5000, 'x');
    con.append(text.c_str());
    EXPECT_EQ(con.getReplyLength(), 5000u);
    // 5000 bytes overflow 4096, so the capacity doubles to 8192. The later 25000 bytes exceed the
    // doubled 16384, so the capacity becomes exactly the length needed.
    EXPECT_EQ(con.getReplyCapacity(), 8192u);
    std::string more(20000, 'y');
    con.appendBytes(more.data(), more.size());
    EXPECT_EQ(con.getReplyCapacity(), 25000u);
    EXPECT_EQ(std::string(con.getReply() + 5000, 20000), more);
}

}  // namespace
