/*
 * Maps each page name a request can carry to the function that answers it, and exposes that table
 * through applicationPages and applicationPageCount. The empty name and "login" both lead to
 * login. Entries wrapped in changesData refuse requests that other web sites make browsers send.
 * Pages that only show forms or lists, and login itself, are left unwrapped. answerPageFailure is
 * the common answer when a page fails with an engine error.
 */
#include <iterator>
#include <string>

#include "app/app_log.h"
#include "app/cross_site.h"
#include "app/page_framework.h"
#include "app/page_functions.h"
#include "app/pages.h"
#include "engine286/database.h"

namespace {

// Pages that change data are marked changesData<...>: they refuse requests
// that other web sites make browsers send.
const WWWpage pages[] = {
    {"", login},
    {"login", login},
    {"logout", changesData<logout>},
    {"mainMenu", mainMenu},
    {"checkLogin", changesData<checkLogin>},
    {"searchEmployee", searchEmployee},
    {"updateBasicSetupForm", updateBasicSetupForm},
    {"updateBasicSetup", changesData<updateBasicSetup>},
    {"insertEmployeeForm", insertEmployeeForm},
    {"insertEmployee", changesData<insertEmployee>},
    {"updateEmployeeForm", updateEmployeeForm},
    {"updateEmployee", changesData<updateEmployee>},
    {"deleteEmployeeForm", deleteEmployeeForm},
    {"deleteEmployee", changesData<deleteEmployee>},
    {"personalEmployeeForm", personalEmployeeForm},
    {"personalEmployee", changesData<personalEmployee>},
    {"searchCustomerCategory", searchCustomerCategory},
    {"insertCustomerCategoryForm", insertCustomerCategoryForm},
    {"insertCustomerCategory", changesData<insertCustomerCategory>},
    {"updateCustomerCategoryForm", updateCustomerCategoryForm},
    {"updateCustomerCategory", changesData<updateCustomerCategory>},
    {"deleteCustomerCategoryForm", deleteCustomerCategoryForm},
    {"deleteCustomerCategory", changesData<deleteCustomerCategory>},
    {"searchCustomerLevel", searchCustomerLevel},
    {"insertCustomerLevelForm", insertCustomerLevelForm},
    {"insertCustomerLevel", changesData<insertCustomerLevel>},
    {"updateCustomerLevelForm", updateCustomerLevelForm},
    {"updateCustomerLevel", changesData<updateCustomerLevel>},
    {"deleteCustomerLevelForm", deleteCustomerLevelForm},
    {"deleteCustomerLevel", changesData<deleteCustomerLevel>},
    {"searchCustomerArea", searchCustomerArea},
    {"insertCustomerAreaForm", insertCustomerAreaForm},
    {"insertCustomerArea", changesData<insertCustomerArea>},
    {"updateCustomerAreaForm", updateCustomerAreaForm},
    {"updateCustomerArea", changesData<updateCustomerArea>},
    {"deleteCustomerAreaForm", deleteCustomerAreaForm},
    {"deleteCustomerArea", changesData<deleteCustomerArea>},
    {"searchCustomer", searchCustomer},
    {"insertCustomerForm", insertCustomerForm},
    {"insertCustomer", changesData<insertCustomer>},
    {"updateCustomerForm", updateCustomerForm},
    {"updateCustomer", changesData<updateCustomer>},
    {"deleteCustomerForm", deleteCustomerForm},
    {"deleteCustomer", changesData<deleteCustomer>},
    // Added after the original pages.
    {"showIntroduction", showIntroduction},
    // The customer's memory: contact notes, follow-ups and change history.
    {"insertCustomerNote", changesData<insertCustomerNote>},
    {"updateCustomerNote", changesData<updateCustomerNote>},
    {"deleteCustomerNote", changesData<deleteCustomerNote>},
    {"followUps", followUps},
    {"listCustomerChanges", listCustomerChanges},
    {"searchCustomerChange", searchCustomerChange},
    {"exportCustomer", exportCustomer},
    {"importCustomerForm", importCustomerForm},
    // The preview keeps the uploaded file for the session.
    {"importCustomerPreview", changesData<importCustomerPreview>},
    {"importCustomer", changesData<importCustomer>},
};
// Stops the build when an entry is added or removed without this count changing too.
static_assert(std::size(pages) == 55);

}  // namespace

// The array lives for the whole program; callers index it only below applicationPageCount.
const WWWpage* applicationPages()
{
    return pages;
}

int applicationPageCount()
{
    // Computed from the array itself, so it agrees with the table and with the assertion above.
    return int(std::size(pages));
}

void answerPageFailure(WWWconnection& con, const char* page, const dbException& error)
{
    // A full disk is told apart only when the engine reports a file error whose argument
    // MappedFile recognises as out of space. Every other engine error gets the general message.
    if (error.getErrCode() == dbDatabase::errFile && MappedFile::isNoSpace(error.getArgument())) {
        // The page name goes only into the log, never to the browser.
        appLog(std::string("磁碟空間不足, 資料沒有儲存. (") + page + ")");
        errorPage(con, "磁碟空間不足, 資料沒有儲存.");
    } else {
        appLog(std::string("系統發生錯誤, 資料沒有儲存. (") + page + ")");
        errorPage(con, "系統發生錯誤, 資料沒有儲存.");
    }
}
