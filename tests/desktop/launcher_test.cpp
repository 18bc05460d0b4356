#include "desktop/core/launcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support.h"

namespace quillmet::desktop {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Records its arguments NUL-separated, then how it was started: its stdio,
// parent and session. The info file appears last, in one piece.
constexpr const char* kRecorder = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
rec="$QM_RECORD_DIR/$(basename "$0")"
for a in "$@"; do printf '%s\0' "$a"; done > "$rec.args"
fd0=$(readlink /proc/$$/fd/0) fd1=$(readlink /proc/$$/fd/1) fd2=$(readlink /proc/$$/fd/2)
printf '%s\n' "$fd0" "$fd1" "$fd2" "$(cut -d' ' -f4,6 /proc/$$/stat)" > "$rec.tmp"
mv "$rec.tmp" "$rec.info"
)sh";

struct Recorded {
    std::vector<std::string> args;
    std::vector<std::string> info;  // stdin, stdout, stderr, "ppid sid"
};

class Launchers : public ::testing::Test {
protected:
    // Members are initialised in declaration order: root has to precede the paths built from it,
    // and those have to precede the environment overrides that use them.
    TempDir root;
    std::string bin = root / "bin";
    std::string records = root / "records";
    ScopedEnv path{"PATH", bin};
    ScopedEnv record{"QM_RECORD_DIR", records};
    // Allows http and https URLs opened without a named program. Naming one is refused under this
    // scope, as RefusedUrlStartsNothing shows with firefox.
    UrlScope web = *parse_url_scope(nlohmann::json::parse(R"([{"url":"http://*"},{"url":"https://*"}])"), nullptr);

    void SetUp() override { std::filesystem::create_directories(records); }

    void install(std::initializer_list<const char*> programs) {
        // One script serves for every name, since it derives its record name from basename "$0".
        // Mode 0755 matters: without the execute bit the start itself fails.
        for (const char* program : programs) write_file(bin + "/" + program, kRecorder, 0755);
    }

    std::optional<Recorded> wait_record(const std::string& program) {
        // The script moves the info file into place after the args file is complete, so once it
        // exists both can be read. After ten seconds without it the caller gets nullopt.
        if (!testing::wait_for_file(records + "/" + program + ".info", 10s)) return std::nullopt;
        Recorded recorded;
        std::string args = read_file(records + "/" + program + ".args").value_or("");
        std::size_t start = 0;
        // Each argument ends in a NUL, so "open", NUL, the URL, NUL gives two entries. Spaces,
        // newlines and empty arguments survive this split.
        for (std::size_t nul; (nul = args.find('\0', start)) != std::string::npos; start = nul + 1)
            recorded.args.push_back(args.substr(start, nul - start));
        recorded.info = testing::lines_of(records + "/" + program + ".info");
        return recorded;
    }

    std::vector<std::string> started() {
        std::vector<std::string> names;
        // The args file is created before the info file, so a program that has begun recording but
        // not finished is counted as well.
        for (const auto& entry : std::filesystem::directory_iterator(records))
            if (entry.path().extension() == ".args") names.push_back(entry.path().stem().string());
        // Directory iteration has no defined order, so the names are sorted to make comparisons
        // stable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Launchers, FirstLauncherThatStartsWins) {
    struct Case {
        const char* name;
        std::vector<const char*> present;
        const char* used;
        std::vector<std::string> args;
    };
    const std::string url = "https://example.com/page?x=1";
    const Case cases[] = {
        {"xdg-open first", {"xdg-open", "gio", "gnome-open", "kde-open"}, "xdg-open", {url}},
        {"without xdg-open, gio open", {"gio", "gnome-open", "kde-open"}, "gio", {"open", url}},
        {"then gnome-open", {"gnome-open", "kde-open"}, "gnome-open", {url}},
        {"last kde-open", {"kde-open"}, "kde-open", {url}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftover programs would change which launcher is found first, and a leftover info file
        // would satisfy wait_record before the new launcher had run.
        std::filesystem::remove_all(bin);
        std::filesystem::remove_all(records);
        std::filesystem::create_directories(records);
        for (const char* program : c.present) install({program});
        ASSERT_TRUE(open_url(url, std::nullopt, web).has_value());
        auto recorded = wait_record(c.used);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->args, c.args);
        // With all four launchers present, the list must still be just xdg-open: a successful
        // start ends the search.
        EXPECT_EQ(started(), std::vector<std::string>{c.used});
    }
}

TEST_F(Launchers, NoneStartsGivesTheLastError) {
    // Nothing is installed here, so every candidate fails to start and the error that remains is
    // that of kde-open, the last one tried.
    auto result = open_url("https://example.com/", std::nullopt, web);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to start kde-open: No such file or directory");

    // Present but not executable is a start failure too.
    write_file(bin + "/kde-open", kRecorder, 0644);
    result = open_url("https://example.com/", std::nullopt, web);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("Failed to start kde-open: ")) << result.error().message;
}

TEST_F(Launchers, StartedDetachedAndReaped) {
    install({"xdg-open"});
    ASSERT_TRUE(open_url("https://example.com/", std::nullopt, web).has_value());
    auto recorded = wait_record("xdg-open");
    ASSERT_TRUE(recorded.has_value());
    ASSERT_EQ(recorded->info.size(), 4u);
    EXPECT_EQ(recorded->info[0], "/dev/null");
    EXPECT_EQ(recorded->info[1], "/dev/null");
    EXPECT_EQ(recorded->info[2], "/dev/null");
    // The script cuts fields 4 and 6 from its stat line, so a text such as "812 810" reads as
    // parent 812 and session 810.
    std::istringstream ids(recorded->info[3]);
    pid_t ppid = 0, sid = 0;
    ids >> ppid >> sid;
    EXPECT_NE(ppid, getpid()) << "the launcher must hang off an intermediate process, not this one";
    EXPECT_NE(sid, getsid(0)) << "the launcher must run in a session of its own";

    // Nothing is left as a child of this process: no zombie, no waiting launcher.
    std::vector<std::string> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries without a readable stat file are skipped, whether they are not processes at all
        // or ended during the scan.
        if (!std::getline(stat, line)) continue;
        // The process name sits in parentheses and may itself contain spaces or ')', so parsing
        // resumes after the last ')'. From "812 (a) b) Z 700" this leaves "Z 700", the state and
        // the parent.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid()) children.push_back(entry.path().filename().string() + " state " + state);
    }
    EXPECT_EQ(children, std::vector<std::string>{});
}

TEST_F(Launchers, TargetArrivesAsOneArgument) {
    install({"xdg-open", "my-browser"});
    const std::string marker = root / "shell-ran";
    // If a shell ever interpreted this text, one of its substitutions, the pipe or the redirection
    // would create the marker file, which must not exist at the end.
    const std::string nasty_url =
        "https://example.com/a b?q=\"x\"&r='y';$(touch " + marker + ")`touch " + marker + "`|cat>" + marker;
    const std::string nasty_path = "-rf '" + marker + "' \"$(touch " + marker + ")\"; touch " + marker;
    auto with_program = *parse_url_scope(nlohmann::json::parse(R"([{"url":"https://*","app":"my-browser"}])"), nullptr);
    struct Case {
        const char* name;
        // Held as a callable so that the opening happens inside the loop, after the stale record
        // has been removed.
        std::function<shell::Result<void>()> open;
        const char* program;
        std::string expected;
    };
    const Case cases[] = {
        {"URL through the launchers", [&] { return open_url(nasty_url, std::nullopt, web); }, "xdg-open", nasty_url},
        {"URL with a named program", [&] { return open_url(nasty_url, "my-browser", with_program); }, "my-browser",
         nasty_url},
        {"path with a leading dash", [&] { return open_path(nasty_path, std::nullopt); }, "xdg-open", nasty_path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first and third rows both go through xdg-open. Without this removal the third could
        // read the record of the first.
        std::filesystem::remove(records + "/" + c.program + ".info");
        ASSERT_TRUE(c.open().has_value());
        auto recorded = wait_record(c.program);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_EQ(recorded->args, std::vector<std::string>{c.expected});
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Launchers, RefusedUrlStartsNothing) {
    install({"xdg-open", "firefox"});
    struct Case {
        const char* url;
        std::optional<std::string> with;
        const char* message;
    };
    const Case cases[] = {
        {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
        {"ftp://example.com/", std::nullopt, "Not allowed to open url ftp://example.com/"},
        {"https://example.com/", std::string("firefox"), "Not allowed to open url https://example.com/ with firefox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto result = open_url(c.url, c.with, web);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.message);
    }
    // A program started after the refusals is the later event: anything they
    // had started was started before it and records itself the same way.
    install({"later"});
    // The scope names the program "later", so this opening is permitted where the firefox one
    // above was refused.
    auto later_scope = *parse_url_scope(nlohmann::json::parse(R"([{"url":"https://*","app":"later"}])"), nullptr);
    ASSERT_TRUE(open_url("https://example.com/later", "later", later_scope).has_value());
    ASSERT_TRUE(wait_record("later").has_value());
    EXPECT_EQ(started(), std::vector<std::string>{"later"});
}

}  // namespace
}  // namespace quillmet::desktop
