#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace quillmet::update {

// A downloaded package held in memory as a list of fixed-size blocks, so it
// grows as chunks arrive without reallocation copies: its footprint stays
// close to its size. Iterating yields the bytes in order as spans, each a
// full block except the last. Move-only.
class PackageBytes {
public:
    static constexpr std::size_t kDefaultBlockSize = std::size_t(1) << 20;

    PackageBytes() = default;
    // Smaller blocks only matter to tests that cross block boundaries.
    explicit PackageBytes(std::size_t block_size);
    // A copy of `bytes`, for callers that already hold them contiguously.
    static PackageBytes copy_of(std::span<const unsigned char> bytes, std::size_t block_size = kDefaultBlockSize);

    PackageBytes(PackageBytes&&) noexcept;
    PackageBytes& operator=(PackageBytes&&) noexcept;
    PackageBytes(const PackageBytes&) = delete;
    PackageBytes& operator=(const PackageBytes&) = delete;
    ~PackageBytes();

    void append(std::span<const unsigned char> bytes);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t block_size() const { return block_size_; }
    // Frees every block.
    void clear();

    // Copies the first min(out.size(), size()) bytes into `out`; returns how many.
    std::size_t copy_prefix(std::span<unsigned char> out) const;
    // One contiguous copy, for consumers that cannot take the bytes in pieces.
    std::vector<unsigned char> flatten() const;

    class const_iterator {
    public:
        using value_type = std::span<const unsigned char>;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        value_type operator*() const { return owner_->block(index_); }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            auto before = *this;
            ++index_;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        friend class PackageBytes;
        const_iterator(const PackageBytes* owner, std::size_t index) : owner_(owner), index_(index) {}
        const PackageBytes* owner_ = nullptr;
        std::size_t index_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, blocks_.size()}; }
    std::size_t block_count() const { return blocks_.size(); }

private:
    // Large blocks are mapped pages of their own, so freeing the package gives
    // the memory back at once instead of leaving it in the heap.
    struct BlockDeleter {
        std::size_t size = 0;
        bool mapped = false;
        void operator()(unsigned char* block) const;
    };
    using Block = std::unique_ptr<unsigned char[], BlockDeleter>;
    Block new_block() const;
    std::span<const unsigned char> block(std::size_t index) const;

    std::size_t block_size_ = kDefaultBlockSize;
    std::size_t size_ = 0;
    std::vector<Block> blocks_;
};

}  // namespace quillmet::update
