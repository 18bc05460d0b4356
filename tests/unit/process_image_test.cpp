#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/base/process_image.h"
#include "startup/process_environment.h"

namespace {

// What the running program's image is called, before and after the file is
// replaced in place: a copy of this test program runs the probe below, which
// removes its own image first, as an update does.
TEST(ProcessImage, TheLinkOutlivesTheFileItNames) {
    auto self = shell::process_image_file();
    ASSERT_TRUE(self) << self.error().message;
    EXPECT_EQ(shell::process_image_link(), *self);

    namespace fs = std::filesystem;
    // Beside this program, where the build puts what it runs.
    std::string pattern = (fs::path(*self).parent_path() / "process-image-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    struct Removed {
        fs::path dir;
        ~Removed() { fs::remove_all(dir); }
    } removed{dir};
    const fs::path copy = dir / "program";
    fs::copy_file(*self, copy);
    fs::permissions(copy, fs::perms::owner_all);
    std::ofstream(dir / "beside") << "x";
    const fs::path report = dir / "report";

    std::string report_variable = "QM_IMAGE_PROBE_REPORT=" + report.string();
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
    environment.push_back(report_variable.data());
    environment.push_back(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execle(copy.c_str(), copy.c_str(), "--gtest_also_run_disabled_tests",
                 "--gtest_filter=ProcessImage.DISABLED_Probe", static_cast<char*>(nullptr), environment.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(report);
    std::string link, file, beside;
    std::getline(in, link);
    std::getline(in, file);
    std::getline(in, beside);
    // The kernel's name keeps the old path, so its directory still holds
    // what was installed beside the program...
    EXPECT_EQ(link, "link " + copy.string() + " (deleted)");
    EXPECT_EQ(beside, "beside " + (dir / "beside").string());
    // ...and a resolved file is no more.
    EXPECT_TRUE(file.starts_with("file failed: ")) << file;
}

TEST(ProcessImage, DISABLED_Probe) {
    const char* report = std::getenv("QM_IMAGE_PROBE_REPORT");
    ASSERT_NE(report, nullptr);
    auto before = shell::process_image_link();
    ASSERT_TRUE(before);
    ASSERT_EQ(::unlink(before->c_str()), 0);
    auto link = shell::process_image_link();
    auto file = shell::process_image_file();
    const char* const beside[] = {"beside"};
    std::ofstream out(report);
    out << "link " << (link ? *link : "failed: " + link.error().message) << "\n"
        << "file " << (file ? *file : "failed: " + file.error().message) << "\n"
        << "beside " << startup::find_beside_executable(beside) << "\n";
}

}  // namespace
