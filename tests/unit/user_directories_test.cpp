/*
 * Checks how base directories follow from the environment, and that the parts of the program that
 * use them agree. The fixture saves the variables when a test starts and restores them when it
 * ends, so a test may set them freely in between. The first tests ask the resolver directly with
 * absolute, relative, empty and unset values. The last one runs the same kinds of value through
 * the path functions of several modules and compares complete paths.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "desktop/core/scheme_registration.h"
#include "page/remembered_permissions.h"
#include "shell/base/user_directories.h"
#include "shell/core/path_ops.h"
#include "startup/order_cache.h"
#include "update/core/temp_dir.h"

namespace {

using shell::UserDirectory;

// Sets the variables a case names and puts back, at its end, every variable
// the resolver reads.
class Environment : public ::testing::Test {
public:
    // A copy would restore the saved values a second time when it is destroyed.
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

protected:
    // saved_ runs parallel to this list by index, so a name added here is saved and restored
    // without further change. A variable that a test sets but this list lacks would carry over
    // into later tests.
    static constexpr std::array kNames{"HOME",         "XDG_DATA_HOME",   "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                       "XDG_BIN_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};

    // A variable that is not set leaves its slot empty, which differs from one set to "".
    Environment() {
        for (std::size_t i = 0; i < kNames.size(); ++i)
            if (const char* value = std::getenv(kNames[i])) saved_[i] = value;
    }
    // An empty slot removes the variable again, so one that a test introduced does not outlive it.
    ~Environment() override {
        for (std::size_t i = 0; i < kNames.size(); ++i) set(kNames[i], saved_[i]);
    }

    // An empty optional unsets the variable while "" sets it to an empty text; the tests need
    // both, since a program can meet either. The 1 makes setenv replace an existing value.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    // Looks up the entry of the real user id, independently of $HOME. A missing entry gives "",
    // which the caller's check for a leading "/" reports as a failure.
    static std::string password_database_home() {
        const passwd* entry = ::getpwuid(::getuid());
        if (!entry || !entry->pw_dir) return "";
        return entry->pw_dir;
    }

private:
    std::array<std::optional<std::string>, kNames.size()> saved_;
};

using UserDirectories = Environment;

TEST_F(UserDirectories, AnAbsoluteValueIsTakenAndAnyOtherIgnored) {
    struct Kind {
        UserDirectory which;
        const char* variable;
        const char* fallback;
    } kinds[] = {
        {UserDirectory::data, "XDG_DATA_HOME", "/home/tester/.local/share"},
        {UserDirectory::config, "XDG_CONFIG_HOME", "/home/tester/.config"},
        {UserDirectory::cache, "XDG_CACHE_HOME", "/home/tester/.cache"},
        {UserDirectory::bin, "XDG_BIN_HOME", "/home/tester/.local/bin"},
    };
    struct Value {
        std::optional<std::string> value;
        // When true the value itself is the expected directory, otherwise the kind's fallback
        // under HOME. "/" counts as absolute, while "./dot" does not.
        bool taken;
    } values[] = {
        {std::nullopt, false}, {"", false}, {"relative/dir", false}, {"./dot", false}, {"/abs/dir", true}, {"/", true},
    };
    set("HOME", "/home/tester");
    for (const auto& kind : kinds) {
        for (const auto& value : values) {
            SCOPED_TRACE(std::string(kind.variable) + "=" + value.value.value_or("(unset)"));
            set(kind.variable, value.value);
            // With XDG_CACHE_HOME=relative/dir the answer is /home/tester/.cache, the same as with
            // the variable unset.
            EXPECT_EQ(shell::user_directory(kind.which), value.taken ? *value.value : kind.fallback);
        }
        set(kind.variable, std::nullopt);
    }
}

// Without a usable $HOME the password database names the home, as for a
// program started by a service manager with a bare environment.
TEST_F(UserDirectories, HomeFallsBackToThePasswordDatabase) {
    // Read once before the loop, as the entry does not depend on the variables changed there.
    const std::string database = password_database_home();
    ASSERT_TRUE(database.starts_with('/')) << "this user has no home directory in the password database";
    set("XDG_DATA_HOME", "relative");
    set("XDG_CACHE_HOME", std::nullopt);
    const std::optional<std::string> homes[] = {std::nullopt, "", "relative/home"};
    for (const auto& home : homes) {
        SCOPED_TRACE("HOME=" + home.value_or("(unset)"));
        set("HOME", home);
        EXPECT_EQ(shell::home_directory(), database);
        // A home of "/" must not give "//.cache", so the root contributes nothing before the
        // leading slash of the suffix.
        auto base = database == "/" ? "" : database;
        EXPECT_EQ(shell::user_directory(UserDirectory::data), base + "/.local/share");
        EXPECT_EQ(shell::user_directory(UserDirectory::cache), base + "/.cache");
    }
    set("HOME", "/");
    // The same joining rule for a root that comes from $HOME rather than from the database.
    EXPECT_EQ(shell::user_directory(UserDirectory::cache), "/.cache");
}

TEST_F(UserDirectories, TheRuntimeDirectoryHasNoDefault) {
    set("HOME", "/home/tester");
    // Unset, empty and relative values all give no directory, even though HOME is usable here;
    // nothing is derived from it.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt}, {"run/user", std::nullopt}, {"/run/user/7", "/run/user/7"}};
    for (const auto& [value, expected] : cases) {
        set("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(shell::user_runtime_directory(), expected) << value.value_or("(unset)");
    }
}

// Every part of the program that keeps a file under a base directory puts it
// where the others look: a relative value is ignored by each of them alike.
TEST_F(UserDirectories, EveryUserAgrees) {
    struct User {
        const char* name;
        // A function rather than a finished text, because the path has to be worked out anew after
        // each change of the environment.
        std::function<std::string()> path;
        std::string under_home;  // what it gives with HOME=/home/tester and no usable variable
        std::string under_set;   // with every variable /xdg/<kind>
    } users[] = {
        {"remembered permissions", [] { return quillmet::page::remembered_permissions_path("id"); },
         "/home/tester/.local/share/id/permissions.json", "/xdg/data/id/permissions.json"},
        {"scheme handler entries", [] { return quillmet::desktop::user_data_dir().value_or("(failed)"); },
         "/home/tester/.local/share", "/xdg/data"},
        {"default scheme handlers", [] { return quillmet::desktop::user_config_dir().value_or("(failed)"); },
         "/home/tester/.config", "/xdg/config"},
        {"library order cache", [] { return startup::order_cache_path("app"); },
         "/home/tester/.cache/app/library-order", "/xdg/cache/app/library-order"},
        {"update scratch space", [] { return quillmet::update::temp_parent_candidates("/opt/app/run").at(1); },
         "/home/tester/.cache", "/xdg/cache"},
        {"page data directory",
         [] {
             // A failure becomes the text "(failed)", which shows up as a mismatch with the
             // expected path instead of ending the test on an empty result.
             return shell::path_ops::resolve_directory(shell::path_ops::BaseDirectory::app_data, "id")
                 .value_or("(failed)");
         },
         "/home/tester/.local/share/id", "/xdg/data/id"},
        {"page configuration directory",
         [] {
             return shell::path_ops::resolve_directory(shell::path_ops::BaseDirectory::config, "id")
                 .value_or("(failed)");
         },
         "/home/tester/.config", "/xdg/config"},
        {"page cache directory",
         [] {
             return shell::path_ops::resolve_directory(shell::path_ops::BaseDirectory::app_cache, "id")
                 .value_or("(failed)");
         },
         "/home/tester/.cache/id", "/xdg/cache/id"},
    };
    set("HOME", "/home/tester");
    set("TMPDIR", std::nullopt);
    const struct {
        std::optional<std::string> data, config, cache;
        // Chooses which expectation applies: under_set for the absolute row, under_home for the
        // three rows that must be ignored.
        bool set;
    } settings[] = {
        {std::nullopt, std::nullopt, std::nullopt, false},
        {"", "", "", false},
        {"xdg/data", "xdg/config", "xdg/cache", false},
        {"/xdg/data", "/xdg/config", "/xdg/cache", true},
    };
    for (const auto& setting : settings) {
        set("XDG_DATA_HOME", setting.data);
        set("XDG_CONFIG_HOME", setting.config);
        set("XDG_CACHE_HOME", setting.cache);
        // A module that accepted a relative value would give "xdg/data/id" in the third row, where
        // /home/tester/.local/share/id is expected.
        for (const auto& user : users)
            EXPECT_EQ(user.path(), setting.set ? user.under_set : user.under_home)
                << user.name << " with XDG_DATA_HOME=" << setting.data.value_or("(unset)");
    }
}

}  // namespace
