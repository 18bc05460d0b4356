// What the release tool writes, read back by the updater's own manifest reader,
// version order and signature verifier: a release it publishes is one the app
// will offer and accept.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "update/core/json_document.h"
#include "update/core/manifest.h"
#include "update/core/minisign.h"
#include "update/core/semver.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmet::update;
using namespace quillmet::update::testing;

const std::string kPublish = QUILLMET_PUBLISH_TOOL;

struct Release {
    TempTree tree;
    fs::path key = tree / "release.key";
    fs::path pubkey = tree / "release.pub";
    fs::path out = tree / "site";
    fs::path package = tree / "Quillmet.AppImage";

    Release() {
        auto made = run_command({"minisign", "-G", "-W", "-p", pubkey.string(), "-s", key.string()});
        EXPECT_EQ(made.exit_code, 0) << made.output;
        fs::create_directories(out);
    }

    // The tool publishes only a program built as the version it is given:
    // a small one carrying `version` where the build puts it.
    void build(const std::string& version) {
        write_file(tree / "version", version + std::string(1, '\0'));
        fs::remove(package);
        auto made =
            run_command({"objcopy", "--add-section", ".quillmet_version=" + (tree / "version").string(),
                         "--set-section-flags", ".quillmet_version=alloc,readonly", "/bin/true", package.string()});
        EXPECT_EQ(made.exit_code, 0) << made.output;
    }

    CommandResult publish(const std::string& version, const std::string& notes = "notes") {
        build(version);
        return run_command({kPublish, "--package", package.string(), "--secret-key", key.string(), "--version", version,
                            "--notes", notes, "--url", "https://releases.example.test/q.deb", "--output-dir",
                            out.string(), "--force"});
    }

    Manifest manifest() {
        auto document = parse_json_document(read_file(out / "latest.json"));
        EXPECT_TRUE(document) << (document ? "" : document.error().message);
        auto manifest = read_manifest(*document);
        EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error().message);
        return *manifest;
    }
};

TEST(ReleaseInterop, UpdaterReadsManifestAndVerifiesPackage) {
    Release release;
    auto published = release.publish("1.2.0-rc.1", "Fixes\n\"quoted\" ünïcode");
    ASSERT_EQ(published.exit_code, 0) << published.output;

    Manifest manifest = release.manifest();
    EXPECT_EQ(manifest.version.to_string(), "1.2.0-rc.1");
    EXPECT_EQ(manifest.notes, "Fixes\n\"quoted\" ünïcode");
    ASSERT_TRUE(manifest.pub_date.has_value());
    auto platform = release_for(manifest, "linux-x86_64");
    ASSERT_TRUE(platform) << platform.error().message;
    EXPECT_EQ(platform->url, "https://releases.example.test/q.deb");

    const std::string bytes = read_file(release.package);
    const std::string pubkey = base64(read_file(release.pubkey));
    auto span = std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    auto verified = verify_signature(span, platform->signature, pubkey);
    EXPECT_TRUE(verified) << verified.error().message;

    std::string altered = bytes;
    altered.back() ^= 1;
    auto tampered = verify_signature(std::span(reinterpret_cast<const unsigned char*>(altered.data()), altered.size()),
                                     platform->signature, pubkey);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message, "The signature verification failed");
}

// Each row: the published version, then the next one offered to the tool. When
// the tool accepts the next one, the updater of a client running the first
// must rank it higher; the tool must never publish what clients would skip.
TEST(ReleaseInterop, EveryReleaseTheToolAcceptsIsOfferedToTheRunningVersion) {
    struct Case {
        const char* running;
        const char* next;
        bool accepted;
    } cases[] = {
        {"1.0.8", "1.0.9", true},
        {"1.0.9", "1.0.10", true},
        {"1.9.0", "1.10.0", true},
        {"1.0.0-rc.1", "1.0.0", true},
        {"1.0.0-beta.2", "1.0.0-beta.11", true},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
        {"1.0.0", "1.0.0-rc.1", false},
        {"1.0.9", "1.0.9", false},
        {"1.0.9+build.1", "1.0.9+build.2", false},
        {"2.0.0", "1.99.99", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.running) + " -> " + c.next);
        Release release;
        ASSERT_EQ(release.publish(c.running).exit_code, 0);
        auto next = release.publish(c.next);
        EXPECT_EQ(next.exit_code == 0, c.accepted) << next.output;
        if (next.exit_code != 0) continue;
        auto running = SemVer::parse(c.running);
        ASSERT_TRUE(running);
        EXPECT_GT(release.manifest().version, *running);
    }
}

}  // namespace
