/*
 * Pins the results of the lexical path functions and of the directory lookup. The lexical ones
 * work on the text alone, with the working directory passed in, so none of the paths need to
 * exist. The lookup reads environment variables, which its test sets first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/core/path_ops.h"

namespace {

using namespace shell::path_ops;

TEST(PathOps, LexicalOperations) {
    struct Normal {
        const char* in;
        const char* out;
    } normals[] = {
        {"", "."},       {"/", "/"},    {"a/b/../c", "a/c"}, {"/a//b/./c/", "/a/b/c/"}, {"../../x", "../../x"},
        {"/../x", "/x"}, {"a/..", "."}, {"./", "."},
    };
    for (const auto& c : normals) EXPECT_EQ(normalize(c.in), c.out) << c.in;

    // The parts are joined and then normalised: a/b/../c becomes a/c.
    EXPECT_EQ(join({"a", "b", "../c"}), "a/c");
    EXPECT_EQ(join({"/root", "", "x"}), "/root/x");
    // An absolute part discards what came before it, the working directory included.
    EXPECT_EQ(resolve({"a", "/abs", "b"}, "/cwd"), "/abs/b");
    EXPECT_EQ(resolve({"a/../b/"}, "/cwd"), "/cwd/b");
    EXPECT_EQ(resolve({}, "/cwd"), "/cwd");

    EXPECT_EQ(*dirname("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(*dirname("/a"), "/");
    EXPECT_FALSE(dirname("/"));
    EXPECT_FALSE(dirname("file"));
    EXPECT_EQ(*basename("/a/b/c.txt", std::nullopt), "c.txt");
    EXPECT_EQ(*basename("/a/b/c.txt", ".txt"), "c");
    EXPECT_EQ(*basename("/a/b/.txt", ".txt"), ".txt");  // never strips to nothing
    EXPECT_FALSE(basename("/", std::nullopt));
    EXPECT_EQ(*extname("/a/b/c.tar.gz"), "gz");
    // A leading dot alone starts no extension.
    EXPECT_FALSE(extname("/a/.profile"));
    EXPECT_FALSE(extname("/a/noext"));
    EXPECT_TRUE(is_absolute("/x"));
    EXPECT_FALSE(is_absolute("x/y"));
    EXPECT_FALSE(is_absolute(""));
}

TEST(PathOps, DirectoriesFollowTheXdgVariables) {
    setenv("HOME", "/home/tester", 1);
    setenv("XDG_DATA_HOME", "/xdg/data", 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("XDG_CACHE_HOME", "relative/ignored", 1);
    EXPECT_EQ(*resolve_directory(BaseDirectory::app_data, "com.example.app"), "/xdg/data/com.example.app");
    EXPECT_EQ(*resolve_directory(BaseDirectory::app_config, "com.example.app"), "/home/tester/.config/com.example.app");
    // A relative XDG value is not a base directory; the default applies.
    EXPECT_EQ(*resolve_directory(BaseDirectory::cache, "id"), "/home/tester/.cache");
    EXPECT_EQ(*resolve_directory(BaseDirectory::home, "id"), "/home/tester");
    // Unlike config and cache, this directory has no default under HOME when its variable is
    // unset.
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_FALSE(resolve_directory(BaseDirectory::runtime, "id"));
}

}  // namespace
