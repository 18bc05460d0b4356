/*
 * Checks how a URL scheme is registered, queried and unregistered through a desktop handler file,
 * mimeapps.list and two external programs. The environment points the data and config directories
 * into a temporary root, and PATH at a directory with recording scripts in place of
 * update-desktop-database and xdg-mime. Registering writes the handler file and then runs both
 * programs; a query reads the output of xdg-mime; unregistering edits mimeapps.list alone. Tests
 * compare whole files and the record of program runs, so both content and order count.
 */
#include "desktop/core/scheme_registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support.h"

namespace quillmet::desktop {
namespace {

using testing::lines_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Records each run as "program|arg|arg…" and answers `xdg-mime query` from a file.
constexpr const char* kRecorder = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
line="$(basename "$0")"
for a in "$@"; do line="$line|$a"; done
printf '%s\n' "$line" >> "$QM_RECORD"
if [ "$1" = query ] && [ -f "$QM_XDG_MIME_OUTPUT" ]; then cat "$QM_XDG_MIME_OUTPUT"; fi
)sh";

class SchemeRegistration : public ::testing::Test {
protected:
    // Declaration order matters: the paths are built from root, and the environment overrides from
    // the paths.
    TempDir root;
    std::string bin = root / "bin";
    std::string data = root / "data";
    std::string config = root / "config";
    std::string record = root / "record.log";
    std::string mime_output = root / "xdg-mime-output";
    ScopedEnv path_env{"PATH", bin};
    ScopedEnv data_env{"XDG_DATA_HOME", data};
    ScopedEnv config_env{"XDG_CONFIG_HOME", config};
    ScopedEnv record_env{"QM_RECORD", record};
    ScopedEnv output_env{"QM_XDG_MIME_OUTPUT", mime_output};
    // The starting identity has no AppImage path; tests that need another launch path or product
    // name change this copy before registering.
    HandlerIdentity identity{"/opt/quillmet/quillmet", std::nullopt, "Quillmet"};
    std::string handler_path = data + "/applications/quillmet-handler.desktop";

    void SetUp() override {
        write_file(bin + "/update-desktop-database", kRecorder, 0755);
        write_file(bin + "/xdg-mime", kRecorder, 0755);
    }

    // The order is part of the expectation: the database is refreshed first, then the handler is
    // made the default.
    std::vector<std::string> expected_runs() const {
        return {"update-desktop-database|" + data + "/applications",
                "xdg-mime|default|quillmet-handler.desktop|x-scheme-handler/quillmet"};
    }
};

// The exact file for a scheme with no earlier handler. In a desktop entry %u stands for the single
// URL passed to the program.
constexpr const char* kFreshEntry =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Quillmet\n"
    "Exec=/opt/quillmet/quillmet %u\n"
    "Terminal=false\n"
    "MimeType=x-scheme-handler/quillmet\n"
    "NoDisplay=true\n";

TEST_F(SchemeRegistration, FreshHandlerFileAndDesktopDatabaseRuns) {
    ASSERT_TRUE(register_scheme("quillmet", identity).has_value());
    EXPECT_EQ(read_file(handler_path), kFreshEntry);
    EXPECT_EQ(lines_of(record), expected_runs());
}

TEST_F(SchemeRegistration, AppImagePathAndMissingProductName) {
    // When set, the AppImage path takes the place of the executable path in Exec.
    identity.appimage = "/home/u/Apps/Quillmet.AppImage";
    identity.product_name.clear();
    ASSERT_TRUE(register_scheme("quillmet", identity).has_value());
    auto content = read_file(handler_path).value_or("");
    EXPECT_NE(content.find("\nExec=/home/u/Apps/Quillmet.AppImage %u\n"), std::string::npos) << content;
    // With an empty product name, the handler's file name serves as the visible name.
    EXPECT_NE(content.find("\nName=quillmet-handler.desktop\n"), std::string::npos) << content;
}

TEST_F(SchemeRegistration, LaunchPathCannotAddKeys) {
    // The line breaks have to end up as a backslash followed by "n" within the Exec value. Written
    // raw, they would add two lines to the usual seven, one of them a second MimeType key.
    identity.appimage = "/tmp/x\nMimeType=text/html\n[Other]";
    ASSERT_TRUE(register_scheme("quillmet", identity).has_value());
    auto lines = lines_of(handler_path);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[3], "Exec=/tmp/x\\nMimeType=text/html\\n[Other] %u");
    EXPECT_EQ(lines[5], "MimeType=x-scheme-handler/quillmet");
}

TEST_F(SchemeRegistration, DataDirectoryFallsBackToHome) {
    // Overrides the fixture's value for this test, so the data directory has to come from HOME
    // with .local/share appended.
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", root / "home");
    ASSERT_TRUE(register_scheme("quillmet", identity).has_value());
    EXPECT_EQ(read_file(root / "home/.local/share/applications/quillmet-handler.desktop"), kFreshEntry);
}

TEST_F(SchemeRegistration, UnreadableContentIsReplaced) {
    // Text that cannot be parsed is replaced as a whole. That differs from a well-formed file that
    // merely lacks the [Desktop Entry] section, which ExistingHandlerFile expects to stay
    // untouched.
    write_file(handler_path, "this is not = an [ini file\n\x01\x02");
    ASSERT_TRUE(register_scheme("quillmet", identity).has_value());
    EXPECT_EQ(read_file(handler_path), kFreshEntry);
}

struct ExistingCase {
    const char* name;
    std::string before;
    // nullopt: the file must be left byte for byte as it was.
    std::optional<std::string> after;
};

TEST_F(SchemeRegistration, ExistingHandlerFile) {
    // In a rewrite, MimeType and Exec move to the end of the section and the other keys keep their
    // order. If our type is missing it goes in front, so "text/html;" becomes
    // "x-scheme-handler/quillmet;text/html;". Types are compared whole: quillmetx does not count
    // as quillmet. In the second row the comment and the spaces around "=" would reveal an
    // unnecessary rewrite.
    const ExistingCase cases[] = {
        {"no [Desktop Entry] section is left alone", "[Something Else]\nExec=other %u\n", std::nullopt},
        {"type and Exec already right: no rewrite",
         "# keep me\n[Desktop Entry]\nName = Spaced\nMimeType=text/html;x-scheme-handler/quillmet;\n"
         "Exec=/opt/quillmet/quillmet %u\n",
         std::nullopt},
        {"MimeType present, Exec differs",
         "[Desktop Entry]\nName=Q\nExec=/old/path %u\nMimeType=x-scheme-handler/quillmet\nTerminal=false\n",
         "[Desktop Entry]\nName=Q\nTerminal=false\nMimeType=x-scheme-handler/quillmet\n"
         "Exec=/opt/quillmet/quillmet %u\n"},
        {"MimeType missing, Exec same", "[Desktop Entry]\nExec=/opt/quillmet/quillmet %u\nName=Q\n",
         "[Desktop Entry]\nName=Q\nMimeType=x-scheme-handler/quillmet;\nExec=/opt/quillmet/quillmet %u\n"},
        {"other types are kept after ours", "[Desktop Entry]\nMimeType=text/html;\nExec=/opt/quillmet/quillmet %u\n",
         "[Desktop Entry]\nMimeType=x-scheme-handler/quillmet;text/html;\nExec=/opt/quillmet/quillmet %u\n"},
        {"a longer scheme is not ours",
         "[Desktop Entry]\nMimeType=x-scheme-handler/quillmetx\nExec=/opt/quillmet/quillmet %u\n",
         "[Desktop Entry]\nMimeType=x-scheme-handler/quillmet;x-scheme-handler/quillmetx\n"
         "Exec=/opt/quillmet/quillmet %u\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(handler_path, c.before);
        // The scripts append to the record, so runs from the previous row would otherwise be
        // counted again.
        std::filesystem::remove(record);
        ASSERT_TRUE(register_scheme("quillmet", identity).has_value());
        EXPECT_EQ(read_file(handler_path), c.after.value_or(c.before));
        // The desktop database is refreshed whether or not the file changed.
        EXPECT_EQ(lines_of(record), expected_runs());
    }
}

TEST_F(SchemeRegistration, ProgramThatCannotStartIsAnError) {
    std::filesystem::remove(bin + "/update-desktop-database");
    auto result = register_scheme("quillmet", identity);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("Failed to run OS command `update-desktop-database`: "))
        << result.error().message;
    // xdg-mime is still installed at this point, so an empty record shows that registration stops
    // at the first program that cannot start.
    EXPECT_EQ(lines_of(record), std::vector<std::string>{});

    // The query needs only xdg-mime, so this is the program whose absence it reports.
    std::filesystem::remove(bin + "/xdg-mime");
    auto query = is_scheme_registered("quillmet", identity);
    ASSERT_FALSE(query.has_value());
    EXPECT_TRUE(query.error().message.starts_with("Failed to run OS command `xdg-mime`: ")) << query.error().message;
}

TEST_F(SchemeRegistration, IsRegisteredReadsTheQueryOutput) {
    struct Case {
        const char* output;
        bool registered;
    };
    // The handler's name is looked for within the output, so a trailing newline or bytes that are
    // not valid UTF-8 around it do no harm. A name cut short by one letter does not match, and
    // neither does empty output.
    const Case cases[] = {
        {"quillmet-handler.desktop\n", true}, {"\xff\xfequillmet-handler.desktop\xff\n", true},
        {"firefox.desktop\n", false},         {"", false},
        {"quillmet-handler.deskto\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        write_file(mime_output, c.output);
        auto registered = is_scheme_registered("quillmet", identity);
        ASSERT_TRUE(registered.has_value());
        EXPECT_EQ(*registered, c.registered);
    }
    // The query passes the full MIME type, not the bare scheme.
    EXPECT_EQ(lines_of(record).back(), "xdg-mime|query|default|x-scheme-handler/quillmet");
}

TEST_F(SchemeRegistration, UnregisterDropsOnlyOurDefault) {
    std::string list = config + "/mimeapps.list";
    // The same key stands in two groups, so the test can tell whether the removal is confined to
    // [Default Applications].
    write_file(list,
               "[Default Applications]\n"
               "x-scheme-handler/quillmet=quillmet-handler.desktop\n"
               "x-scheme-handler/https=firefox.desktop\n"
               "[Added Associations]\n"
               "x-scheme-handler/quillmet=quillmet-handler.desktop;\n");
    ASSERT_TRUE(unregister_scheme("quillmet", identity).has_value());
    // The blank line before the second group was not in the input; it comes from the file being
    // written out again.
    EXPECT_EQ(read_file(list),
              "[Default Applications]\n"
              "x-scheme-handler/https=firefox.desktop\n"
              "\n"
              "[Added Associations]\n"
              "x-scheme-handler/quillmet=quillmet-handler.desktop;\n");
    // No program runs and the handler file stays where it is.
    EXPECT_FALSE(std::filesystem::exists(record));

    // Another program's default is kept.
    write_file(list, "[Default Applications]\nx-scheme-handler/quillmet=other.desktop\n");
    // The default now names another handler, so the call succeeds without changing the file.
    ASSERT_TRUE(unregister_scheme("quillmet", identity).has_value());
    EXPECT_EQ(read_file(list), "[Default Applications]\nx-scheme-handler/quillmet=other.desktop\n");
}

TEST_F(SchemeRegistration, UnregisterWithoutMimeappsListFails) {
    // SetUp creates no mimeapps.list. The call has to report an error and must not leave a new
    // file behind.
    auto result = unregister_scheme("quillmet", identity);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(std::filesystem::exists(config + "/mimeapps.list"));
}

}  // namespace
}  // namespace quillmet::desktop
