/*
 * Keeps a growing byte sequence in equal-sized blocks and reads it back in order. append() fills
 * the last block and asks new_block() for another once it is full; size_ alone records how many
 * bytes are valid. The iterator goes through block(), which leaves out the unwritten tail of the
 * last block, and copy_prefix() and flatten() read through that iterator.
 */
#include "update/core/package_bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace quillmet::update {
namespace {

// Below this a page per block would waste more than it saves.
constexpr std::size_t kMappedBlockMinimum = std::size_t(64) << 10;

}  // namespace

// munmap needs the length of the mapping, so the deleter carries it along with the kind of block.
void PackageBytes::BlockDeleter::operator()(unsigned char* block) const {
    if (mapped)
        ::munmap(block, size);
    else
        delete[] block;
}

PackageBytes::Block PackageBytes::new_block() const {
    if (block_size_ < kMappedBlockMinimum)
        return Block(new unsigned char[block_size_], BlockDeleter{block_size_, false});
    // Anonymous pages stay unbacked until written: a short last block costs
    // only what it holds.
    void* pages = ::mmap(nullptr, block_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return Block(static_cast<unsigned char*>(pages), BlockDeleter{block_size_, true});
}

// A size of 0 becomes 1: with empty blocks append() would never advance.
PackageBytes::PackageBytes(std::size_t block_size) : block_size_(std::max<std::size_t>(block_size, 1)) {}

PackageBytes PackageBytes::copy_of(std::span<const unsigned char> bytes, std::size_t block_size) {
    PackageBytes copy(block_size);
    copy.append(bytes);
    return copy;
}

// Size and blocks leave `other` together, so it is left as an empty package with its block size
// unchanged.
PackageBytes::PackageBytes(PackageBytes&& other) noexcept
    : block_size_(other.block_size_), size_(std::exchange(other.size_, 0)), blocks_(std::exchange(other.blocks_, {})) {}

PackageBytes& PackageBytes::operator=(PackageBytes&& other) noexcept {
    if (this != &other) {
        block_size_ = other.block_size_;
        size_ = std::exchange(other.size_, 0);
        blocks_ = std::exchange(other.blocks_, {});
    }
    return *this;
}

PackageBytes::~PackageBytes() = default;

void PackageBytes::append(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        // With 4-byte blocks, appending 6 bytes to an empty package puts 4 in the first block;
        // size_ is then 1 * 4, so a second block is added, `used` is 0 and it takes the other 2.
        if (size_ == blocks_.size() * block_size_) blocks_.push_back(new_block());
        std::size_t used = size_ - (blocks_.size() - 1) * block_size_;
        std::size_t take = std::min(bytes.size(), block_size_ - used);
        std::memcpy(blocks_.back().get() + used, bytes.data(), take);
        size_ += take;
        bytes = bytes.subspan(take);
    }
}

void PackageBytes::clear() {
    // The swap releases the vector's own storage too, which vector::clear() would keep.
    std::vector<Block>().swap(blocks_);
    size_ = 0;
}

std::span<const unsigned char> PackageBytes::block(std::size_t index) const {
    std::size_t start = index * block_size_;
    // `index` must be below block_count(). With 4-byte blocks and 6 bytes held, block 1 starts at
    // 4 and yields 2 bytes.
    return {blocks_[index].get(), std::min(block_size_, size_ - start)};
}

std::size_t PackageBytes::copy_prefix(std::span<unsigned char> out) const {
    std::size_t copied = 0;
    for (auto piece : *this) {
        if (copied == out.size()) break;
        std::size_t take = std::min(piece.size(), out.size() - copied);
        std::memcpy(out.data() + copied, piece.data(), take);
        copied += take;
    }
    return copied;
}

std::vector<unsigned char> PackageBytes::flatten() const {
    std::vector<unsigned char> flat;
    flat.reserve(size_);
    for (auto piece : *this) flat.insert(flat.end(), piece.begin(), piece.end());
    return flat;
}

}  // namespace quillmet::update
