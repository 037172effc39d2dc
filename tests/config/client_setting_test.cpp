/*
 * Tests loadClientSetting, which reads client.conf from a directory. A missing file is a success
 * holding no paths, and a file with both keys yields both paths. Each fault names the file, plus a
 * line number when one line is at fault. A file that group or others may write is refused. The
 * fixture's load writes the text and sets mode 0644 before loading, so every case but the mode
 * test passes that check.
 */
#include "config/client_setting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support.h"

namespace certpull {
namespace {

class ClientSettingTest : public test::TempTreeTest {
  protected:
    Result<std::optional<ClientPaths>> load(const std::string& text) {
        // The mode is set after writing because ofstream's mode follows the umask, and a group- or
        // world-writable file would fail for its mode instead of its text.
        std::ofstream(root_ + "/client.conf") << text;
        ::chmod((root_ + "/client.conf").c_str(), 0644);
        return loadClientSetting(root_);
    }
};

TEST_F(ClientSettingTest, NoFileNoCertificate) {
    const auto setting = loadClientSetting(root_);
    ASSERT_TRUE(setting) << setting.error();
    // The outer result is a success and the optional inside it is empty: having no file means
    // having no client certificate, which is not an error.
    EXPECT_FALSE(*setting);
}

TEST_F(ClientSettingTest, BothPathsAreRead) {
    // Comment lines, spaces around '=' and a double-quoted value are accepted, and the quotes are
    // stripped from the value.
    const auto setting = load("# host\nclient_cert = /c.pem\nclient_key=\"/k.pem\"\n");
    ASSERT_TRUE(setting && *setting) << (setting ? "none" : setting.error());
    EXPECT_EQ((*setting)->certificate, "/c.pem");
    EXPECT_EQ((*setting)->key, "/k.pem");
}

TEST_F(ClientSettingTest, FaultsNameTheFileAndLine) {
    const struct {
        std::string text;
        // Whole-file faults (missing or empty key) follow the path directly, while faults in one
        // line add ":N:", and a duplicate also names the first line.
        std::string fault;  // after the file's path
    } cases[] = {
        {"client_cert=/c\n", ": missing key \"client_key\""},
        {"client_key=/k\n", ": missing key \"client_cert\""},
        {"client_cert=\nclient_key=/k\n", ": empty key \"client_cert\""},
        {"client_cert=/c\n\nclient_key=/k\nclient_cert=/d\n",
         ":4: key \"client_cert\" given twice (first on line 1)"},
        {"client_cert=/c\nclient_key=/k\ndomain=d\n", ":3: unknown key \"domain\""},
        {"client_cert /c\n", ":1: not a key=value line"},
        {"client_cert=c.pem\nclient_key=/k\n",
         ":1: client_cert is \"c.pem\", not an absolute path"},
        {"client_cert=/c\nclient_key=../k\n", ":2: client_key is \"../k\", not an absolute path"},
    };
    for (const auto& c : cases) {
        const auto setting = load(c.text);
        ASSERT_FALSE(setting) << c.text;
        EXPECT_EQ(setting.error(), root_ + "/client.conf" + c.fault) << c.text;
    }
}

TEST_F(ClientSettingTest, AFileOthersMayWriteIsRefused) {
    std::ofstream(root_ + "/client.conf") << "client_cert=/c\nclient_key=/k\n";
    ::chmod((root_ + "/client.conf").c_str(), 0666);
    const auto setting = loadClientSetting(root_);
    ASSERT_FALSE(setting);
    // Unlike the text faults, this message starts with "configuration" and shows the mode in
    // octal.
    EXPECT_EQ(setting.error(),
              "configuration " + root_ + "/client.conf: mode 0666 lets group or others write it");
}

}  // namespace
}  // namespace certpull
