/*
 * Checks PackageBytes, which holds a package as a run of fixed-size blocks, and the format checks
 * that read its first bytes. The tests feed in patterned bytes, then compare size, block layout,
 * flattened content and prefixes with a plain vector built alongside. Moves and clear() are
 * followed by further appends, because the object has to stay usable afterwards. The format checks
 * run on flat and on split data and must agree.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "update/core/install.h"
#include "update/core/package_bytes.h"

namespace quillmet::update {
namespace {

// Repeatable bytes: the same size and seed give the same content, so a test can rebuild the
// expected value. The shifted index varies the pattern from one 256-byte run to the next, and the
// seed sets pieces apart.
std::vector<unsigned char> pattern(std::size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + seed * 7) ^ (i >> 8));
    return bytes;
}

TEST(UpdatePackageBytes, AppendsAcrossBlockBoundaries) {
    constexpr std::size_t mib = PackageBytes::kDefaultBlockSize;
    struct Case {
        const char* what;
        std::size_t block_size;
        std::vector<std::size_t> appends;
    };
    // The straddling case adds up to 31 bytes, so four blocks of 8 with 7 bytes in the last. In
    // the chunked default case the first three pieces fill one block exactly, the single byte
    // opens the second, and the total of two blocks plus 8 bytes needs a third.
    const Case cases[] = {
        {"nothing", 8, {}},
        {"empty appends only", 8, {0, 0}},
        {"one short block", 8, {3}},
        {"exactly one block", 8, {8}},
        {"one past a block", 8, {8, 1}},
        {"pieces meeting the boundary", 8, {5, 3, 8}},
        {"pieces straddling boundaries", 8, {5, 6, 7, 0, 13}},
        {"one piece over many blocks", 8, {61}},
        {"single-byte blocks", 1, {4, 0, 3}},
        {"default blocks, curl-sized chunks", mib, {16384, 16384, mib - 32768, 1, mib, 7}},
        {"default blocks, one large piece", mib, {3 * mib + 5}},
        {"mapped blocks just over a page", 64 << 10, {(64 << 10) + 4097, 3}},
    };
    for (const auto& c : cases) {
        PackageBytes bytes(c.block_size);
        std::vector<unsigned char> expected;
        unsigned seed = 0;
        for (std::size_t size : c.appends) {
            // A new seed for each piece makes pieces that were swapped or written twice show up in
            // the comparison.
            auto piece = pattern(size, ++seed);
            bytes.append(piece);
            expected.insert(expected.end(), piece.begin(), piece.end());
        }
        ASSERT_EQ(bytes.size(), expected.size()) << c.what;
        EXPECT_EQ(bytes.empty(), expected.empty()) << c.what;
        // Division rounded up: 31 bytes in blocks of 8 give (31 + 7) / 8 = 4, and no bytes give 7
        // / 8 = 0, so an empty package has no blocks.
        EXPECT_EQ(bytes.block_count(), (expected.size() + c.block_size - 1) / c.block_size) << c.what;

        // Every block full but the last, in order, covering the bytes exactly.
        std::vector<unsigned char> joined;
        std::size_t index = 0;
        for (auto block : bytes) {
            // index is raised before the comparison, so it counts from one and equals
            // block_count() on the final block.
            bool last = ++index == bytes.block_count();
            if (!last) {
                EXPECT_EQ(block.size(), c.block_size) << c.what << " block " << index;
            }
            // Applies to the last block as well: a package that ends on a boundary must not carry
            // an empty block behind it.
            EXPECT_GT(block.size(), 0u) << c.what;
            joined.insert(joined.end(), block.begin(), block.end());
        }
        EXPECT_EQ(index, bytes.block_count()) << c.what;
        EXPECT_TRUE(joined == expected) << c.what;
        EXPECT_TRUE(bytes.flatten() == expected) << c.what;

        // The head of the package, read across blocks, whatever length is asked.
        for (std::size_t want : {std::size_t(0), std::size_t(2), std::size_t(21), expected.size() + 4}) {
            // The length of the span is the number of bytes asked for. Asking for four more than
            // the package holds must give a short count, not an error.
            std::vector<unsigned char> head(want, 0xEE);
            std::size_t got = bytes.copy_prefix(head);
            // Has to hold before the comparison below, which reads that many bytes from both
            // vectors.
            ASSERT_EQ(got, std::min(want, expected.size())) << c.what;
            EXPECT_TRUE(std::equal(head.begin(), head.begin() + long(got), expected.begin())) << c.what;
        }
    }
}

TEST(UpdatePackageBytes, MovesAndClears) {
    PackageBytes bytes(4);
    auto data = pattern(10, 1);
    bytes.append(data);

    PackageBytes moved(std::move(bytes));
    EXPECT_EQ(moved.flatten(), data);
    // Reading the moved-from object is deliberate: this class promises that it is empty, where a
    // move in general leaves the state unspecified.
    EXPECT_EQ(bytes.size(), 0u);
    EXPECT_EQ(bytes.begin(), bytes.end());

    // A moved-from package takes new bytes like a fresh one.
    bytes.append(pattern(5, 2));
    EXPECT_EQ(bytes.flatten(), pattern(5, 2));

    PackageBytes assigned;
    // The target was built with the default block size and takes over the source's size of 4
    // together with the bytes.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.flatten(), data);
    EXPECT_EQ(assigned.block_size(), 4u);

    assigned.clear();
    EXPECT_TRUE(assigned.empty());
    EXPECT_EQ(assigned.block_count(), 0u);
    assigned.append(pattern(6, 3));
    EXPECT_EQ(assigned.flatten(), pattern(6, 3));
    // Six bytes in two blocks show that clear() kept the block size of 4.
    EXPECT_EQ(assigned.block_count(), 2u);

    auto copy = PackageBytes::copy_of(data, 3);
    // Ten bytes in blocks of 3 are held as 3, 3, 3 and 1.
    EXPECT_EQ(copy.block_count(), 4u);
    EXPECT_EQ(copy.flatten(), data);
}

// The format checks look at the first bytes, which may lie in several blocks.
TEST(UpdatePackageBytes, RecognisesFormatsAcrossBlocks) {
    const std::string deb = "!<arch>\ndebian-binary   2.0\n";
    const std::string gzip = "\x1f\x8b\x08 rest";
    struct Case {
        std::string data;
        bool gzip, debian;
    };
    // A Debian package is recognised from its first 21 bytes, the 8-byte archive mark and the 13
    // letters of "debian-binary", so 20 bytes are too few. Gzip needs three bytes, and two are
    // refused. Empty input is neither.
    const Case cases[] = {
        {deb, false, true},  {deb.substr(0, 21), false, true}, {deb.substr(0, 20), false, false},
        {gzip, true, false}, {gzip.substr(0, 3), true, false}, {gzip.substr(0, 2), false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        std::span<const unsigned char> flat(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size());
        // Sizes 1 and 2 split both signatures, 5 spreads the 21 Debian bytes over five blocks, and
        // 64 holds the whole sample in one.
        for (std::size_t block_size : {1, 2, 5, 64}) {
            auto bytes = PackageBytes::copy_of(flat, block_size);
            EXPECT_EQ(is_gzip(bytes), c.gzip) << c.data.size() << " bytes in blocks of " << block_size;
            EXPECT_EQ(is_debian_package(bytes), c.debian) << c.data.size() << " bytes in blocks of " << block_size;
        }
        EXPECT_EQ(is_gzip(flat), c.gzip);
        EXPECT_EQ(is_debian_package(flat), c.debian);
    }
}

}  // namespace
}  // namespace quillmet::update
