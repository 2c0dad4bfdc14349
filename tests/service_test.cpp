// The program run as a service (no terminal): start-up, logging in over HTTP,
// SIGTERM with the backup on leaving, a second instance refused.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/tables.h"
#include "engine286/cursor.h"
#include "host/main_form.h"
#include "support/running_program.h"
#include "support/temp_dir.h"

namespace {

using namespace programtest;

// The login form posted over HTTP; the reply's body.
std::string httpPost(int port, const std::string& id, const std::string& password)
{
    return post(port, {{"page", "checkLogin"}, {"id", id}, {"password", password}}).body;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { copyWebFiles(dir.path()); }
    // Changes the backup settings the way the backup dialog would.
    void switchOnExitBackup()
    {
        fs::path saved = fs::current_path();
        fs::current_path(dir.path());
        {
            std::unique_ptr<vordaDatabase> db = makeHostDatabase();
            ASSERT_TRUE(db->open("Tarnwicke"));
            dbCursor<BackupRecord> c(dbCursorForUpdate);
            ASSERT_EQ(c.selectAll(), 1u);
            c->everytime = true;
            c.update();
            db->commit();
            db->close();
        }
        fs::current_path(saved);
    }
    TempDir dir;
};

TEST_F(ServiceTest, LoginOverHttpThenSigtermMakesTheExitBackupAndEndsWithZero)
{
    int port = freePort();
    {
        Program first(dir.path(), port);
        ASSERT_TRUE(first.waitFor(welcome)) << first.text();
        EXPECT_EQ(first.stop(SIGTERM), 0) << first.text();
    }
    switchOnExitBackup();

    Program program(dir.path(), port);
    ASSERT_TRUE(program.waitFor(welcome)) << program.text();
    EXPECT_NE(program.text().find("http://"), std::string::npos);
    std::string reply = httpPost(port, "admin", "kwirt");
    EXPECT_NE(reply.find("<frameset"), std::string::npos) << reply;
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.text();
    std::vector<std::string> backups;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".zrb") backups.push_back(e.path().filename());
    EXPECT_EQ(backups, std::vector<std::string>{"Tarnwicke0.zrb"});

    // The next start opens the database as it was left and serves again.
    Program again(dir.path(), port);
    ASSERT_TRUE(again.waitFor(welcome)) << again.text();
    EXPECT_EQ(again.text().find("資料庫開啟錯誤."), std::string::npos);
    EXPECT_NE(httpPost(port, "admin", "kwirt").find("<frameset"), std::string::npos);
    EXPECT_EQ(again.stop(SIGINT), 0);
}

TEST_F(ServiceTest, SecondInstanceOnTheSameFolderIsRefused)
{
    int port = freePort();
    Program first(dir.path(), port);
    ASSERT_TRUE(first.waitFor(welcome)) << first.text();
    Program second(dir.path(), freePort());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.text().find("資料庫不能同時開啟."), std::string::npos) << second.text();
    // The first one keeps serving.
    EXPECT_NE(httpPost(port, "admin", "kwirt").find("<frameset"), std::string::npos);
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

// The same database file reached through another folder: a hard link, a
// symlinked folder or a bind mount. The second program must not open it.
enum class OtherWay { hardLink, symlinkedFolder, bindMount };

class SecondPathTest : public ServiceTest, public ::testing::WithParamInterface<OtherWay> {};

TEST_P(SecondPathTest, SecondProgramReachingTheFileAnotherWayIsRefused)
{
    int port = freePort();
    Program first(dir.path(), port);
    ASSERT_TRUE(first.waitFor(welcome)) << first.text();
    TempDir other;
    std::string folder = other.file("site");
    bool mounted = false;
    switch (GetParam()) {
    case OtherWay::hardLink:
        fs::create_directory(folder);
        copyWebFiles(folder);
        fs::create_hard_link(dir.file("Tarnwicke.zrt"), folder + "/Tarnwicke.zrt");
        break;
    case OtherWay::symlinkedFolder:
        fs::create_directory_symlink(dir.path(), folder);
        break;
    case OtherWay::bindMount:
        fs::create_directory(folder);
        if (std::system(("mount --bind " + dir.path() + " " + folder + " 2>/dev/null").c_str()) != 0) {
            first.stop(SIGTERM);
            GTEST_SKIP() << "bind mounts are not permitted here";
        }
        mounted = true;
        break;
    }
    {
        Program second(folder, freePort());
        EXPECT_EQ(second.wait(), 1);
        EXPECT_NE(second.text().find("資料庫不能同時開啟."), std::string::npos) << second.text();
    }
    EXPECT_NE(httpPost(port, "admin", "kwirt").find("<frameset"), std::string::npos);
    EXPECT_EQ(first.stop(SIGTERM), 0);
    if (mounted) {
        EXPECT_EQ(std::system(("umount " + folder).c_str()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, SecondPathTest,
                         ::testing::Values(OtherWay::hardLink, OtherWay::symlinkedFolder, OtherWay::bindMount));

// A clean stop closes the database: the file is marked clean and no shared
// object of it is left behind.
TEST_F(ServiceTest, SigtermClosesTheDatabaseCleanly)
{
    Program program(dir.path(), freePort());
    ASSERT_TRUE(program.waitFor(welcome)) << program.text();
    struct stat st;
    ASSERT_EQ(::stat(dir.file("Tarnwicke.zrt").c_str(), &st), 0);
    char key[48];
    std::snprintf(key, sizeof key, "db@%llx-%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
    EXPECT_TRUE(fs::exists(std::string("/dev/shm/") + key + ".dm"));
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.text();
    std::string bytes = readFile(dir.file("Tarnwicke.zrt"));
    uint32_t dirty;
    std::memcpy(&dirty, bytes.data() + 8, 4);
    EXPECT_EQ(dirty, 0u);
    for (auto& entry : fs::directory_iterator("/dev/shm"))
        EXPECT_EQ(entry.path().filename().string().find(key), std::string::npos) << entry.path();
}

// A port another program listens on: run as a service (no terminal) the
// program ends with a non-zero status and says why on standard error, so
// that the service manager sees the failure; at a terminal it logs the
// reason and keeps running, so that the port can be changed.
class PortInUseTest : public ServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PortInUseTest, ServiceEndsWithAFailureTerminalKeepsRunning)
{
    const bool terminal = GetParam();
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(busy, 1);
    socklen_t len = sizeof addr;
    getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    Program program(dir.path(), port, terminal);
    std::string reason = serverStartFailureText(port, "這個 Port 已被其他程式使用");
    if (terminal) {
        ASSERT_TRUE(program.waitFor(welcome)) << program.text();
        EXPECT_NE(program.text().find(reason), std::string::npos) << program.text();
        EXPECT_EQ(program.text().find("伺服器已開啟"), std::string::npos);
        EXPECT_TRUE(program.running());
        EXPECT_EQ(program.stop(SIGTERM), 0);
    } else {
        EXPECT_EQ(program.wait(), 1) << program.text();
        EXPECT_NE(program.text().find(reason), std::string::npos) << program.text();
    }
    ::close(busy);
    // The database was closed on the way out.
    std::string bytes = readFile(dir.file("Tarnwicke.zrt"));
    uint32_t dirty = 1;
    std::memcpy(&dirty, bytes.data() + 8, 4);
    EXPECT_EQ(dirty, 0u);
}

INSTANTIATE_TEST_SUITE_P(Input, PortInUseTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Terminal" : "Service"; });

}  // namespace
