// Customer files over HTTP against the real program: the export of the
// list, its import into an empty database (round trip), changing a file and
// importing it back, the rights the pages demand, and bad files.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/csv.h"
#include "app/tables.h"
#include "engine286/cursor.h"
#include "host/main_form.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace {

using namespace programtest;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Returns the text between the first occurrence of before and the next occurrence of after; the
// result is empty both when either is missing and when nothing lies between them.
std::string between(const std::string& text, const std::string& before, const std::string& after)
{
    size_t at = text.find(before);
    if (at == std::string::npos) return "";
    at += before.size();
    size_t end = text.find(after, at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

// A form posted as multipart/form-data, with an optional file in `file`.
Reply postMultipart(int port, const Fields& fields, const std::string* fileBytes, const std::string& fileName = "list.csv")
{
    // The boundary separates the parts, so no field value or file sent by these tests may contain
    // it.
    const std::string boundary = "----tarnwickeTestBoundary7MA4YWxk";
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    // The file, when given, is the last part, named file and typed text/csv, after the plain
    // fields.
    if (fileBytes != nullptr)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                "\"\r\nContent-Type: text/csv\r\n\r\n" + *fileBytes + "\r\n";
    body += "--" + boundary + "--\r\n";
    // Content-Length is the byte count of the whole body including the closing boundary;
    // Connection: close asks the server to close the connection after its reply.
    return programtest::exchange(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body);
}

// The rows of a CSV file without the columns of the last change and the
// creation date, which an import sets anew, in a fixed order.
std::vector<std::vector<std::string>> storedRows(const std::string& file)
{
    CsvTable table;
    std::string error;
    EXPECT_TRUE(readCsv(file, CsvEncoding::automatic, 0, table, error)) << error;
    std::vector<std::vector<std::string>> rows;
    for (const CsvRow& r : table.rows) {
        std::vector<std::string> fields;
        // i + 3 < r.count keeps every field but the last three without the unsigned wrap that
        // r.count - 3 would give on a row of fewer than three fields.
        for (uint32_t i = 0; i + 3 < r.count; i++) fields.emplace_back(table.field(r, i));
        rows.push_back(fields);
    }
    // The header row stays first; sorting the rest makes the comparison independent of the order
    // in which the program lists customers.
    if (!rows.empty()) std::sort(rows.begin() + 1, rows.end());
    return rows;
}

class Site {
public:
    // Each Site copies the web files into its own temporary folder, starts the program there on a
    // free port, waits for its welcome and logs in as admin, so every Site starts with its own
    // database.
    Site() : port(freePort())
    {
        copyWebFiles(dir.path());
        program = std::make_unique<Program>(dir.path(), port);
        EXPECT_TRUE(program->waitFor(welcome)) << program->text();
        admin = login(port);
        EXPECT_GT(admin, 0);
    }
    Reply page(int session, const Fields& fields)
    {
        Fields all = fields;
        // Every page request carries the session as a form field, after the caller's fields.
        all.push_back({"session", std::to_string(session)});
        return post(port, all);
    }
    // Adds an employee through the employee page.
    void addEmployee(const std::string& id, const std::string& name, const std::vector<std::string>& rights)
    {
        Fields f = {{"page", "insertEmployee"}, {"id", id}, {"password", "secret"}, {"name", name}};
        // Each right is sent as a checkbox field set to on.
        for (const std::string& r : rights) f.push_back({r, "on"});
        // ASSERT in a void helper returns only from the helper; the calling test goes on.
        ASSERT_TRUE(has(page(admin, f).body, "成功加入員工")) << id;
    }
    int loginAs(const std::string& id)
    {
        Reply r = post(port, {{"page", "checkLogin"}, {"id", id}, {"password", "secret"}});
        size_t at = r.body.find("session=");
        // The session number follows "session=" in the reply body; atoi stops at the first
        // non-digit, and 0 means no session was found.
        return at == std::string::npos ? 0 : std::atoi(r.body.c_str() + at + 8);
    }
    std::string employeeOid(const std::string& name)
    {
        // Reads the creator choice from the customer form: finds the option whose text is name,
        // goes back to its value= attribute and takes the text up to the next space or '>'. For
        // <option value=42>陳小明</option> the result is 42.
        Reply form = page(admin, {{"page", "insertCustomerForm"}});
        std::string before = between(form.body, "<select name=createdBy>", "</select>");
        size_t at = before.find(">" + name + "</option>");
        size_t value = before.rfind("value=", at);
        return before.substr(value + 6, before.find_first_of(" >", value) - value - 6);
    }
    void addCustomer(const std::map<std::string, std::string>& values)
    {
        Reply form = page(admin, {{"page", "insertCustomerForm"}});
        // The first option of each of the four choices is taken so the form is complete; the given
        // values then replace these fields or are added after them.
        Fields f = {{"page", "insertCustomer"},
                    {"createdBy", firstOption(form.body, "createdBy")},
                    {"category", firstOption(form.body, "category")},
                    {"level", firstOption(form.body, "level")},
                    {"area", firstOption(form.body, "area")}};
        for (const auto& [k, v] : values) {
            auto it = std::find_if(f.begin(), f.end(), [&](const auto& p) { return p.first == k; });
            if (it != f.end())
                it->second = v;
            else
                f.push_back({k, v});
        }
        ASSERT_TRUE(has(page(admin, f).body, "成功加入客戶"));
    }
    Reply exportList(int session, const std::string& criteria = "")
    {
        // criteria is appended as it stands, so it must begin with & and be URL-encoded.
        return get(port, "page=exportCustomer&session=" + std::to_string(session) + criteria);
    }
    // Uploads a file for a preview; the preview page.
    Reply preview(int session, const std::string& file, const Fields& options = {})
    {
        Fields f = {{"page", "importCustomerPreview"}, {"session", std::to_string(session)}};
        f.insert(f.end(), options.begin(), options.end());
        // The file part is always sent, even when empty, so the empty-file case reaches the
        // program.
        return postMultipart(port, f, &file);
    }
    // Confirms the import a preview showed.
    Reply confirm(int session, const Reply& previewPage, const Fields& options = {})
    {
        // The token is read from the hidden field of the given preview page, so the confirmation
        // refers to that upload.
        Fields f = {{"page", "importCustomer"}, {"token", between(previewPage.body, "name=token value='", "'")}};
        f.insert(f.end(), options.begin(), options.end());
        return page(session, f);
    }

    TempDir dir;
    int port;
    std::unique_ptr<Program> program;
    // The admin's session, 0 until the constructor logs in.
    int admin = 0;
};

TEST(CustomerTransfer, ExportImportsIntoAnEmptyDatabaseAndChangesComeBack)
{
    std::string exported;
    {
        Site a;
        a.addEmployee("clerk", "陳小明", {"login", "customer", "importExport"});
        // The values cover a leading +, - and @, a comma in the address, and a remark with quotes,
        // CR LF, a semicolon and a tab, to exercise the CSV quoting.
        a.addCustomer({{"id", "10001"}, {"name", "大華貿易有限公司"}, {"person", "李先生"}, {"telephone", "+852 2100 0000"},
                       {"fax", "-"}, {"email", "@home"}, {"website", "http://dawah.example"},
                       {"address", "香港灣仔港灣道1號, 12樓"}, {"remark", "說 \"你好\"\r\n第二行;第三段\t完"}});
        // Values that would start a spreadsheet formula, one of them already beginning with an
        // apostrophe; createdBy makes the clerk responsible.
        a.addCustomer({{"id", "10002"}, {"name", "=HYPERLINK(\"http://x\")"}, {"person", "'=1+1"},
                       {"createdBy", a.employeeOid("陳小明")}});
        // A customer with an empty code and a name with spaces around it.
        a.addCustomer({{"id", ""}, {"name", " 空白 "}, {"person", "'"}});

        Reply r = a.exportList(a.admin);
        ASSERT_TRUE(r.complete && r.status == 200) << r.head;
        EXPECT_TRUE(has(r.head, "Content-Type: text/csv; charset=utf-8"));
        char day[16];
        std::time_t now = std::time(nullptr);
        // The file name carries today's date in local time as YYYYMMDD.
        std::strftime(day, sizeof day, "%Y%m%d", std::localtime(&now));
        EXPECT_TRUE(has(r.head, std::string("Content-Disposition: attachment; filename=customers-") + day + ".csv"))
            << r.head;
        // The body starts with the UTF-8 byte order mark.
        ASSERT_EQ(r.body.compare(0, 3, "\xEF\xBB\xBF"), 0);
        EXPECT_TRUE(has(r.body, "編號,公司名稱,聯絡人,聯絡電話,傳真,電郵,網站,地址,客戶摘要,"));
        // Cells beginning with +, - or @ get a leading apostrophe and are quoted.
        EXPECT_TRUE(has(r.body, "\"'+852 2100 0000\",\"'-\",\"'@home\""));
        // An apostrophe is added even before one already there, so '=1+1 becomes ''=1+1; the round
        // trip below shows the import removes exactly one.
        EXPECT_TRUE(has(r.body, "\"'=HYPERLINK(\"\"http://x\"\")\",\"''=1+1\""));
        // Quotes are doubled, and the CR LF, semicolon and tab stay inside one quoted cell.
        EXPECT_TRUE(has(r.body, "\"說 \"\"你好\"\"\r\n第二行;第三段\t完\""));
        EXPECT_TRUE(has(r.body, ",clerk,陳小明,"));
        // Six line feeds: header, sample customer, the three added customers, and the CR LF inside
        // the remark.
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 6)
            << "header, the sample customer, three rows, one line break inside";
        exported = r.body;
    }

    Site b;
    b.addEmployee("clerk", "陳小明", {"login", "customer", "importExport"});
    // The second site has its own clerk with the same code as in the first, for the clerk column
    // of the file.
    Reply shown = b.preview(b.admin, exported);
    ASSERT_TRUE(page(shown, "匯入客戶預覽")) << shown.body;
    // The new database's sample customer is in the file too.
    EXPECT_TRUE(has(shown.body, "將加入 3 個客戶, 更新 0 個, 略過 1 個, 拒絕 0 個.")) << shown.body;
    EXPECT_TRUE(has(shown.body, "value=確認匯入"));
    EXPECT_EQ(b.exportList(b.admin).body.find("大華"), std::string::npos) << "a preview stores nothing";

    Reply done = b.confirm(b.admin, shown);
    ASSERT_TRUE(page(done, "成功匯入客戶")) << done.body;
    EXPECT_TRUE(has(done.body, "已加入 3 個客戶, 更新 0 個, 略過 1 個, 拒絕 0 個."));
    std::string again = b.exportList(b.admin).body;
    // The round trip keeps every column but the last change and creation date.
    EXPECT_EQ(storedRows(again), storedRows(exported));
    // A second confirmation with the same token must fail.
    EXPECT_EQ(b.confirm(b.admin, shown).body.find("成功匯入客戶"), std::string::npos) << "a token is used once";

    // The user changes a company name in the file and imports it back.
    std::string changed = again;
    size_t at = changed.find("大華貿易有限公司");
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, std::string("大華貿易有限公司").size(), "大華國際有限公司");
    // With duplicates=update, rows whose code matches a stored customer are updated instead of
    // skipped.
    Fields update = {{"duplicates", "update"}};
    shown = b.preview(b.admin, changed, update);
    EXPECT_TRUE(has(shown.body, "將加入 1 個客戶, 更新 3 個")) << "the customer without a code is added again";
    done = b.confirm(b.admin, shown, update);
    EXPECT_TRUE(has(done.body, "已加入 1 個客戶, 更新 3 個")) << done.body;
    std::string after = b.exportList(b.admin).body;
    EXPECT_TRUE(has(after, "大華國際有限公司"));
    EXPECT_FALSE(has(after, "大華貿易有限公司"));
    // SIGTERM must end the program with exit status 0.
    EXPECT_EQ(b.program->stop(SIGTERM), 0);

    // The change history has the three customers added by the first import,
    // and of the second the added one and the one whose name changed: the
    // others were updated with what they held.
    fs::path saved = fs::current_path();
    // makeHostDatabase opens Tarnwicke by name in the current folder, so the working folder is
    // switched to the site's and set back afterwards.
    fs::current_path(b.dir.path());
    {
        std::unique_ptr<vordaDatabase> db = makeHostDatabase();
        ASSERT_TRUE(db->open("Tarnwicke"));
        std::vector<std::string> imported;
        dbCursor<CustomerChange> c;
        // selectAll returns the number of rows; the do/while visits each of them only when there
        // is at least one.
        if (c.selectAll() != 0) do {
                if (std::string(c->action) == "匯入") imported.push_back(c->customerName);
            } while (c.next() != nullptr);
        db->commit();
        db->close();
        std::sort(imported.begin(), imported.end());
        // Sorted byte-wise, so the two " 空白 " entries come first.
        EXPECT_EQ(imported, (std::vector<std::string>{" 空白 ", " 空白 ", "=HYPERLINK(\"http://x\")", "大華國際有限公司",
                                                       "大華貿易有限公司"}));
    }
    fs::current_path(saved);
}

TEST(CustomerTransfer, PagesDemandBothRightsAndKeepToOwnCustomersWithoutRight32)
{
    Site s;
    // Each of the first two lacks one of the two rights, customer or importExport.
    s.addEmployee("plain", "沒有匯出", {"login", "customer", "updateCustomer"});
    s.addEmployee("only64", "只有匯出", {"login", "importExport"});
    s.addEmployee("clerk", "陳小明", {"login", "customer", "importExport"});
    s.addCustomer({{"id", "20001"}, {"name", "別人的客戶"}});
    s.addCustomer({{"id", "20002"}, {"name", "自己的客戶"}, {"createdBy", s.employeeOid("陳小明")}});

    // For both, all four transfer pages refuse, and the search list shows no export button.
    for (const char* who : {"plain", "only64"}) {
        int session = s.loginAs(who);
        ASSERT_GT(session, 0) << who;
        for (const char* pageName : {"exportCustomer", "importCustomerForm", "importCustomerPreview", "importCustomer"}) {
            Reply r = s.page(session, {{"page", pageName}});
            EXPECT_TRUE(has(r.body, "員工沒有使用這功能的權限.")) << who << " " << pageName;
        }
        EXPECT_FALSE(has(s.page(session, {{"page", "searchCustomer"}}).body, "value='匯出'")) << who;
    }

    int clerk = s.loginAs("clerk");
    EXPECT_TRUE(has(s.page(clerk, {{"page", "searchCustomer"}}).body, "value='匯出'"));
    // The clerk's export holds only the customers it is responsible for.
    std::string own = s.exportList(clerk).body;
    EXPECT_TRUE(has(own, "自己的客戶"));
    EXPECT_FALSE(has(own, "別人的客戶"));

    // The list's criteria limit the export as they limit the list.
    Reply list = s.page(s.admin, {{"page", "searchCustomer"}, {"name", "自己"}});
    // The button's link repeats the list's name criterion, URL-encoded, after the session.
    EXPECT_TRUE(has(list.body, "value='匯出' onClick=\"location='?page=exportCustomer&session=" +
                                   std::to_string(s.admin) + "&name=" + urlEncode("自己") + "';\">"))
        << list.body;
    EXPECT_FALSE(has(s.exportList(s.admin, "&name=" + urlEncode("自己")).body, "別人的客戶"));
    EXPECT_TRUE(has(s.exportList(s.admin, "&name=" + urlEncode("別人")).body, "別人的客戶"));

    const std::string file = "編號,公司名稱,負責員工編號\r\n"
                             "20001,別人的客戶改名,\r\n"
                             "30001,給管理員,admin\r\n"
                             "30002,自己新的,clerk\r\n";
    Fields update = {{"duplicates", "update"}};
    Reply shown = s.preview(clerk, file, update);
    EXPECT_TRUE(has(shown.body, "將加入 2 個客戶, 更新 0 個, 略過 0 個, 拒絕 1 個.")) << shown.body;
    EXPECT_TRUE(has(shown.body, "<TR><TD>第 3 行<TD>你沒有權限匯入其他員工負責的客戶.</TR>"));

    // Another session cannot use the clerk's upload.
    Reply stolen = s.confirm(s.admin, shown, update);
    EXPECT_TRUE(has(stolen.body, "上載的檔案已過期, 請重新上載.")) << stolen.body;

    Reply done = s.confirm(clerk, shown, update);
    EXPECT_TRUE(has(done.body, "已加入 2 個客戶")) << done.body;
    std::string all = s.exportList(s.admin).body;
    // The other employee's 20001 keeps its name; a second 20001 with the new name exists beside
    // it.
    EXPECT_TRUE(has(all, "20001,別人的客戶,"));
    EXPECT_FALSE(has(all, "給管理員"));
    EXPECT_TRUE(has(all, "20001,別人的客戶改名,,,,,,,,")) << "added for the clerk, not changed for the other";
    EXPECT_EQ(s.program->stop(SIGTERM), 0);
}

TEST(CustomerTransfer, BadFilesAreExplainedAndStoreNothing)
{
    Site s;
    std::string before = s.exportList(s.admin).body;
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const std::string header = "編號,公司名稱\r\n";
    const Case cases[] = {
        {"empty", "", "檔案是空的."},
        {"only a header", header, "檔案只有標題行, 沒有客戶資料."},
        {"unbalanced quote", header + "1,\"open\r\n2,x\r\n", "第 2 行開始的引號沒有結束."},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "這不是文字檔"},
        {"invalid bytes", "id,name\r\n1,\xff\xfe\xff\r\n", "第 2 行有既不是 UTF-8 也不是 Big5 的字元."},
        {"unknown columns", "a,b\r\n1,2\r\n", "沒有一欄對應到客戶資料的欄位"},
        {"a sixteen megabyte line", std::string(16 * 1024 * 1024 - 4096, 'x') + "\r\n", "沒有一欄對應到客戶資料的欄位"},
    };
    // Each bad file must give the preview page with the message in red and no confirm button, and
    // confirming anyway must give an error page.
    for (const Case& c : cases) {
        Reply r = s.preview(s.admin, c.bytes);
        ASSERT_TRUE(page(r, "匯入客戶預覽")) << c.what << ": " << r.body.substr(0, 2000);
        EXPECT_TRUE(has(r.body, "<FONT COLOR=#FF0000>" + c.message)) << c.what;
        EXPECT_FALSE(has(r.body, "value=確認匯入")) << c.what;
        EXPECT_TRUE(has(s.confirm(s.admin, r).body, "錯誤信息")) << c.what;
    }
    // Rows with fewer or more fields are refused one by one.
    Reply r = s.preview(s.admin, header + "1\r\n2,x,y\r\n3,好\r\n");
    EXPECT_TRUE(has(r.body, "將加入 1 個客戶, 更新 0 個, 略過 0 個, 拒絕 2 個."));
    EXPECT_TRUE(has(r.body, "<TR><TD>第 2 行<TD>有 1 個欄位, 標題行有 2 個.</TR>"));
    EXPECT_TRUE(has(r.body, "<TR><TD>第 3 行<TD>有 3 個欄位, 標題行有 2 個.</TR>"));
    // None of the previews stored anything, not even the one with a good row.
    EXPECT_EQ(s.exportList(s.admin).body, before) << "nothing was stored";
    // No bad file stopped the program.
    EXPECT_TRUE(s.program->running());
    EXPECT_EQ(s.program->stop(SIGTERM), 0);
}

}  // namespace
