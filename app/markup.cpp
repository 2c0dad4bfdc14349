/*
 * Carries out the escaping rules and the two writers. Four append functions each turn text into
 * one context's form. Html gathers pieces into its own string, while Page sends each piece
 * straight to the connection through bytes(). bytes() sets the connection to markup mode before
 * every write. Page also remembers whether the last markup ended in "=". An HtmlText arriving
 * there throws rather than become an unquoted attribute value, and the other writers clear the
 * flag.
 */
#include "app/markup.h"

#include <cstdio>
#include <stdexcept>

#include "engine286/wwwapi.h"

namespace {

const char* entityOf(char c)
{
    // Returns null for characters written as they are. Only these five become entities.
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

void appendEntities(std::string& out, std::string_view text)
{
    for (char c : text) {
        if (const char* entity = entityOf(c))
            out += entity;
        else
            out += c;
    }
}

std::string_view digitsOf(int64_t n, char (&buffer)[24])
{
    // 24 bytes hold the longest value, "-9223372036854775808" (20 characters plus NUL). snprintf's
    // result is the length used.
    int length = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(n));
    return std::string_view(buffer, size_t(length));
}

}  // namespace

void appendEscapedHtml(std::string& out, std::string_view text)
{
    // Only a text of exactly one space is changed. " a" is escaped normally.
    if (text == " ") {
        out += "&nbsp;";
        return;
    }
    appendEntities(out, text);
}

void appendAttribute(std::string& out, std::string_view text)
{
    // The value is wrapped in single quotes. Since ' inside becomes &#39;, the value cannot close
    // the quote.
    out += '\'';
    appendEntities(out, text);
    out += '\'';
}

void appendUrlComponent(std::string& out, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        // Letters, digits and - _ . ~ are kept as they are. Every other byte is encoded, including
        // each byte of a UTF-8 character: "é" (C3 A9) becomes "%C3%A9".
        bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                     b == '_' || b == '.' || b == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            // The high nibble comes first, then the low one. For example, '/' (0x2F) becomes
            // "%2F".
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
}

void appendScriptString(std::string& out, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        // Bytes of UTF-8 sequences stay as they are; what could end the
        // string, the attribute or the script element is escaped.
        bool plain = b >= 0x80 || (b >= 0x20 && c != '\\' && c != '\'' && c != '"' && c != '<' && c != '>' &&
                                   c != '&' && c != '`' && b != 0x7F);
        if (plain) {
            out += c;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
}

// ---------------------------------------------------------------- fragments

Html& Html::operator+=(Markup m)
{
    text.append(m.data(), m.size());
    return *this;
}

Html& Html::operator+=(const Html& h)
{
    text += h.text;
    return *this;
}

Html& Html::operator+=(HtmlText t)
{
    appendEscapedHtml(text, t.text);
    return *this;
}

Html& Html::operator+=(PageNumber n)
{
    char buffer[24];
    text += digitsOf(n.n, buffer);
    return *this;
}

// ---------------------------------------------------------------- the writer

void Page::bytes(std::string_view text)
{
    // Whatever was written before, what follows is not a value of the
    // connection's alternating mode.
    con.setMode(WWWconnection::markup);
    con.appendBytes(text.data(), text.size());
}

Page& Page::operator<<(Markup m)
{
    bytes(std::string_view(m.data(), m.size()));
    // The flag comes from the markup itself, as computed when the literal was made.
    afterAttributeOpening = m.endsWithAttributeOpening();
    return *this;
}

Page& Page::operator<<(const Html& h)
{
    bytes(h.str());
    afterAttributeOpening = false;
    return *this;
}

Page& Page::operator<<(HtmlText t)
{
    // Text right after "name=" would be an unquoted attribute value.
    if (afterAttributeOpening) throw std::logic_error("HTML text written where an attribute value belongs");
    std::string out;
    appendEscapedHtml(out, t.text);
    bytes(out);
    return *this;
}

Page& Page::operator<<(AttributeValue v)
{
    std::string out;
    appendAttribute(out, v.text);
    bytes(out);
    afterAttributeOpening = false;
    return *this;
}

Page& Page::operator<<(UrlComponent u)
{
    std::string out;
    appendUrlComponent(out, u.text);
    bytes(out);
    afterAttributeOpening = false;
    return *this;
}

Page& Page::operator<<(ScriptString s)
{
    std::string out;
    appendScriptString(out, s.text);
    bytes(out);
    afterAttributeOpening = false;
    return *this;
}

void Page::programFile(const std::string& text)
{
    // The file's text is sent without escaping.
    bytes(text);
    afterAttributeOpening = false;
}

void Page::attachment(std::string_view data)
{
    bytes(data);
    afterAttributeOpening = false;
}

Page& Page::operator<<(PageNumber n)
{
    char buffer[24];
    bytes(digitsOf(n.n, buffer));
    afterAttributeOpening = false;
    return *this;
}
