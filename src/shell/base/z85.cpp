/*
 * Converts between bytes and Z85 text and makes random keys in that form. Both directions work
 * group by group, treating 4 bytes as one big-endian 32-bit number written as 5 base-85 digits,
 * and share one alphabet. Key making fills 16 bytes from the kernel and passes them through the
 * encoder.
 */
#include "shell/base/z85.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace shell {
namespace {

constexpr std::string_view alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
static_assert(alphabet.size() == 85);

// The inverse of the alphabet, built at compile time; -1 marks a byte that is not a Z85 digit.
constexpr std::array<int, 256> decode_table = [] {
    std::array<int, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = int(i);
    return table;
}();

bool fill_from_urandom(unsigned char* out, std::size_t size) {
    std::FILE* file = std::fopen("/dev/urandom", "rb");
    if (!file) return false;
    bool ok = std::fread(out, 1, size, file) == size;
    std::fclose(file);
    return ok;
}

}  // namespace

Result<std::string> z85_encode(std::string_view bytes) {
    if (bytes.size() % 4 != 0) return fail("Z85 input length must be a multiple of 4");
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < 4; ++k) value = value << 8 | static_cast<unsigned char>(bytes[i + k]);
        char group[5];
        // Division yields the lowest digit first, so the group is filled from its end: 86 is 1 *
        // 85 + 1 and becomes "00011".
        for (int k = 4; k >= 0; --k) {
            group[k] = alphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

Result<std::string> z85_decode(std::string_view text) {
    if (text.size() % 5 != 0) return fail("Z85 text length must be a multiple of 5");
    std::string out;
    out.reserve(text.size() / 5 * 4);
    for (std::size_t i = 0; i < text.size(); i += 5) {
        std::uint64_t value = 0;
        for (std::size_t k = 0; k < 5; ++k) {
            int digit = decode_table[static_cast<unsigned char>(text[i + k])];
            if (digit < 0) return fail("invalid Z85 character");
            value = value * 85 + std::uint64_t(digit);
        }
        // Five digits reach 85^5 - 1 = 4437053124, more than the 4294967295 that 32 bits hold. The
        // sum is therefore kept in 64 bits and checked before it is split into bytes.
        if (value > 0xffffffffU) return fail("Z85 group out of range");
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift & 0xff));
    }
    return out;
}

std::string make_invoke_key() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // May return fewer bytes than asked, so the loop continues from what it has. EINTR tries
        // again; another error leaves the count short, which selects /dev/urandom, and that
        // refills the whole array.
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) {
            got += std::size_t(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    // A predictable key would open the bridge to every frame, so there is
    // no fallback to anything weaker than the kernel's own pool.
    if (got < bytes.size() && !fill_from_urandom(bytes.data(), bytes.size())) {
        std::fputs("cannot read random bytes for the invoke key\n", stderr);
        std::abort();
    }
    // 16 is a multiple of 4, so encoding cannot fail and the result is used unchecked.
    return *z85_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace shell
