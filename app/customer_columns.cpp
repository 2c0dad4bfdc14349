/*
 * Holds the text of each customer column in enum order and answers lookups by column, by posted
 * field name and by header cell. Header matching first strips blanks and one trailing colon, then
 * compares the result with each column's caption, its field name ignoring case, and its alias.
 * mapHeader runs this for a whole row and keeps a list of columns already taken.
 */
#include "app/customer_columns.h"

#include <cctype>

namespace {

struct ColumnText {
    const char* name;
    const char* caption;  // null for the classifications
    const char* alias;    // another caption the pages use, or null
};

// In the order of CustomerColumn.
constexpr ColumnText columns[customerColumnCount] = {
    {"id", "編號", nullptr},
    {"name", "公司名稱", nullptr},
    {"person", "聯絡人", nullptr},
    {"telephone", "聯絡電話", "聯絡電腦"},
    {"fax", "傳真", nullptr},
    {"email", "電郵", nullptr},
    {"website", "網站", nullptr},
    {"address", "地址", nullptr},
    {"remark", "客戶摘要", nullptr},
    {"category", nullptr, nullptr},
    {"level", nullptr, nullptr},
    {"area", nullptr, nullptr},
    {"createdById", "負責員工編號", nullptr},
    {"createdBy", "負責員工", nullptr},
    {"createDate", "建立日期", nullptr},
    {"lastUpdate", "最近更改日期", nullptr},
    {"modifiedBy", "最近更改員工", nullptr},
};

// The unsigned char cast keeps bytes above 0x7F, such as those of UTF-8 captions, within the range
// std::tolower accepts; only ASCII letters fold.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A caption as a header may carry it: without blanks and a trailing colon.
std::string_view bareCaption(std::string_view text)
{
    text = trimBlanks(text);
    // Only one colon is removed, either ASCII or fullwidth, and the text is trimmed on both sides
    // of it: "  Name : " becomes "Name :", then "Name ", then "Name".
    for (std::string_view colon : {std::string_view(":"), std::string_view("：")}) {
        if (text.size() >= colon.size() && text.substr(text.size() - colon.size()) == colon) {
            text.remove_suffix(colon.size());
            break;
        }
    }
    return trimBlanks(text);
}

}  // namespace

std::string_view trimBlanks(std::string_view text)
{
    constexpr std::string_view ideographicSpace = "\xE3\x80\x80";
    // Strips one blank per pass, from the front first and then the back, until neither end has
    // one. The ideographic space is three bytes, so it is matched as a unit. All-blank text ends
    // empty.
    for (;;) {
        if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
            text.remove_prefix(1);
        } else if (text.substr(0, 3) == ideographicSpace) {
            text.remove_prefix(3);
        } else if (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
            text.remove_suffix(1);
        } else if (text.size() >= 3 && text.substr(text.size() - 3) == ideographicSpace) {
            text.remove_suffix(3);
        } else {
            return text;
        }
    }
}

const char* customerColumnName(CustomerColumn column)
{
    return columns[int(column)].name;
}

std::string customerColumnCaption(CustomerColumn column, const BasicSettings& settings)
{
    // The classification columns have no caption in the table; their names come from the basic
    // setup.
    switch (column) {
    case CustomerColumn::category:
        return settings.customerCategory;
    case CustomerColumn::level:
        return settings.customerLevel;
    case CustomerColumn::area:
        return settings.customerArea;
    default:
        return columns[int(column)].caption;
    }
}

bool isImportedColumn(CustomerColumn column)
{
    // Relies on the enum order: id through responsible are imported, while createDate, lastUpdate
    // and modifiedBy are not.
    return column < CustomerColumn::createDate;
}

int columnOfName(std::string_view name)
{
    // An exact, case-sensitive match against the field names, unlike columnOfHeader.
    for (int c = 0; c < customerColumnCount; c++)
        if (name == columns[c].name) return c;
    return ignoredColumn;
}

int columnOfHeader(std::string_view header, const BasicSettings& settings)
{
    std::string_view bare = bareCaption(header);
    if (bare.empty()) return ignoredColumn;
    // The first matching column wins, and "Telephone", "telephone" and the alias caption all give
    // the same column.
    for (int c = 0; c < customerColumnCount; c++) {
        auto column = CustomerColumn(c);
        if (bare == customerColumnCaption(column, settings) || equalsNoCase(bare, columns[c].name) ||
            (columns[c].alias != nullptr && bare == columns[c].alias))
            return c;
    }
    return ignoredColumn;
}

std::vector<int> mapHeader(const std::vector<std::string_view>& headers, const BasicSettings& settings)
{
    std::vector<int> mapping;
    std::vector<bool> taken(customerColumnCount, false);
    for (std::string_view h : headers) {
        int c = columnOfHeader(h, settings);
        // Headers "編號", "ID", "公司名稱" give 0, ignoredColumn, 1: "ID" names id, but id was already
        // taken.
        if (c != ignoredColumn && taken[size_t(c)]) c = ignoredColumn;
        if (c != ignoredColumn) taken[size_t(c)] = true;
        mapping.push_back(c);
    }
    return mapping;
}
