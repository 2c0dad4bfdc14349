// The pages that take the customer list out as a file and bring a list in
// from one: the export of what the customer list shows, the upload form,
// the preview of an import and its confirmation.
//
// An import reads and plans the file without holding the database; only
// the short look-up of the records it needs (shared) and the final storing
// (exclusive) hold it, so other employees' pages go on meanwhile.

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/csv.h"
#include "app/customer_columns.h"
#include "app/customer_export.h"
#include "app/customer_import.h"
#include "app/customer_selection.h"
#include "app/import_uploads.h"
#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/tables.h"
#include "vorda/vorda_cursor.h"

namespace {

// The limit is checked twice: against the size the upload reports and against the bytes actually
// read.
constexpr uint64_t maxFileSize = 16 * 1024 * 1024;
constexpr size_t previewRows = 20;
// At most this many refused rows are listed in the preview.
constexpr size_t listedRefusals = 1000;

// The logged-in employee of an import or export.
struct Transferrer : LoggedInEmployee {
    // The bit that lets the employee list every customer's record.
    bool allCustomers() const { return (permission & permOtherEmployeesCustomers) != 0; }
};

// The session of an employee who holds both rights these pages need:
// customer management (8) and import and export (64). False after an error
// page.
bool checkTransferSession(WWWconnection& con, Transferrer& who)
{
    // checkLoggedIn checks the import and export right; a session of 0 means it failed.
    who = {checkLoggedIn(con, permImportExport)};
    if (who.session == 0) return false;
    // The second right, customer management, is checked here.
    if ((who.permission & permCustomers) == 0) {
        errorPage(con, noRightMessage);
        return false;
    }
    return true;
}

// At most `limit` bytes of a text, cut before a character, for showing a
// field of a file in a page.
std::string shortened(std::string_view text, size_t limit = 200)
{
    if (text.size() <= limit) return std::string(text);
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
    return std::string(text.substr(0, cut)) + "…";
}

Html text(const std::string& s)
{
    // Escapes the text into an Html value for redMessage and errorPage.
    Html h;
    h += html(s);
    return h;
}

// ---------------------------------------------------------------- options

struct ImportRequest {
    CsvEncoding encoding = CsvEncoding::automatic;
    char delimiter = 0;  // 0: detected
    ImportOptions options;
};

// Any value that is not recognised keeps the default: automatic encoding, delimiter 0 (detected)
// and the default duplicate rule.
ImportRequest readImportRequest(WWWconnection& con)
{
    ImportRequest r;
    std::string encoding = requestTextOrEmpty(con, "encoding");
    if (encoding == "utf8") r.encoding = CsvEncoding::utf8;
    if (encoding == "big5") r.encoding = CsvEncoding::big5;
    std::string delimiter = requestTextOrEmpty(con, "delimiter");
    if (delimiter == "comma") r.delimiter = ',';
    if (delimiter == "semicolon") r.delimiter = ';';
    if (delimiter == "tab") r.delimiter = '\t';
    std::string duplicates = requestTextOrEmpty(con, "duplicates");
    if (duplicates == "update") r.options.duplicates = DuplicateRule::update;
    if (duplicates == "add") r.options.duplicates = DuplicateRule::add;
    // A checkbox is posted only when ticked, so its mere presence turns the option on.
    r.options.createMissing = requestText(con, "createMissing") != nullptr;
    // The mapping the preview posts: map0, map1, ... each a field name or
    // empty for a column that is not imported.
    if (requestText(con, "mapped") != nullptr) {
        for (uint32_t i = 0; i < CsvTable::maxFields; i++) {
            std::string name = "map" + std::to_string(i);
            const char* field = requestText(con, name.c_str());
            // The mapping stops at the first index that was not posted.
            if (field == nullptr) break;
            r.options.mapping.push_back(columnOfName(field));
        }
    }
    return r;
}

Markup selectedIf(bool on)
{
    // Both cases close the tag, so the next text is the option's label.
    return on ? Markup(" selected>") : Markup(">");
}

Markup checkedIf(bool on)
{
    return on ? Markup(" checked>") : Markup(">");
}

// The rows of the form that choose how a file is read and imported.
void optionRows(Page& p, const ImportRequest& r)
{
    // Each select marks the request's current choice, so a new preview keeps what was chosen.
    p << "<TR><TD>編碼:<TD><select name=encoding><option value=auto" << selectedIf(r.encoding == CsvEncoding::automatic)
      << "自動偵測</option><option value=utf8" << selectedIf(r.encoding == CsvEncoding::utf8)
      << "UTF-8</option><option value=big5" << selectedIf(r.encoding == CsvEncoding::big5)
      << "Big5 (中文 Windows)</option></select>"
      << "&nbsp;&nbsp;&nbsp;分隔符號: <select name=delimiter><option value=auto" << selectedIf(r.delimiter == 0)
      << "自動偵測</option><option value=comma" << selectedIf(r.delimiter == ',')
      << "逗號 ,</option><option value=semicolon" << selectedIf(r.delimiter == ';')
      << "分號 ;</option><option value=tab" << selectedIf(r.delimiter == '\t') << "Tab</option></select></TR>";
    DuplicateRule d = r.options.duplicates;
    p << "<TR><TD>編號已存在時:<TD><input type=radio name=duplicates value=skip" << checkedIf(d == DuplicateRule::skip)
      << "略過這一行 <input type=radio name=duplicates value=update" << checkedIf(d == DuplicateRule::update)
      << "更新已有的客戶 <input type=radio name=duplicates value=add" << checkedIf(d == DuplicateRule::add)
      << "照樣加入新客戶</TR>"
      << "<TR><TD>分類:<TD><input type=checkbox name=createMissing" << checkedIf(r.options.createMissing)
      << "自動加入找不到的分類</TR>";
}

// ---------------------------------------------------------------- the file

// The file of this import: a new upload is kept under a new token, else the
// token of an earlier upload names it. False after an error page.
bool takeFile(WWWconnection& con, const Transferrer& who, bool mayUpload, std::string& token,
              std::shared_ptr<const PendingImport>& file)
{
    // Only the preview accepts a new file. The confirmation must name an earlier upload by its
    // token, so it imports the file that was previewed.
    const WWWconnection::UploadedFile* upload = mayUpload ? con.uploadedFile("file") : nullptr;
    if (upload != nullptr) {
        if (upload->size > maxFileSize) {
            errorPage(con, "檔案太大, 最多可以匯入 16 MB 的檔案.");
            return false;
        }
        PendingImport pending;
        pending.fileName = upload->clientName;
        std::ifstream in(upload->path, std::ios::binary);
        pending.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad() || pending.bytes.size() > maxFileSize) {
            errorPage(con, "無法讀取上載的檔案, 請重新上載.");
            return false;
        }
        // The upload is kept with this session and employee, and find below is given both of them.
        token = ImportUploads::shared().keep(who.session, who.me.getOid(), std::move(pending));
    } else {
        token = requestTextOrEmpty(con, "token");
    }
    file = ImportUploads::shared().find(token, who.session, who.me.getOid());
    if (file == nullptr) {
        // An empty token means no file was chosen; any other token that is not found has expired.
        errorPage(con, token.empty() ? Markup("請選擇要匯入的檔案.") : Markup("上載的檔案已過期, 請重新上載."));
        return false;
    }
    return true;
}

// The records an import looks at, read under the shared lock, so that the
// file is planned while other pages go on.
ImportSnapshot sharedSnapshot(const Transferrer& who)
{
    // The shared lock is released as soon as the records are read.
    appDatabase().beginTransaction(dbDatabase::dbSharedLock);
    ImportSnapshot s = readImportSnapshot(who.me.getOid(), who.allCustomers());
    appDatabase().commit();
    return s;
}

// A file read and planned.
struct ReadImport {
    CsvTable table;
    ImportPlan plan;
    std::string error;  // the file's or the plan's
    bool parsed = false;
};

ReadImport readAndPlan(const PendingImport& file, const ImportRequest& request, const BasicSettings& settings,
                       const Transferrer& who, ImportSnapshot& snapshot)
{
    ReadImport r;
    // A file that cannot be read leaves parsed false and the plan empty, with the reason in error.
    if (!readCsv(file.bytes, request.encoding, request.delimiter, r.table, r.error)) return r;
    r.parsed = true;
    // The snapshot is written back to the caller, which shows its names and, when confirming,
    // compares it with a later one.
    snapshot = sharedSnapshot(who);
    r.plan = planImport(r.table, request.options, settings, snapshot);
    r.error = r.plan.error;
    return r;
}

// ---------------------------------------------------------------- the preview

// Names of the records a plan refers to.
class NamesInPlan {
public:
    NamesInPlan(const ImportSnapshot& s, const ImportPlan& plan) : plan(plan)
    {
        // One map from oid to name covers the three classifications and the employees.
        for (size_t k = 0; k < 3; k++)
            for (const auto& v : s.classes[k]) names[v.oid] = v.name;
        for (const auto& e : s.employees) names[e.oid] = e.name;
    }
    std::string classValue(const ImportRow& row, size_t k) const
    {
        // A non-negative createdValue indexes the classifications this plan creates, shown with a
        // mark that they are new.
        if (row.createdValue[k] >= 0) return plan.created[k][size_t(row.createdValue[k])].name + " (新)";
        return name(row.classes[k]);
    }
    std::string name(oid_t oid) const
    {
        // Oid 0 shows the marker for a value that stays unchanged; an oid not in the snapshot
        // shows nothing.
        if (oid == 0) return "(不變)";
        auto it = names.find(oid);
        return it != names.end() ? it->second : "";
    }

private:
    const ImportPlan& plan;
    std::unordered_map<oid_t, std::string> names;
};

Markup actionText(ImportAction a)
{
    switch (a) {
    case ImportAction::add: return "加入";
    case ImportAction::update: return "更新";
    case ImportAction::skip: return "略過";
    // Refused rows and any other action fall into the default.
    default: return "拒絕";
    }
}

void mappingTable(Page& p, const ReadImport& r, const BasicSettings& settings)
{
    const CsvRow& header = r.table.rows.front();
    p << "<P><TABLE bgcolor=#FFFFCC width=780><TR><TH width=40>欄<TH>檔案的欄位名稱<TH>匯入為</TR>";
    for (uint32_t i = 0; i < header.count; i++) {
        // A column beyond the posted mapping is offered as not imported.
        int chosen = i < r.plan.mapping.size() ? r.plan.mapping[i] : ignoredColumn;
        std::string name = shortened(r.table.field(header, i), 60);
        p << "<TR><TD>" << number(i + 1) << "<TD>" << html(name)
          << "<TD><select name=map" << number(i) << "><option value=''" << selectedIf(chosen == ignoredColumn)
          << "(不匯入)</option>";
        for (int c = 0; c < customerColumnCount; c++) {
            auto column = CustomerColumn(c);
            if (!isImportedColumn(column)) continue;
            std::string caption = customerColumnCaption(column, settings);
            // The option's value is the column name, which readImportRequest maps back with
            // columnOfName.
            p << "<option value=" << attr(customerColumnName(column)) << selectedIf(chosen == c) << html(caption)
              << "</option>";
        }
        p << "</select></TR>";
    }
    p << "</TABLE>";
    // Marks that the map fields are posted, so the next request reads the mapping.
    hiddenField(p, "mapped", "1");
}

void previewTable(Page& p, const ReadImport& r, const BasicSettings& settings, const ImportSnapshot& snapshot)
{
    NamesInPlan names(snapshot, r.plan);
    p << "<P>頭 " << number(int64_t(std::min(previewRows, r.plan.rows.size()))) << " 行資料會這樣儲存:"
      << "<P><Table id=oTable width=780 border=1><TR><TH width=40>行<TH width=40>動作<TH>編號<TH>公司名稱<TH>聯絡人"
         "<TH>聯絡電話<TH>電郵<TH>"
      << html(settings.customerCategory) << "<TH>" << html(settings.customerLevel) << "<TH>"
      << html(settings.customerArea) << "<TH>負責員工</TR>";
    for (size_t i = 0; i < r.plan.rows.size() && i < previewRows; i++) {
        const ImportRow& row = r.plan.rows[i];
        // Rows to be stored show resolved names; skipped and refused rows show the file's text.
        bool stored = row.action == ImportAction::add || row.action == ImportAction::update;
        auto cell = [&](CustomerColumn c) {
            std::string shown = shortened(importedText(r.table, r.plan, row, c));
            p << "<TD>" << html(shown);
        };
        p << "<TR><TD>" << number(int64_t(row.line)) << "<TD>" << actionText(row.action);
        for (CustomerColumn c : {CustomerColumn::id, CustomerColumn::name, CustomerColumn::person,
                                 CustomerColumn::telephone, CustomerColumn::email})
            cell(c);
        const CustomerColumn classes[3] = {CustomerColumn::category, CustomerColumn::level, CustomerColumn::area};
        for (size_t k = 0; k < 3; k++) {
            if (stored) {
                std::string shown = names.classValue(row, k);
                p << "<TD>" << html(shown);
            } else {
                cell(classes[k]);
            }
        }
        if (stored) {
            std::string responsible = names.name(row.responsible);
            p << "<TD>" << html(responsible);
        } else {
            cell(CustomerColumn::responsible);
        }
        p << "</TR>";
    }
    p << "</TABLE>";
}

void refusalList(Page& p, const ImportPlan& plan)
{
    if (plan.refused == 0) return;
    p << "<P>以下資料行不會匯入:<P><TABLE width=780 border=1><TR><TH width=80>行<TH>原因</TR>";
    size_t listed = 0;
    for (const ImportRow& row : plan.rows) {
        if (row.action != ImportAction::refuse) continue;
        // The post-increment breaks on the 1001st refusal, so at most listedRefusals rows are
        // listed.
        if (listed++ == listedRefusals) break;
        std::string reason = shortened(row.reason, 400);
        p << "<TR><TD>第 " << number(int64_t(row.line)) << " 行<TD>" << html(reason) << "</TR>";
    }
    p << "</TABLE>";
    // For example, 1500 refusals list 1000 rows and report 500 more.
    if (plan.refused > listedRefusals)
        p << "<P>還有 " << number(int64_t(plan.refused - listedRefusals)) << " 行不會匯入, 沒有列出.";
}

void summary(Page& p, const ImportPlan& plan, const BasicSettings& settings)
{
    p << "<P>將加入 " << number(int64_t(plan.added)) << " 個客戶, 更新 " << number(int64_t(plan.updated))
      << " 個, 略過 " << number(int64_t(plan.skipped)) << " 個, 拒絕 " << number(int64_t(plan.refused)) << " 個.";
    const CustomerColumn classes[3] = {CustomerColumn::category, CustomerColumn::level, CustomerColumn::area};
    for (size_t k = 0; k < 3; k++) {
        if (plan.created[k].empty()) continue;
        std::string caption = customerColumnCaption(classes[k], settings);
        p << "<BR>將加入新的" << html(caption) << ": ";
        for (size_t i = 0; i < plan.created[k].size(); i++) {
            // Names after the first are separated by 、.
            if (i > 0) p << "、";
            p << html(plan.created[k][i].name);
        }
    }
}

Markup encodingName(CsvEncoding e)
{
    // Every encoding but Big5 is named UTF-8.
    return e == CsvEncoding::big5 ? Markup("Big5") : Markup("UTF-8");
}

Markup delimiterName(char d)
{
    // Any delimiter other than semicolon or Tab is named comma.
    return d == ';' ? Markup("分號 ;") : d == '\t' ? Markup("Tab") : Markup("逗號 ,");
}

}  // namespace

// ---------------------------------------------------------------- pages

bool exportCustomer(WWWconnection& con)
{
    Transferrer who;
    if (!checkTransferSession(con, who)) return true;
    // The same criteria and rights as the list, so the export holds the list's customers in its
    // order.
    CustomerSelection listed(customerCriteria(con), who.me, who.allCustomers());
    std::string file;
    appendCustomerCsv(file, basicSettings(), listed.all());
    Page p(con);
    // The header lines are written before the body; the file name carries the number that
    // exportFileDay gives for now.
    p << "Content-Type: text/csv; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\n"
         "Content-Disposition: attachment; filename=customers-"
      << number(exportFileDay(std::time(nullptr))) << ".csv\r\n\r\n";
    p.attachment(file);
    return true;
}

bool importCustomerForm(WWWconnection& con)
{
    Transferrer who;
    if (!checkTransferSession(con, who)) return true;
    pageHeader(con, "匯入客戶");
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post enctype='multipart/form-data'>";
    // The hidden page field sends the form to the preview.
    hiddenField(p, "page", "importCustomerPreview");
    hiddenField(p, "session", who.session);
    p << "<TABLE bgcolor=#FFFFCC width=780>"
      << "<TR><TD width=110>檔案:<TD><input type=file name=file accept='.csv,.txt,text/csv'> (CSV 檔, 最大 16 MB)</TR>";
    // A default request, so the form starts with detection and the default options.
    optionRows(p, ImportRequest());
    p << "</TABLE><P>檔案的第一行是欄位名稱, 例如 編號, 公司名稱, 聯絡人. 可以先匯出客戶列表, 用匯出的檔案作範本."
      << "<P><INPUT class=button type=submit value=預覽>";
    pageButton(p, "返回列表", "searchCustomer", who.session);
    p << "</FORM></CENTER>";
    return pageFooter(con);
}

bool importCustomerPreview(WWWconnection& con)
{
    Transferrer who;
    if (!checkTransferSession(con, who)) return true;
    std::string token;
    std::shared_ptr<const PendingImport> file;
    if (!takeFile(con, who, true, token, file)) return true;
    BasicSettings settings = basicSettings();
    // Settings are read first; then the page's transaction ends, so reading and planning hold
    // nothing.
    appDatabase().commit();  // the file is read and planned without holding the database

    ImportRequest request = readImportRequest(con);
    ImportSnapshot snapshot;
    ReadImport r = readAndPlan(*file, request, settings, who, snapshot);

    pageHeader(con, "匯入客戶預覽", "formatTable('oTable')");
    // An error is shown above the form, so the options can be changed and previewed again.
    if (!r.error.empty()) redMessage(con, text(r.error));
    Page p(con);
    p << "<CENTER><FORM name=inputForm action='' method=post>";
    hiddenField(p, "page", "importCustomerPreview");
    hiddenField(p, "session", who.session);
    p << "<INPUT type=hidden name=token value=" << attr(token) << ">"
      << "<TABLE bgcolor=#FFFFCC width=780><TR><TD width=110>檔案:<TD>" << html(file->fileName);
    if (r.parsed)
        p << " (" << encodingName(r.table.encoding) << ", " << delimiterName(r.table.delimiter) << ", "
          << number(int64_t(r.table.rows.size())) << " 行)";
    p << "</TR>";
    optionRows(p, request);
    p << "</TABLE>";
    // The mapping needs the header row, which exists only when the file was read.
    if (r.parsed) mappingTable(p, r, settings);
    if (r.error.empty()) {
        summary(p, r.plan, settings);
        previewTable(p, r, settings, snapshot);
        refusalList(p, r.plan);
    }
    p << "<P><INPUT class=button type=submit value=重新預覽>";
    // Confirming is offered only when a row would be stored; the click switches the page field to
    // importCustomer, and the same token and options are posted.
    if (r.error.empty() && r.plan.added + r.plan.updated > 0)
        p << "<input class=button type=submit value=確認匯入 onClick=\"this.form.page.value='importCustomer'\">";
    pageButton(p, "重新上載", "importCustomerForm", who.session);
    pageButton(p, "返回列表", "searchCustomer", who.session);
    p << "</FORM></CENTER>";
    return pageFooter(con);
}

bool importCustomer(WWWconnection& con)
{
    Transferrer who;
    if (!checkTransferSession(con, who)) return true;
    std::string token;
    std::shared_ptr<const PendingImport> file;
    // No new upload here: the token must name the previewed file.
    if (!takeFile(con, who, false, token, file)) return true;
    BasicSettings settings = basicSettings();
    appDatabase().commit();

    ImportRequest request = readImportRequest(con);
    ImportSnapshot before;
    // The file is read and planned again from the posted options.
    ReadImport r = readAndPlan(*file, request, settings, who, before);
    if (!r.error.empty()) return errorPage(con, text(r.error));

    // Storing is the only part that holds the database alone. When another
    // page changed what the plan relied on meanwhile, the plan is made
    // again from what is stored now.
    beginPageTransaction();
    // Read again under the exclusive lock, so the plan is checked against what is stored now.
    ImportSnapshot now = readImportSnapshot(who.me.getOid(), who.allCustomers());
    bool stillEmployed = std::any_of(now.employees.begin(), now.employees.end(),
                                     [&](const ImportSnapshot::Value& e) { return e.oid == who.me.getOid(); });
    // An employee missing from the current records cannot import.
    if (!stillEmployed) return errorPage(con, "這登入Session 已無法使用, 請重新登入.");
    // The plan is remade only when the stored records differ from the ones it was made from.
    if (!(now == before)) r.plan = planImport(r.table, request.options, settings, now);
    // Any exception rolls back the whole import, so nothing of it is stored.
    try {
        applyImport(r.table, r.plan, now);
        appDatabase().commit();
    } catch (...) {
        appDatabase().rollback();
        return errorPage(con, "匯入失敗, 沒有儲存任何資料.");
    }
    // The upload is dropped after success, so posting the confirmation again finds no file.
    ImportUploads::shared().forget(token);

    pageHeader(con, "成功匯入客戶");
    Page p(con);
    p << "<CENTER><P>已加入 " << number(int64_t(r.plan.added)) << " 個客戶, 更新 " << number(int64_t(r.plan.updated))
      << " 個, 略過 " << number(int64_t(r.plan.skipped)) << " 個, 拒絕 " << number(int64_t(r.plan.refused))
      << " 個.<P>";
    pageButton(p, "返回列表", "searchCustomer", who.session);
    pageButton(p, "繼續匯入", "importCustomerForm", who.session);
    p << "</CENTER>";
    return pageFooter(con);
}
