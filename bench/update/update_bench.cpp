// Updater figures on loopback. Prints; never fails.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "test_support.h"
#include "update/core/archive_image.h"
#include "update/core/download.h"
#include "update/core/install.h"
#include "update/core/minisign.h"

using namespace quillmet::update;
namespace fs = std::filesystem;

namespace {

// Times a single call by the steady clock; nothing is repeated or averaged, so each figure is one
// sample.
template <typename F>
double seconds(F&& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Half random, half repetitive: compresses roughly like an executable image.
std::string make_image(std::size_t size) {
    std::string data(size, '\0');
    // The fixed seed gives the same bytes for the same size on every run, so package sizes stay
    // comparable.
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        // Blocks of 4096 bytes alternate: offsets 0 to 4095 take the computed word, 4096 to 8191 a
        // random one. The product is formed before the shift, which leaves 24 significant bits, so
        // five of the eight bytes in a computed word are zero and compress well.
        std::uint64_t word = (i / 4096) % 2 ? random() : i * 0x9E3779B97F4A7C15ull >> 40;
        std::memcpy(data.data() + i, &word, 8);
    }
    // It starts as a program of this machine does, as the installer checks.
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string header(64, '\0');
    self.read(header.data(), std::streamsize(header.size()));
    // Copied only when all 64 bytes were read and the image has room for them; a short read sets
    // the stream's fail state.
    if (self && size >= header.size()) std::memcpy(data.data(), header.data(), header.size());
    return data;
}

// Builds the whole package in memory: libarchive hands each compressed block to the write
// callback, which appends it to `out` through the user pointer.
std::string tar_gz(const std::string& image) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_filter_option(writer, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
            // Reporting the full length tells libarchive that the block was consumed.
            return la_ssize_t(length);
        },
        nullptr);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "Quillmet.AppImage");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    // The size goes into the tar header, which precedes the data, so it must be set before the
    // header is written.
    archive_entry_set_size(entry, la_int64_t(image.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, image.data(), image.size());
    archive_entry_free(entry);
    // Closing flushes the end of the archive and the gzip trailer through the callback; `out` is
    // complete only after this.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// VmRSS of this process in KiB, or 0 when unreadable.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return 0;
}

// A ratio above 1 means ours took longer: 2.0 s against 1.6 s prints 1.25.
void ratio(const char* what, double ours, double peer, const char* peer_name) {
    std::printf("  %-28s ours %8.3f s   %-12s %8.3f s   ratio %.2f\n", what, ours, peer_name, peer, ours / peer);
}

// Measures one package size in two stages. The parent times download, verification and extraction
// against curl, minisign and tar; then a forked child repeats the download and installs the
// result, so that its peak memory can be read apart from the parent's.
void run(std::size_t mib, const testing::TempTree& tree, const testing::TestPki& pki, const testing::MinisignKey& key) {
    std::printf("package of %zu MiB\n", mib);
    fs::path dir = tree / ("run" + std::to_string(mib));
    fs::create_directories(dir);
    // The shift turns MiB into bytes: 64 becomes 67108864.
    std::string image = make_image(mib << 20);
    std::string package = tar_gz(image);
    image.clear();
    // clear() alone keeps the capacity; this asks for the memory back.
    image.shrink_to_fit();
    fs::path package_file = dir / "package.tar.gz";
    testing::write_file(package_file, package);
    std::string signature_text = key.sign_file_text(package, false, "file:package.tar.gz\tversion:1.0.9");
    testing::write_file(dir / "package.tar.gz.minisig", signature_text);
    std::printf("  compressed size %.1f MiB\n", double(package.size()) / (1 << 20));

    fs::path routes = dir / "routes.json", log = dir / "log.jsonl";
    testing::write_file(routes, nlohmann::json{{"/p", {{"status", 200}, {"body_file", package_file.string()}}}}.dump());
    testing::HttpsServer server(pki, routes, log);

    UpdateDescription description;
    description.download_url = server.url("/p");
    description.signature = testing::base64(signature_text);
    description.pubkey = key.pubkey_b64();
    description.ca_bundle_pem = pki.ca_pem;
    description.current_version = "1.0.8";
    description.version = "1.0.9";
    description.install_path = (dir / "app/Quillmet.AppImage").string();
    // Gives the install an existing executable file at its target path.
    testing::write_file(description.install_path, "old", fs::perms(0755));

    PackageBytes bytes;
    double ours_download = seconds([&] { bytes = download(description, {}, {}).value_or(PackageBytes{}); });
    // The download figure already includes a verification; this one times it alone, for the
    // comparison with minisign.
    double verify_time = seconds([&] { (void)verify_signature(bytes, description.signature, description.pubkey); });
    double curl_time = seconds([&] {
        testing::run_command({"curl", "-s", "-o", "/dev/null", "--cacert", pki.ca_cert.string(), server.url("/p")});
    });
    // Throughput and memory ratios are based on the compressed package, not on the image inside
    // it.
    double mib_total = double(package.size()) / (1 << 20);
    std::printf("  download+verify %.0f MiB/s, curl %.0f MiB/s\n", mib_total / ours_download, mib_total / curl_time);
    ratio("download (incl. verify)", ours_download, curl_time, "curl");
    double minisign_time = seconds([&] {
        testing::run_command({"minisign", "-V", "-q", "-p", key.public_key_file().string(), "-x",
                              (dir / "package.tar.gz.minisig").string(), "-m", package_file.string()});
    });
    ratio("verification", verify_time, minisign_time, "minisign -V");

    double extract_time = seconds([&] {
        int fd = ::open((dir / "extracted").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        (void)extract_appimage(bytes, fd);
        ::close(fd);
    });
    fs::create_directories(dir / "tar");
    double tar_time =
        seconds([&] { testing::run_command({"tar", "-xzf", package_file.string(), "-C", (dir / "tar").string()}); });
    ratio("extraction", extract_time, tar_time, "tar -xzf");
    bytes.clear();
    // The child inherits what is resident here; keep that small.
    package.clear();
    package.shrink_to_fit();

    // The child reports its resident size before any work: what the peak is
    // measured above.
    int idle_pipe[2];
    // Created before the fork so that both processes hold its two ends.
    if (::pipe(idle_pipe) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        ::close(idle_pipe[0]);
        // Read before the download, so it counts just what the child starts with.
        long idle_kib = resident_kib();
        (void)!::write(idle_pipe[1], &idle_kib, sizeof idle_kib);
        ::close(idle_pipe[1]);
        auto got = download(description, {}, {});
        if (!got) _exit(1);
        // _exit skips destructors and exit handlers, so the child does not tear down the server
        // and temporary tree that the parent still uses. Status 1 means the download failed, 2 the
        // install.
        _exit(install(description, *got) ? 0 : 2);
    }
    ::close(idle_pipe[1]);
    long idle_kib = 0;
    // A short read falls back to 0, and the figure above idle then equals the whole peak.
    if (::read(idle_pipe[0], &idle_kib, sizeof idle_kib) != sizeof idle_kib) idle_kib = 0;
    ::close(idle_pipe[0]);
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child; RUSAGE_CHILDREN would also cover the tools run
    // earlier. Linux reports ru_maxrss in KiB, hence the division by 1024.
    wait4(pid, &status, 0, &usage);
    double peak_mib = double(usage.ru_maxrss) / 1024;
    double idle_mib = double(idle_kib) / 1024;
    std::printf("  peak RSS of download+install %.1f MiB = %.2f x package (exit %d)\n", peak_mib, peak_mib / mib_total,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::printf("  above the idle process (%.1f MiB) %.1f MiB = %.2f x package\n", idle_mib, peak_mib - idle_mib,
                (peak_mib - idle_mib) / mib_total);
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    // The measured download runs in a forked child, after the parent's own: a
    // resolver that answers from a thread pool (libproxy) would wait there for
    // threads the child does not have. GLib's direct-only resolver answers in
    // place; what is measured is the transfer.
    ::setenv("GIO_USE_PROXY_RESOLVER", "dummy", 1);
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::size_t(std::atoi(argv[i])));
    if (sizes.empty()) sizes = {64, 256};
    try {
        // The keys and certificates live inside the tree, so it is created first and destroyed
        // last.
        testing::TempTree tree;
        testing::TestPki pki(tree / "pki");
        testing::MinisignKey key(tree / "key");
        for (auto mib : sizes) run(mib, tree, pki, key);
    } catch (const std::exception& error) {
        // An exception ends the remaining sizes too, and the exit status stays 0.
        std::printf("benchmark could not run: %s\n", error.what());
    }
    return 0;
}
