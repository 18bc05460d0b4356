#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/scheme_registration.h"

namespace {

// The helper programs are stand-ins that only record that they ran.
class HandlerFileRegression : public ::testing::TestWithParam<const char*> {
protected:
    std::string root;
    // Taken when the fixture is constructed, before SetUp changes PATH. An unset PATH is kept as
    // an empty string.
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";

    void SetUp() override {
        char pattern[] = "/tmp/quillmet-regression-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        std::filesystem::create_directories(root + "/bin");
        std::filesystem::create_directories(root + "/data/applications");
        for (const char* name : {"update-desktop-database", "xdg-mime"}) {
            std::string path = root + "/bin/" + name;
            // The root is written into the script now, while $0 and $* expand when it runs, so
            // each line holds the script's full path and its arguments.
            std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> \"" << root << "/runs\"\n";
            chmod(path.c_str(), 0755);
        }
        setenv("PATH", (root + "/bin:/usr/bin:/bin").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        std::filesystem::remove_all(root);
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// A handler file that loads but has no desktop entry used to be kept as it
// was while registration reported success.
TEST_P(HandlerFileRegression, FileWithoutDesktopEntryIsReplaced) {
    quillmet::desktop::HandlerIdentity identity{"/opt/quillmet/quillmet", std::nullopt, "Quillmet"};
    std::string path = root + "/data/applications/quillmet-handler.desktop";
    std::ofstream(path) << GetParam();

    ASSERT_TRUE(quillmet::desktop::register_scheme("quillmet", identity).has_value());
    std::string content = read(path);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(content.rfind("[Desktop Entry]\n", 0), 0u) << content;
    EXPECT_NE(content.find("\nExec=/opt/quillmet/quillmet %u\n"), std::string::npos) << content;
    EXPECT_NE(content.find("\nMimeType=x-scheme-handler/quillmet\n"), std::string::npos) << content;
    EXPECT_NE(read(root + "/runs").find("xdg-mime default quillmet-handler.desktop x-scheme-handler/quillmet"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Contents, HandlerFileRegression,
                         ::testing::Values("", "# only a comment\n", "[Other]\nExec=/elsewhere %u\n"));

}  // namespace
