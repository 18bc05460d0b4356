/*
 * Checks a package against a minisign signature and public key. Both files arrive as base64 of
 * their text, so they are decoded twice: once to get the text, then line by line to get the binary
 * fields. The key ids are compared first, then the signature over the package is verified, then
 * the global signature over that signature and its trusted comment. The comment is returned only
 * after all of this has passed, so signed_version should be given a comment obtained from here.
 * libsodium is initialized once per process, before the first check.
 */
#include "update/core/minisign.h"

#include <glib.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "shell/base/quoted_text.h"

namespace quillmet::update {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupported = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Called at the start of a verification, as libsodium expects sodium_init before its other
// functions. call_once lets several threads arrive here together.
void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Fails only when no entropy source exists; verification needs none.
        if (sodium_init() < 0) return;
    });
}

// Strict, canonical, padded standard base64.
shell::Result<std::vector<unsigned char>> decode_base64(std::string_view text) {
    // Four characters give three bytes; the extra three cover an incomplete last group. Ten
    // characters get 10 / 4 * 3 + 3 = 9 bytes.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No characters are set to be ignored, so even a line break stops the decoder. Because `end`
    // is passed, trailing text is not an error to libsodium, and the comparison below has to catch
    // it.
    int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                               sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0 || end != text.data() + text.size()) {
        std::size_t offset = end ? std::size_t(end - text.data()) : 0;
        // "YWI", which lacks its "=", is read to the end and has a length of 3, so it is reported
        // as a length error. Anything else gives the offset where decoding stopped.
        if (text.size() % 4 != 0 && offset == text.size()) return shell::fail("Invalid base64: invalid length");
        return shell::fail("Invalid base64: invalid symbol or padding at offset " + std::to_string(offset));
    }
    // Cuts the buffer from its upper bound to the bytes actually decoded.
    out.resize(length);
    return out;
}

// The decoded file as text; the same fixed guidance for a key or a signature.
shell::Result<std::string> decode_file_text(std::string_view b64) {
    // Bad base64 keeps its own short message; the long guidance below is for base64 that decodes
    // to something other than UTF-8 text.
    auto bytes = decode_base64(b64);
    if (!bytes) return std::unexpected(bytes.error());
    std::string text(bytes->begin(), bytes->end());
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr))
        return shell::fail(
            "The signature could not be decoded, please check if it is a valid base64 string. The "
            "signature must be the contents of the signature file produced by the packaging step, "
            "given as a string rather than a path. Undecoded text: \"" +
            shell::cut_quoted(b64) + "\"");
    return text;
}

// Accepts LF and CRLF endings. Empty lines are kept, because the readers find fields by line
// position, but a final line break adds no extra line: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

struct PublicKey {
    std::array<unsigned char, 8> key_id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, 8> key_id;
    std::array<unsigned char, crypto_sign_BYTES> signature;
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

// The exact size is what makes the fixed-offset copies in the two readers stay in bounds. Bad
// base64 and a wrong size give the same message.
shell::Result<std::vector<unsigned char>> decode_line(const std::string& line, std::size_t expected) {
    auto bytes = decode_base64(line);
    if (!bytes || bytes->size() != expected) return shell::fail(std::string(kInvalidEncoding));
    return bytes;
}

// The first line is a comment and is not looked at; the second holds the key.
shell::Result<PublicKey> read_public_key(std::string_view b64) {
    auto text = decode_file_text(b64);
    if (!text) return std::unexpected(text.error());
    auto lines = lines_of(*text);
    if (lines.size() < 2) return shell::fail(std::string(kInvalidEncoding));
    // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the Ed25519 key.
    auto bytes = decode_line(lines[1], 42);
    if (!bytes) return std::unexpected(bytes.error());
    // Both tags are accepted for a key. Whether the data is hashed first depends on the
    // signature's tag alone.
    if (!((*bytes)[0] == 'E' && ((*bytes)[1] == 'd' || (*bytes)[1] == 'D')))
        return shell::fail(std::string(kUnsupported));
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

// Uses four lines by position: an ignored comment, the signature, the trusted comment and the
// global signature. Further lines are ignored.
shell::Result<Signature> read_signature(std::string_view b64) {
    auto text = decode_file_text(b64);
    if (!text) return std::unexpected(text.error());
    auto lines = lines_of(*text);
    if (lines.size() < 4) return shell::fail(std::string(kInvalidEncoding));
    // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
    auto bytes = decode_line(lines[1], 74);
    if (!bytes) return std::unexpected(bytes.error());
    Signature signature;
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd')
        signature.prehashed = false;
    else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D')
        signature.prehashed = true;
    else
        return shell::fail(std::string(kUnsupported));
    std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(signature.signature.data(), bytes->data() + 10, signature.signature.size());
    if (!lines[2].starts_with(kTrustedPrefix)) return shell::fail(std::string(kInvalidEncoding));
    // The prefix must be removed exactly, as the global signature covers only the text after it.
    signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
    auto global = decode_line(lines[3], crypto_sign_BYTES);
    if (!global) return std::unexpected(global.error());
    std::memcpy(signature.global_signature.data(), global->data(), signature.global_signature.size());
    return signature;
}

}  // namespace

// Runs the full check, trusted comment included, and drops the comment.
shell::Result<void> verify_signature(const PackageBytes& data, std::string_view signature_b64,
                                     std::string_view pubkey_b64) {
    auto comment = verify_signature_comment(data, signature_b64, pubkey_b64);
    if (!comment) return std::unexpected(comment.error());
    return {};
}

shell::Result<std::string> verify_signature_comment(const PackageBytes& data, std::string_view signature_b64,
                                                    std::string_view pubkey_b64) {
    ensure_sodium();
    auto key = read_public_key(pubkey_b64);
    if (!key) return std::unexpected(key.error());
    auto signature = read_signature(signature_b64);
    if (!signature) return std::unexpected(signature.error());
    // The ids only allow a clearer message when the wrong key is given; the signature checks below
    // decide the outcome.
    if (signature->key_id != key->key_id)
        return shell::fail("The signature was created with a different key than the one provided");

    int rc;
    if (signature->prehashed) {
        // The signed message is the full 64-byte unkeyed BLAKE2b hash. Another length would give a
        // different hash, not a shortened one, and the check would fail.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, hash.size());
        // Feeding the blocks in order gives the same hash as one contiguous buffer, without making
        // a copy.
        for (auto block : data) crypto_generichash_update(&state, block.data(), block.size());
        crypto_generichash_final(&state, hash.data(), hash.size());
        rc = crypto_sign_verify_detached(signature->signature.data(), hash.data(), hash.size(), key->key.data());
    } else if (data.block_count() <= 1) {
        // An empty package has no first block to dereference, so an empty span stands in for it.
        std::span<const unsigned char> whole = data.empty() ? std::span<const unsigned char>() : *data.begin();
        rc = crypto_sign_verify_detached(signature->signature.data(), whole.data(), whole.size(), key->key.data());
    } else {
        // The signature covers the raw bytes, which the verifier takes in one piece.
        auto whole = data.flatten();
        rc = crypto_sign_verify_detached(signature->signature.data(), whole.data(), whole.size(), key->key.data());
    }
    if (rc != 0) return shell::fail("The signature verification failed");

    // The global signature covers the 64 signature bytes followed by the comment, which ties the
    // comment to this signature. A 20-byte comment makes a message of 84 bytes.
    std::vector<unsigned char> global_message(signature->signature.begin(), signature->signature.end());
    global_message.insert(global_message.end(), signature->trusted_comment.begin(), signature->trusted_comment.end());
    if (crypto_sign_verify_detached(signature->global_signature.data(), global_message.data(), global_message.size(),
                                    key->key.data()) != 0)
        return shell::fail("The signature verification failed");
    // The comment is a member of a local, which return would copy without the explicit move.
    return std::move(signature->trusted_comment);
}

// "version:1.2 file:app version:1.3" gives "1.3". A bare "version:" gives an empty string, not an
// absent value, and double separators only make empty words that match nothing.
std::optional<std::string> signed_version(std::string_view comment) {
    constexpr std::string_view kKey = "version:";
    // The last such word: the release tool appends it after the file name,
    // which may itself hold one.
    std::optional<std::string> found;
    std::size_t at = 0;
    while (at < comment.size()) {
        std::size_t end = comment.find_first_of(" \t", at);
        std::string_view word = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (word.starts_with(kKey)) found = std::string(word.substr(kKey.size()));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return found;
}

// Wraps a copy of the bytes, so contiguous data goes through the same checks as a package held in
// blocks.
shell::Result<void> verify_signature(std::span<const unsigned char> data, std::string_view signature_b64,
                                     std::string_view pubkey_b64) {
    return verify_signature(PackageBytes::copy_of(data, data.size()), signature_b64, pubkey_b64);
}

}  // namespace quillmet::update
