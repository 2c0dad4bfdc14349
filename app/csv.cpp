/*
 * Writes CSV text and reads uploaded CSV files into a CsvTable. Writing quotes a field only when
 * it must, and puts an apostrophe inside the quotes of any field that starts like a formula;
 * csvWithoutFormulaGuard takes that apostrophe off again. Reading runs through readCsv:
 * decodeCsvText drops a byte order mark, refuses zero bytes and turns UTF-8 or Big5 bytes into
 * UTF-8 text. parseCsv then splits that text in place into the table's fields, with rows that
 * index into them. Each failure returns false with a message that names the line.
 */
#include "app/csv.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

// ---------------------------------------------------------------- writing

namespace {

bool isFormulaStart(char c)
{
    // Tab and carriage return count as formula starts alongside = + - @.
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

bool needsQuotes(std::string_view text)
{
    if (text.empty()) return false;
    // Empty fields stay bare. Edge spaces are quoted, and so are semicolons and tabs, since
    // detectCsvDelimiter may pick either as the delimiter on reading.
    if (text.front() == ' ' || text.back() == ' ') return true;
    return text.find_first_of(",;\t\"\r\n") != std::string_view::npos;
}

}  // namespace

bool csvNeedsFormulaGuard(std::string_view text)
{
    // Leading apostrophes are skipped so that guarding round-trips: "'=1" is written as "''=1" in
    // quotes, and csvWithoutFormulaGuard takes back exactly one apostrophe.
    size_t i = 0;
    while (i < text.size() && text[i] == '\'') i++;
    return i < text.size() && isFormulaStart(text[i]);
}

std::string_view csvWithoutFormulaGuard(std::string_view field)
{
    // Only an apostrophe whose rest would have been guarded is removed, so "'abc" is kept as it
    // is.
    if (!field.empty() && field.front() == '\'' && csvNeedsFormulaGuard(field.substr(1))) field.remove_prefix(1);
    return field;
}

void appendCsvField(std::string& out, std::string_view text)
{
    bool guard = csvNeedsFormulaGuard(text);
    if (!guard && !needsQuotes(text)) {
        out.append(text);
        return;
    }
    out += '"';
    // The guard apostrophe sits inside the quotes, and quotes are doubled: =SUM(A1) becomes
    // "'=SUM(A1)", and a"b becomes "a""b".
    if (guard) out += '\'';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

void appendCsvRow(std::string& out, const std::vector<std::string_view>& fields)
{
    bool first = true;
    for (std::string_view f : fields) {
        if (!first) out += ',';
        appendCsvField(out, f);
        first = false;
    }
    out += "\r\n";
}

void appendCsvRow(std::string& out, std::initializer_list<std::string_view> fields)
{
    appendCsvRow(out, std::vector<std::string_view>(fields));
}

// ---------------------------------------------------------------- encodings

bool isValidUtf8(std::string_view bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            p++;
            continue;
        }
        int more;
        uint32_t min;
        uint32_t cp;
        // The lead byte sets how many continuation bytes follow and the smallest code point that
        // length may carry; continuation bytes 0x80-0xBF and bytes from 0xF8 up are refused as
        // leads.
        if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // Fewer than more+1 bytes left means a cut-off sequence: a lead E4 with two bytes
        // remaining gives end - p = 2, which is not more than 2.
        if (end - p <= more) return false;
        for (int i = 1; i <= more; i++) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms such as C0 80 (code 0, below 0x80) are refused, and so are code points
        // above U+10FFFF and surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += more + 1;
    }
    return true;
}

CsvEncoding detectCsvEncoding(std::string_view bytes)
{
    // A byte order mark decides UTF-8 without checking the rest; plain ASCII is valid UTF-8 and so
    // never reads as Big5.
    if (bytes.substr(0, csvByteOrderMark.size()) == csvByteOrderMark) return CsvEncoding::utf8;
    return isValidUtf8(bytes) ? CsvEncoding::utf8 : CsvEncoding::big5;
}

size_t lineOfOffset(std::string_view text, size_t offset)
{
    offset = std::min(offset, text.size());
    return size_t(std::count(text.begin(), text.begin() + ptrdiff_t(offset), '\n')) + 1;
}

namespace {

// The offset of the first byte that is not part of valid UTF-8.
size_t firstInvalidUtf8(std::string_view bytes)
{
    size_t lo = 0;
    // Valid prefixes end on character boundaries; check line by line.
    while (lo < bytes.size()) {
        size_t eol = bytes.find('\n', lo);
        size_t end = eol == std::string_view::npos ? bytes.size() : eol + 1;
        // A newline byte never occurs inside a UTF-8 sequence, so lines can be checked alone; the
        // result is the start of the failing line, which is enough for lineOfOffset.
        if (!isValidUtf8(bytes.substr(lo, end - lo))) return lo;
        lo = end;
    }
    return bytes.size();
}

// Big5 (code page 950) to UTF-8 with the C library's converter. False with
// the offset of the first byte it could not convert.
bool big5ToUtf8(std::string_view bytes, std::string& out, size_t& badOffset)
{
    iconv_t cd = iconv_open("UTF-8", "CP950");
    // CP950 is tried first, and BIG5 if that name is unknown; with neither, the failure is
    // reported at offset 0.
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("UTF-8", "BIG5");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        badOffset = 0;
        return false;
    }
    // A Big5 character of two bytes becomes at most three bytes of UTF-8.
    out.resize(bytes.size() * 2 + 4);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* o = out.data();
    size_t outLeft = out.size();
    bool ok = true;
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &o, &outLeft) == size_t(-1)) {
            // On E2BIG the buffer doubles and the write position is rebuilt from its offset, since
            // resizing may move the data.
            if (errno == E2BIG) {
                size_t used = size_t(o - out.data());
                out.resize(out.size() * 2);
                o = out.data() + used;
                outLeft = out.size() - used;
                continue;
            }
            ok = false;  // EILSEQ or EINVAL: a byte that is not Big5
            break;
        }
    }
    badOffset = size_t(in - bytes.data());
    out.resize(size_t(o - out.data()));
    iconv_close(cd);
    return ok;
}

std::string lineMessage(size_t line, const char* what)
{
    return "第 " + std::to_string(line) + " 行" + what;
}

}  // namespace

bool decodeCsvText(std::string_view bytes, CsvEncoding encoding, std::string& text, std::string& error)
{
    // A byte order mark is dropped whatever encoding was chosen, and it settles automatic
    // detection as UTF-8.
    if (bytes.substr(0, csvByteOrderMark.size()) == csvByteOrderMark) {
        bytes.remove_prefix(csvByteOrderMark.size());
        if (encoding == CsvEncoding::automatic) encoding = CsvEncoding::utf8;
    }
    size_t zero = bytes.find('\0');
    if (zero != std::string_view::npos) {
        error = "這不是文字檔 (CSV): " + lineMessage(lineOfOffset(bytes, zero), "有零位元組.");
        return false;
    }
    bool validUtf8 = isValidUtf8(bytes);
    if (encoding == CsvEncoding::automatic) encoding = validUtf8 ? CsvEncoding::utf8 : CsvEncoding::big5;
    if (encoding == CsvEncoding::utf8) {
        if (!validUtf8) {
            error = lineMessage(lineOfOffset(bytes, firstInvalidUtf8(bytes)), "有不是 UTF-8 的字元, 請選擇 Big5 編碼.");
            return false;
        }
        text.assign(bytes);
        return true;
    }
    size_t bad = 0;
    if (!big5ToUtf8(bytes, text, bad)) {
        // Valid UTF-8 that Big5 cannot convert means Big5 was chosen by hand, so the message
        // points to UTF-8.
        error = lineMessage(lineOfOffset(bytes, bad), validUtf8 ? "有不是 Big5 的字元, 請選擇 UTF-8 編碼."
                                                               : "有既不是 UTF-8 也不是 Big5 的字元.");
        text.clear();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- reading

char detectCsvDelimiter(std::string_view text)
{
    size_t counts[3] = {0, 0, 0};
    const char candidates[3] = {',', ';', '\t'};
    bool quoted = false;
    for (char c : text) {
        // Only the first line outside quotes is counted, and a line break inside quotes does not
        // end it. Ties go to the earlier candidate, so "a;b;c,d" gives ';' and a line with none
        // gives ','.
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == '\n' || c == '\r') break;
        for (int i = 0; i < 3; i++)
            if (c == candidates[i]) counts[i]++;
    }
    int best = 0;
    for (int i = 1; i < 3; i++)
        if (counts[i] > counts[best]) best = i;
    return candidates[best];
}

bool CsvTable::isBlank(const CsvRow& row) const
{
    for (uint32_t i = 0; i < row.count; i++)
        if (!fields[row.first + i].empty()) return false;
    // A row whose fields past maxFields were dropped is never blank, since fieldsSeen then exceeds
    // count.
    return row.fieldsSeen <= row.count;
}

namespace {

// The most a file may hold: far above any customer list, low enough that a
// hostile file cannot make the tables of fields grow without bound.
constexpr size_t maxRows = 1000000;
constexpr size_t maxStoredFields = 8000000;

}  // namespace

bool parseCsv(std::string text, char delimiter, CsvTable& table, std::string& error)
{
    table.text = std::move(text);
    table.fields.clear();
    table.rows.clear();
    if (delimiter == 0) delimiter = detectCsvDelimiter(table.text);
    table.delimiter = delimiter;

    // Fields are unquoted in place: the write position never passes the
    // read position, and each field is ended by a zero byte written over
    // the delimiter or line end that followed it.
    char* s = table.text.data();
    const size_t n = table.text.size();
    // r reads, w writes (never past r), and line counts physical lines from 1 for error messages
    // and CsvRow::line.
    size_t r = 0, w = 0, line = 1;
    while (r < n) {
        if (table.rows.size() >= maxRows) {
            error = "檔案的資料行太多 (最多 " + std::to_string(maxRows) + " 行).";
            return false;
        }
        CsvRow row;
        row.line = line;
        row.first = uint32_t(table.fields.size());
        for (;;) {
            size_t start = w;
            // A field is quoted only when its first character is a quote; a quote anywhere else is
            // kept as plain text.
            if (r < n && s[r] == '"') {
                size_t quoteLine = line;
                r++;
                for (;;) {
                    if (r >= n) {
                        error = "第 " + std::to_string(quoteLine) + " 行開始的引號沒有結束.";
                        return false;
                    }
                    char c = s[r];
                    if (c == '"') {
                        if (r + 1 < n && s[r + 1] == '"') {
                            s[w++] = '"';
                            r += 2;
                            continue;
                        }
                        r++;
                        break;
                    }
                    // Inside quotes, CRLF counts as one line, at the LF, and a lone CR counts as
                    // one too.
                    if (c == '\n' || (c == '\r' && (r + 1 >= n || s[r + 1] != '\n'))) line++;
                    s[w++] = c;
                    r++;
                }
                // Text after the closing quote is kept and marks the row: "ab"c gives the field
                // abc with malformed set.
                while (r < n && s[r] != delimiter && s[r] != '\r' && s[r] != '\n') {
                    row.malformed = true;
                    s[w++] = s[r++];
                }
            } else {
                while (r < n && s[r] != delimiter && s[r] != '\r' && s[r] != '\n') s[w++] = s[r++];
            }
            // The ending character is read before the zero byte goes in, because when w has caught
            // up with r that write lands on it.
            char end = r < n ? s[r] : '\0';
            size_t length = w - start;
            s[w++] = '\0';  // over the character just read, or the string's own end
            if (row.count < CsvTable::maxFields) {
                if (table.fields.size() >= maxStoredFields) {
                    error = "檔案的欄位太多.";
                    return false;
                }
                table.fields.emplace_back(s + start, length);
                row.count++;
            }
            row.fieldsSeen++;
            // A delimiter as the last character still yields one more, empty field: "a," is a row
            // of two fields.
            if (end == delimiter) {
                r++;
                continue;
            }
            if (end == '\r') {
                r++;
                if (r < n && s[r] == '\n') r++;
                line++;
            } else if (end == '\n') {
                r++;
                line++;
            }
            // CR, LF and CRLF each end a row; a final line break adds no empty row, since the
            // outer loop stops at the end of the text.
            break;
        }
        table.rows.push_back(row);
    }
    return true;
}

bool readCsv(std::string_view bytes, CsvEncoding encoding, char delimiter, CsvTable& table, std::string& error)
{
    // The table is reset first, so it never holds rows from an earlier file.
    table = CsvTable();
    if (bytes.empty() || bytes == csvByteOrderMark) {
        error = "檔案是空的.";
        return false;
    }
    std::string text;
    if (!decodeCsvText(bytes, encoding, text, error)) return false;
    // detectCsvEncoding applies the same rules as automatic decoding, so the recorded encoding is
    // the one actually used.
    table.encoding = encoding != CsvEncoding::automatic ? encoding : detectCsvEncoding(bytes);
    if (!parseCsv(std::move(text), delimiter, table, error)) return false;
    if (table.rows.empty()) {
        error = "檔案是空的.";
        return false;
    }
    return true;
}
