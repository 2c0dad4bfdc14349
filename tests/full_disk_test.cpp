// The program on a disk that fills up: a change that needs the database
// file to grow is refused with a page that says so, nothing of it is kept,
// the program keeps serving, and once space is freed it works normally.
// The disk is a small tmpfs mounted for the test (root only).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/running_program.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace {

using namespace programtest;

const char* diskFull = "磁碟空間不足, 資料沒有儲存.";

class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
        copyWebFiles(site);
    }
    TempDir dir;
    std::string site = dir.file("site");
    SmallDisk disk{site};
};

TEST_F(FullDiskTest, ChangeIsRefusedWithAMessageAndWorksAfterSpaceIsFreed)
{
    int port = freePort();
    Program program(site, port);
    ASSERT_TRUE(program.waitFor(welcome)) << program.text();
    int session = login(port);
    ASSERT_GT(session, 0);
    Reply form = get(port, "page=insertCustomerForm&session=" + std::to_string(session));
    ASSERT_TRUE(page(form, "加入客戶")) << form.body;
    auto insert = [&](const std::string& id) {
        return post(port, {{"page", "insertCustomer"},
                           {"session", std::to_string(session)},
                           {"id", id},
                           {"name", "客戶" + id},
                           {"remark", std::string(4000, 'r')},
                           {"createdBy", firstOption(form.body, "createdBy")},
                           {"category", firstOption(form.body, "category")},
                           {"level", firstOption(form.body, "level")},
                           {"area", firstOption(form.body, "area")}});
    };
    disk.fill();

    // The file has room for some customers; the first one that needs it to
    // grow is refused.
    std::string refusedId;
    for (int n = 0; n < 1000 && refusedId.empty(); n++) {
        std::string id = std::to_string(20000 + n);
        Reply r = insert(id);
        ASSERT_TRUE(r.complete && r.status == 200) << r.body;
        if (has(r.body, diskFull)) {
            EXPECT_TRUE(page(r, "錯誤信息")) << r.body;
            refusedId = id;
        } else {
            ASSERT_TRUE(page(r, "成功加入客戶")) << r.body;
        }
    }
    ASSERT_FALSE(refusedId.empty());
    ASSERT_TRUE(program.running());
    EXPECT_TRUE(program.waitFor(diskFull, 5)) << program.text();
    // Reading still works.
    EXPECT_TRUE(page(get(port, "page=searchCustomer&session=" + std::to_string(session)), "客戶列表"));

    disk.free();
    Reply again = insert("99999");
    EXPECT_TRUE(page(again, "成功加入客戶")) << again.body;
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.text();

    std::string out;
    EXPECT_EQ(dbTool({"check", site + "/Tarnwicke.zrt"}, out), 0) << out;
    EXPECT_EQ(dbTool({"dump", site + "/Tarnwicke.zrt", "Customer"}, out), 0) << out;
    EXPECT_TRUE(has(out, "\"id\":\"99999\"")) << out;
    EXPECT_FALSE(has(out, "\"id\":\"" + refusedId + "\"")) << out;
}

}  // namespace
