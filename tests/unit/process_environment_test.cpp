// The environment WebKit's helper processes inherit, and the one programs we
// launch get. Each case runs in a process of its own: it changes the
// environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <dlfcn.h>

#include "shell/own_scope.h"
#include "shell/process_environment.h"
#include "shell/web_process_libraries.h"

namespace {

// Ends the child with a message naming the first broken expectation.
#define CHILD_EXPECT(condition, what)                    \
    do {                                                 \
        if (!(condition)) {                              \
            std::fprintf(stderr, "broken: %s\n", what);  \
            std::exit(1);                                \
        }                                                \
    } while (0)

bool child_has(const std::string& prefix) {
    shell::ChildEnvironment environment;
    for (const auto& entry : environment.entries())
        if (entry.starts_with(prefix)) return true;
    return false;
}

class ProcessEnvironment : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void preload_by_path_case() {
    unsetenv("LD_PRELOAD");
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    setenv("QUILLMET_TEST_KEEP", "yes", 1);
    // Loaded here, not loaded anywhere, loaded here.
    shell::prepare_process_environment({.front_libraries = "libc.so.6:libnot-loaded-anywhere.so.1:libstdc++.so.6",
                                        .gpu = shell::has_gpu_render_node()});
    const char* preload = std::getenv("LD_PRELOAD");
    CHILD_EXPECT(preload, "LD_PRELOAD is set");
    std::string value = preload;
    auto colon = value.find(':');
    CHILD_EXPECT(colon != std::string::npos && value.find(':', colon + 1) == std::string::npos,
                 "two entries, the library that is not loaded left out");
    std::string libc = value.substr(0, colon), libstdcxx = value.substr(colon + 1);
    CHILD_EXPECT(libc.starts_with("/") && libc.ends_with("/libc.so.6"), "libc by its full path, first");
    CHILD_EXPECT(libstdcxx.starts_with("/") && libstdcxx.ends_with("/libstdc++.so.6"), "libstdc++ second");
    CHILD_EXPECT(std::filesystem::exists(libc) && std::filesystem::exists(libstdcxx), "paths exist");
    bool gpu = shell::has_gpu_render_node();
    const char* compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    CHILD_EXPECT(gpu ? compositing == nullptr : compositing && std::string(compositing) == "1",
                 "compositing off exactly without a GPU render node");
    CHILD_EXPECT(!child_has("LD_PRELOAD="), "launched programs get no preload");
    CHILD_EXPECT(!child_has("WEBKIT_DISABLE_COMPOSITING_MODE="), "nor the compositing switch");
    CHILD_EXPECT(child_has("QUILLMET_TEST_KEEP=yes"), "the rest of the environment stays");
    std::exit(0);
}

TEST_F(ProcessEnvironment, PreloadsLoadedLibrariesByPathAndKeepsThemFromLaunchedPrograms) {
    EXPECT_EXIT(preload_by_path_case(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void environment_wins_case() {
    setenv("LD_PRELOAD", "/opt/mine/libmine.so", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "0", 1);
    shell::prepare_process_environment({.front_libraries = "libc.so.6"});
    CHILD_EXPECT(std::string(std::getenv("LD_PRELOAD")) == "/opt/mine/libmine.so", "preload unchanged");
    CHILD_EXPECT(std::string(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) == "0", "switch unchanged");
    CHILD_EXPECT(shell::added_environment().empty(), "nothing recorded as added");
    CHILD_EXPECT(child_has("LD_PRELOAD=/opt/mine/libmine.so"), "the user's preload reaches programs");
    CHILD_EXPECT(child_has("WEBKIT_DISABLE_COMPOSITING_MODE=0"), "so does the user's switch");
    std::exit(0);
}

TEST_F(ProcessEnvironment, WhatTheEnvironmentAlreadySaysWinsAndReachesLaunchedPrograms) {
    EXPECT_EXIT(environment_wins_case(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void nothing_found_case() {
    unsetenv("LD_PRELOAD");
    shell::prepare_process_environment({.front_libraries = "libnot-loaded-anywhere.so.1::"});
    CHILD_EXPECT(std::getenv("LD_PRELOAD") == nullptr, "no empty preload");
    std::exit(0);
}

TEST_F(ProcessEnvironment, NoLibraryFoundSetsNoPreload) {
    EXPECT_EXIT(nothing_found_case(), ::testing::ExitedWithCode(0), "");
}

// The GL driver's libraries: opened here in their own scope, and named with
// our preloaded library for the web process, exactly without a GPU and when
// the driver, its libraries and our library are all there; a preload of the
// user's keeps the web process out of it. The library standing in for the
// driver's is our preloaded one itself: loaded nowhere else, and inert in a
// program that is not WebKit's web process.
struct DriverCase {
    const char* what;
    bool gpu;
    bool driver_exists;
    const char* libraries;  // "HELPER" is replaced by the helper library's path
    const char* user_preload;
    bool named_for_web_process;
    bool opened_here;
};

const std::string kHelper = QUILLMET_TEST_WEB_PROCESS_PRELOAD;

[[noreturn]] void driver_case(const DriverCase& c) {
    unsetenv("LD_PRELOAD");
    unsetenv(shell::kWebProcessLibrariesVariable);
    if (c.user_preload) setenv("LD_PRELOAD", c.user_preload, 1);
    std::string libraries = c.libraries;
    if (auto at = libraries.find("HELPER"); at != std::string::npos) libraries.replace(at, 6, kHelper);
    CHILD_EXPECT(!dlopen(kHelper.c_str(), RTLD_LAZY | RTLD_NOLOAD), "the stand-in is not loaded yet");
    shell::prepare_process_environment({.front_libraries = "libc.so.6",
                                        .gpu = c.gpu,
                                        .software_gl_driver = c.driver_exists ? kHelper : "/nonexistent/swrast_dri.so",
                                        .gl_driver_libraries = libraries,
                                        .web_process_preload = kHelper});
    CHILD_EXPECT(!dlopen(kHelper.c_str(), RTLD_LAZY | RTLD_NOLOAD), "nothing is opened before it is asked for");
    shell::open_gl_driver_libraries();
    bool opened = dlopen(kHelper.c_str(), RTLD_LAZY | RTLD_NOLOAD) != nullptr;
    CHILD_EXPECT(opened == (c.opened_here && shell::kOwnScopeSupported), "opened here exactly when expected");
    const char* named = std::getenv(shell::kWebProcessLibrariesVariable);
    CHILD_EXPECT((named != nullptr) == c.named_for_web_process, "named for the web process exactly when expected");
    std::string preload = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
    if (c.user_preload) {
        CHILD_EXPECT(preload == c.user_preload, "the user's preload is left as it is");
    } else if (c.named_for_web_process) {
        CHILD_EXPECT(std::string(named) == libraries, "the libraries by their paths");
        CHILD_EXPECT(preload.ends_with(":" + kHelper) && preload.find("/libc.so.6:") != std::string::npos,
                     "our library preloaded after the front libraries");
    } else {
        CHILD_EXPECT(preload.find(kHelper) == std::string::npos, "our library not preloaded");
    }
    CHILD_EXPECT(!child_has(std::string(shell::kWebProcessLibrariesVariable) + "="),
                 "launched programs are not told of the libraries");
    CHILD_EXPECT(c.user_preload ? child_has("LD_PRELOAD=") : !child_has("LD_PRELOAD="),
                 "launched programs get only the user's preload");
    std::exit(0);
}

TEST_F(ProcessEnvironment, OpensTheGlDriverLibrariesInTheirOwnScopeOnlyWhereTheDriverWillBeUsed) {
    const DriverCase cases[] = {
        {"no GPU, all there", false, true, "HELPER", nullptr, true, true},
        {"a GPU: its own driver, not this one", true, true, "HELPER", nullptr, false, false},
        {"the driver is not installed", false, false, "HELPER", nullptr, false, false},
        {"a library that is not there", false, true, "HELPER:/nonexistent/libLLVM.so.1", nullptr, false, false},
        {"a relative path", false, true, "libLLVM-15.so.1", nullptr, false, false},
        {"no libraries", false, true, "", nullptr, false, false},
        {"the user's preload", false, true, "HELPER", "/opt/mine/libmine.so", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(driver_case(c), ::testing::ExitedWithCode(0), "");
    }
}

[[noreturn]] void own_scope_entries_case() {
    std::string list = "relative/lib.so::/nonexistent/libx.so:" + kHelper + ":";
    int opened = shell::open_in_own_scope(list.c_str());
    CHILD_EXPECT(opened == 1, "only the absolute path of a library that exists is opened");
    CHILD_EXPECT(dlopen(kHelper.c_str(), RTLD_LAZY | RTLD_NOLOAD), "and it is loaded");
    CHILD_EXPECT(shell::open_in_own_scope(nullptr) == 0, "no list, nothing opened");
    std::exit(0);
}

TEST_F(ProcessEnvironment, OwnScopeOpensOnlyAbsolutePathsThatExist) {
    if (!shell::kOwnScopeSupported) GTEST_SKIP() << "the sanitizer runtime refuses libraries with their own scope";
    EXPECT_EXIT(own_scope_entries_case(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
