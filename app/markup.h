#pragma once
// How pages write HTML so that no text from a record, a request or the
// settings can ever become markup.
//
//     Page p(con);
//     p << "<TR><TD>編號:<TD>" << html(record->id)
//       << "<input type=text name=id value=" << attr(record->id) << ">"
//       << "<a href='?page=x&session=" << number(session) << "&name=" << url(name) << "'>";
//
// Markup is only ever a string literal: `Markup` can be made from nothing
// else, so passing a variable, a std::string or a pointer as markup does not
// compile. Every other text goes through the escaping call for where it
// lands:
//
//   html(text)      HTML text between tags
//   attr(text)      an attribute value, quoted by the call itself
//   url(text)       one component of a URL (query value); percent-encoded,
//                   so it is also safe inside a quoted attribute and inside a
//                   JavaScript string
//   jsString(text)  the inside of a JavaScript string written in an HTML
//                   attribute (onClick="...'here'...")
//   number(n)       a decimal number
//
// `Html` is a fragment (a title, an error text) composed of the same pieces,
// for the shared page operations that take one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class WWWconnection;

// A piece of markup: a string literal of the page's code.
class Markup {
public:
    template <size_t N>
    consteval Markup(const char (&literal)[N]) : text(literal), length(N - 1), opensValue(endsAttributeOpening(literal, N))
    {
        // Reading the text here rejects anything that is not a constant:
        // an array filled at run time cannot be markup.
        if (literal[N - 1] != '\0') throw "markup must be a string literal";
    }
    const char* data() const { return text; }
    size_t size() const { return length; }
    // Whether the markup ends with "name=", where only a quoted or encoded
    // value may follow.
    bool endsWithAttributeOpening() const { return opensValue; }

private:
    static consteval bool endsAttributeOpening(const char* literal, size_t n) { return n >= 2 && literal[n - 2] == '='; }
    const char* text;
    size_t length;
    bool opensValue;
};

// The escaped pieces. They refer to the text they escape, which must live
// until the piece is written: write them in the statement that makes them.
struct HtmlText {
    std::string_view text;
};
struct AttributeValue {
    std::string_view text;
};
struct UrlComponent {
    std::string_view text;
};
struct ScriptString {
    std::string_view text;
};
struct PageNumber {
    int64_t n;
};

inline std::string_view textOf(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }
inline HtmlText html(const char* text) { return {textOf(text)}; }
inline HtmlText html(const std::string& text) { return {text}; }
inline AttributeValue attr(const char* text) { return {textOf(text)}; }
inline AttributeValue attr(const std::string& text) { return {text}; }
inline UrlComponent url(const char* text) { return {textOf(text)}; }
inline UrlComponent url(const std::string& text) { return {text}; }
inline ScriptString jsString(const char* text) { return {textOf(text)}; }
inline ScriptString jsString(const std::string& text) { return {text}; }
inline PageNumber number(int64_t n) { return {n}; }

// The escaping rules, for where a page needs the escaped text itself.
// HTML text: & < > " ' become entities; a text of exactly one space is
// written as "&nbsp;" (as the connection writes values).
void appendEscapedHtml(std::string& out, std::string_view text);
// A quoted attribute value: the same entities, in single quotes.
void appendAttribute(std::string& out, std::string_view text);
// Percent-encoding of every byte but letters, digits and - _ . ~.
void appendUrlComponent(std::string& out, std::string_view text);
// A JavaScript string's inside, for an HTML attribute: every character that
// could end the string, the script or the attribute as a \xHH escape.
void appendScriptString(std::string& out, std::string_view text);

// A fragment of HTML made only of markup and escaped pieces.
class Html {
public:
    Html() = default;
    Html(Markup m) : text(m.data(), m.size()) {}
    Html& operator+=(Markup m);
    Html& operator+=(const Html& h);
    Html& operator+=(HtmlText t);
    Html& operator+=(PageNumber n);
    bool empty() const { return text.empty(); }
    const std::string& str() const { return text; }
    bool operator==(Markup m) const { return std::string_view(text) == std::string_view(m.data(), m.size()); }

private:
    std::string text;
};
inline Html operator+(Html h, Markup m) { return h += m; }
inline Html operator+(Html h, const Html& more) { return h += more; }
inline Html operator+(Html h, HtmlText t) { return h += t; }
inline Html operator+(Html h, PageNumber n) { return h += n; }
inline Html operator+(Markup m, HtmlText t) { return Html(m) + t; }
inline Html operator+(HtmlText t, Markup m) { return Html() + t + m; }

// Writes a page to a connection. Everything is appended as it is after
// escaping, so the connection stays in markup mode between writes.
class Page {
public:
    explicit Page(WWWconnection& con) : con(con) {}
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    Page& operator<<(Markup m);
    Page& operator<<(const Html& h);
    Page& operator<<(HtmlText t);
    Page& operator<<(AttributeValue v);
    Page& operator<<(UrlComponent u);
    Page& operator<<(ScriptString s);
    Page& operator<<(PageNumber n);
    // The text of one of the program's own web files (login.htm), sent as
    // it is: the only markup that is not a literal of the page code.
    void programFile(const std::string& text);
    // The body of a file the page sends to be saved, not shown (its reply
    // headers say so: an attachment of a type that is not HTML).
    void attachment(std::string_view data);

private:
    void bytes(std::string_view text);
    WWWconnection& con;
    // The last markup ended with "name=": HTML text there would be an
    // unquoted attribute.
    bool afterAttributeOpening = false;
};
