// The markup writer: only literals are markup, and each escaping call
// makes its text safe for where it lands.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "app/markup.h"
#include "engine286/wwwapi.h"

namespace {

// Markup is made from literals only; any other text must go through an
// escaping call, or the page does not compile.
template <class T>
concept WritableAsMarkup = requires(Page& p, T text) { p << text; };
// These checks run at compile time: HtmlText and Markup can be streamed into a Page, but raw C
// strings, std::string and string_view cannot. Neither Markup nor Html can be built implicitly
// from a runtime string.
static_assert(WritableAsMarkup<HtmlText>);
static_assert(WritableAsMarkup<Markup>);
static_assert(!WritableAsMarkup<const char*>);
static_assert(!WritableAsMarkup<char*>);
static_assert(!WritableAsMarkup<std::string>);
static_assert(!WritableAsMarkup<const std::string&>);
static_assert(!WritableAsMarkup<std::string_view>);
static_assert(!std::is_convertible_v<const char*, Markup>);
static_assert(!std::is_convertible_v<std::string, Markup>);
static_assert(!std::is_convertible_v<std::string, Html>);
static_assert(!std::is_convertible_v<const char*, Html>);
// A reference to a four-element char array, such as a three-letter literal plus its terminator,
// does convert to Markup, so only literal arrays get through.
static_assert(std::is_convertible_v<const char (&)[4], Markup>);

// Runs the given writer on a Page over a fresh connection and returns the reply bytes. The copy
// uses the reply length, not a terminator.
std::string written(void (*write)(Page&))
{
    WWWconnection con;
    Page p(con);
    write(p);
    return std::string(con.getReply(), con.getReplyLength());
}

TEST(Markup, EachContextEscapesWhatWouldEndIt)
{
    // Each row gives one input and its expected form in four contexts. The attribute column wraps
    // the value in single quotes, and the script column uses \x escapes for quotes, angle
    // brackets, ampersand, backslash and newline.
    struct Case {
        const char* input;
        const char* htmlText;
        const char* attribute;
        const char* urlComponent;
        const char* scriptString;
    } cases[] = {
        {"plain", "plain", "'plain'", "plain", "plain"},
        {"", "", "''", "", ""},
        {" ", "&nbsp;", "' '", "%20", " "},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;", "'&lt;img src=x onerror=alert(1)&gt;'",
         "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E", "\\x3Cimg src=x onerror=alert(1)\\x3E"},
        {"x' onfocus='a\"", "x&#39; onfocus=&#39;a&quot;", "'x&#39; onfocus=&#39;a&quot;'", "x%27%20onfocus%3D%27a%22",
         "x\\x27 onfocus=\\x27a\\x22"},
        {"');alert(1);//", "&#39;);alert(1);//", "'&#39;);alert(1);//'", "%27%29%3Balert%281%29%3B%2F%2F",
         "\\x27);alert(1);//"},
        {"a&b\\c\n", "a&amp;b\\c\n", "'a&amp;b\\c\n'", "a%26b%5Cc%0A", "a\\x26b\\x5Cc\\x0A"},
        {"中文", "中文", "'中文'", "%E4%B8%AD%E6%96%87", "中文"},
    };
    // The same string is cleared between calls, so each expected value holds only that context's
    // output.
    for (const Case& c : cases) {
        std::string out;
        appendEscapedHtml(out, c.input);
        EXPECT_EQ(out, c.htmlText) << c.input;
        out.clear();
        appendAttribute(out, c.input);
        EXPECT_EQ(out, c.attribute) << c.input;
        out.clear();
        appendUrlComponent(out, c.input);
        EXPECT_EQ(out, c.urlComponent) << c.input;
        out.clear();
        appendScriptString(out, c.input);
        EXPECT_EQ(out, c.scriptString) << c.input;
    }
}

TEST(Markup, PageWritesLiteralsAsTheyAreAndEverythingElseEscaped)
{
    // Only the literals pass through as written: "<b>" becomes &lt;b&gt; as text and as a quoted
    // attribute, and %3Cb%3E in the URL.
    EXPECT_EQ(written([](Page& p) {
                  std::string name = "<b>";
                  p << "<TD>" << html(name) << "<input value=" << attr(name) << "><a href='?x=" << url(name) << "'>"
                    << number(-12);
              }),
              "<TD>&lt;b&gt;<input value='&lt;b&gt;'><a href='?x=%3Cb%3E'>-12");
    // An Html value concatenates with literals, escaped pieces and numbers, and str() gives the
    // combined text.
    Html message = "客戶" + html(std::string("<i>")) + "錯誤." + number(3);
    EXPECT_EQ(message.str(), "客戶&lt;i&gt;錯誤.3");
    // An Html built from a literal compares equal to a Markup of the same literal.
    EXPECT_TRUE(Html("員工或密碼錯誤") == Markup("員工或密碼錯誤"));
}

TEST(Markup, HtmlTextRightAfterAnAttributeOpeningIsRefused)
{
    // "value=" followed by HTML text would be an unquoted attribute value.
    EXPECT_THROW(written([](Page& p) { p << "<input value=" << html("x onfocus=y"); }), std::logic_error);
    // Quoting through attr after the same opening is accepted. An equals sign written after closed
    // text, as in the next line, is not taken as an attribute opening.
    EXPECT_NO_THROW(written([](Page& p) { p << "<input value=" << attr("x onfocus=y") << ">"; }));
    EXPECT_NO_THROW(written([](Page& p) { p << "<TD>" << html("a=b") << "=" << number(1); }));
}

TEST(Markup, PageCodeReachesTheReplyOnlyThroughTheWriter)
{
    // The connection's own append calls would take any text as markup, so
    // the application's code leaves them to the writer.
    namespace fs = std::filesystem;
    size_t read = 0;
    // Reads every file directly in the app source folder except markup.cpp. It fails on any listed
    // call spelling found by plain substring search.
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(TARNWICKE_SOURCE_DIR) / "app")) {
        std::string file = entry.path().filename().string();
        if (file == "markup.cpp") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        std::string code = text.str();
        for (const char* call : {"con.append(", "con->append(", "appendBytes(", "appendNumber(", "setMode("})
            EXPECT_EQ(code.find(call), std::string::npos) << file << " calls " << call;
        read++;
    }
    // Requiring more than five files read keeps the check from passing on an empty or wrong
    // folder.
    EXPECT_GT(read, 5u);
}

}  // namespace
