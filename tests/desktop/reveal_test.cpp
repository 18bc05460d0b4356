#include "desktop/core/reveal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support.h"

namespace quillmet::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ChildOptions;
using testing::PrivateBus;
using testing::TempDir;
using testing::write_file;

const std::string kService = std::string(QM_TEST_SOURCE_DIR) + "/fake_desktop_service.py";

class Reveal : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the service processes go first, then the
    // directory with their files, and the bus last.
    PrivateBus bus;
    TempDir files;
    // The space and the '#' both need escaping in a file URI, as %20 and %23.
    std::string a = files / "docs/a file.txt";
    std::string b = files / "docs/b#c.txt";
    std::vector<std::unique_ptr<Child>> services;

    void SetUp() override {
        write_file(a, "a");
        write_file(b, "b");
    }

    // Starts a stand-in and waits until it owns its name; returns its record file.
    std::string start_service(const std::string& kind, bool failing = false) {
        // File names depend on the kind alone, so a second service of the same kind in one test
        // uses the same record path.
        std::string record = files / (kind + ".calls");
        std::string ready = files / (kind + ".ready");
        std::vector<std::string> argv{"/usr/bin/python3", kService, kind, record};
        if (failing) argv.push_back("fail");
        services.push_back(std::make_unique<Child>(ChildOptions{argv, {}, "", ready, files / (kind + ".err")}));
        // On a timeout the child's error output becomes the failure message, which is where a
        // Python traceback would show.
        EXPECT_TRUE(testing::wait_for_line(
            ready, [](const std::string& l) { return l == "ready"; }, 20s))
            << testing::read_file(files / (kind + ".err")).value_or("");
        return record;
    }

    static std::vector<nlohmann::json> calls(const std::string& record) {
        std::vector<nlohmann::json> out;
        for (const auto& line : testing::lines_of(record)) out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

TEST_F(Reveal, FileManagerShowsCanonicalUris) {
    auto manager = start_service("filemanager");
    auto portal = start_service("portal");
    // A path with ".." and a relative path come out canonical and percent-encoded.
    auto cwd = std::filesystem::current_path();
    // Lets "docs/b#c.txt" be resolved against the temporary directory. The old directory is
    // restored before the assertions, so a failing one cannot leave the process in a directory
    // that is about to disappear.
    std::filesystem::current_path(files.path());
    auto result = reveal_items_in_dir({files / "docs/../docs/a file.txt", "docs/b#c.txt"});
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    auto seen = calls(manager);
    // Both paths travel in a single call.
    ASSERT_EQ(seen.size(), 1u);
    // The temporary directory may itself lie behind a symbolic link, so the expected URIs are
    // built from its canonical form.
    auto canonical_dir = std::filesystem::canonical(files.path()).string();
    EXPECT_EQ(seen[0]["uris"], nlohmann::json::array({"file://" + canonical_dir + "/docs/a%20file.txt",
                                                      "file://" + canonical_dir + "/docs/b%23c.txt"}));
    EXPECT_EQ(seen[0]["startup_id"], "");
    EXPECT_TRUE(calls(portal).empty());
}

TEST_F(Reveal, PortalFallbackForTheFirstPath) {
    struct Case {
        const char* name;
        bool manager_present;
    };
    const Case cases[] = {{"no file manager on the bus", false}, {"file manager fails", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row must start without the previous row's services, and without their records,
        // which would otherwise add to the count of calls.
        services.clear();
        std::filesystem::remove(files / "portal.calls");
        std::filesystem::remove(files / "filemanager.calls");
        if (c.manager_present) start_service("filemanager", true);
        auto portal = start_service("portal");
        auto result = reveal_items_in_dir({a, b});
        ASSERT_TRUE(result.has_value()) << result.error().message;
        auto seen = calls(portal);
        // Two paths are given, yet the portal gets one call, for the first of them.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["parent_window"], "");
        EXPECT_EQ(seen[0]["fd_target"], std::filesystem::canonical(a).string());
        EXPECT_EQ(seen[0]["options"], nlohmann::json::object());
    }
}

TEST_F(Reveal, Failures) {
    // The first path that does not resolve ends the command before any call.
    auto manager = start_service("filemanager");
    // The first path is valid, so an empty record shows that all paths are resolved before the
    // file manager is contacted.
    auto missing = reveal_items_in_dir({a, files / "missing.txt"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory");
    EXPECT_TRUE(calls(manager).empty());

    // Neither service answers: the portal's error is the result.
    services.clear();
    auto none = reveal_items_in_dir({a});
    ASSERT_FALSE(none.has_value());
    EXPECT_NE(none.error().message.find("org.freedesktop.portal.Desktop"), std::string::npos) << none.error().message;

    // Here the portal is present but told to fail, so its own message has to come through in place
    // of the bus's message about a missing name.
    start_service("portal", true);
    auto refused = reveal_items_in_dir({a});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("stand-in refuses"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace quillmet::desktop
