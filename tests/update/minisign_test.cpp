/*
 * Exercises verify_signature against signatures and keys made by the real minisign tool, then
 * signed_version against plain comment strings. The signature tests share two key pairs built once
 * in a temporary directory; they change a copy of good material in one respect and compare the
 * resulting error text. Signature and public key are passed as base64 of the whole file text, so
 * bad input can fail at that outer layer, at UTF-8 decoding, at the line format, or in the
 * cryptographic check. The package is passed either as a flat span or as PackageBytes.
 */
#include <gtest/gtest.h>

#include "shell/base/quoted_text.h"
#include "test_support.h"
#include "update/core/minisign.h"

namespace quillmet::update {
namespace {

using testing::base64;
using testing::base64_decode;

// Gives a view, not a copy, so the string must outlive the use of the span. The length comes from
// size(), which keeps NUL bytes inside the text.
std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// One key pair and a second one for the whole suite: key generation by the
// real tool is the slow part.
class UpdateMinisign : public ::testing::Test {
protected:
    // The tree must come first because both keys are created in directories beneath its path.
    // Separate directories keep the key files of the two pairs apart.
    static void SetUpTestSuite() {
        tree = new testing::TempTree();
        key = new testing::MinisignKey(tree->path() / "a");
        other = new testing::MinisignKey(tree->path() / "b");
    }
    // Deletes in reverse order of creation, so the directory tree outlives the keys that were
    // built inside it.
    static void TearDownTestSuite() {
        delete other;
        delete key;
        delete tree;
    }
    // Static because the suite set-up runs before a fixture object exists, and each test gets a
    // fresh object. Tests share these keys and should leave their files unchanged.
    static inline testing::TempTree* tree = nullptr;
    static inline testing::MinisignKey* key = nullptr;
    static inline testing::MinisignKey* other = nullptr;

    // The explicit length is needed: built from the pointer alone, the string would stop at the
    // first NUL, after 13 bytes. 27 counts the 26 written bytes and the literal's terminating NUL.
    const std::string data = std::string("package bytes\0\xff with a NUL", 27);

    // Folds success and failure into one string, so a single EXPECT_EQ checks the verdict and
    // prints the real error when it differs. error() is read only when the result holds no value.
    static std::string message(const shell::Result<void>& result) { return result ? "ok" : result.error().message; }
};

TEST_F(UpdateMinisign, AcceptsSignaturesMadeByTheTool) {
    for (bool legacy : {false, true}) {
        std::string signature = key->sign_b64(data, legacy, "timestamp:1 file:q.AppImage");
        // "ED" is the prehashed default, "Ed" the legacy form.
        std::string file = base64_decode(signature);
        // Skips the untrusted comment and isolates the signature line, whose decoded bytes start
        // with the two-letter algorithm name. Checking it proves that the legacy flag really
        // produced the other form, so the loop covers both.
        auto second_line = file.substr(file.find('\n') + 1);
        second_line = second_line.substr(0, second_line.find('\n'));
        EXPECT_EQ(base64_decode(second_line).substr(0, 2), legacy ? "Ed" : "ED");
        EXPECT_EQ(message(verify_signature(bytes_of(data), signature, key->pubkey_b64())), "ok") << legacy;
        // An empty package signs and verifies too.
        EXPECT_EQ(message(verify_signature(PackageBytes(), key->sign_b64("", legacy), key->pubkey_b64())), "ok");
    }
}

TEST_F(UpdateMinisign, RejectsTamperingAndOtherKeys) {
    for (bool legacy : {false, true}) {
        std::string signature = key->sign_b64(data, legacy);
        std::string altered = data;
        // Flips one bit and keeps the length: the fourth byte goes from 'k' (0x6B) to 'j' (0x6A).
        altered[3] ^= 1;
        EXPECT_EQ(message(verify_signature(bytes_of(altered), signature, key->pubkey_b64())),
                  "The signature verification failed");
        // The data is intact here, so the error has to name the key mismatch rather than a failed
        // verification.
        EXPECT_EQ(message(verify_signature(bytes_of(data), signature, other->pubkey_b64())),
                  "The signature was created with a different key than the one provided");
    }
}

// A downloaded package arrives in blocks; the verdict must not depend on where
// the block boundaries fall, for an intact package or a damaged one.
TEST_F(UpdateMinisign, VerifiesAPackageHeldInBlocksLikeItsFlatBytes) {
    // The 11 extra bytes leave a partly filled last block at sizes 7, 4096 and 64 KiB; at 4096,
    // for example, there are 75 full blocks and one of 11 bytes.
    std::string package(300 * 1024 + 11, '\0');
    // The product alone repeats every 256 bytes. The shifted index changes the pattern every 512
    // bytes, so neighbouring 4096-byte or 64 KiB blocks differ and a swap of two neighbours would
    // be noticed.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = char((i * 131) ^ (i >> 9));
    struct Damage {
        const char* what;
        std::size_t at;  // npos: intact
    };
    // Offsets 65535 and 65536 are the last byte of one block and the first of the next, both for
    // 4096-byte and for 64 KiB blocks. The last byte lies in the short final block.
    const Damage damages[] = {
        {"intact", std::string::npos},       {"first byte", 0},
        {"at a 64 KiB boundary", 64 * 1024}, {"just before it", 64 * 1024 - 1},
        {"last byte", package.size() - 1},
    };
    for (bool legacy : {false, true}) {
        // Signed over the intact package; damage is applied to a copy afterwards, so one signature
        // per form serves every damage case.
        std::string signature = key->sign_b64(package, legacy);
        for (const auto& damage : damages) {
            std::string received = package;
            // XOR with a non-zero mask changes the byte whatever its value, so a damaged case
            // can't turn out intact.
            if (damage.at != std::string::npos) received[damage.at] ^= 0x20;
            // The flat verdict is first checked against the expected text, then used as the
            // reference for the block sizes. Agreement between two wrong verdicts would therefore
            // not pass.
            std::string flat = message(verify_signature(bytes_of(received), signature, key->pubkey_b64()));
            EXPECT_EQ(flat, damage.at == std::string::npos ? "ok" : "The signature verification failed")
                << damage.what << (legacy ? " (legacy)" : "");
            // The casts give the list one element type, which a braced list in a range-based for
            // needs. Size 1 puts a boundary between all neighbouring bytes.
            for (std::size_t block_size : {std::size_t(1), std::size_t(7), std::size_t(4096), std::size_t(64 * 1024),
                                           PackageBytes::kDefaultBlockSize}) {
                auto blocks = PackageBytes::copy_of(bytes_of(received), block_size);
                EXPECT_EQ(message(verify_signature(blocks, signature, key->pubkey_b64())), flat)
                    << damage.what << " in blocks of " << block_size << (legacy ? " (legacy)" : "");
            }
        }
    }
}

TEST_F(UpdateMinisign, GuardsTheTrustedComment) {
    std::string text = key->sign_file_text(data, false, "original");
    std::string forged = text;
    // The replacement has the same 8 characters as the original, so nothing else in the file
    // moves. The package and its own signature stay valid, which leaves the signature over the
    // trusted comment to catch the change.
    forged.replace(forged.find("original"), 8, "forgedxx");
    EXPECT_EQ(message(verify_signature(bytes_of(data), base64(forged), key->pubkey_b64())),
              "The signature verification failed");
}

TEST_F(UpdateMinisign, ReportsMalformedFiles) {
    std::string text = key->sign_file_text(data);
    std::vector<std::string> lines;
    // Collects the lines without their ends. This relies on the last line ending in a line feed
    // too.
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u);
    // Puts the end after each part, the last included, so joining the unchanged lines gives back
    // the tool's text.
    auto join = [](std::vector<std::string> parts, const std::string& eol = "\n") {
        std::string out;
        for (auto& part : parts) out += part + eol;
        return out;
    };

    // CR LF line ends are read like LF ones.
    EXPECT_EQ(message(verify_signature(bytes_of(data), base64(join(lines, "\r\n")), key->pubkey_b64())), "ok");
    std::string pub = testing::read_file(key->public_key_file());
    std::string pub_crlf;
    for (char c : pub) pub_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(message(verify_signature(bytes_of(data), base64(text), base64(pub_crlf))), "ok");

    // Replaces one line in a copy and encodes the result, so a case differs from a good file in
    // that line alone.
    auto with_line = [&](std::size_t index, const std::string& replacement) {
        auto copy = lines;
        copy[index] = replacement;
        return base64(join(copy));
    };
    std::string sig_bytes = base64_decode(lines[1]);
    std::string other_algorithm = sig_bytes;
    // The length stays right and only the algorithm name changes, from "ED" to "EX", so this
    // reaches the algorithm check instead of failing as a malformed file.
    other_algorithm[1] = 'X';
    struct Case {
        const char* what;
        std::string signature;
        std::string message;
    };
    const std::string invalid = "Invalid encoding in minisign data";
    // The signature line decodes to 74 bytes (2 for the algorithm, 8 for the key id, 64 for the
    // signature) and the global signature to 64, so 73 and 63 are one byte short. substr(17) drops
    // "trusted comment: ". Bad base64 inside the file gives the general format error, unlike bad
    // base64 around the whole file.
    const Case cases[] = {
        {"three lines", base64(join({lines[0], lines[1], lines[2]})), invalid},
        {"no trusted prefix", with_line(2, "trusted: " + lines[2].substr(17)), invalid},
        {"short trusted line", with_line(2, "trusted"), invalid},
        {"bad base64 in file", with_line(1, "!!!!" + lines[1].substr(4)), invalid},
        {"short signature", with_line(1, base64(sig_bytes.substr(0, 73))), invalid},
        {"short global signature", with_line(3, base64(base64_decode(lines[3]).substr(0, 63))), invalid},
        {"other algorithm", with_line(1, base64(other_algorithm)),
         "This signature algorithm is not supported by this implementation"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message(verify_signature(bytes_of(data), c.signature, key->pubkey_b64())), c.message) << c.what;

    std::string pub_line = pub.substr(pub.find('\n') + 1);
    // Drops the final line feed, which is not part of the base64 text.
    pub_line.pop_back();
    std::string pub_bytes = base64_decode(pub_line);
    std::string bad_pub_algorithm = pub_bytes;
    bad_pub_algorithm[0] = 'R';
    std::string signature = base64(text);
    // From here the signature is good and the key file is at fault: first its comment line alone,
    // then 41 of the 42 key bytes, then a changed algorithm name.
    EXPECT_EQ(message(verify_signature(bytes_of(data), signature, base64(pub.substr(0, pub.find('\n') + 1)))), invalid);
    EXPECT_EQ(message(verify_signature(bytes_of(data), signature,
                                       base64("untrusted comment: x\n" + base64(pub_bytes.substr(0, 41)) + "\n"))),
              invalid);
    EXPECT_EQ(message(verify_signature(bytes_of(data), signature,
                                       base64("untrusted comment: x\n" + base64(bad_pub_algorithm) + "\n"))),
              "This signature algorithm is not supported by this implementation");
}

TEST_F(UpdateMinisign, ReportsBadBase64AndNonUtf8) {
    std::string signature = key->sign_b64(data);
    // Stray characters around good base64 are refused, not skipped: a leading space or a trailing
    // line feed is an error, as is one character too many or too few.
    for (const std::string& bad : {std::string("not base64!"), signature + "A", signature.substr(1),
                                   std::string(" ") + signature, signature + "\n"}) {
        auto result = verify_signature(bytes_of(data), bad, key->pubkey_b64());
        ASSERT_FALSE(result) << bad;
        EXPECT_TRUE(result.error().message.starts_with("Invalid base64")) << result.error().message;
        // The same text goes in as the public key with a good signature, since both arguments are
        // decoded.
        auto as_key = verify_signature(bytes_of(data), signature, bad);
        ASSERT_FALSE(as_key);
        EXPECT_TRUE(as_key.error().message.starts_with("Invalid base64")) << as_key.error().message;
    }
    // Non-canonical padding bits ("QR==" decodes like "QQ==") are refused.
    EXPECT_FALSE(verify_signature(bytes_of(data), "QR==", key->pubkey_b64()));

    // 0xE9 opens a three-byte UTF-8 sequence, but a line feed follows, so the text is not UTF-8.
    // Its base64 is valid, which takes the input past the outer decoding.
    std::string latin1 = base64("untrusted comment: caf\xe9\n");
    for (int as_key = 0; as_key < 2; ++as_key) {
        auto result = as_key ? verify_signature(bytes_of(data), signature, latin1)
                             : verify_signature(bytes_of(data), latin1, key->pubkey_b64());
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find("could not be decoded"), std::string::npos) << result.error().message;
        // The message quotes the base64 text as it was passed in, not the undecodable bytes.
        EXPECT_NE(result.error().message.find("\"" + latin1 + "\""), std::string::npos) << result.error().message;
    }
}

// A refused file is quoted in the message only as far as a few hundred bytes:
// a 50 MB trusted comment that is not UTF-8 must not become one 70 MB line.
TEST_F(UpdateMinisign, QuotesOnlyTheStartOfAHugeUndecodableFile) {
    std::string lines = base64_decode(key->sign_b64(data));
    // 50 << 20 is 52,428,800 bytes; base64 turns three bytes into four characters, hence roughly
    // 70 million.
    std::string comment(50 << 20, '\xe9');
    std::string huge = lines.substr(0, lines.find("trusted comment: ") + 17) + comment + "\n" +
                       lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
    std::string encoded = base64(huge);
    auto result = verify_signature(bytes_of(data), encoded, key->pubkey_b64());
    ASSERT_FALSE(result);
    const std::string& text = result.error().message;
    EXPECT_NE(text.find("could not be decoded"), std::string::npos);
    EXPECT_LT(text.size(), 1000u);
    // The cut is counted in characters of the encoded input: its first quoted_text_limit
    // characters, then an ellipsis and the closing quote.
    EXPECT_TRUE(text.ends_with(encoded.substr(0, shell::quoted_text_limit) + "\u2026\""))
        << text.substr(text.size() - 40);
}

TEST(UpdateSignedVersion, ReadsTheLastVersionWord) {
    // Words may be separated by tabs or spaces, and the last match wins, so a file name containing
    // "version:0.1.0" doesn't hide the real 1.2.3. The prefix must start a word, which rules out
    // "subversion:". An empty version is reported as an empty string, distinct from no version at
    // all.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"timestamp:1797839959\tfile:q.deb\thashed\tversion:1.0.9", "1.0.9"},
        {"version:2.0.0-beta.1 file:q", "2.0.0-beta.1"},
        {"timestamp:1\tfile:my version:0.1.0 build.deb\tversion:1.2.3", "1.2.3"},
        {"quillmet test", std::nullopt},
        {"timestamp:1\tfile:q\thashed", std::nullopt},
        {"subversion:1.0.0", std::nullopt},
        {"version:", ""},
    };
    for (const auto& [comment, expected] : cases) EXPECT_EQ(signed_version(comment), expected) << comment;
}

}  // namespace
}  // namespace quillmet::update
