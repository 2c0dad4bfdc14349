#include "app/text_normalise.h"

#include <cstdint>

namespace {

// One character of UTF-8 text; a byte that starts no valid sequence is
// taken as itself, so that no text is ever refused.
struct Character {
    uint32_t code;
    size_t length;
    bool valid;
};

Character decode(std::string_view text, size_t at)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b = byte(at);
    size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 1) return {b, 1, true};
    if (length == 0 || at + length > text.size()) return {b, 1, false};
    uint32_t code = b & (0x7F >> length);
    for (size_t i = 1; i < length; i++) {
        if ((byte(at + i) & 0xC0) != 0x80) return {b, 1, false};
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    return {code, length, true};
}

// The half-width counterpart of a full-width form, or the character itself.
uint32_t halfWidth(uint32_t code)
{
    if (code >= 0xFF01 && code <= 0xFF5E) return code - 0xFF01 + 0x21;
    if (code == 0x3000) return ' ';
    return code;
}

bool isAsciiPunctuationOrSpace(uint32_t code)
{
    return code <= 0x20 || code == 0x7F || (code >= 0x21 && code <= 0x2F) || (code >= 0x3A && code <= 0x40) ||
           (code >= 0x5B && code <= 0x60) || (code >= 0x7B && code <= 0x7E);
}

// Spaces and punctuation beyond ASCII: Latin-1 punctuation, general
// punctuation, CJK symbols and punctuation, the other full-width forms and
// the half-width CJK punctuation.
bool isOtherPunctuationOrSpace(uint32_t code)
{
    return (code >= 0x80 && code <= 0xBF && code != 0xAA && code != 0xB5 && code != 0xBA) ||
           (code >= 0x2000 && code <= 0x206F) || (code >= 0x3000 && code <= 0x303F) ||
           (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFE50 && code <= 0xFE6F) ||
           (code >= 0xFF5F && code <= 0xFF65);
}

}  // namespace

std::string normaliseText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        Character c = decode(text, at);
        if (!c.valid) {
            out += text[at];
            at += 1;
            continue;
        }
        uint32_t code = halfWidth(c.code);
        if (code < 0x80) {
            if (!isAsciiPunctuationOrSpace(code))
                out += char(code >= 'A' && code <= 'Z' ? code - 'A' + 'a' : code);
        } else if (!isOtherPunctuationOrSpace(code)) {
            out.append(text.substr(at, c.length));
        }
        at += c.length;
    }
    return out;
}

std::string telephoneDigits(std::string_view text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        Character c = decode(text, at);
        uint32_t code = c.valid ? halfWidth(c.code) : 0;
        if (code >= '0' && code <= '9') out += char(code);
        at += c.length;
    }
    return out;
}
