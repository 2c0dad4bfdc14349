// Writing and reading customer files: quoting, the formula guard, the byte
// order mark, Big5 detection and conversion, the delimiter, and matching a
// header row to the customer columns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/csv.h"
#include "app/customer_columns.h"

namespace {

// "客戶管理,香港" and "許功蓋" in Big5: the second has trail bytes equal to
// a backslash.
const std::string big5Customer = "\xab\xc8\xa4\xe1\xba\xde\xb2\x7a,\xad\xbb\xb4\xe4";
const std::string big5Backslashes = "\xb3\x5c\xa5\x5c\xbb\x5c";

// Starts from an empty string, so the result is exactly what appendCsvField adds for one field,
// with no delimiter or line end around it.
std::string field(std::string_view text)
{
    std::string out;
    appendCsvField(out, text);
    return out;
}

// Flattens a parsed table into plain strings so a whole parse can be compared with one EXPECT_EQ;
// each row yields its count kept fields, read through table.field.
std::vector<std::vector<std::string>> rowsOf(const CsvTable& table)
{
    std::vector<std::vector<std::string>> rows;
    for (const CsvRow& r : table.rows) {
        std::vector<std::string> fields;
        for (uint32_t i = 0; i < r.count; i++) fields.emplace_back(table.field(r, i));
        rows.push_back(fields);
    }
    return rows;
}

// The cases give the writer's rules. A field is quoted for a comma, a semicolon, a double quote, a
// CR or LF, or a leading or trailing space, and inner quotes are doubled. A text starting with =,
// +, -, @, tab or CR gets an apostrophe and is then quoted. An apostrophe text gets a second one
// only when a guarded character follows, so "'plain" is unchanged. Only the first character
// counts, so "a=b" passes as is, and empty text writes nothing.
TEST(CsvWriter, QuotesAndGuardsFields)
{
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"中文 名稱", "中文 名稱"},
        {"a,b", "\"a,b\""},
        {"a;b", "\"a;b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"line\nfeed", "\"line\nfeed\""},
        {" padded ", "\" padded \""},
        {"=SUM(A1:A2)", "\"'=SUM(A1:A2)\""},
        {"+852 2100 0000", "\"'+852 2100 0000\""},
        {"-5", "\"'-5\""},
        {"@cmd", "\"'@cmd\""},
        {"\tx", "\"'\tx\""},
        {"\rx", "\"'\rx\""},
        {"'=already", "\"''=already\""},
        {"'plain", "'plain"},
        {"a=b", "a=b"},
    };
    // The input text is streamed with each failure so the failing case can be found.
    for (const Case& c : cases) EXPECT_EQ(field(c.text), c.written) << c.text;
}

TEST(CsvWriter, RowsEndWithCrLfAndEveryTextReadsBack)
{
    std::string out;
    // Fields are joined by commas, each row ends with CR LF, and only the field that needs quotes
    // gets them.
    appendCsvRow(out, {"編號", "a,b"});
    EXPECT_EQ(out, "編號,\"a,b\"\r\n");

    // Each of these texts is either a guard character alone, starts with an apostrophe that must
    // not be taken for a guard, or carries quotes, line breaks or spaces that need quoting.
    const std::vector<std::string> texts = {"",         "=1+1", "'=1+1", "''=x", "'", "'abc", "-",   "say \"x\"",
                                            "a\r\nb\"c", " x ",  "@",     "+",    "\t", "中文", "a;b", "-\"-"};
    std::string file;
    // The byte order mark and a one-column header come first, so texts[i] lands in table row i +
    // 1; automatic decoding must drop the mark rather than read it into the header field.
    file.append(csvByteOrderMark);
    appendCsvRow(file, {"h"});
    for (const std::string& t : texts) appendCsvRow(file, {t});
    CsvTable table;
    std::string error;
    // ASSERT rather than EXPECT, since the loop below indexes rows by the count checked next.
    ASSERT_TRUE(readCsv(file, CsvEncoding::automatic, 0, table, error)) << error;
    ASSERT_EQ(table.rows.size(), texts.size() + 1);
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(csvWithoutFormulaGuard(table.field(table.rows[i + 1], 0)), texts[i]) << texts[i];
}

TEST(CsvEncoding, DetectsAndConverts)
{
    struct Case {
        const char* what;
        std::string bytes;
        CsvEncoding chosen;
        bool ok;
        CsvEncoding detected;
        std::string text;  // or the start of the message
    };
    const std::string bom(csvByteOrderMark);
    const Case cases[] = {
        {"byte order mark", bom + "編號", CsvEncoding::automatic, true, CsvEncoding::utf8, "編號"},
        {"plain UTF-8", "編號,名稱", CsvEncoding::automatic, true, CsvEncoding::utf8, "編號,名稱"},
        {"ASCII", "id,name", CsvEncoding::automatic, true, CsvEncoding::utf8, "id,name"},
        {"Big5", big5Customer, CsvEncoding::automatic, true, CsvEncoding::big5, "客戶管理,香港"},
        {"Big5 trail bytes like a backslash", big5Backslashes, CsvEncoding::automatic, true, CsvEncoding::big5,
         "許功蓋"},
        {"Big5 chosen", big5Customer, CsvEncoding::big5, true, CsvEncoding::big5, "客戶管理,香港"},
        {"UTF-8 chosen for Big5 bytes", "id\n" + big5Customer, CsvEncoding::utf8, false, CsvEncoding::utf8,
         "第 2 行有不是 UTF-8 的字元"},
        {"neither", "id\nname\n\xff\xff\xff", CsvEncoding::automatic, false, CsvEncoding::big5, "第 3 行"},
        {"zero byte", std::string("id\n\x01\x02\x00\x03", 7), CsvEncoding::automatic, false, CsvEncoding::utf8, "這不是文字檔"},
        {"cut Big5 character", "id\n\xab", CsvEncoding::big5, false, CsvEncoding::big5, "第 2 行"},
        {"UTF-8 surrogate", "\xed\xa0\x80", CsvEncoding::utf8, false, CsvEncoding::utf8, "第 1 行"},
    };
    for (const Case& c : cases) {
        std::string text, error;
        bool ok = decodeCsvText(c.bytes, c.chosen, text, error);
        EXPECT_EQ(ok, c.ok) << c.what << ": " << error;
        if (c.ok) {
            EXPECT_EQ(text, c.text) << c.what;
            // detectCsvEncoding is compared only when decoding succeeds; the detected column of
            // failing cases is not checked.
            EXPECT_EQ(detectCsvEncoding(c.bytes), c.detected) << c.what;
        } else {
            // Only the prefix is compared, so detail after the line number can change without
            // breaking the case.
            EXPECT_EQ(error.compare(0, c.text.size(), c.text), 0) << c.what << ": " << error;
        }
    }
}

TEST(CsvReader, DetectsTheDelimiterOfTheFirstRow)
{
    struct Case {
        std::string text;
        char delimiter;
    };
    const Case cases[] = {
        {"a,b,c\n1;2;3;4;5", ','},
        {"a;b;c\n1,2", ';'},
        {"a\tb\tc", '\t'},
        {"\"a;b;c\",d", ','},
        {"one column", ','},
        {"a;b,c;d", ';'},
        {"", ','},
    };
    for (const Case& c : cases) EXPECT_EQ(detectCsvDelimiter(c.text), c.delimiter) << c.text;
}

TEST(CsvReader, SplitsRowsAndFields)
{
    using Rows = std::vector<std::vector<std::string>>;
    struct Case {
        std::string text;
        Rows rows;
        std::vector<size_t> lines;
    };
    const Case cases[] = {
        {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, {1, 2}},
        {"a,b\n1,2", {{"a", "b"}, {"1", "2"}}, {1, 2}},
        {"a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}, {1, 2}},
        {"a,,\n,,", {{"a", "", ""}, {"", "", ""}}, {1, 2}},
        {"\"x,y\",\"say \"\"hi\"\"\"", {{"x,y", "say \"hi\""}}, {1}},
        {"\"two\r\nlines\",b\nnext,c", {{"two\r\nlines", "b"}, {"next", "c"}}, {1, 3}},
        {"\"\"", {{""}}, {1}},
        {"a\n\nb", {{"a"}, {""}, {"b"}}, {1, 2, 3}},
        {"a;b\n\"1;2\";3", {{"a", "b"}, {"1;2", "3"}}, {1, 2}},
    };
    for (const Case& c : cases) {
        CsvTable table;
        std::string error;
        ASSERT_TRUE(parseCsv(c.text, 0, table, error)) << c.text << ": " << error;
        EXPECT_EQ(rowsOf(table), c.rows) << c.text;
        std::vector<size_t> lines;
        for (const CsvRow& r : table.rows) lines.push_back(r.line);
        EXPECT_EQ(lines, c.lines) << c.text;
        // None of these well-formed inputs may set the malformed flag.
        for (const CsvRow& r : table.rows) EXPECT_FALSE(r.malformed) << c.text;
    }
}

TEST(CsvReader, ReportsBadFiles)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"empty", "", "檔案是空的."},
        {"only a byte order mark", std::string(csvByteOrderMark), "檔案是空的."},
        {"unclosed quote", "a,b\n1,\"open\n2,3\n", "第 2 行開始的引號沒有結束."},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\x00\x00", 9), "這不是文字檔"},
    };
    for (const Case& c : cases) {
        CsvTable table;
        std::string error;
        EXPECT_FALSE(readCsv(c.bytes, CsvEncoding::automatic, 0, table, error)) << c.what;
        EXPECT_EQ(error.compare(0, c.message.size(), c.message), 0) << c.what << ": " << error;
    }
}

TEST(CsvReader, MarksTextAfterAClosingQuoteAndBoundsWideRows)
{
    CsvTable table;
    std::string error;
    // Text after a closing quote does not fail the parse; the row is kept and only flagged, and
    // the import plan later refuses such a row.
    ASSERT_TRUE(parseCsv("a,b\n\"x\"y,2\n", 0, table, error));
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_TRUE(table.rows[1].malformed);

    // A single line of sixteen megabytes of delimiters keeps only the first
    // fields, but counts them all.
    std::string wide(16 * 1024 * 1024, ',');
    // The table is reused from the parse above; the one-row result shows its earlier rows are not
    // kept.
    ASSERT_TRUE(parseCsv(wide, 0, table, error));
    ASSERT_EQ(table.rows.size(), 1u);
    EXPECT_EQ(table.rows[0].count, CsvTable::maxFields);
    // N commas make N + 1 empty fields, so fieldsSeen is 16777217 while count and the stored
    // fields stop at maxFields.
    EXPECT_EQ(table.rows[0].fieldsSeen, wide.size() + 1);
    EXPECT_EQ(table.fields.size(), CsvTable::maxFields);
}

TEST(CustomerColumns, MatchesHeadersByCaptionOrFieldName)
{
    BasicSettings settings;
    settings.customerCategory = "類別";
    settings.customerLevel = "級別";
    settings.customerArea = "地區";
    struct Case {
        std::vector<std::string_view> header;
        std::vector<int> mapping;
    };
    auto col = [](CustomerColumn c) { return int(c); };
    // Matching accepts a form caption or a field name in any case. It trims ASCII and full-width
    // spaces and drops a trailing ASCII or full-width colon, and it maps aliases such as
    // "createdBy" to responsible. Classification columns match the captions held in settings. A
    // second column for a field already matched, an unknown caption and an empty one all give
    // ignoredColumn, as with "id" after "編號".
    const Case cases[] = {
        {{"編號", "公司名稱", "類別", "負責員工編號", "負責員工"},
         {col(CustomerColumn::id), col(CustomerColumn::name), col(CustomerColumn::category),
          col(CustomerColumn::responsibleCode), col(CustomerColumn::responsible)}},
        {{"ID", " name ", "Telephone", "createdBy"},
         {col(CustomerColumn::id), col(CustomerColumn::name), col(CustomerColumn::telephone),
          col(CustomerColumn::responsible)}},
        {{"編號:", "聯絡電腦：", "　地區　", "級別"},
         {col(CustomerColumn::id), col(CustomerColumn::telephone), col(CustomerColumn::area), col(CustomerColumn::level)}},
        {{"編號", "id", "備註", ""}, {col(CustomerColumn::id), ignoredColumn, ignoredColumn, ignoredColumn}},
        {{"最近更改日期", "最近更改員工"}, {col(CustomerColumn::lastUpdate), col(CustomerColumn::modifiedBy)}},
    };
    for (const Case& c : cases) EXPECT_EQ(mapHeader(c.header, settings), c.mapping) << c.header[0];
    // columnOfName matches a field name alone: "createdById" maps to the responsible code, an
    // unknown name to ignoredColumn.
    EXPECT_EQ(columnOfName("createdById"), col(CustomerColumn::responsibleCode));
    EXPECT_EQ(columnOfName("nothing"), ignoredColumn);
    // createDate can be matched in a header but is not imported, which is why the import plan
    // refuses a header whose columns are all of this kind.
    EXPECT_FALSE(isImportedColumn(CustomerColumn::createDate));
    EXPECT_TRUE(isImportedColumn(CustomerColumn::responsible));
}

}  // namespace
