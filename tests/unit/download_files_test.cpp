/*
 * Checks how a suggested download name becomes a file on disk: it is cleaned, numbered when taken,
 * reserved in a directory, then committed or discarded. The first tests are plain string tables;
 * the rest compare the contents of a scratch directory. There a target goes from reserve, through
 * a write to its temporary path done by the test itself, to commit or discard. The fixture deletes
 * the scratch directory but does not create it, so a test that puts files there first has to
 * create it.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/services/download_files.h"

namespace fs = std::filesystem;
using shell::DownloadTarget;

namespace {

struct NameCase {
    std::string suggested;
    std::string expected;
};

TEST(SafeDownloadName, HostileAndOrdinaryNames) {
    // What follows the last slash or backslash is what counts, so "dir/" leaves nothing and
    // becomes "download". A control character turns into one underscore, even the two-byte
    // \xc2\x85, while a byte that is not UTF-8 turns into U+FFFD. The explicit length 12 keeps the
    // zero byte in the string, where a bare literal would end at it.
    const std::vector<NameCase> cases = {
        {"report.pdf", "report.pdf"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\win.ini", "win.ini"},
        {".hidden", "hidden"},
        {"...", "download"},
        {"..", "download"},
        {"", "download"},
        {"dir/", "download"},
        {"  spaced name.txt  ", "spaced name.txt"},
        {"trailing dots...", "trailing dots"},
        {std::string("nul\0byte.txt", 12), "nul_byte.txt"},
        {"line\nbreak\r\t.txt", "line_break__.txt"},
        {"bell\x07\x7f.txt", "bell__.txt"},
        {"c1\xc2\x85mark.txt", "c1_mark.txt"},
        {"bad\xff\xfeutf8.txt", "bad\xef\xbf\xbd\xef\xbf\xbdutf8.txt"},
        {"Grüße.txt", "Grüße.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::safe_download_name(c.suggested), c.expected) << c.suggested;
}

TEST(SafeDownloadName, LongNamesKeepTheirExtensionAndWholeCharacters) {
    // The limit is 200 bytes with the extension included: 196 + 4 for ".txt".
    std::string ascii = shell::safe_download_name(std::string(10000, 'n') + ".txt");
    EXPECT_EQ(ascii, std::string(196, 'n') + ".txt");
    // Two-byte characters are never cut in half.
    std::string wide;
    // Two bytes each make 600, and ".tar.gz" takes 7 of the 200 allowed. That leaves 193, an odd
    // number, so a cut by bytes alone would split a character.
    for (int i = 0; i < 300; ++i) wide += "é";
    std::string cut = shell::safe_download_name(wide + ".tar.gz");
    EXPECT_LE(cut.size(), 200u);
    EXPECT_TRUE(cut.ends_with(".tar.gz"));
    EXPECT_TRUE(g_utf8_validate(cut.data(), static_cast<gssize>(cut.size()), nullptr));
    // An extension that is itself huge is not kept whole.
    EXPECT_LE(shell::safe_download_name("a." + std::string(5000, 'x')).size(), 200u);
}

TEST(NumberedName, NumberGoesBeforeTheExtension) {
    // Zero leaves the name as it is. ".tar.gz" and ".TAR.XZ" move as one extension, but "v1.2.zip"
    // splits at its last dot, and a name without a dot gets the number at its end.
    const std::vector<std::tuple<std::string, unsigned, std::string>> cases = {
        {"report-attach.txt", 0, "report-attach.txt"},
        {"report-attach.txt", 1, "report-attach (1).txt"},
        {"report-attach.txt", 12, "report-attach (12).txt"},
        {"archive.tar.gz", 2, "archive (2).tar.gz"},
        {"ARCHIVE.TAR.XZ", 1, "ARCHIVE (1).TAR.XZ"},
        {"Makefile", 3, "Makefile (3)"},
        {"v1.2.zip", 1, "v1.2 (1).zip"},
    };
    for (const auto& [name, n, expected] : cases) EXPECT_EQ(shell::numbered_name(name, n), expected);
}

class DownloadTargetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run side by side apart; the removal
        // below clears what an earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("download-target-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        // A test may have taken away write permission, and then the entries could not be deleted,
        // so it is restored first. The error_code forms report a missing directory without
        // throwing.
        fs::permissions(dir_, fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string read(const fs::path& path) {
        // A file that cannot be opened reads as an empty string, so a match with non-empty text
        // also shows that the file exists.
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::set<std::string> listing() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename().string());
        return out;
    }
    fs::path dir_;
};

TEST_F(DownloadTargetTest, ExistingFileIsKeptAndTheDataTakesTheNextFreeName) {
    fs::create_directories(dir_);
    write(dir_ / "notes.txt", "mine");
    write(dir_ / "notes (1).txt", "also mine");
    auto target = DownloadTarget::reserve(dir_.string(), "notes.txt");
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_EQ(target->file_name(), "notes (2).txt");
    EXPECT_EQ(target->temporary_path(), (dir_ / "notes (2).txt.part").string());
    write(target->temporary_path(), "downloaded");
    ASSERT_TRUE(target->commit());
    EXPECT_EQ(listing(), (std::set<std::string>{"notes.txt", "notes (1).txt", "notes (2).txt"}));
    EXPECT_EQ(read(dir_ / "notes.txt"), "mine");
    EXPECT_EQ(read(dir_ / "notes (1).txt"), "also mine");
    EXPECT_EQ(read(dir_ / "notes (2).txt"), "downloaded");
}

TEST_F(DownloadTargetTest, MissingDirectoryIsCreatedAndAHostileNameStaysInside) {
    auto target = DownloadTarget::reserve((dir_ / "Downloads").string(), "../../escape.txt");
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_EQ(target->path(), (dir_ / "Downloads" / "escape.txt").string());
}

TEST_F(DownloadTargetTest, DiscardRemovesOnlyItsOwnFiles) {
    fs::create_directories(dir_);
    write(dir_ / "big.iso.part", "someone else's partial file");
    auto target = DownloadTarget::reserve(dir_.string(), "big.iso");
    ASSERT_TRUE(target);
    // The usual temporary name belongs to another file, so a number goes in before ".part".
    EXPECT_EQ(target->temporary_path(), (dir_ / "big.iso.1.part").string());
    write(target->temporary_path(), "half");
    target->discard();
    EXPECT_EQ(listing(), std::set<std::string>{"big.iso.part"});

    // A file the user put at the reserved name meanwhile is theirs: discard keeps it, commit goes around it.
    auto second = DownloadTarget::reserve(dir_.string(), "big.iso");
    ASSERT_TRUE(second);
    // Removing first makes the write create a new file instead of writing into one already there,
    // so the name alone cannot tell whose file it is.
    fs::remove(second->path());
    write(second->path(), "the user's own");
    second->discard();
    EXPECT_EQ(read(dir_ / "big.iso"), "the user's own");

    auto third = DownloadTarget::reserve(dir_.string(), "other.iso");
    ASSERT_TRUE(third);
    fs::remove(third->path());
    write(third->path(), "the user's own");
    write(third->temporary_path(), "data");
    ASSERT_TRUE(third->commit());
    EXPECT_EQ(read(dir_ / "other.iso"), "the user's own");
    // Commit can change the name, so it is final only once commit has returned.
    EXPECT_EQ(third->file_name(), "other (1).iso");
    EXPECT_EQ(read(dir_ / "other (1).iso"), "data");
}

TEST_F(DownloadTargetTest, AnUnfinishedTargetIsDiscardedWhenItGoes) {
    fs::create_directories(dir_);
    {
        auto target = DownloadTarget::reserve(dir_.string(), "x.bin");
        ASSERT_TRUE(target);
    }
    EXPECT_TRUE(listing().empty());
}

TEST_F(DownloadTargetTest, DownloadsOfOneNameAtOnceNeverShareAFile) {
    fs::create_directories(dir_);
    constexpr int kThreads = 16;
    // Holding the targets here keeps the names reserved until the checks; one destroyed early
    // would give its name back to another thread. Each thread writes to its own slot, so no lock
    // is needed.
    std::vector<std::optional<DownloadTarget>> targets(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            auto target = DownloadTarget::reserve(dir_.string(), "same.txt");
            if (target) targets[i] = std::move(*target);
        });
    for (auto& thread : threads) thread.join();
    std::set<std::string> paths;
    for (auto& target : targets) {
        ASSERT_TRUE(target);
        paths.insert(target->path());
    }
    // Sixteen callers take the numbers 0 to 15, and 0 is the plain name.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads));
    EXPECT_TRUE(paths.count((dir_ / "same.txt").string()));
    EXPECT_TRUE(paths.count((dir_ / "same (15).txt").string()));
}

TEST_F(DownloadTargetTest, UnusableDirectoryIsAClearError) {
    fs::create_directories(dir_);
    write(dir_ / "a-file", "x");
    auto inside_a_file = DownloadTarget::reserve((dir_ / "a-file" / "Downloads").string(), "x.txt");
    ASSERT_FALSE(inside_a_file);
    EXPECT_EQ(inside_a_file.error().message, "The download folder " + (dir_ / "a-file" / "Downloads").string() +
                                                 " could not be created: Not a directory");
    // Root may write whatever the permission bits say, so the error would not occur for it.
    if (geteuid() != 0) {
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
        auto read_only = DownloadTarget::reserve(dir_.string(), "x.txt");
        ASSERT_FALSE(read_only);
        EXPECT_EQ(read_only.error().message,
                  "The download folder " + dir_.string() + " cannot be written: Permission denied");
    }
}

}  // namespace
