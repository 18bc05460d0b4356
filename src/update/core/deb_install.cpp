/*
 * Takes a Debian package held in memory, installs it through child processes (dpkg, apt-get,
 * pkexec, sudo, a root-owned helper), and also reports how dpkg lists the installed package. The
 * bytes are staged in a temporary file, whose control fields are read and checked against the
 * system before rights are asked for. A root process then runs the installer directly; others go
 * through pkexec and then sudo, where a missing authorisation moves on to the next way and an
 * installer's own outcome ends the attempt. When no way grants the rights, the package is copied
 * to a directory where the user can find it.
 */
#include "update/core/deb_install.h"

#include <fcntl.h>
#include <glib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <sstream>

#include "shell/base/unique_fd.h"
#include "shell/base/user_directories.h"
#include "update/core/image_install.h"
#include "update/core/os_error.h"
#include "update/core/process.h"
#include "update/core/secret_buffer.h"
#include "update/core/temp_dir.h"

namespace quillmet::update {
namespace {

constexpr const char* kPackagePrefix = "quillmet-update-deb-";
constexpr const char* kPackageName = "quillmet";
constexpr const char* kDefaultDatabase = "/var/lib/dpkg";
// A wrong password may be typed again twice.
constexpr int kPasswordAttempts = 3;
// Words the tools print are read, so they must be the untranslated ones.
const std::vector<std::string> kPlainLocale{"LC_ALL=C", "LANGUAGE="};
// dpkg looks for ldconfig and start-stop-daemon on PATH, which for root
// from a plain `su` holds no sbin directory.
constexpr const char* kRootPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The privileged helper's exit statuses (helper/install_update.cpp).
constexpr int kHelperDpkgFailed = 1, kHelperChanged = 3, kHelperNotOurs = 4;

// Feeds the hash block by block, so the package need not lie in one contiguous buffer. The result
// is 64 lowercase hex digits.
std::string sha256_hex(const PackageBytes& bytes) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    for (auto block : bytes) crypto_hash_sha256_update(&state, block.data(), block.size());
    std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
    crypto_hash_sha256_final(&state, hash.data());
    // Two digits for each of the 32 hash bytes, plus the terminating zero that sodium_bin2hex
    // writes: 65 characters.
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
    return hex.data();
}

// The helper the package installs beside the program; usable only when
// nobody but root can have changed it.
std::optional<std::string> installed_helper(const InstallEnvironment& environment) {
    std::string path = environment.usr_prefix + "/libexec/quillmet/install-update";
    struct stat info{};
    // A root-owned regular file of mode 0755 passes; mode 0775 fails on the group write bit.
    // Nothing is returned on failure, which the caller treats as having no helper.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_mode & S_IXUSR) == 0)
        return std::nullopt;
    return path;
}

bool write_file(const std::string& path, const PackageBytes& bytes) {
    // O_EXCL makes the open fail when the path already exists, so an existing file is not
    // overwritten or written through.
    shell::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) return false;
    bool ok = true;
    for (auto block : bytes) {
        const unsigned char* at = block.data();
        std::size_t left = block.size();
        while (ok && left > 0) {
            // write may take fewer bytes than offered: if 4096 of 10000 are taken, the loop goes
            // on with the remaining 5904. An interrupted call is repeated, while a zero or any
            // other error gives up.
            ssize_t n = ::write(fd.get(), at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            at += n;
            left -= std::size_t(n);
        }
        if (!ok) break;
    }
    // A delayed write error may surface at close, so a failing close also counts as a failed
    // write.
    if (fd.close() != 0) ok = false;
    return ok;
}

// Text made of blanks alone becomes an empty string, which callers test for to mean that nothing
// was said.
std::string trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// A final newline adds no extra entry, but blank lines in the middle are kept: "a\n\nb\n" gives
// "a", "" and "b". dpkg_message relies on those blanks to end a continuation.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A child ended by a signal gives -1, which lies outside the 0 to 255 of real statuses and so
// cannot match any code the callers compare with.
int exit_code(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// dpkg, dpkg-query and apt-get read the package database the installer
// was told about; the system's own needs no argument.
std::vector<std::string> database_arguments(const InstallEnvironment& environment, bool for_apt = false) {
    // dpkg takes the directory but apt takes the status file in it: for "/tmp/db" the results are
    // "--admindir=/tmp/db" and "Dir::State::status=/tmp/db/status".
    if (environment.dpkg_database == kDefaultDatabase) return {};
    if (for_apt) return {"-o", "Dir::State::status=" + environment.dpkg_database + "/status"};
    return {"--admindir=" + environment.dpkg_database};
}

// Used when root has no helper. The database option goes before the action, and the package path
// comes last.
std::vector<std::string> dpkg_install_command(const InstallEnvironment& environment, const std::string& package) {
    std::vector<std::string> command{"dpkg"};
    for (auto& argument : database_arguments(environment)) command.push_back(std::move(argument));
    command.insert(command.end(), {"-i", package});
    return command;
}

// Takes the head by value, so calls can be nested to build a command from left to right without
// changing the callers' lists.
std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// What dpkg said about its failure: its own error lines and their indented
// continuations, else the last lines it printed.
std::string dpkg_message(const std::string& output) {
    auto lines = lines_of(output);
    std::vector<std::string> picked;
    // True while the preceding line was a dpkg error or a continuation of one. An indented line
    // elsewhere in the output is therefore not picked up, and a blank or unindented line ends the
    // run.
    bool continuing = false;
    for (const auto& line : lines) {
        if (line.starts_with("dpkg:") || line.starts_with("dpkg-deb:")) {
            picked.push_back(trim(line));
            continuing = true;
        } else if (continuing && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            picked.push_back(trim(line));
        } else {
            continuing = false;
        }
    }
    if (picked.empty()) {
        // Walks backwards over the output and inserts at the front, so up to three non-blank lines
        // end up in the order they were printed.
        for (auto it = lines.rbegin(); it != lines.rend() && picked.size() < 3; ++it)
            if (!trim(*it).empty()) picked.insert(picked.begin(), trim(*it));
    }
    std::string message;
    for (const auto& line : picked) message += (message.empty() ? "" : " ") + line;
    if (message.size() > 1000) message = message.substr(0, 1000) + "…";
    return message.empty() ? "it printed nothing" : message;
}

// Control fields of the staged package. read_package_facts returns them only when none is empty,
// so later steps can build messages, commands and file names from them without checking again.
struct PackageFacts {
    std::string name;
    std::string version;
    std::string architecture;
};

shell::Result<PackageFacts> read_package_facts(const std::string& package) {
    // Asked for several fields, dpkg-deb prints each as "Name: value", which is why the output is
    // split into a map below. The field names are not translated.
    auto fields = run_collecting({"dpkg-deb", "--field", package, "Package", "Version", "Architecture"},
                                 {.input = nullptr, .environment = kPlainLocale});
    if (!fields) return shell::fail("the update could not be read with dpkg-deb: " + fields.error().message);
    if (!exited_successfully(fields->wait_status))
        return shell::fail("the update is not a valid Debian package (" + dpkg_message(fields->output) +
                           "); nothing was installed");
    std::map<std::string, std::string> values;
    for (const auto& line : lines_of(fields->output)) {
        // Splits at the first colon only, so a version with an epoch stays whole: "Version: 1:2.3"
        // gives the key "Version" and the value "1:2.3". Lines without a colon are passed over.
        auto colon = line.find(':');
        if (colon != std::string::npos) values[line.substr(0, colon)] = trim(line.substr(colon + 1));
    }
    // Looking up an absent field inserts an empty string, so the test below catches missing and
    // blank fields alike.
    PackageFacts facts{values["Package"], values["Version"], values["Architecture"]};
    if (facts.name.empty() || facts.version.empty() || facts.architecture.empty())
        return shell::fail(
            "the update is not a valid Debian package (its control data has no package name, "
            "version or architecture); nothing was installed");
    return facts;
}

// The refusals that need no rights: another package, another machine, no upgrade.
shell::Result<void> check_package_fits(const PackageFacts& facts, const InstallEnvironment& environment) {
    if (facts.name != kPackageName)
        return shell::fail("the update is the package \"" + facts.name + "\", not " + kPackageName +
                           "; nothing was installed");

    auto native = run_collecting({"dpkg", "--print-architecture"}, {.input = nullptr, .environment = kPlainLocale});
    if (!native || !exited_successfully(native->wait_status))
        return shell::fail("dpkg could not tell this system's architecture; nothing was installed");
    std::string system_architecture = trim(native->output);
    // A package marked "all" has no machine code tied to one architecture and fits every system;
    // otherwise the two names must be equal.
    if (facts.architecture != "all" && facts.architecture != system_architecture)
        return shell::fail("the update is built for " + facts.architecture + " and this system is " +
                           system_architecture + "; nothing was installed");

    // dpkg-query itself turns the escaped \t into a tab, so an installed package prints as
    // "install ok installed", a tab, then the version.
    auto installed = run_collecting(concat(concat({"dpkg-query"}, database_arguments(environment)),
                                           {"--show", "--showformat=${Status}\\t${Version}", kPackageName}),
                                    {.input = nullptr, .environment = kPlainLocale});
    // dpkg-query fails for a package it does not know. With nothing installed there is no version
    // to compare, and the update fits.
    if (!installed || !exited_successfully(installed->wait_status)) return {};
    std::string text = trim(installed->output);
    auto tab = text.find('\t');
    if (tab == std::string::npos) return {};
    std::string status = text.substr(0, tab), version = text.substr(tab + 1);
    // A removed package whose configuration files remain is still listed with its old version. It
    // is treated as not installed, so that version does not stand in the way.
    if (version.empty() || status.ends_with("not-installed") || status.ends_with("config-files")) return {};
    // The same version again only mends an installation that did not finish.
    std::string relation = status == "install ok installed" ? "gt" : "ge";
    // With 1.2.0 fully installed, a 1.2.0 update is tested with "gt" and refused. If the status is
    // "install ok half-configured" the test is "ge", and the same version may go in again.
    auto newer = run_collecting({"dpkg", "--compare-versions", facts.version, relation, version});
    if (!newer) return shell::fail("dpkg could not compare versions: " + newer.error().message);
    // Status 1 means the comparison was made and is false. Any other failure is taken further down
    // as a version that dpkg cannot read.
    if (exit_code(newer->wait_status) == 1)
        return shell::fail("the update's version " + facts.version + " is not newer than the installed " + version +
                           "; nothing was installed");
    if (!exited_successfully(newer->wait_status))
        return shell::fail("the update's version " + facts.version + " is not a Debian version; nothing was installed");
    return {};
}

// dpkg -i does not fetch what a package depends on: it unpacks the package,
// leaves it unconfigured, and apt then refuses every installation until the
// package is removed. So the installed set must already satisfy it; apt's
// simulation says what is missing, or what it would have to remove.
shell::Result<void> check_dependencies(const std::string& package, const InstallEnvironment& environment) {
    // Without apt-get there is no simulation to ask, so the check is passed over and dpkg's own
    // dependency check at installation decides.
    if (!program_exists("apt-get")) return {};
    // The simulation changes nothing and takes no lock, so it needs no administrator rights and
    // does not wait for another package manager.
    auto simulated = run_collecting(
        // No package lists: only what is installed may satisfy it, and apt
        // reads nothing else (a few milliseconds).
        concat(concat({"apt-get", "--simulate", "--quiet", "--no-install-recommends", "-o", "Debug::NoLocking=1", "-o",
                       "Dir::Etc::SourceList=/dev/null", "-o", "Dir::Etc::SourceParts=/dev/null", "-o",
                       "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache="},
                      database_arguments(environment, true)),
               {"install", package}),
        {.input = nullptr, .environment = kPlainLocale});
    if (!simulated)
        return shell::fail("apt-get could not check the update's dependencies: " + simulated.error().message);
    const std::string refusal = "the update needs packages that are not installed";
    if (!exited_successfully(simulated->wait_status)) {
        std::string unmet;
        // Picks the lines that name an unsatisfied relation, such as "quillmet : Depends: libfoo
        // but it is not installable", and joins them with semicolons. If none is found, the
        // general error text is used instead.
        for (const auto& line : lines_of(simulated->output)) {
            if (line.find("Depends:") != std::string::npos || line.find("Conflicts:") != std::string::npos ||
                line.find("Breaks:") != std::string::npos)
                unmet += (unmet.empty() ? "" : "; ") + trim(line);
        }
        if (unmet.empty()) unmet = dpkg_message(simulated->output);
        return shell::fail(refusal + " (" + unmet + "); nothing was installed");
    }
    // A successful simulation can still rely on changes to other packages, which dpkg -i would not
    // make. Any such change is therefore a refusal too.
    std::vector<std::string> missing, removed;
    for (const auto& line : lines_of(simulated->output)) {
        std::istringstream words(line);
        std::string action, name;
        words >> action >> name;
        // Each planned step prints as an action followed by a package name. "Inst quillmet" is the
        // update itself and is skipped; "Inst libfoo" lands in missing and "Remv libbar" in
        // removed.
        if (name == kPackageName || name.empty()) continue;
        if (action == "Inst") missing.push_back(name);
        if (action == "Remv") removed.push_back(name);
    }
    if (missing.empty() && removed.empty()) return {};
    std::string detail;
    for (const auto& name : missing) detail += (detail.empty() ? "" : ", ") + name;
    // With a and b missing and c to be removed, the detail reads "a, b; and would remove c".
    if (!removed.empty()) {
        detail += std::string(detail.empty() ? "" : "; ") + "and would remove ";
        for (std::size_t i = 0; i < removed.size(); ++i) detail += (i ? ", " : "") + removed[i];
    }
    return shell::fail(refusal + " (" + detail + "); nothing was installed");
}

// The first two choices must already exist as directories. The cache fallback is returned
// unchecked because keep_package creates the directory it is given; an empty result makes
// keep_package give up.
std::string default_keep_directory() {
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR))
        return downloads;
    if (auto home = shell::home_directory(); home && g_file_test((*home + "/Downloads").c_str(), G_FILE_TEST_IS_DIR))
        return *home + "/Downloads";
    auto cache = shell::user_directory(shell::UserDirectory::cache);
    return cache ? *cache + "/quillmet" : "";
}

// A missing or unreadable file gives an empty string, which keep_package reads as no earlier copy.
// GLib allocates the text, so it is freed here after being copied.
std::string read_small_file(const std::string& path) {
    gchar* text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return {};
    std::string out = text;
    g_free(text);
    return out;
}

// cmp exits 0 only for identical files. A cmp that fails or cannot be started counts as different,
// so keep_package goes on to another name instead of taking the existing file for its own copy.
bool same_content(const std::string& a, const std::string& b) {
    auto out = run_collecting({"cmp", "-s", a, b});
    return out && exited_successfully(out->wait_status);
}

// One copy of the verified package where the user can install it by hand:
// the copy kept for an earlier failure is removed (it is named in a record in
// the user's cache), and the same package again reuses its copy. A file of
// the same name that is not that package is left alone.
void keep_package(const std::string& package, const PackageFacts& facts, const InstallEnvironment& environment) {
    // Each failure below returns quietly, because the caller goes on to report why the
    // installation itself did not happen. The callback runs only once a copy is in place.
    const auto& options = environment.debian;
    std::string directory = options.keep_directory.empty() ? default_keep_directory() : options.keep_directory;
    std::string record = options.keep_record;
    if (record.empty()) {
        if (auto cache = shell::user_directory(shell::UserDirectory::cache)) record = *cache + "/quillmet/kept-update";
    }
    if (directory.empty() || g_mkdir_with_parents(directory.c_str(), 0700) != 0) return;
    std::string stem = directory + "/" + facts.name + "_" + facts.version + "_" + facts.architecture;
    std::string earlier = record.empty() ? "" : trim(read_small_file(record));
    std::string kept;
    // Tries up to twenty names: "quillmet_1.2.0_amd64.deb" first, then "quillmet_1.2.0_amd64
    // (2).deb", and so on to "(20)".
    for (int n = 0; n < 20 && kept.empty(); ++n) {
        std::string path = stem + (n ? " (" + std::to_string(n + 1) + ")" : "") + ".deb";
        std::error_code error;
        // With no overwrite option, an existing target makes the copy fail with file_exists, and
        // that file is then compared. Any other error, such as a full disk, would not be cured by
        // another name and ends the attempt.
        bool copied = std::filesystem::copy_file(package, path, std::filesystem::copy_options::none, error);
        if (!copied && error != std::errc::file_exists) return;
        if (copied || same_content(package, path)) kept = path;
    }
    if (kept.empty()) return;
    // The path comes from a file on disk, so it is deleted only if its name has the form of a kept
    // package. When the same copy is reused, earlier equals kept and must stay.
    if (!earlier.empty() && earlier != kept &&
        std::filesystem::path(earlier).filename().string().starts_with("quillmet_") && earlier.ends_with(".deb"))
        ::unlink(earlier.c_str());
    // Written after the old copy is gone, so the record names the current one. The newline added
    // here is trimmed off when the record is read next time.
    if (!record.empty() && g_mkdir_with_parents(parent_directory(record).c_str(), 0700) == 0)
        g_file_set_contents(record.c_str(), (kept + "\n").c_str(), -1, nullptr);
    if (options.on_package_kept) options.on_package_kept(kept);
}

// zenity's password form ignores --text, so the question goes in an entry
// form that shows it; kdialog's password box shows its text.
std::optional<SecretBuffer> ask_password(const std::string& text) {
    const std::vector<std::vector<std::string>> prompts{
        {"zenity", "--entry", "--hide-text", "--title=Authentication Required", "--text=" + text},
        {"kdialog", "--title", "Authentication Required", "--password", text},
    };
    // Tries the dialogs in order and passes over programs that are not there. When none ends
    // successfully nothing is returned, which through_sudo takes as a refusal.
    for (const auto& argv : prompts) {
        if (!program_exists(argv[0])) continue;
        auto run = run_capturing_output(argv);
        if (run && exited_successfully(run->wait_status)) return password_from_output(run->output);
    }
    return std::nullopt;
}

// What installs the package once rights are had: the helper, which installs
// only the verified bytes, or (root without the helper) dpkg itself.
struct Installer {
    // The complete command without pkexec or sudo, which the authorising functions put in front.
    // The helper flag tells installer_outcome how to read the exit status.
    std::vector<std::string> argv;
    bool helper = false;
};

// Keeps the lines the helper marked as its own and drops the mark: "install-update: bad version"
// becomes "bad version". Without such a line, the general error text stands in.
std::string helper_words(const std::string& output) {
    std::string words;
    for (const auto& line : lines_of(output)) {
        constexpr std::string_view prefix = "install-update: ";
        if (line.starts_with(prefix)) words += (words.empty() ? "" : " ") + line.substr(prefix.size());
    }
    return words.empty() ? dpkg_message(output) : words;
}

// The installer's own outcome, once it has been authorised.
shell::Result<void> installer_outcome(const Installer& installer, const shell::Result<CollectedRun>& run) {
    if (!run)
        return shell::fail((installer.helper ? "the update helper" : "dpkg") + std::string(" could not be started: ") +
                           run.error().message);
    if (exited_successfully(run->wait_status)) return {};
    int code = exit_code(run->wait_status);
    // Without the helper every failing status is dpkg's own. With it, status 1 is the one that
    // reports a dpkg failure; the others are told apart below, and an unknown code or a signal
    // ends in the general message.
    if (!installer.helper || code == kHelperDpkgFailed)
        return shell::fail("dpkg could not install the update: " + dpkg_message(run->output));
    if (code == kHelperChanged)
        return shell::fail(
            "the package was changed by another program after it was verified, while administrator rights were "
            "asked for; nothing was installed");
    if (code == kHelperNotOurs)
        return shell::fail("the update helper refused the package: " + helper_words(run->output));
    return shell::fail("the update helper failed: " + helper_words(run->output));
}

// Separates "no rights were had" from "the installer ran and failed". The first lets the caller
// try another way; finished stops it, even when the result holds an error. Read outcome before the
// other two fields.
struct Authorisation {
    enum class Outcome { not_authorised, finished } outcome = Outcome::not_authorised;
    shell::Result<void> result;  // when finished: the installer's outcome
    std::string why;             // when not authorised
};

Authorisation finished(shell::Result<void> result) {
    return {Authorisation::Outcome::finished, std::move(result), {}};
}
Authorisation refused(std::string why) {
    return {Authorisation::Outcome::not_authorised, {}, std::move(why)};
}

const std::string kDismissed = "the request for administrator rights was dismissed; nothing was installed";

// pkexec exits 126 when the user dismissed the agent's dialog: the user said
// no, and is not asked again another way. 127 is a failed or impossible
// authorisation, which the password prompt may still mend; any other status
// is the installer's. Its own text agent would ask on a terminal the user may
// not be looking at.
Authorisation through_pkexec(const Installer& installer) {
    auto run = run_collecting(concat({"pkexec", "--disable-internal-agent"}, installer.argv));
    if (!run) return refused("pkexec could not be started: " + run.error().message);
    int code = exit_code(run->wait_status);
    // Reported as finished, not refused, so the caller returns at once: sudo is not tried and no
    // copy of the package is kept.
    if (code == 126) return finished(shell::fail(kDismissed));
    if (code == 127) return refused("pkexec did not authorise it");
    return finished(installer_outcome(installer, run));
}

// sudo exits 1 both for its own refusals and when dpkg fails, so the rights
// are asked first with `sudo -l` for the very command, then the command runs.
Authorisation through_sudo(const Installer& installer, const std::string& version) {
    const auto& install = installer.argv;
    // Listing a command exits 0 when this user may run it, and the non-interactive option makes
    // sudo fail instead of prompting. Success means that no password is needed, so the command
    // runs straight away.
    auto without_password = run_collecting(concat({"sudo", "--non-interactive", "--list"}, install));
    if (without_password && exited_successfully(without_password->wait_status))
        return finished(installer_outcome(installer, run_collecting(concat({"sudo", "--non-interactive"}, install))));

    const std::string question = "Quillmet needs your password to install version " + version + ".";
    for (int attempt = 0; attempt < kPasswordAttempts; ++attempt) {
        auto password =
            ask_password(attempt == 0 ? question : "The password was not accepted. Try again.\n\n" + question);
        if (!password) return refused(attempt == 0 ? "no password was given" : "the password prompt was cancelled");
        // Resetting the timestamp makes sudo ignore remembered credentials, so the typed password
        // is really tested. The empty prompt keeps sudo's question out of the collected output,
        // and the plain locale keeps the refusals matched below in English.
        auto check = run_collecting(concat({"sudo", "--stdin", "--reset-timestamp", "--prompt=", "--list"}, install),
                                    {.input = &*password, .environment = kPlainLocale});
        if (!check) {
            // The password is cleared on each path out of an attempt: here, after the installer
            // has run, and before the next question.
            password->clear();
            return refused("sudo could not be started: " + check.error().message);
        }
        if (exited_successfully(check->wait_status)) {
            // The check above leaves no remembered credentials behind, so the same password must
            // be given again. The buffer must therefore keep its content until this run has
            // returned.
            auto run = run_collecting(concat({"sudo", "--stdin", "--reset-timestamp", "--prompt="}, install),
                                      {.input = &*password, .environment = {}});
            password->clear();
            return finished(installer_outcome(installer, run));
        }
        password->clear();
        // A password that was right but a user sudo refuses: asking again cannot help.
        const std::string& said = check->output;
        // These phrases are sudo's refusal of the user or the command, as opposed to a wrong
        // password, which matches none of them and leads to the next attempt.
        if (said.find("may not run sudo") != std::string::npos || said.find("not allowed") != std::string::npos ||
            said.find("not in the sudoers") != std::string::npos)
            return refused("sudo does not allow this user to install packages (" + dpkg_message(said) + ")");
    }
    return refused("the password was not accepted " + std::to_string(kPasswordAttempts) + " times");
}

}  // namespace

// Runs from staging through the checks to the installer. The order matters: a package that does
// not fit is refused before the user is asked for a password.
shell::Result<void> install_debian_package(const std::string& install_path, const PackageBytes& bytes,
                                           const InstallEnvironment& environment) {
    if (!is_debian_package(bytes)) return shell::fail("invalid updater binary format");

    // Declared outside the loop so that the chosen directory outlives it; the checks, the
    // installer and keep_package all read the staged file by its path.
    TempDir dir;
    std::string package;
    // A parent where the directory or the file cannot be written, for instance on a full disk, is
    // passed over for the next one. The path is set only after a complete write, so an empty path
    // means that no parent worked.
    for (const auto& parent : temp_parent_candidates(install_path)) {
        auto candidate = TempDir::create_in(parent, kPackagePrefix);
        if (!candidate) continue;
        std::string path = candidate->path() + "/package.deb";
        if (!write_file(path, bytes)) continue;
        dir = std::move(*candidate);
        package = std::move(path);
        break;
    }
    if (package.empty()) return shell::fail("failed to create temporary directory");

    auto facts = read_package_facts(package);
    if (!facts) return std::unexpected(facts.error());
    if (auto fits = check_package_fits(*facts, environment); !fits) return fits;
    if (auto met = check_dependencies(package, environment); !met) return met;

    Installer installer;
    if (auto helper = installed_helper(environment)) {
        installer.argv = {*helper};
        for (auto& argument : database_arguments(environment)) installer.argv.push_back(std::move(argument));
        // The helper's arguments are an optional database option, the version, the digest and the
        // path, in that order. The digest is taken from the bytes in memory, not from the staged
        // file, so it still describes the original if that file changes.
        installer.argv.insert(installer.argv.end(), {facts->version, sha256_hex(bytes), package});
        installer.helper = true;
    }
    // A set option wins in either direction: false makes even a root process ask for rights, and
    // true skips the asking. Unset, the effective user decides.
    bool administrator = environment.debian.administrator.value_or(::geteuid() == 0);
    if (administrator) {
        // Root's own files cannot be swapped by anyone else: without the
        // helper, dpkg may read the staged package itself.
        if (!installer.helper) installer.argv = dpkg_install_command(environment, package);
        return installer_outcome(installer, run_collecting(installer.argv, {.environment = {kRootPath}}));
    }
    // Rights are requested for the helper's command and not for plain dpkg, so without a usable
    // helper an ordinary user's installation stops here.
    if (!installer.helper)
        return shell::fail("the update helper " + environment.usr_prefix +
                           "/libexec/quillmet/install-update is missing or not root's own; nothing was installed. "
                           "Reinstall Quillmet with your software manager");

    // Holds one reason for each tool that was there but did not authorise, for the final message.
    std::vector<std::string> refusals;
    if (program_exists("pkexec")) {
        auto through = through_pkexec(installer);
        if (through.outcome == Authorisation::Outcome::finished) return through.result;
        refusals.push_back(std::move(through.why));
    }
    if (program_exists("sudo")) {
        auto through = through_sudo(installer, facts->version);
        if (through.outcome == Authorisation::Outcome::finished) return through.result;
        refusals.push_back(std::move(through.why));
    }
    // Installing it by hand can help only here, where the rights were missing.
    keep_package(package, *facts, environment);
    // Each tool that is present either returns above or adds its reason, so an empty list means
    // that neither was found.
    if (refusals.empty())
        return shell::fail(
            "installing the update needs administrator rights, and neither pkexec nor sudo is installed to ask for "
            "them");
    std::string why;
    // Two refusals read as "pkexec did not authorise it; no password was given".
    for (const auto& refusal : refusals) why += (why.empty() ? "" : "; ") + refusal;
    return shell::fail("installing the update needs administrator rights, which were not granted (" + why + ")");
}

std::optional<std::string> installed_package_version(const std::string& install_path,
                                                     const InstallEnvironment& environment) {
    // With the prefix "/usr", an image under "/opt" is not the package's, and the answer is given
    // without starting dpkg-query.
    if (!install_path.starts_with(environment.usr_prefix)) return std::nullopt;
    auto query = run_collecting(concat(concat({"dpkg-query"}, database_arguments(environment)),
                                       {"--show", "--showformat=${Status}\\t${Version}", kPackageName}),
                                {.input = nullptr, .environment = kPlainLocale});
    if (!query || !exited_successfully(query->wait_status)) return std::nullopt;
    std::string text = trim(query->output);
    auto tab = text.find('\t');
    // A half-installed or removed package still has a version in the list, so the whole status
    // must match before that version is returned.
    if (tab == std::string::npos || text.substr(0, tab) != "install ok installed") return std::nullopt;
    return text.substr(tab + 1);
}

std::optional<std::string> unfinished_package_installation(const std::string& install_path,
                                                           const InstallEnvironment& environment) {
    if (!install_path.starts_with(environment.usr_prefix)) return std::nullopt;
    std::error_code ignored;
    // A system without dpkg has no such directory, and is answered without starting a process. The
    // error_code overload reports a failure as false instead of throwing.
    if (!std::filesystem::exists(environment.dpkg_database, ignored)) return std::nullopt;
    auto query = run_collecting(concat(concat({"dpkg-query"}, database_arguments(environment)),
                                       {"--show", "--showformat=${Status}", kPackageName}),
                                {.input = nullptr, .environment = kPlainLocale});
    if (!query || !exited_successfully(query->wait_status)) return std::nullopt;
    std::string status = trim(query->output);
    std::istringstream words(status);
    std::string want, flag, state;
    // "install ok half-configured" gives install, ok and half-configured, and leads to the message
    // below. Fewer than three words leave state empty, which counts as nothing to report.
    words >> want >> flag >> state;
    if (state.empty() || state == "not-installed" || state == "config-files") return std::nullopt;
    // The first word is not looked at, so "hold ok installed" counts as finished. A flag other
    // than ok, such as reinstreq, is reported even when the state is installed.
    if (flag == "ok" && state == "installed") return std::nullopt;
    return "The last installation of Quillmet did not finish: dpkg lists the package as \"" + status +
           "\".\n\nFinish it with \"sudo dpkg --configure -a\" in a terminal.";
}

}  // namespace quillmet::update
