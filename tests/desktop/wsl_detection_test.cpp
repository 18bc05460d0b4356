/*
 * Checks how WSL is recognised from a set of probe files, and which programs are tried, in what
 * order and with what arguments, to open a target. Each detection case writes its files into a
 * temporary directory, so the result does not depend on the machine running the tests. The
 * launcher test passes the WSL answer in as a plain flag, which keeps the two halves independent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/core/launcher.h"
#include "support.h"

namespace quillmet::desktop {
namespace {

using testing::TempDir;
using testing::write_file;

// One imagined machine. A nullopt means that the file is not created at all, which is not the same
// as an empty file.
struct WslCase {
    const char* name;
    std::optional<std::string> osrelease;
    std::optional<std::string> version;
    bool dockerenv;
    std::optional<std::string> cgroup;
    bool wsl;
};

// The name counts in either file and with either capitalisation. A sign of Docker, be it the
// marker file or a /docker/ path in cgroup, turns the answer back to false even when the release
// names WSL2.
TEST(WslDetection, KernelNamesMicrosoftOutsideDocker) {
    const WslCase cases[] = {
        {"plain Linux", "6.1.0-18-amd64\n", "Linux version 6.1.0 (debian-kernel@lists.debian.org)", false,
         "0::/init.scope\n", false},
        {"WSL2 release", "5.15.146.1-microsoft-standard-WSL2\n", "Linux version 5.15", false, "0::/\n", true},
        {"capital Microsoft in release", "4.4.0-19041-Microsoft\n", std::nullopt, false, std::nullopt, true},
        {"only the version mentions it", "4.4.0\n", "Linux version 4.4.0 (Microsoft@Microsoft.com)", false,
         std::nullopt, true},
        {"no files at all", std::nullopt, std::nullopt, false, std::nullopt, false},
        {"WSL inside Docker (.dockerenv)", "5.15-microsoft-standard-WSL2\n", std::nullopt, true, std::nullopt, false},
        {"WSL inside Docker (cgroup)", "5.15-microsoft-standard-WSL2\n", std::nullopt, false, "12:cpu:/docker/abc123\n",
         false},
        {"Docker without WSL", "6.1.0\n", std::nullopt, true, "1:/docker/x\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, because a file left from the case before would spoil
        // those that rely on a missing one.
        TempDir dir;
        WslProbeFiles files{dir / "osrelease", dir / "version", dir / ".dockerenv", dir / "cgroup"};
        if (c.osrelease) write_file(files.osrelease, *c.osrelease);
        if (c.version) write_file(files.version, *c.version);
        // Written empty: its presence is the signal, not its content.
        if (c.dockerenv) write_file(files.dockerenv, "");
        if (c.cgroup) write_file(files.cgroup, *c.cgroup);
        EXPECT_EQ(detect_wsl(files), c.wsl);
    }
}

std::vector<std::string> programs(const std::vector<LaunchCommand>& list) {
    std::vector<std::string> names;
    for (const auto& launcher : list) names.push_back(launcher.program);
    return names;
}

// Under WSL, wslview goes in front and the others keep their order. gio is a general tool, so it
// needs "open" before the target.
TEST(LauncherList, OrderAndArguments) {
    auto plain = launcher_list("https://x.example/", false);
    EXPECT_EQ(programs(plain), (std::vector<std::string>{"xdg-open", "gio", "gnome-open", "kde-open"}));
    EXPECT_EQ(plain[0].args, std::vector<std::string>{"https://x.example/"});
    EXPECT_EQ(plain[1].args, (std::vector<std::string>{"open", "https://x.example/"}));

    auto wsl = launcher_list("https://x.example/", true);
    EXPECT_EQ(programs(wsl), (std::vector<std::string>{"wslview", "xdg-open", "gio", "gnome-open", "kde-open"}));
    EXPECT_EQ(wsl[0].args, std::vector<std::string>{"https://x.example/"});

    // Only the WSL launcher gets an absolute path relative to the working directory.
    auto path = launcher_list("/home/u/docs/a.pdf", true, true, "/home/u/work");
    // From /home/u/work one step up is /home/u, so /home/u/docs/a.pdf becomes ../docs/a.pdf, while
    // the next launcher keeps the absolute path.
    EXPECT_EQ(path[0].args, std::vector<std::string>{"../docs/a.pdf"});
    EXPECT_EQ(path[1].args, std::vector<std::string>{"/home/u/docs/a.pdf"});
}

}  // namespace
}  // namespace quillmet::desktop
