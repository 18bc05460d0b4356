// The environment WebKit's helper processes inherit, and the one programs we
// launch get. Each case runs in a process of its own: it changes the
// environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/process_environment.h"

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
    shell::prepare_process_environment("libc.so.6:libnot-loaded-anywhere.so.1:libstdc++.so.6");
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
    shell::prepare_process_environment("libc.so.6");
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
    shell::prepare_process_environment("libnot-loaded-anywhere.so.1::");
    CHILD_EXPECT(std::getenv("LD_PRELOAD") == nullptr, "no empty preload");
    std::exit(0);
}

TEST_F(ProcessEnvironment, NoLibraryFoundSetsNoPreload) {
    EXPECT_EXIT(nothing_found_case(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
