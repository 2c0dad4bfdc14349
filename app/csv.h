#pragma once
// Comma-separated files as spreadsheet programs write and read them: fields
// quoted when they must be (a doubled quote inside), rows ended by CR LF, a
// UTF-8 text that begins with a byte order mark. Reading detects the
// encoding (UTF-8 or Big5) and the delimiter (comma, semicolon or tab).
//
//     std::string out = csvByteOrderMark;
//     appendCsvRow(out, {"編號", "公司名稱"});
//
//     CsvTable table;
//     std::string error;
//     if (!readCsv(bytes, CsvEncoding::automatic, 0, table, error)) ...;
//     for (const CsvRow& row : table.rows) ... table.field(row, i) ...

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view csvByteOrderMark = "\xEF\xBB\xBF";

// ---- writing ----
// Appends one field: quoted when it holds the delimiter, a quote, CR or LF
// or starts or ends with a blank; a text that a spreadsheet would run as a
// formula gets a leading apostrophe (see csvNeedsFormulaGuard).
void appendCsvField(std::string& out, std::string_view text);
// Appends the fields separated by commas and ended by CR LF.
void appendCsvRow(std::string& out, std::initializer_list<std::string_view> fields);
void appendCsvRow(std::string& out, const std::vector<std::string_view>& fields);

// Whether a text would be read as a formula (it starts with = + - @, a tab or
// a CR), or is an apostrophe followed by such a text, which would lose its
// apostrophe when read back. Writing puts an apostrophe before these texts;
// reading takes it away again (csvWithoutFormulaGuard), so any text survives
// a round trip.
bool csvNeedsFormulaGuard(std::string_view text);
std::string_view csvWithoutFormulaGuard(std::string_view field);

// ---- reading ----
enum class CsvEncoding { automatic, utf8, big5 };

// The encoding of a file's bytes: UTF-8 when they start with a byte order
// mark or are valid UTF-8 throughout, Big5 (code page 950) otherwise.
CsvEncoding detectCsvEncoding(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);
// The bytes as UTF-8 text without a byte order mark. False with a message
// (in the pages' language) naming the line of the first byte that is not
// valid in that encoding.
bool decodeCsvText(std::string_view bytes, CsvEncoding encoding, std::string& text, std::string& error);

// The delimiter of the first row: whichever of comma, semicolon and tab
// occurs most often outside quotes; comma when none does.
char detectCsvDelimiter(std::string_view text);

struct CsvRow {
    size_t line = 0;        // line number of the row's start, from 1
    uint32_t first = 0;     // index of its first field in CsvTable::fields
    uint32_t count = 0;     // fields stored (at most CsvTable::maxFields)
    uint32_t fieldsSeen = 0;// fields the row had
    bool malformed = false; // text after a closing quote
};

struct CsvTable {
    static constexpr uint32_t maxFields = 256;
    CsvEncoding encoding = CsvEncoding::utf8;
    char delimiter = ',';
    std::string text;  // the decoded text; the fields point into it
    std::vector<std::string_view> fields;
    std::vector<CsvRow> rows;

    // Field i of a row; "" past its end. Every field is followed by a zero
    // byte in `text`, so data() is a C string.
    std::string_view field(const CsvRow& row, uint32_t i) const
    {
        return i < row.count ? fields[row.first + i] : std::string_view("", 0);
    }
    // Whether every field of the row is empty (a blank line).
    bool isBlank(const CsvRow& row) const;
};

// Decodes the bytes and splits them into rows and fields. `delimiter` 0
// detects it. False with a message for a file that holds no text (empty, a
// zero byte, invalid bytes) or a quote that is never closed.
bool readCsv(std::string_view bytes, CsvEncoding encoding, char delimiter, CsvTable& table, std::string& error);
// Splits text that is already UTF-8 (used by readCsv).
bool parseCsv(std::string text, char delimiter, CsvTable& table, std::string& error);

// The line number (from 1) of a byte offset in a text.
size_t lineOfOffset(std::string_view text, size_t offset);
