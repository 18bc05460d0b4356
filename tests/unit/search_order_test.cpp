// The library search order worked out on the user's machine: the ordering
// rule, the order for the libraries this process really loaded, and the
// cache it is kept in between starts.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "startup/elf_files.h"
#include "startup/order_cache.h"
#include "startup/process_environment.h"
#include "startup/search_order.h"

namespace {

namespace fs = std::filesystem;

// One library as a test case describes it. A name repeated in at_start counts once per repeat,
// which is how a case gives a library its weight. The views point at string literals, so copies of
// the struct stay valid.
struct Library {
    std::string_view soname;
    std::vector<std::pair<std::string_view, bool>> defined;  // name, weak
    std::vector<std::string_view> at_start;
    std::vector<std::string_view> lazily;
};

// Turns the short descriptions into the reader's own type, runs the ordering rule and maps the
// result back to names. Symbols are pushed in the order of the input, so an index returned by
// reorder also selects the matching library.
std::vector<std::string_view> ordered(const std::vector<Library>& libraries) {
    std::vector<startup::LibrarySymbols> symbols;
    for (const auto& library : libraries) {
        startup::LibrarySymbols entry{.soname = library.soname};
        for (auto [name, weak] : library.defined) entry.defined.emplace(name, weak);
        entry.at_start = library.at_start;
        // Lookups at start belong in both lists: at_start carries the weight, and every also holds
        // the lazy ones. That lets a lazy reference hold a definer back without adding to its
        // weight.
        entry.every = library.at_start;
        entry.every.insert(entry.every.end(), library.lazily.begin(), library.lazily.end());
        symbols.push_back(std::move(entry));
    }
    std::vector<std::string_view> names;
    for (auto index : startup::reorder(symbols)) names.push_back(libraries.at(index).soname);
    return names;
}

// The same cases as the build's order (tests/unit/test_search_order.py):
// both must bind every symbol where the loader's own order does.
TEST(SearchOrder, OrdersByLookupsAndKeepsEveryBinding) {
    using V = std::vector<std::string_view>;
    // Five lookups of a symbol that libheavy alone defines. They outweigh the single lookup of the
    // contested symbol, so libheavy would move to the front unless a binding holds it back.
    const std::vector<std::string_view> five(5, "h");
    const struct {
        const char* what;
        std::vector<Library> libraries;
        V expected;
    } cases[] = {
        {"most lookups first, ties in the loader's order",
         {{"liba.so.1", {{"a", false}}, {}, {}},
          {"libb.so.1", {{"b", false}}, {"c", "c", "a"}, {}},
          {"libc2.so.1", {{"c", false}}, {"c"}, {}},
          {"libd.so.1", {{"d", false}}, {}, {}}},
         {"libc2.so.1", "liba.so.1", "libb.so.1", "libd.so.1"}},
        {"a referenced symbol's first definer stays ahead of a heavier second one",
         {{"libfirst.so.1", {{"x", false}}, {}, {}},
          {"libheavy.so.1", {{"x", false}, {"h", false}}, five, {}},
          {"libuser.so.1", {}, {"x"}, {}}},
         {"libfirst.so.1", "libheavy.so.1", "libuser.so.1"}},
        {"a reference bound only when first called holds the definer back too",
         {{"libfirst.so.1", {{"x", false}}, {}, {}},
          {"libheavy.so.1", {{"x", false}, {"h", false}}, five, {}},
          {"libuser.so.1", {}, {}, {"x"}}},
         {"libfirst.so.1", "libheavy.so.1", "libuser.so.1"}},
        {"a duplicate nobody refers to holds nothing back",
         {{"libfirst.so.1", {{"x", false}}, {}, {}}, {"libheavy.so.1", {{"x", false}, {"h", false}}, five, {}}},
         {"libheavy.so.1", "libfirst.so.1"}},
        {"weak copies of a C++ entity may change places",
         {{"libfirst.so.1", {{"_ZN3fooEv", true}}, {}, {}},
          {"libheavy.so.1", {{"_ZN3fooEv", false}, {"h", false}}, five, {}},
          {"libuser.so.1", {}, {"_ZN3fooEv"}, {}}},
         {"libheavy.so.1", "libfirst.so.1", "libuser.so.1"}},
        {"a weak C name does not",
         {{"libfirst.so.1", {{"foo", true}}, {}, {}},
          {"libheavy.so.1", {{"foo", false}, {"h", false}}, five, {}},
          {"libuser.so.1", {}, {"foo"}, {}}},
         {"libfirst.so.1", "libheavy.so.1", "libuser.so.1"}},
        {"glibc's libc/libm aliases may change places",
         {{"libc.so.6", {{"ldexp", true}}, {}, {}},
          {"libm.so.6", {{"ldexp", false}, {"sin", false}}, {"sin", "sin", "sin", "sin", "sin"}, {}},
          {"libuser.so.1", {}, {"ldexp"}, {}}},
         {"libm.so.6", "libc.so.6", "libuser.so.1"}},
        {"a chain of duplicates, each heavier than the one before",
         {{"lib0.so", {{"s0", false}}, {}, {}},
          {"lib1.so", {{"s0", false}, {"s1", false}}, {"s1", "s1"}, {}},
          {"lib2.so", {{"s1", false}, {"s2", false}}, {"s2", "s2", "s2", "s2"}, {}},
          {"lib3.so", {{"s2", false}}, {"s0", "s1", "s2"}, {}}},
         {"lib0.so", "lib1.so", "lib2.so", "lib3.so"}},
    };
    // In the first case libc2 answers three lookups of c, two from libb and one from itself, liba
    // answers one, and libb and libd answer none and keep their places. In the chain the weights
    // are 1, 3, 5 and 0, yet nothing moves, because each library is the first definer of a symbol
    // that the next one also defines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ordered(c.libraries), c.expected);
    }
}

// The order this process works out for WebKit's tree from the files it
// loaded is the build's where those files are the builds it was worked out
// on: the run-time reader and cmake/search_order.py see the same libraries.
TEST(SearchOrder, WorkedOutHereIsTheBuildsOrderOnTheBuildsLibraries) {
    // A list of soname=build-id entries joined by colons, in search order.
    const std::string build = QUILLMET_TEST_FRONT_LIBRARIES;
    if (build.empty()) GTEST_SKIP() << "this build orders no library tree";
    auto loaded = startup::loaded_libraries();
    // For "a=1:b=2" the first round takes "a=1" and leaves "b=2". The second finds no colon, takes
    // the rest whole and ends the loop.
    for (std::string_view rest = build; !rest.empty();) {
        auto entry = rest.substr(0, rest.find(':'));
        // The last entry has no colon after it, and a substr starting one past the end would
        // throw, hence the separate case.
        rest = entry.size() == rest.size() ? "" : rest.substr(entry.size() + 1);
        auto soname = entry.substr(0, entry.find('='));
        auto found = loaded.find(soname);
        // A library from the list that this process has not loaded does not cause a skip; one
        // loaded with a different build id does, since its symbols may differ. The added 1 steps
        // over the equals sign.
        if (found != loaded.end() && found->second.build_id != entry.substr(soname.size() + 1))
            GTEST_SKIP() << soname << " is not the build the order was worked out on";
    }
    auto here = startup::work_out_search_order(startup::kWebKitLibrary);
    ASSERT_TRUE(here);
    EXPECT_EQ(*here, build);
}

// Both refusals come back as an empty result. The flag is set before the call, so the second one
// does not depend on timing.
TEST(SearchOrder, NoOrderForALibraryNotLoadedOrWhenStopped) {
    EXPECT_FALSE(startup::work_out_search_order("libnot-loaded-anywhere.so.1"));
    std::atomic<bool> stop = true;
    EXPECT_FALSE(startup::work_out_search_order(startup::kWebKitLibrary, &stop));
    // A tree of one library: libc needs only the loader.
    auto libc = startup::work_out_search_order("libc.so.6");
    ASSERT_TRUE(libc);
    // The build id is taken from the loaded library, so the expectation holds with whichever libc
    // the machine has.
    EXPECT_EQ(*libc, "libc.so.6=" + startup::loaded_libraries().at("libc.so.6").build_id);
}

// The value of the line beginning with `name` in a cache file.
std::string field(const std::string& text, const std::string& name) {
    // The newline in front ties the match to the start of a line, so the name inside another
    // line's value is not found. It also means the very first line of the file cannot be looked
    // up.
    auto at = text.find("\n" + name);
    if (at == std::string::npos) return "";
    at += 1 + name.size();
    return text.substr(at, text.find('\n', at) - at);
}

// `body` with the last line the writer adds: FNV-1a 64 of the body in hex.
std::string with_check(const std::string& body) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Bytes are read as unsigned so that values above 127 are not sign-extended into the upper
    // bits of the hash. The multiplication wraps modulo 2^64, as the algorithm expects.
    for (unsigned char c : body) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    // Sixteen digits and the terminating null. The format pads with zeros, so a small hash keeps
    // the same width.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    // The body has to end in a newline for the check to stand on a line of its own. The check line
    // itself is not hashed.
    return body + "check " + hex + "\n";
}

// Gives each test its own temporary directory and a cache path inside it, with helpers that read
// and write the file directly, going around the cache code.
class OrderCache : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        char name[] = "/tmp/qm30-order-cache-XXXXXX";
        ASSERT_TRUE(mkdtemp(name));
        directory_ = name;
        // The app directory is not created here, so the first write_order_cache in a test has to
        // make it.
        path_ = directory_ + "/app/library-order";
    }
    void TearDown() override {
        std::error_code error;
        // The read-only test may take write permission from the directory, and without it the
        // contents could not be removed. The error_code overloads keep a failed cleanup from
        // throwing.
        fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::add, error);
        fs::remove_all(directory_, error);
    }
    // A file that cannot be opened reads as an empty string.
    std::string read() const {
        std::ifstream file(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    void write(const std::string& text) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
        // Owner read and write only, the mode the cache writer uses, so that a case which spoils
        // the contents is not refused for its permissions instead.
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    }

    std::string directory_;
    std::string path_;
    const std::string anchor_ = "libwebkit2gtk-4.1.so.0";
    // Entries have the form soname=build-id with colons between them. The cases below edit this
    // text in place, so they depend on the id 9975c7 occurring in it.
    const std::string order_ = "libjavascriptcoregtk-4.1.so.0=9975c7:libwebkit2gtk-4.1.so.0=8cb776:libc.so.6=93ac61";
};

TEST_F(OrderCache, KeepsAnOrderForTheNextStart) {
    EXPECT_FALSE(startup::read_order_cache(path_, anchor_)) << "nothing kept yet";
    ASSERT_TRUE(startup::write_order_cache(path_, anchor_, order_));
    EXPECT_EQ(startup::read_order_cache(path_, anchor_), order_);
    // Masking with all drops the file type and special bits, and the comparison is exact: any
    // access for group or others fails it.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(startup::read_order_cache(path_, "libwebkitgtk-6.0.so.4")) << "for another library's tree";
    ASSERT_TRUE(startup::write_order_cache(path_, anchor_, "libc.so.6=93ac61"));
    EXPECT_EQ(startup::read_order_cache(path_, anchor_), "libc.so.6=93ac61") << "replaced";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(fs::path(path_).parent_path()))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"library-order"}) << "no temporary file left beside it";
}

// Whatever is wrong with the file, it is not used, and the next write replaces it.
TEST_F(OrderCache, IgnoresAFileItDidNotWriteWholeForThisUserAndMachine) {
    ASSERT_TRUE(startup::write_order_cache(path_, anchor_, order_));
    const std::string good = read();
    // Taken from a file the writer really made, so the edits below find their text on whatever
    // machine and under whatever user the test runs.
    const std::string machine = field(good, "machine "), user = field(good, "user ");
    ASSERT_EQ(user, std::to_string(geteuid()));
    // Proves the premise of the forged cases: recomputing the check over an unchanged body gives
    // back the same bytes, so a forged file is not refused merely because of a wrong hash.
    ASSERT_EQ(with_check(good.substr(0, good.rfind("check "))), good) << "the test's check is the writer's";
    // Changes the first occurrence only. The text has to be present, since replacing at a position
    // that was not found throws.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Whole files with a check that fits: only the field itself is wrong.
    auto forged = [&](const std::string& from, const std::string& to) {
        // The old check line is cut off after the edit and a new one computed over the changed
        // body.
        std::string body = replaced(from, to);
        return with_check(body.substr(0, body.rfind("check ")));
    };
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"empty", [&] { write(""); }},
        {"cut short in the order", [&] { write(good.substr(0, good.find("order ") + 20)); }},
        {"cut short before the last newline", [&] { write(good.substr(0, good.size() - 1)); }},
        {"without its check", [&] { write(good.substr(0, good.rfind("check "))); }},
        {"one byte of the order changed", [&] { write(replaced("=9975c7", "=9975c8")); }},
        {"a check that does not fit", [&] { write(replaced("check ", "check 0")); }},
        {"another layout", [&] { write(forged("library order 1", "library order 2")); }},
        {"another machine", [&] { write(forged("machine " + machine, "machine s390x")); }},
        {"another user's, by its own words", [&] { write(forged("user " + user, "user 4242")); }},
        {"another library's tree", [&] { write(forged("anchor " + anchor_, "anchor libwebkitgtk-6.0.so.4")); }},
        {"a line more", [&] { write(forged("order ", "extra 1\norder ")); }},
        {"an order with a space", [&] { write(forged("=9975c7", "=9975 c7")); }},
        {"garbage", [&] { write(std::string(4096, '\x7f')); }},
        {"a directory in its place",
         [&] {
             fs::remove(path_);
             fs::create_directory(path_);
         }},
        {"a link to a good file",
         [&] {
             // The target has good contents and the right mode, so the link itself is the only
             // thing left to refuse.
             fs::path real = fs::path(directory_) / "real";
             std::ofstream(real, std::ios::binary) << good;
             fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
             fs::remove(path_);
             fs::create_symlink(real, path_);
         }},
        {"writable by others",
         [&] {
             // The contents stay good here, so the refusal can come only from the added permission
             // bit.
             write(good);
             fs::permissions(path_, fs::perms::others_write, fs::perm_options::add);
         }},
        {"writable by the group",
         [&] {
             write(good);
             fs::permissions(path_, fs::perms::group_write, fs::perm_options::add);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code error;
        // Clears what the previous case left, whether file, link or directory, so that each case
        // starts with nothing at the path. A link is removed without touching its target.
        fs::remove_all(path_, error);
        c.make();
        EXPECT_FALSE(startup::read_order_cache(path_, anchor_));
        // The writer is not asked to replace a directory, so the test removes it first. The link
        // case is not caught here, since its target is a regular file, and the write that follows
        // has to put a regular file in the link's place.
        if (fs::is_directory(path_)) fs::remove(path_);
        EXPECT_TRUE(startup::write_order_cache(path_, anchor_, order_)) << "replaced";
        EXPECT_EQ(startup::read_order_cache(path_, anchor_), order_);
    }
}

// A whole file of this layout that another user owns is refused, even one
// whose words are right for the user reading it.
TEST_F(OrderCache, IgnoresAFileOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_TRUE(startup::write_order_cache(path_, anchor_, order_));
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(startup::read_order_cache(path_, anchor_));
    // Handing the file back makes the same bytes acceptable again, which shows that ownership
    // alone caused the refusal.
    ASSERT_EQ(chown(path_.c_str(), 0, 0), 0);
    EXPECT_TRUE(startup::read_order_cache(path_, anchor_));
}

// Runs `body` in a child whose view of the cache directory is read-only.
int with_read_only(const std::string& directory, const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        // The mount steps depend on their order. A new namespace with private propagation comes
        // first, so that nothing mounted here reaches the parent, then the directory is bound onto
        // itself, because only a mount point can be remounted read-only.
        if (geteuid() == 0) {
            // Root writes through permission bits: a read-only mount of it instead.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                std::_Exit(77);
        } else if (chmod(directory.c_str(), 0500) != 0) {
            std::_Exit(77);
        }
        // Leaves without running exit handlers or static destructors, which belong to the parent's
        // test run. The body's result becomes the exit status, so it must stay clear of 77, which
        // means the view could not be made.
        std::_Exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal has no exit status, so 128 stands for it and cannot be mistaken
    // for success or a skip.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The body runs in the child, where a failed expectation would not be recorded in the parent, so
// it reports by number: 1 if the write claimed success, 2 if a read returned an order, 0 if both
// refused.
TEST_F(OrderCache, AReadOnlyCacheDirectoryLeavesTheOrderUncached) {
    int status = with_read_only(directory_, [&] {
        if (startup::write_order_cache(path_, anchor_, order_)) return 1;
        if (startup::read_order_cache(path_, anchor_)) return 2;
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "no read-only view of the directory can be made here";
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(path_));
}

// Two instances that work the order out at once: every read sees one
// writer's whole file, never a mix or a part.
TEST_F(OrderCache, WritersAtOnceNeverLeaveAPartialFile) {
    // The three orders differ in length and content, the longer two being 4010 and 9010
    // characters, so a truncated or mixed file would equal none of them.
    const std::string orders[] = {order_, "libc.so.6=" + std::string(4000, 'a'), "libm.so.6=" + std::string(9000, 'b')};
    // A file is in place before the writers start, because the loop below counts a read that finds
    // nothing as bad.
    ASSERT_TRUE(startup::write_order_cache(path_, anchor_, orders[0]));
    std::vector<pid_t> writers;
    for (const auto& order : orders) {
        pid_t child = fork();
        if (child == 0) {
            // Many rounds in each child make the writes overlap with one another and with the
            // parent's reads.
            for (int i = 0; i < 300; ++i)
                if (!startup::write_order_cache(path_, anchor_, order)) std::_Exit(1);
            std::_Exit(0);
        }
        writers.push_back(child);
    }
    int reads = 0, bad = 0;
    for (bool running = true; running;) {
        auto got = startup::read_order_cache(path_, anchor_);
        ++reads;
        if (!got || std::find(std::begin(orders), std::end(orders), *got) == std::end(orders)) ++bad;
        running = false;
        // With WNOHANG, waitpid returns 0 while a child still runs, its pid once when it has
        // ended, and -1 after that. The loop therefore stops only when no writer returns 0, and
        // finished children are reaped along the way.
        for (pid_t writer : writers) running = running || waitpid(writer, nullptr, WNOHANG) == 0;
    }
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fs::path(path_).parent_path())) ++files;
    // All writers have ended by now, so the one entry expected is the cache file itself.
    EXPECT_EQ(files, 1) << "no temporary files left";
}

}  // namespace
