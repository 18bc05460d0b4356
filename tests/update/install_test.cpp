/*
 * Runs the installer against a temporary directory tree that holds an installed image, then checks
 * which bytes, permissions and leftover files remain. Helpers build the packages in memory: small
 * ELF images, and tar archives that are then gzipped. The fixture points TMPDIR and XDG_CACHE_HOME
 * into the tree, and tests watch or interrupt an installation through callbacks in `environment`.
 * Kills, resource limits, mounts and user changes happen in forked children, so the test process
 * keeps its own state and learns the outcome from wait statuses and files.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "test_support.h"
#include "update/core/install.h"

namespace quillmet::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// An ELF header of a program for this machine (what a runnable image starts
// with), then `body`; `change` may alter the header first.
std::string runnable(const std::string& body, const std::function<void(Elf64_Ehdr&)>& change = {}) {
    // Value-initialised, so fields not set below are zero rather than stack contents. Tests build
    // the same image twice and compare whole files, which needs equal bytes from equal arguments.
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    // Runs after the defaults, so a test can spoil one field of an otherwise acceptable header. An
    // empty function must be skipped, since calling it would throw std::bad_function_call.
    if (change) change(header);
    // The header takes 64 bytes, so `runnable("PIE")` is 67 bytes long. The length is passed
    // explicitly because the header contains zero bytes, where a C string would end.
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
}

// One archive entry for `tar_gz`, written in list order. `content` becomes data for the two kinds
// that carry it and is not read for a directory or device; the link name of `hardlink_with_data`
// is fixed in `make_hard_link_with_data`.
struct Member {
    // A hard link that carries data of its own, as tar allows.
    enum Kind { file, symlink, hardlink, hardlink_with_data, directory, device } kind = file;
    std::string path;
    std::string content;  // or the link target
    // Permission bits as stored in the archive, set-id bits included. They describe the member,
    // not what the installed image is expected to have.
    mode_t mode = 0755;
};

// Collects the output of a libarchive writer in a string. The writer is closed and freed here, so
// callers set its format and filters beforehand and must not use it afterwards.
std::string written_with(archive* writer, const std::function<void(archive*)>& body) {
    std::string out;
    // The writer keeps the address of `out`, so the string has to stay alive and in place until
    // the writer is closed.
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
            // Reports the whole buffer as taken; a smaller count would mean a partial write.
            return la_ssize_t(length);
        },
        nullptr);
    body(writer);
    // Closing flushes what is still buffered and writes the end of the archive, so `out` is
    // complete only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// libarchive writes no data for a hard link, so such a member is written as a
// file and its header turned into a link's: type '1', a link name, the sum again.
void make_hard_link_with_data(std::string& tar, const std::string& name) {
    // Tar is laid out in records of 512 bytes, so a header can start only at a multiple of 512.
    for (std::size_t at = 0; at + 512 <= tar.size(); at += 512) {
        // The closing zero byte is part of the comparison, so a longer name that merely begins
        // with `name` does not match.
        if (tar.compare(at, name.size() + 1, name.c_str(), name.size() + 1) != 0) continue;
        char* header = tar.data() + at;
        header[156] = '1';
        // The link name field holds 100 bytes from offset 157. Clearing it first leaves the eight
        // characters of the new name ended by zeros.
        std::memset(header + 157, 0, 100);
        std::memcpy(header + 157, "data.bin", 8);
        // The checksum field counts as eight spaces while the header is summed, so it is blanked
        // before the loop. The type and link name must already be final here, or the sum would not
        // match them.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(header[i]);
        // Six octal digits and a zero byte fill offsets 148 to 154, and a space follows at 155. A
        // sum of 5000 becomes 011610; the largest possible one, 512 times 255 = 130560, is 377000
        // and still fits.
        std::snprintf(header + 148, 8, "%06o", sum);
        header[155] = ' ';
        return;
    }
}

// Works in two passes through `written_with`: the first builds a plain tar in memory, the second
// gzips it as one stream. The hard link change sits between them because it relies on fixed
// offsets, which compressed data does not have.
std::string tar_gz(const std::vector<Member>& members) {
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    std::string tar = written_with(writer, [&](archive* w) {
        for (const auto& member : members) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, member.path.c_str());
            archive_entry_set_perm(entry, member.mode);
            switch (member.kind) {
                case Member::file:
                case Member::hardlink_with_data:
                    archive_entry_set_filetype(entry, AE_IFREG);
                    // Tar stores the length ahead of the data, so the size must be known when the
                    // header is written.
                    archive_entry_set_size(entry, la_int64_t(member.content.size()));
                    break;
                case Member::symlink:
                    archive_entry_set_filetype(entry, AE_IFLNK);
                    archive_entry_set_symlink(entry, member.content.c_str());
                    break;
                case Member::hardlink:
                    // libarchive has no file type for a hard link: the entry is a regular file
                    // with a link name set, and no data is written for it below.
                    archive_entry_set_filetype(entry, AE_IFREG);
                    archive_entry_set_hardlink(entry, member.content.c_str());
                    break;
                case Member::directory:
                    archive_entry_set_filetype(entry, AE_IFDIR);
                    break;
                case Member::device:
                    archive_entry_set_filetype(entry, AE_IFCHR);
                    archive_entry_set_rdev(entry, makedev(1, 3));
                    break;
            }
            archive_write_header(w, entry);
            if (member.kind == Member::file || member.kind == Member::hardlink_with_data)
                archive_write_data(w, member.content.data(), member.content.size());
            archive_entry_free(entry);
        }
    });
    // The first record found under the path is the one changed, so such a member must not share
    // its path with an earlier one.
    for (const auto& member : members)
        if (member.kind == Member::hardlink_with_data) make_hard_link_with_data(tar, member.path);
    archive* compressor = archive_write_new();
    archive_write_add_filter_gzip(compressor);
    // The raw format adds no framing around its single entry, so unzipping gives back exactly the
    // tar bytes.
    archive_write_set_format_raw(compressor);
    return written_with(compressor, [&](archive* w) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_write_header(w, entry);
        archive_write_data(w, tar.data(), tar.size());
        archive_entry_free(entry);
    });
}

// Gives a view and not a copy, so the string must outlive each use of the span.
std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Runs `body` in a forked child and returns its wait status; the child's exit
// code is what `body` returns.
int in_child(const std::function<int()>& body) {
    // `_exit` skips the destructors and exit handlers inherited from the parent, so the shared
    // fixture is not torn down by the child. Variables the child changes are its own copies; what
    // the parent must learn has to travel through the exit code, a signal or a file.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::vector<fs::path> entries_matching(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> found;
    // With an error code passed, a directory that cannot be opened gives an empty iterator instead
    // of an exception, so a missing directory counts as having no matches.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

// Gives a test an installed image, a description that points to it and an environment confined to
// the tree. googletest builds a new fixture object per test, so callbacks set in `environment` do
// not carry over to the next one.
class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tree / "tmp");
        fs::create_directories(tree / "cache");
        // Copied before `setenv`, because the pointer from `getenv` may no longer hold the old
        // value afterwards. `nullopt` records that the variable was unset, which TearDown restores
        // differently from an empty value.
        saved_tmpdir = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        ::setenv("TMPDIR", (tree / "tmp").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (tree / "cache").c_str(), 1);
        // Mode 0750 differs from the 0755 expected after an installation, so the permissions also
        // show whether the file was replaced.
        write_file(image, old_image, fs::perms(0750));
        description.install_path = image.string();
        // Never package-managed unless a test says so.
        environment.usr_prefix = (tree / "no-such-prefix").string();
    }
    void TearDown() override {
        if (saved_tmpdir)
            ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        ::unsetenv("XDG_CACHE_HOME");
    }

    // Folds the result into one string, so a single comparison covers both success and the exact
    // failure message.
    std::string install_message(const std::string& package) {
        auto result = install(description, bytes_of(package), environment);
        return result ? "ok" : result.error().message;
    }

    // Leftovers of a killed installation are found by a later process, seconds
    // later at the least; those made just before a process started may belong
    // to an installation still running and are kept. The tests start the next
    // process at once, so they date what was left back by a minute.
    void age_leftovers() {
        // Shifts times relative to their current value, so a second call would move them by
        // another minute. The image lies in one of these folders and is dated back as well.
        for (const auto& dir : {tree / "tmp", tree / "cache", image.parent_path()}) {
            if (!fs::exists(dir)) continue;
            // Links are passed over because `last_write_time` follows them and would date the
            // target instead.
            for (const auto& entry : fs::directory_iterator(dir))
                if (!entry.is_symlink())
                    fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) - std::chrono::minutes(1));
        }
    }

    // No backup directory and no staged image may outlive an installation.
    void expect_clean() {
        for (const auto& dir : {tree / "tmp", tree / "cache", image.parent_path()})
            EXPECT_TRUE(entries_matching(dir, "quillmet-update-").empty()) << dir;
        EXPECT_TRUE(entries_matching(image.parent_path(), ".Quillmet.AppImage.new").empty());
    }

    // Must stay declared before `image`: members are initialised in declaration order, and the
    // initialiser of `image` uses the tree.
    testing::TempTree tree;
    fs::path image = tree / "apps/Quillmet.AppImage";
    std::string old_image = "OLD IMAGE " + std::string(4096, 'o');
    UpdateDescription description;
    // The tests hook into an installation here, with `on_stage`, `on_written` and `write_piece`.
    // When a forked child sets them, the parent's copy stays unchanged, so later installations run
    // without the hooks.
    InstallEnvironment environment;
    std::optional<std::string> saved_tmpdir;
};

TEST_F(UpdateInstall, ReplacesAPlainImage) {
    std::vector<std::string> stages;
    // Copies the view into a string, so the name is kept after the callback returns.
    environment.on_stage = [&](std::string_view stage) { stages.emplace_back(stage); };
    std::string fresh = runnable("NEW IMAGE " + std::string(3 << 20, 'n'));
    EXPECT_EQ(install_message(fresh), "ok");
    EXPECT_EQ(read_file(image), fresh);
    // Always runnable, whatever the old image's bits were.
    EXPECT_EQ(fs::status(image).permissions(), fs::perms(0755));
    EXPECT_EQ(stages, (std::vector<std::string>{"backup", "writing", "staged", "replaced"}));
    expect_clean();
}

// Signed bytes that cannot start here must not take the image's place: the
// next start would fail, on every copy.
TEST_F(UpdateInstall, RefusesWhatCannotRunHere) {
    const std::string refused =
        "the update is not a program that can run here (an ELF executable for x86_64 or an AppImage); the installed "
        "version was kept";
    struct Case {
        const char* what;
        std::string package;
        bool installed;
    };
    // The refused headers each differ from `runnable` in one field, so a check lost from the
    // installer shows up under its own case. The short header has 40 of the 64 bytes, with a valid
    // start.
    const Case cases[] = {
        {"a position-independent program", runnable("PIE"), true},
        {"a fixed-address program", runnable("EXEC", [](Elf64_Ehdr& h) { h.e_type = ET_EXEC; }), true},
        {"a Debian package", "!<arch>\ndebian-binary   rest", false},
        {"junk", std::string(300, 'j'), false},
        {"nothing", "", false},
        {"a header cut short", runnable("").substr(0, 40), false},
        {"a shell script", "#!/bin/sh\nexec true\n" + std::string(64, ' '), false},
        {"another machine", runnable("ARM", [](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; }), false},
        {"a 32-bit program", runnable("I386", [](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }), false},
        {"big-endian", runnable("BE", [](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }), false},
        {"an object file", runnable("REL", [](Elf64_Ehdr& h) { h.e_type = ET_REL; }), false},
        {"a core dump", runnable("CORE", [](Elf64_Ehdr& h) { h.e_type = ET_CORE; }), false},
        {"junk in an archive", tar_gz({{Member::file, "Quillmet.AppImage", "not a program", 0755}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Put back in each round, since an accepted package has replaced the image in the round
        // before.
        write_file(image, old_image, fs::perms(0750));
        std::vector<std::string> stages;
        environment.on_stage = [&](std::string_view stage) { stages.emplace_back(stage); };
        EXPECT_EQ(install_message(c.package), c.installed ? "ok" : refused);
        if (c.installed) {
            EXPECT_EQ(read_file(image), c.package);
        } else {
            EXPECT_EQ(read_file(image), old_image);
            EXPECT_EQ(fs::status(image).permissions(), fs::perms(0750));
            // A refusal may come after earlier stages were reported, so the test leaves open how
            // far the installer got and insists only that the replacement did not happen.
            EXPECT_EQ(std::ranges::count(stages, "replaced"), 0);
        }
        expect_clean();
    }
}

TEST_F(UpdateInstall, PicksTheImageFromAnArchive) {
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::string expected;  // the new content, or the failure message
        fs::perms perms = fs::perms(0755);
    };
    const std::string missing = "binary for the current target not found in the archive";
    // In the first case two members would qualify and the earlier one is expected, so member order
    // matters. "link first, file after" shows that an unsuitable entry with the right name does
    // not end the search.
    const Case cases[] = {
        {"in a subdirectory",
         {{Member::directory, "bundle/", "", 0755},
          {Member::file, "bundle/README", "readme", 0644},
          {Member::file, "bundle/sub/Quillmet.AppImage", runnable("ARCHIVED"), 0755},
          {Member::file, "bundle/Later.AppImage", runnable("LATER"), 0755}},
         runnable("ARCHIVED")},
        // The image is installed runnable and without set-id bits, whatever the member says.
        {"set-id bits dropped", {{Member::file, "Quillmet.AppImage", runnable("SETUID"), 06755}}, runnable("SETUID")},
        {"member not executable", {{Member::file, "Quillmet.AppImage", runnable("MODE"), 0644}}, runnable("MODE")},
        {"member without any bits", {{Member::file, "Quillmet.AppImage", runnable("NONE"), 0}}, runnable("NONE")},
        {"member for its owner only",
         {{Member::file, "Quillmet.AppImage", runnable("OWNER"), 0700}},
         runnable("OWNER")},
        {"lower-case extension", {{Member::file, "Quillmet.appimage", "lower", 0755}}, missing},
        {"extension only", {{Member::file, "dir/.AppImage", "hidden", 0755}}, missing},
        {"symlink member", {{Member::symlink, "Quillmet.AppImage", "/etc/passwd", 0777}}, missing},
        {"hard link member",
         {{Member::file, "data.bin", "DATA", 0644}, {Member::hardlink, "Quillmet.AppImage", "data.bin", 0755}},
         missing},
        {"device member", {{Member::device, "Quillmet.AppImage", "", 0666}}, missing},
        {"directory member", {{Member::directory, "Quillmet.AppImage/", "", 0755}}, missing},
        {"link first, file after",
         {{Member::symlink, "a/Quillmet.AppImage", "/etc/shadow", 0777},
          {Member::file, "b/Quillmet.AppImage", runnable("REAL"), 0755}},
         runnable("REAL")},
        // A hard link may carry data in tar; it is a link all the same.
        {"hard link member with data",
         {{Member::file, "data.bin", "DATA", 0644},
          {Member::hardlink_with_data, "Quillmet.AppImage", runnable("LINKED"), 0755}},
         missing},
    };
    for (const auto& c : cases) {
        write_file(image, old_image, fs::perms(0750));
        auto message = install_message(tar_gz(c.members));
        // The failure text doubles as the marker of a refused case; any other `expected` is the
        // content that must be on disk.
        if (c.expected == missing) {
            EXPECT_EQ(message, missing) << c.what;
            EXPECT_EQ(read_file(image), old_image) << c.what;
            EXPECT_EQ(fs::status(image).permissions(), fs::perms(0750)) << c.what;
        } else {
            EXPECT_EQ(message, "ok") << c.what;
            EXPECT_EQ(read_file(image), c.expected) << c.what;
            EXPECT_EQ(fs::status(image).permissions(), c.perms) << c.what;
        }
        // `symlink_status` does not follow links, so a link left in the image's place fails here
        // even when it leads to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(image))) << c.what;
        expect_clean();
    }
}

// Downloads keep the package in blocks; what lands on disk must not depend on
// where the boundaries fall, inside the gzip header or between tar records.
TEST_F(UpdateInstall, InstallsAPackageHeldInBlocks) {
    std::string fresh(40 << 10, '\0');
    // Every third byte is 'q'; the others mix the index with its higher bits, so that a lost or
    // swapped block changes the content. At i = 128 the value is 16768 ^ 1 = 16769, whose low byte
    // is 129.
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = char(i % 3 ? i * 131 ^ (i >> 7) : 'q');
    fresh = runnable(fresh);
    const std::string archive = tar_gz({{Member::file, "sub/Quillmet.AppImage", fresh, 0700}});
    // Size 1 puts a boundary after each byte, 3 lets boundaries drift across tar records, and 512
    // matches a record. At 64 KiB the plain image, 41024 bytes with its header, fits into a single
    // block.
    for (std::size_t block_size :
         {std::size_t(1), std::size_t(3), std::size_t(512), std::size_t(4096), std::size_t(64 << 10)}) {
        for (bool archived : {true, false}) {
            write_file(image, old_image, fs::perms(0750));
            std::vector<std::string> stages;
            environment.on_stage = [&](std::string_view stage) { stages.emplace_back(stage); };
            auto package = PackageBytes::copy_of(bytes_of(archived ? archive : fresh), block_size);
            auto result = install(description, package, environment);
            // The text after `<<` is evaluated only when the assertion fails, so `error()` is not
            // called on a successful result.
            ASSERT_TRUE(result) << block_size << ": " << result.error().message;
            // Compared inside `EXPECT_TRUE`, so a mismatch does not print 40 KiB of binary data.
            EXPECT_TRUE(read_file(image) == fresh) << "blocks of " << block_size << (archived ? " (archive)" : "");
            EXPECT_EQ(fs::status(image).permissions(), fs::perms(0755)) << block_size;
            EXPECT_EQ(stages, (std::vector<std::string>{"backup", "writing", "staged", "replaced"})) << block_size;
            expect_clean();
        }
    }
}

TEST_F(UpdateInstall, ReportsAMissingImage) {
    fs::remove(image);
    // The package is not a runnable image either, yet the expected message concerns the missing
    // file, so that failure has to be the one reported.
    EXPECT_EQ(install_message("NEW"), "No such file or directory");
    EXPECT_FALSE(fs::exists(image));
}

TEST_F(UpdateInstall, AWriteFailureLeavesTheOldImage) {
    const std::string big(1 << 20, 'x');
    const std::string packages[] = {big, tar_gz({{Member::file, "Quillmet.AppImage", big, 0755}})};
    for (const auto& package : packages) {
        auto path = tree / "result.txt";
        int status = in_child([&] {
            // Writes past 64 KiB fail with EFBIG, as on a full disk.
            signal(SIGXFSZ, SIG_IGN);
            // Set in the child because the limit applies to the whole process. The old image's
            // 4106 bytes fit below 64 KiB and the new 1 MiB does not, also when it comes out of a
            // small archive.
            rlimit limit{64 << 10, 64 << 10};
            setrlimit(RLIMIT_FSIZE, &limit);
            auto message = install_message(package);
            // The result text is far shorter than 64 KiB, so it can be written even where a
            // lowered hard limit cannot be raised again without privilege.
            limit = {RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
            write_file(path, message);
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(read_file(path), "File too large");
        EXPECT_EQ(read_file(image), old_image);
        EXPECT_EQ(fs::status(image).permissions(), fs::perms(0750));
        expect_clean();
    }
}

TEST_F(UpdateInstall, AKilledInstallLeavesACompleteImage) {
    const std::string fresh = runnable("NEW " + std::string(8 << 20, 'n'));
    struct Case {
        const char* stage;
        bool new_expected;
    };
    // The expected content changes at "replaced" alone: up to "staged" the old image must still be
    // in place, and once "replaced" is reported the new one must be there in full.
    for (const auto& c :
         {Case{"backup", false}, Case{"writing", false}, Case{"staged", false}, Case{"replaced", true}}) {
        write_file(image, old_image, fs::perms(0750));
        int status = in_child([&] {
            environment.on_stage = [&](std::string_view stage) {
                // SIGKILL cannot be caught, so no cleanup in the installer runs. That is why this
                // test checks the image but does not call `expect_clean`.
                if (stage == c.stage) raise(SIGKILL);
            };
            (void)install(description, bytes_of(fresh), environment);
            return 0;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << c.stage;
        auto content = read_file(image);
        EXPECT_TRUE(content == (c.new_expected ? fresh : old_image)) << c.stage << ": " << content.size() << " bytes";
    }
}

// Killed while the new image is being written, at known byte counts: the old
// image stays whole, and the staged bytes show the kill landed in the write.
// The next installation, in a later process, removes what was left.
TEST_F(UpdateInstall, KilledAtKnownByteCountsLeavesTheOldImage) {
    std::string fresh(64 << 10, '\0');
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh[i] = char(i * 31 ^ (i >> 9));
    fresh = runnable(fresh);
    const std::string archive = tar_gz({{Member::file, "Quillmet.AppImage", fresh, 0755}});
    // 65536 bytes of body plus the 64-byte header make 65600, so the kills come at 1, 32800, 65599
    // and 65600 bytes. At the last count the staged file is complete but has not yet taken the
    // image's place.
    const std::uint64_t size = fresh.size();
    int saw_old = 0, saw_new = 0;
    for (bool archived : {false, true}) {
        const std::string& package = archived ? archive : fresh;
        for (std::uint64_t kill_at : {std::uint64_t(1), size / 2, size - 1, size}) {
            write_file(image, old_image, fs::perms(0750));
            int status = in_child([&] {
                // Writing byte by byte makes the running count pass through each kill point.
                // Pieces of 4096 would go from 32768 to 36864 and miss 32800.
                environment.write_piece = 1;
                environment.on_written = [&](std::uint64_t written) {
                    if (written == kill_at) raise(SIGKILL);
                };
                (void)install(description, bytes_of(package), environment);
                return 0;
            });
            ASSERT_TRUE(WIFSIGNALED(status)) << kill_at << (archived ? " (archive)" : "");
            EXPECT_EQ(read_file(image), old_image) << kill_at;
            saw_old += read_file(image) == old_image;
            auto staged = entries_matching(image.parent_path(), ".Quillmet.AppImage.new-");
            // Exactly one file also shows that the previous round's leftovers are gone, and it
            // must hold before `staged[0]` is read.
            ASSERT_EQ(staged.size(), 1u) << kill_at;
            EXPECT_EQ(fs::file_size(staged[0]), kill_at) << "the kill did not land in the write";
            ASSERT_EQ(entries_matching(tree / "tmp", "quillmet-update-backup-").size(), 1u) << kill_at;

            age_leftovers();
            // Runs in a new child, started after the leftovers were dated back, so they count as
            // stale. The kill hook was set in the earlier child's memory and is absent here.
            status = in_child([&] { return install(description, bytes_of(package), environment) ? 0 : 1; });
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kill_at;
            EXPECT_TRUE(read_file(image) == fresh) << kill_at;
            saw_new += read_file(image) == fresh;
            EXPECT_EQ(fs::status(image).permissions(), fs::perms(0755));
            expect_clean();
        }
    }
    // Killed once the new image is in place: the new one stays.
    write_file(image, old_image, fs::perms(0750));
    int status = in_child([&] {
        environment.on_stage = [&](std::string_view stage) {
            if (stage == "replaced") raise(SIGKILL);
        };
        (void)install(description, bytes_of(fresh), environment);
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    saw_new += read_file(image) == fresh;
    // Two package forms times four kill points give 8 sightings of the old image. The new one is
    // seen after each of the 8 repeat installations and once more after the kill at "replaced",
    // which makes 9.
    EXPECT_EQ(saw_old, 8);
    EXPECT_EQ(saw_new, 9);
}

TEST_F(UpdateInstall, RemovesOnlyStaleLeftovers) {
    // Left by a process that ran before this one: removed at the next
    // installation and when the application starts.
    auto leave = [&](const std::string& name) {
        // Kills an installation at the named stage, so real leftovers with the installer's own
        // names are on disk afterwards.
        int status = in_child([&] {
            environment.on_stage = [&](std::string_view stage) {
                if (stage == name) raise(SIGKILL);
            };
            (void)install(description, bytes_of(runnable("NEW " + std::string(1 << 16, 'n'))), environment);
            return 0;
        });
        ASSERT_TRUE(WIFSIGNALED(status));
    };
    leave("staged");
    ASSERT_EQ(entries_matching(image.parent_path(), ".Quillmet.AppImage.new-").size(), 1u);
    ASSERT_EQ(entries_matching(tree / "tmp", "quillmet-update-backup-").size(), 1u);
    // This process started before they were made: they may belong to an
    // installation still running, so they stay.
    remove_stale_install_files(image.string());
    EXPECT_EQ(entries_matching(image.parent_path(), ".Quillmet.AppImage.new-").size(), 1u);
    EXPECT_EQ(entries_matching(tree / "tmp", "quillmet-update-backup-").size(), 1u);

    // Alike names that are not the installer's own kinds stay too.
    fs::create_directories(tree / "elsewhere");
    // These entries each miss one condition: a link or a plain file where a backup directory is
    // expected, a directory where a staged file is expected, and a staged name that belongs to
    // another image.
    fs::create_symlink(tree / "elsewhere", tree / "tmp/quillmet-update-backup-link");
    write_file(tree / "tmp/quillmet-update-backup-file", "not a directory");
    fs::create_directory(image.parent_path() / ".Quillmet.AppImage.new-dir");
    write_file(image.parent_path() / ".Other.AppImage.new-abc", "another image's");
    // The installer's own kinds and names, but another user's: not ours to remove.
    const auto other_backup = tree / "tmp/quillmet-update-backup-Zz9Yy8";
    const auto other_staged = image.parent_path() / ".Quillmet.AppImage.new-Xx7Ww6";
    fs::create_directory(other_backup);
    write_file(other_backup / "current_app.AppImage", "theirs");
    write_file(other_staged, "theirs");
    // Changing the owner needs root, and `&&` stops at the first step that fails. Without root
    // both entries keep the test user as owner, and the check below then expects them to be
    // removed like other stale leftovers.
    const bool chowned = ::geteuid() == 0 && ::lchown(other_backup.c_str(), 65534, 65534) == 0 &&
                         ::lchown(other_staged.c_str(), 65534, 65534) == 0;

    age_leftovers();
    int status = in_child([&] {
        remove_stale_install_files(image.string());
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    std::set<std::string> left;
    for (const auto& dir : {tree / "tmp", image.parent_path()})
        for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
    std::set<std::string> expected{"quillmet-update-backup-file", "quillmet-update-backup-link", "Quillmet.AppImage",
                                   ".Quillmet.AppImage.new-dir", ".Other.AppImage.new-abc"};
    if (chowned) expected.insert({"quillmet-update-backup-Zz9Yy8", ".Quillmet.AppImage.new-Xx7Ww6"});
    EXPECT_EQ(left, expected);
    if (chowned) {
        EXPECT_EQ(read_file(other_backup / "current_app.AppImage"), "theirs");
    }
    // The link into this directory must not have been followed during the removal.
    EXPECT_TRUE(fs::exists(tree / "elsewhere"));
    EXPECT_EQ(read_file(image), old_image);
}

TEST_F(UpdateInstall, BackupGoesWhereTheImageFileSystemIs) {
    // The system temporary directory on a file system of its own, in a mount
    // namespace that ends with the child.
    fs::create_directories(tree / "tmpfs");
    auto path = tree / "result.txt";
    int status = in_child([&] {
        // Exit code 77 tells the parent that the setup was not permitted, which becomes a skip
        // below instead of a failure.
        if (unshare(CLONE_NEWNS) != 0) return 77;
        // Makes the mounts private first; otherwise the tmpfs mounted next could propagate to the
        // namespace outside the child.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
        if (mount("tmpfs", (tree / "tmpfs").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
        ::setenv("TMPDIR", (tree / "tmpfs").c_str(), 1);
        std::string where;
        // Looks for the backup at the moment it is reported, since a finished installation removes
        // it, and from inside the child, where the tmpfs is visible.
        environment.on_stage = [&](std::string_view stage) {
            if (stage != "backup") return;
            for (const auto& dir : {tree / "tmpfs", tree / "cache", image.parent_path()})
                if (!entries_matching(dir, "quillmet-update-backup-").empty()) where += dir.filename().string();
        };
        // `where` is passed by reference to the last `+`, so it is read after the installation has
        // filled it.
        write_file(path, install_message(runnable("NEW")) + " " + where);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    // "cache" is the name of the directory where the backup was found; a backup on the tmpfs would
    // have given "ok tmpfs".
    EXPECT_EQ(read_file(path), "ok cache");
    EXPECT_EQ(read_file(image), runnable("NEW"));
    expect_clean();
}

// An image in a folder its user may not write: said before anything is
// downloaded, naming the folder. Run as another user, since root may write anywhere.
TEST_F(UpdateInstall, AFolderTheUserCannotWriteIsToldBeforeTheDownload) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The other user needs to pass through the tree's root to reach the image's folder, which is
    // readable to that user but writable only for its owner.
    fs::permissions(tree.path(), fs::perms(0755));
    const auto folder = image.parent_path();
    fs::permissions(folder, fs::perms(0755));
    auto as_nobody = [&] {
        auto path = tree / "result.txt";
        // Created and handed over while still root, because the child could not create a file in
        // the tree after giving up its rights.
        write_file(path, "");
        ::chown(path.c_str(), 65534, 65534);
        int status = in_child([&] {
            // The group has to change first: once the user id is dropped, the process may no
            // longer change its group. A failure returns 77, which here fails the expectation on
            // the exit status and does not skip the test.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 77;
            auto can = check_can_replace(image.string(), environment);
            write_file(path, can ? "ok" : can.error().message);
            return 0;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return read_file(path);
    };
    EXPECT_EQ(as_nobody(), "Quillmet cannot replace itself: you may not write to the folder " + folder.string() +
                               " that holds Quillmet.AppImage. Move it to a folder of your own, such as "
                               "~/Applications, and check for updates again, or ask whoever installed it there to "
                               "update it; nothing was downloaded");
    // With the folder now owned by the other user, the same check must succeed, so the refusal
    // above came from the folder's permissions.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(as_nobody(), "ok");
}

}  // namespace
}  // namespace quillmet::update
