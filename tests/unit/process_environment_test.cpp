// The environment WebKit's helper processes inherit, and the one programs we
// launch get. Each case runs in a process of its own: it changes the
// environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <dlfcn.h>

#include "startup/elf_files.h"
#include "startup/order_cache.h"
#include "startup/process_environment.h"
#include "startup/web_process/own_scope.h"
#include "startup/web_process/web_process_libraries.h"

namespace {

// Ends the child with a message naming the first broken expectation.
#define CHILD_EXPECT(condition, what)                   \
    do {                                                \
        if (!(condition)) {                             \
            std::fprintf(stderr, "broken: %s\n", what); \
            std::exit(1);                               \
        }                                               \
    } while (0)

// Looks through the environment a launched program would get, not this process's own. A prefix
// ending in = finds the variable whatever its value, while NAME=value also checks how the value
// begins.
bool child_has(const std::string& prefix) {
    startup::ChildEnvironment environment;
    for (const auto& entry : environment.entries())
        if (entry.starts_with(prefix)) return true;
    return false;
}

class ProcessEnvironment : public ::testing::Test {
protected:
    // In this style googletest starts the test binary afresh for each death test and runs it up to
    // that statement, so the child is not a fork of a process with other threads, and its changes
    // to the environment end with it.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The order as the build writes it, for libraries of this process: each
// with the build id of the copy loaded here, or `wrong` in place of it.
std::string order_of(std::initializer_list<const char*> sonames, const char* wrong_for = nullptr) {
    auto loaded = startup::loaded_libraries();
    std::string order;
    for (const char* soname : sonames) {
        auto found = loaded.find(soname);
        // A library that is not loaded gets a made-up id, so its entry is well formed and fails
        // only for being absent.
        std::string id = found == loaded.end() ? "0123abcd" : found->second.build_id;
        if (wrong_for && std::string(wrong_for) == soname) id = "00000000000000000000";
        if (!order.empty()) order += ':';
        order += std::string(soname) + "=" + id;
    }
    return order;
}

// Each case function ends in std::exit, as EXPECT_EXIT needs the process to end: 0 when every
// expectation held, 1 from CHILD_EXPECT at the first that did not.
[[noreturn]] void preload_by_path_case() {
    // Values inherited from whoever runs the tests would win over the ones to be set, so they are
    // cleared first.
    unsetenv("LD_PRELOAD");
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    setenv("QUILLMET_TEST_KEEP", "yes", 1);
    // Loaded here, not loaded anywhere, loaded here.
    startup::prepare_process_environment(
        {.front_libraries = order_of({"libc.so.6", "libnot-loaded-anywhere.so.1", "libstdc++.so.6"}),
         .front_anchor = "libc.so.6",
         .gpu = startup::has_gpu_render_node()});
    const char* preload = std::getenv("LD_PRELOAD");
    CHILD_EXPECT(preload, "LD_PRELOAD is set");
    std::string value = preload;
    auto colon = value.find(':');
    // Exactly one colon means two entries: the absent library is skipped and the rest of the order
    // still applies.
    CHILD_EXPECT(colon != std::string::npos && value.find(':', colon + 1) == std::string::npos,
                 "two entries, the library that is not loaded left out");
    std::string libc = value.substr(0, colon), libstdcxx = value.substr(colon + 1);
    CHILD_EXPECT(libc.starts_with("/") && libc.ends_with("/libc.so.6"), "libc by its full path, first");
    CHILD_EXPECT(libstdcxx.starts_with("/") && libstdcxx.ends_with("/libstdc++.so.6"), "libstdc++ second");
    CHILD_EXPECT(std::filesystem::exists(libc) && std::filesystem::exists(libstdcxx), "paths exist");
    bool gpu = startup::has_gpu_render_node();
    const char* compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    // The expected result depends on the machine: with a render node the variable must be absent
    // altogether, without one it must be 1.
    CHILD_EXPECT(gpu ? compositing == nullptr : compositing && std::string(compositing) == "1",
                 "compositing off exactly without a GPU render node");
    CHILD_EXPECT(!child_has("LD_PRELOAD="), "launched programs get no preload");
    CHILD_EXPECT(!child_has("WEBKIT_DISABLE_COMPOSITING_MODE="), "nor the compositing switch");
    CHILD_EXPECT(child_has("QUILLMET_TEST_KEEP=yes"), "the rest of the environment stays");
    std::exit(0);
}

TEST_F(ProcessEnvironment, PreloadsLoadedLibrariesByPathAndKeepsThemFromLaunchedPrograms) {
    // The empty pattern accepts any output, so the exit code alone decides; a broken expectation
    // is named in the child's output.
    EXPECT_EXIT(preload_by_path_case(), ::testing::ExitedWithCode(0), "");
}

// An order worked out for other builds than those loaded is never applied:
// its first-definer rule was checked on those builds only.
struct OrderCase {
    const char* what;
    std::string order;
    const char* anchor;
};

[[noreturn]] void order_not_applied_case(const OrderCase& c) {
    unsetenv("LD_PRELOAD");
    startup::prepare_process_environment({.front_libraries = c.order, .front_anchor = c.anchor, .gpu = true});
    CHILD_EXPECT(std::getenv("LD_PRELOAD") == nullptr, "no preload");
    std::exit(0);
}

TEST_F(ProcessEnvironment, AnOrderForOtherBuildsOfTheLibrariesIsIgnored) {
    // The order is taken whole or not at all. A library that is not loaded is merely skipped, but
    // one loaded with another build id, an entry without an id, or an anchor that is unnamed or
    // not loaded rejects every entry, even those that match.
    const OrderCase cases[] = {
        {"another build of a library after the anchor", order_of({"libc.so.6", "libstdc++.so.6"}, "libstdc++.so.6"),
         "libc.so.6"},
        {"another build of the anchor", order_of({"libc.so.6", "libstdc++.so.6"}, "libc.so.6"), "libc.so.6"},
        {"the anchor is not loaded", order_of({"libc.so.6", "libstdc++.so.6"}), "libwebkit2gtk-4.1.so.0"},
        {"no anchor named", order_of({"libc.so.6"}), ""},
        {"an entry without its build id", order_of({"libc.so.6"}) + ":libstdc++.so.6", "libc.so.6"},
        {"an entry with an empty build id", order_of({"libc.so.6"}) + ":libstdc++.so.6=", "libc.so.6"},
        {"sonames only, as older builds wrote them", "libc.so.6:libstdc++.so.6", "libc.so.6"},
        {"nothing loaded", "libnot-loaded-anywhere.so.1=ab::", "libnot-loaded-anywhere.so.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(order_not_applied_case(c), ::testing::ExitedWithCode(0), "");
    }
}

// Where the build's order does not fit, the order worked out on this
// machine: none at the first start, worked out after it and kept, used at
// the next, and worked out again when a library is another build than the
// kept order names. libc stands in for WebKit: its tree is itself.
enum class Kept { nothing, this_build, another_build };

// Prepares the kept order, starts with a build order that cannot fit, then follows one of three
// paths: the user's preload stays, the kept order is used, or no order applies and a new one is
// worked out and kept.
[[noreturn]] void kept_order_case(const std::string& cache, Kept kept, const char* user_preload) {
    unsetenv("LD_PRELOAD");
    if (user_preload) setenv("LD_PRELOAD", user_preload, 1);
    const auto libc = startup::loaded_libraries().at("libc.so.6");
    const std::string right = "libc.so.6=" + libc.build_id;
    // The kept order is stored under the anchor's name, here libc.so.6, and has the same soname=id
    // form as the build's order.
    if (kept == Kept::this_build) CHILD_EXPECT(startup::write_order_cache(cache, "libc.so.6", right), "kept");
    if (kept == Kept::another_build)
        CHILD_EXPECT(startup::write_order_cache(cache, "libc.so.6", "libc.so.6=00112233445566778899"), "kept");
    // The build's order names another build of libc: it does not fit.
    startup::prepare_process_environment({.front_libraries = order_of({"libc.so.6"}, "libc.so.6"),
                                          .front_anchor = "libc.so.6",
                                          .gpu = true,
                                          .order_cache = cache});
    const char* preload = std::getenv("LD_PRELOAD");
    // Checked first, because this case also has a fitting kept order: the unchanged value shows
    // that the user's preload comes before it.
    if (user_preload) {
        CHILD_EXPECT(preload && std::string(preload) == user_preload, "the user's preload is left as it is");
        std::exit(0);
    }
    if (kept == Kept::this_build) {
        CHILD_EXPECT(preload && std::string(preload) == libc.path, "the kept order, by the loaded paths");
        CHILD_EXPECT(!child_has("LD_PRELOAD="), "launched programs get none of it");
        std::exit(0);
    }
    CHILD_EXPECT(!preload, "no order for this start");
    // Called only after the check that this start has no order; the result is for the next start.
    startup::work_out_search_order_later();
    // The work may still be going on when the call returns, so the file is polled: at most 600
    // waits of 100 ms, a minute in all, ending as soon as the right order appears. With another
    // build kept, this also waits for the old text to be replaced.
    for (int i = 0; i < 600 && startup::read_order_cache(cache, "libc.so.6") != right; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CHILD_EXPECT(startup::read_order_cache(cache, "libc.so.6") == right, "worked out and kept for the loaded build");
    std::exit(0);
}

TEST_F(ProcessEnvironment, WhereTheBuildsOrderDoesNotFitTheOrderWorkedOutHereIsKeptAndUsed) {
    char name[] = "/tmp/qm30-kept-order-XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    // The app directory does not exist yet, so writing the kept order has to create it.
    const std::string cache = std::string(name) + "/app/library-order";
    const struct {
        const char* what;
        Kept kept;
        const char* user_preload;
    } cases[] = {
        {"nothing kept: worked out after the start", Kept::nothing, nullptr},
        {"kept for the loaded builds: used", Kept::this_build, nullptr},
        {"kept for another build: worked out again", Kept::another_build, nullptr},
        {"the user's preload: none of it", Kept::this_build, "/opt/mine/libmine.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(std::string(name) + "/app");
        EXPECT_EXIT(kept_order_case(cache, c.kept, c.user_preload), ::testing::ExitedWithCode(0), "");
    }
    std::filesystem::remove_all(name);
}

[[noreturn]] void environment_wins_case() {
    setenv("LD_PRELOAD", "/opt/mine/libmine.so", 1);
    // 0 differs from the 1 that would be set without a GPU, so an overwrite would show.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "0", 1);
    startup::prepare_process_environment({.front_libraries = order_of({"libc.so.6"}), .front_anchor = "libc.so.6"});
    CHILD_EXPECT(std::string(std::getenv("LD_PRELOAD")) == "/opt/mine/libmine.so", "preload unchanged");
    CHILD_EXPECT(std::string(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) == "0", "switch unchanged");
    // With nothing recorded as added, there is nothing to take out of a launched program's
    // environment, as the next two checks confirm.
    CHILD_EXPECT(startup::added_environment().empty(), "nothing recorded as added");
    CHILD_EXPECT(child_has("LD_PRELOAD=/opt/mine/libmine.so"), "the user's preload reaches programs");
    CHILD_EXPECT(child_has("WEBKIT_DISABLE_COMPOSITING_MODE=0"), "so does the user's switch");
    std::exit(0);
}

TEST_F(ProcessEnvironment, WhatTheEnvironmentAlreadySaysWinsAndReachesLaunchedPrograms) {
    EXPECT_EXIT(environment_wins_case(), ::testing::ExitedWithCode(0), "");
}

// The GL driver's libraries: opened here in their own scope, and named with
// our preloaded library for the web process, exactly without a GPU, without a
// preload of the user's, and when the driver there needs the libraries. The
// fixtures (tests/unit/gl_fixture.c) stand in for Mesa's driver and its
// LLVM: empty libraries linked to each other as Mesa's are.
struct DriverCase {
    const char* what;
    bool gpu;
    const char* driver;     // a fixture file name, or an absolute path
    const char* libraries;  // fixture file names are made absolute
    const char* user_preload;
    const char* no_tuning;  // the value of the switch, or nullptr
    // Whether the libraries are expected to be named for the web process and, where own scopes are
    // supported, opened here.
    bool used;
};

const std::string kHelper = QUILLMET_TEST_WEB_PROCESS_PRELOAD;
const std::string kFixtures = QUILLMET_TEST_GL_FIXTURES;

// Puts the fixture directory before a bare file name. Empty names, absolute paths and names
// without a dot come back unchanged; the last lets libLLVM-15 stay relative for the relative path
// case.
std::string fixture(std::string_view name) {
    if (name.empty() || name.starts_with('/') || name.find('.') == std::string_view::npos) return std::string(name);
    return kFixtures + "/" + std::string(name);
}

[[noreturn]] void driver_case(const DriverCase& c) {
    unsetenv("LD_PRELOAD");
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    unsetenv(startup::kWebProcessLibrariesVariable);
    if (c.user_preload) setenv("LD_PRELOAD", c.user_preload, 1);
    if (c.no_tuning) setenv(startup::kNoTuningVariable, c.no_tuning, 1);
    std::string libraries;
    // Splits the list at colons and makes each name absolute:
    // libfake-llvm.so:/nonexistent/libLLVM.so.1 gets the fixture directory before its first entry
    // only. After the last entry rest is empty and the loop ends.
    for (std::string_view rest = c.libraries; !rest.empty();) {
        auto colon = rest.find(':');
        if (!libraries.empty()) libraries += ':';
        libraries += fixture(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    const std::string llvm = fixture("libfake-llvm.so");
    // RTLD_NOLOAD never loads anything: it gives a handle only if the library is already in the
    // process, which makes it a test for that.
    CHILD_EXPECT(!dlopen(llvm.c_str(), RTLD_LAZY | RTLD_NOLOAD), "the stand-in is not loaded yet");
    startup::prepare_process_environment({.front_libraries = order_of({"libc.so.6"}),
                                          .front_anchor = "libc.so.6",
                                          .gpu = c.gpu,
                                          .software_gl_driver = fixture(c.driver),
                                          .gl_driver_libraries = libraries,
                                          .web_process_preload = kHelper});
    CHILD_EXPECT(!dlopen(llvm.c_str(), RTLD_LAZY | RTLD_NOLOAD), "nothing is opened before it is asked for");
    // Opening is a separate step after prepare_process_environment; the checks before and after
    // tell the two apart.
    startup::open_gl_driver_libraries();
    bool opened = dlopen(llvm.c_str(), RTLD_LAZY | RTLD_NOLOAD) != nullptr;
    // Where own scopes are not supported nothing may be opened, yet the variable below is still
    // expected.
    CHILD_EXPECT(opened == (c.used && startup::kOwnScopeSupported), "opened here exactly when expected");
    const char* named = std::getenv(startup::kWebProcessLibrariesVariable);
    CHILD_EXPECT((named != nullptr) == c.used, "named for the web process exactly when expected");
    std::string preload = std::getenv("LD_PRELOAD") ? std::getenv("LD_PRELOAD") : "";
    // The order of the branches matters: the user's preload and the switch each have their own
    // outcome, so only the cases without either are judged by used.
    if (c.user_preload) {
        CHILD_EXPECT(preload == c.user_preload, "the user's preload is left as it is");
    } else if (c.no_tuning) {
        CHILD_EXPECT(preload.empty() && !std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "nothing is set at all");
    } else if (c.used) {
        CHILD_EXPECT(std::string(named) == libraries, "the libraries by their paths");
        // The colon after libc.so.6 and the one before our library show that both are there, with
        // ours last.
        CHILD_EXPECT(preload.ends_with(":" + kHelper) && preload.find("/libc.so.6:") != std::string::npos,
                     "our library preloaded after the front libraries");
    } else {
        // The front libraries may still be preloaded here; only our own must be missing.
        CHILD_EXPECT(preload.find(kHelper) == std::string::npos, "our library not preloaded");
    }
    CHILD_EXPECT(!child_has(std::string(startup::kWebProcessLibrariesVariable) + "="),
                 "launched programs are not told of the libraries");
    CHILD_EXPECT(c.user_preload ? child_has("LD_PRELOAD=") : !child_has("LD_PRELOAD="),
                 "launched programs get only the user's preload");
    std::exit(0);
}

TEST_F(ProcessEnvironment, OpensTheGlDriverLibrariesInTheirOwnScopeOnlyWhereTheDriverUsesThem) {
    const char* direct = "fake_driver_direct_dri.so";
    // The first two cases succeed; the others change one condition each. One bad path rejects the
    // whole list, so libfake-llvm.so is not opened when the entry after it does not exist.
    const DriverCase cases[] = {
        {"no GPU, a driver that needs the library", false, direct, "libfake-llvm.so", nullptr, nullptr, true},
        {"needed through a library beside it", false, "fake_driver_indirect_dri.so", "libfake-llvm.so", nullptr,
         nullptr, true},
        {"a driver that needs another LLVM", false, "fake_driver_other_dri.so", "libfake-llvm.so", nullptr, nullptr,
         false},
        {"a GPU: its own driver, not this one", true, direct, "libfake-llvm.so", nullptr, nullptr, false},
        {"the driver is not installed", false, "/nonexistent/swrast_dri.so", "libfake-llvm.so", nullptr, nullptr,
         false},
        {"the driver is no ELF file", false, "/etc/passwd", "libfake-llvm.so", nullptr, nullptr, false},
        {"a library that is not there", false, direct, "libfake-llvm.so:/nonexistent/libLLVM.so.1", nullptr, nullptr,
         false},
        {"a relative path", false, direct, "libLLVM-15", nullptr, nullptr, false},
        {"no libraries", false, direct, "", nullptr, nullptr, false},
        {"the user's preload", false, direct, "libfake-llvm.so", "/opt/mine/libmine.so", nullptr, false},
        {"tuning switched off", false, direct, "libfake-llvm.so", nullptr, "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(driver_case(c), ::testing::ExitedWithCode(0), "");
    }
}

[[noreturn]] void switched_off_case(const char* value, bool off) {
    unsetenv("LD_PRELOAD");
    unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    setenv(startup::kNoTuningVariable, value, 1);
    startup::prepare_process_environment({.front_libraries = order_of({"libc.so.6"}), .front_anchor = "libc.so.6"});
    // Compares two truths, so one line covers both ways: absent when off, present when not.
    CHILD_EXPECT((std::getenv("LD_PRELOAD") == nullptr) == off, "the preload follows the switch");
    CHILD_EXPECT((std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") == nullptr) == off, "so does compositing");
    std::exit(0);
}

TEST_F(ProcessEnvironment, OneVariableSwitchesEverythingOff) {
    // 1 and yes switch the tuning off, while 0 and an empty value count as not switched.
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
    for (auto [value, off] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EXIT(switched_off_case(value, off), ::testing::ExitedWithCode(0), "");
    }
}

[[noreturn]] void own_scope_entries_case() {
    // Five entries: a relative path, an empty one, a file that does not exist, our library and an
    // empty one after the last colon. The bad entries are passed over and do not stop the one good
    // one.
    std::string list = "relative/lib.so::/nonexistent/libx.so:" + kHelper + ":";
    int opened = startup::open_in_own_scope(list.c_str());
    CHILD_EXPECT(opened == 1, "only the absolute path of a library that exists is opened");
    CHILD_EXPECT(dlopen(kHelper.c_str(), RTLD_LAZY | RTLD_NOLOAD), "and it is loaded");
    // A null list is allowed and opens nothing, so the result of getenv for an unset variable
    // would be accepted as it is.
    CHILD_EXPECT(startup::open_in_own_scope(nullptr) == 0, "no list, nothing opened");
    std::exit(0);
}

TEST_F(ProcessEnvironment, OwnScopeOpensOnlyAbsolutePathsThatExist) {
    if (!startup::kOwnScopeSupported) GTEST_SKIP() << "the sanitizer runtime refuses libraries with their own scope";
    EXPECT_EXIT(own_scope_entries_case(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
