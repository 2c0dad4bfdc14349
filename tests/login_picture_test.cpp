// The picture that may come with the login form, over HTTP against the real
// program: only a picture the server stored from this very request is shown,
// never a file a plain variable names.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/running_program.h"
#include "support/temp_dir.h"

namespace {

using namespace programtest;

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The login form posted as multipart, with `datafile` as a file part when
// `fileName` is given and as a plain field otherwise.
Reply loginWith(int port, const std::string& fileName, const std::string& data)
{
    const std::string b = "PicB0und";
    auto field = [&](const std::string& name, const std::string& value) {
        return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    std::string body = field("page", "checkLogin") + field("id", "admin") + field("password", "kwirt");
    if (fileName.empty()) {
        body += field("datafile", data);
    } else {
        body += "--" + b + "\r\nContent-Disposition: form-data; name=\"datafile\"; filename=\"" + fileName
                + "\"\r\nContent-Type: image/jpeg\r\n\r\n" + data + "\r\n";
    }
    body += "--" + b + "--\r\n";
    return programtest::exchange(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + b
                                           + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The picture file a reply shows, or empty.
std::string shownPicture(const Reply& r)
{
    size_t at = r.body.find("<P>IMG FILE: ");
    if (at == std::string::npos) return "";
    at += 13;
    return r.body.substr(at, r.body.find('<', at) - at);
}

std::vector<std::string> pictures(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".jpg") found.push_back(e.path().filename().string());
    }
    return found;
}

TEST(LoginPicture, OnlyAStoredPictureOfThisRequestIsShown)
{
    TempDir dir;
    std::string folder = dir.file("program");
    fs::create_directories(folder);
    copyWebFiles(folder);
    int port = freePort();
    Program program(folder, port);
    ASSERT_TRUE(program.waitFor(welcome)) << program.text();
    std::string database = folder + "/Tarnwicke.zrt";
    ASSERT_TRUE(fs::exists(database));
    std::string databaseBefore = fileText(database);

    // Plain variables that name a file: in a url-encoded form, in the query
    // string and as a multipart field. Nothing moves; the frameset is shown.
    std::vector<Reply> plain = {
        post(port, {{"page", "checkLogin"}, {"id", "admin"}, {"password", "kwirt"}, {"datafile", "Tarnwicke.zrt"}}),
        post(port, {{"page", "checkLogin"}, {"id", "admin"}, {"password", "kwirt"}, {"datafile", database}}),
        loginWith(port, "", "Tarnwicke.zrt"),
    };
    for (const Reply& r : plain) {
        EXPECT_TRUE(r.complete && has(r.body, "<frameset")) << r.body;
        EXPECT_EQ(shownPicture(r), "");
    }
    EXPECT_TRUE(fs::exists(database));
    EXPECT_TRUE(pictures(folder).empty());

    // Uploads that are no picture, whatever their name and declared type.
    for (const std::string& data : {std::string("not a picture at all"), databaseBefore.substr(0, 4096), std::string("\xFF\xD8")}) {
        Reply r = loginWith(port, "photo.jpg", data);
        EXPECT_TRUE(r.complete && has(r.body, "<frameset")) << r.body;
        EXPECT_EQ(shownPicture(r), "");
    }
    EXPECT_TRUE(pictures(folder).empty());

    // Real pictures are shown and served back as they were sent.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(3000, '\x55') + "\xFF\xD9";
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(500, '\x01');
    const std::string gif = "GIF89a" + std::string(200, '\x02');
    for (const std::string& data : {jpeg, png, gif}) {
        Reply r = loginWith(port, "me.jpg", data);
        std::string name = shownPicture(r);
        ASSERT_FALSE(name.empty()) << r.body;
        EXPECT_TRUE(has(r.body, "<P><img src=")) << r.body;
        EXPECT_EQ(fileText(folder + "/" + name), data);
        Reply served = programtest::exchange(port, "GET /" + name + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(served.body, data);
    }
    EXPECT_FALSE(pictures(folder).empty());
    EXPECT_TRUE(fs::exists(database));
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.text();
}

}  // namespace
