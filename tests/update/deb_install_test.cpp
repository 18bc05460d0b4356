// The Debian route with real packages made by dpkg-deb, the real dpkg-deb,
// dpkg-query and apt-get reading a private package database, and recording
// stand-ins for what needs rights or a person: pkexec, sudo, zenity, kdialog
// and dpkg's -S and -i. The privileged helper is its testing build, which
// differs from the installed one only in running that recording dpkg.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <map>

#include "test_support.h"
#include "update/core/deb_install.h"
#include "update/core/install.h"

namespace quillmet::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Gives a view and copies nothing, so the string has to outlive the span.
std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The defaults describe a package that passes the checks: newer than the installed 1.0.8 and
// depending on a base package that the private database holds. A test changes just the field it is
// about.
struct Control {
    std::string name = "quillmet";
    std::string version = "1.0.9";
    std::string architecture = "amd64";
    std::string depends = "quillmet-test-base (>= 1)";
};

// Each stand-in logs "<name> <args>" to calls. pkexec exits with
// pkexec.code when it exists, else runs the command; sudo checks --stdin's
// line against sudo.password (sudo.nopasswd: no password needed, sudo.denied:
// the user may not) and then lists or runs the command; zenity and kdialog
// answer with the next line of <name>.answers ("CANCEL" or none: exit 1); dpkg
// logs -S and -i (printing dpkg.out and exiting with dpkg.code for -i) and
// hands everything else to the real dpkg.
const char* kStandIn = R"SH(#!/bin/sh
name=${0##*/}
dir=@BEHAVE@
printf '%s\n' "$name $*" >> "$dir/calls"
case "$name" in
pkexec)
    [ -f "$dir/pkexec.code" ] && exit $(/bin/cat "$dir/pkexec.code")
    # As a prompt does: the command waits until the person has answered.
    if [ -f "$dir/pkexec.wait" ]; then
        : > "$dir/asking"
        n=0
        while [ ! -f "$dir/answered" ] && [ $n -lt 1200 ]; do /bin/sleep 0.05; n=$((n + 1)); done
    fi
    shift
    exec "$@" ;;
sudo)
    stdin=; list=; quiet=
    while [ $# -gt 0 ]; do
        case "$1" in
        --stdin) IFS= read -r stdin; printf '%s\n' "$stdin" >> "$dir/sudo.stdin" ;;
        --non-interactive) quiet=1 ;;
        --list) list=1 ;;
        --*) ;;
        *) break ;;
        esac
        shift
    done
    if [ ! -f "$dir/sudo.nopasswd" ] && { [ -z "$stdin" ] || [ "$stdin" != "$(/bin/cat "$dir/sudo.password")" ]; }; then
        if [ -n "$quiet" ]; then echo "sudo: a password is required" >&2; else echo "Sorry, try again." >&2; fi
        exit 1
    fi
    if [ -f "$dir/sudo.denied" ]; then echo "Sorry, user tester is not allowed to execute '$*' as root." >&2; exit 1; fi
    [ -n "$list" ] && { echo "/usr/bin/$*"; exit 0; }
    exec "$@" ;;
zenity|kdialog)
    answer=$(/usr/bin/head -n 1 "$dir/$name.answers" 2>/dev/null)
    [ -f "$dir/$name.answers" ] && /usr/bin/sed -i 1d "$dir/$name.answers"
    [ -z "$answer" ] || [ "$answer" = CANCEL ] && exit 1
    printf '%s\n' "$answer"
    exit 0 ;;
dpkg)
    for a in "$@"; do
        case "$a" in
        -S) exit 0 ;;
        -i) for p in "$@"; do case "$p" in *.deb) /bin/cp "$p" "$dir/seen.deb" ;; esac; done
            printf '%s\n' "$PATH" > "$dir/dpkg.path"
            [ -f "$dir/dpkg.out" ] && /bin/cat "$dir/dpkg.out" >&2
            exit $(/bin/cat "$dir/dpkg.code" 2>/dev/null || echo 0) ;;
        esac
    done
    exec /usr/bin/dpkg "$@" ;;
esac
)SH";

const std::vector<std::string> kStandIns{"pkexec", "sudo", "zenity", "kdialog", "dpkg"};

class DebianRoute : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the system's programs the route may use besides the stand-ins,
        // so that a machine with a real pkexec or sudo gives the same answers.
        fs::create_directories(system_bin);
        for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            // A directory may be absent, and a name can turn up twice, for instance where /bin is
            // a link to /usr/bin. Both errors are dropped, and the link made first stays.
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(dir, ignored)) {
                auto name = entry.path().filename().string();
                if (std::ranges::find(kStandIns, name) != kStandIns.end()) continue;
                fs::create_symlink(entry.path(), system_bin / name, ignored);
            }
        }
        fs::create_directories(tree / "tmp");
        // dpkg's tools expect these two directories beside the status file.
        fs::create_directories(admin / "updates");
        fs::create_directories(admin / "info");
        fs::create_directories(tree / "root/etc/apt");
        fs::create_directories(behave);
        // The installed version is below the 1.0.9 that make_deb uses by default, so a default
        // package counts as an update.
        write_status("1.0.8", "install ok installed");
        image = tree / "root/usr/bin/quillmet";
        write_file(image, "INSTALLED", fs::perms(0755));
        // The route starts from this path: it is the file whose owner dpkg -S is asked about, and
        // the one replaced when no package owns it.
        description.install_path = image.string();
        environment.usr_prefix = (tree / "root/usr").string();
        environment.dpkg_database = admin.string();
        environment.apt_config = (tree / "root/etc/apt").string();
        environment.debian.administrator = false;
        environment.debian.keep_directory = kept.string();
        environment.debian.keep_record = (tree / "kept-record").string();
        // Placed under usr_prefix at the path the route expects, which TheHelperMustBeRootsOwn
        // spells out in its expected message.
        helper = tree / "root/usr/libexec/quillmet/install-update";
        fs::create_directories(helper.parent_path());
        fs::copy_file(QUILLMET_TEST_INSTALL_HELPER, helper);
        fs::create_directories(staging);
        // Leaves the staging directory open to its owner alone; the helper puts its own copy of
        // the package there.
        fs::permissions(staging, fs::perms::owner_all);
        // Records the paths the route reports, so that a test can tell a kept package from one
        // that was dropped.
        environment.debian.on_package_kept = [this](const std::string& path) { kept_paths.push_back(path); };

        std::string script = kStandIn;
        // The 8 is the length of "@BEHAVE@". The quotes around the path keep it one word in the
        // shell.
        script.replace(script.find("@BEHAVE@"), 8, "'" + behave.string() + "'");
        for (const auto& name : kStandIns) write_file(stand_ins / name, script, fs::perms(0755));

        saved_path = std::getenv("PATH");
        // Stores an unset variable as "", and TearDown reads it back that way.
        saved_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        ::setenv("PATH", (stand_ins.string() + ":" + system_bin.string()).c_str(), 1);
        ::setenv("TMPDIR", (tree / "tmp").c_str(), 1);
        ::setenv("QUILLMET_HELPER_DPKG", (stand_ins / "dpkg").c_str(), 1);
        ::setenv("QUILLMET_HELPER_STAGING", staging.c_str(), 1);
    }
    // The environment belongs to the whole process, so values left behind would reach the tests
    // that run after this one.
    void TearDown() override {
        ::unsetenv("QUILLMET_HELPER_DPKG");
        ::unsetenv("QUILLMET_HELPER_STAGING");
        ::setenv("PATH", saved_path.c_str(), 1);
        if (saved_tmpdir.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    }

    // The private database: the base package the fixtures depend on, and
    // quillmet at `version` in `status`.
    void write_status(const std::string& version, const std::string& status) {
        // A blank line ends each paragraph of the status file. The whole file is written anew, so
        // the last call alone decides what is installed.
        write_file(admin / "status",
                   "Package: quillmet-test-base\nStatus: install ok installed\nMaintainer: T <t@example.test>\n"
                   "Architecture: all\nVersion: 1\nDescription: base\n\n"
                   "Package: quillmet\nStatus: " +
                       status +
                       "\nMaintainer: T <t@example.test>\n"
                       "Architecture: amd64\nVersion: " +
                       version + "\nDescription: the installed one\n\n");
    }

    // A real Debian package built by dpkg-deb.
    std::string make_deb(const Control& control) {
        // The number gives each package its own root, so one test can build several, even with
        // equal control data.
        auto root = tree / ("pkg-" + std::to_string(serial++));
        write_file(root / "usr/bin/quillmet", "#!/bin/sh\necho " + control.version + "\n", fs::perms(0755));
        std::string fields = "Package: " + control.name + "\nVersion: " + control.version +
                             "\nArchitecture: " + control.architecture + "\nMaintainer: T <t@example.test>\n";
        // An empty depends leaves the field out altogether. The swap test uses this to get a
        // package of the same name and version with different bytes.
        if (!control.depends.empty()) fields += "Depends: " + control.depends + "\n";
        write_file(root / "DEBIAN/control", fields + "Description: fixture\n");
        // The root option records root as owner of the files although the test may run as another
        // user. A failure is noted with EXPECT because ASSERT cannot be used in a function that
        // returns a value.
        auto built = testing::run_command(
            {"/usr/bin/dpkg-deb", "--root-owner-group", "--build", root.string(), (root.string() + ".deb")});
        EXPECT_EQ(built.exit_code, 0) << built.output;
        return read_file(root.string() + ".deb");
    }

    // For several of these files being there is the whole message: sudo.nopasswd, sudo.denied and
    // pkexec.wait work with empty content.
    void behaviour(const std::string& file, const std::string& content) { write_file(behave / file, content); }

    // Folds the result into one text, "ok" or the failure's message, so that a table row can state
    // either.
    std::string install_message(const std::string& package) {
        auto result = install(description, bytes_of(package), environment);
        return result ? "ok" : result.error().message;
    }

    // `line` with every SHA-256 in hex, a word of its own, written "SHA".
    static std::string without_digests(const std::string& line) {
        auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        // The underscore counts as part of a word, as do letters beyond f, so a digest inside a
        // longer name is left alone.
        auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
        std::string out;
        // Each pass takes either a whole run of hex digits or one other character, so the position
        // always moves on.
        for (std::size_t at = 0; at < line.size();) {
            std::size_t end = at;
            while (end < line.size() && hex(line[end])) ++end;
            bool alone = (at == 0 || !word(line[at - 1])) && (end == line.size() || !word(line[end]));
            // A run of 64 digits between two spaces becomes "SHA". A run of 63 or 65 is copied
            // unchanged, and so are 64 digits right after an "x", because the character before
            // them belongs to a word.
            if (end - at == 64 && alone) {
                out += "SHA";
                at = end;
            } else if (end > at) {
                out.append(line, at, end - at);
                at = end;
            } else {
                out += line[at++];
            }
        }
        return out;
    }

    // The calls with the random package path and the database path replaced.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        if (!fs::exists(behave / "calls")) return lines;
        std::string text = read_file(behave / "calls");
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            // Replaces all occurrences in a line. The search restarts at the front each time and
            // ends because none of the short names contains the path it replaces.
            for (auto [from, to] :
                 {std::pair{admin.string(), std::string("ADMIN")}, std::pair{image.string(), std::string("IMAGE")},
                  std::pair{helper.string(), std::string("HELPER")}})
                for (auto found = line.find(from); found != std::string::npos; found = line.find(from))
                    line.replace(found, from.size(), to);
            // Drops everything between the known directory and the file name:
            // "<tree>/tmp/quillmet-update-deb-X/package.deb" becomes "TMP/package.deb". The text
            // after the last slash of the line is used, so the path has to be the last argument.
            for (auto [from, to] : {std::pair{(tree / "tmp").string() + "/", std::string("TMP/")},
                                    std::pair{staging.string() + "/", std::string("STAGE/")}})
                if (auto deb = line.find(from); deb != std::string::npos)
                    line = line.substr(0, deb) + to + line.substr(line.rfind('/') + 1);
            line = without_digests(line);
            // The real dpkg's own uses (architecture, version order) are not the route's decisions.
            if (!line.starts_with("dpkg --print-architecture") && !line.starts_with("dpkg --compare-versions"))
                lines.push_back(line);
            at = end + 1;
        }
        return lines;
    }

    // Comes first because the paths below are initialised from it, and members are initialised in
    // the order of their declaration.
    testing::TempTree tree;
    fs::path system_bin = tree / "system-bin";
    fs::path stand_ins = tree / "bin";
    fs::path behave = tree / "behave";
    fs::path admin = tree / "root/var/lib/dpkg";
    fs::path kept = tree / "Downloads";
    fs::path image;
    fs::path helper;
    fs::path staging = tree / "staging";
    UpdateDescription description;
    InstallEnvironment environment;
    // Filled by the on_package_kept callback. A test that installs more than once and looks at it
    // clears it in between.
    std::vector<std::string> kept_paths;
    std::string saved_path, saved_tmpdir;
    int serial = 0;
};

const std::string kQuery = "dpkg -S IMAGE";
// What dpkg is given: the helper's own copy.
const std::string kInstall = "dpkg --admindir=ADMIN -i STAGE/package.deb";
// The arguments are the database, the version, the digest of the package and the staged file. The
// digest lets the helper notice a file that is no longer the one verified.
const std::string kHelper = "HELPER --admindir=ADMIN 1.0.9 SHA TMP/package.deb";
const std::string kPkexec = "pkexec --disable-internal-agent " + kHelper;
// Asks whether sudo would run the helper without a password. Listing does not run it, so the
// question changes nothing.
const std::string kSudoProbe = "sudo --non-interactive --list " + kHelper;
// Tries a typed password without running the helper. The reset option makes sudo ignore
// credentials it remembers, so a wrong password cannot pass on the strength of an earlier right
// one.
const std::string kSudoCheck = "sudo --stdin --reset-timestamp --prompt= --list " + kHelper;
// Repeats the check's options without --list, which is why sudo reads the accepted password a
// second time.
const std::string kSudoRun = "sudo --stdin --reset-timestamp --prompt= " + kHelper;
const std::string kAsk =
    "zenity --entry --hide-text --title=Authentication Required "
    "--text=Quillmet needs your password to install version 1.0.9.";
// The two newlines in the text make an empty line, so this prompt takes three lines in the log.
const std::string kAskAgain =
    "zenity --entry --hide-text --title=Authentication Required "
    "--text=The password was not accepted. Try again.\n\n"
    "Quillmet needs your password to install version 1.0.9.";
// The failure message is expected to start at the second line and to join the third to it with one
// space; the ordinary progress line in front is left out.
const std::string kDpkgError =
    "Selecting previously unselected package quillmet.\n"
    "dpkg: error processing archive package.deb (--install):\n"
    " trying to overwrite '/usr/bin/x', which is also in package other 1\n"
    "Errors were encountered while processing:\n";

// Multi-line texts are logged on several lines; the prompt's second and
// third lines follow its first.
std::vector<std::string> expand(std::vector<std::string> calls) {
    std::vector<std::string> lines;
    for (const auto& call : calls) {
        std::size_t at = 0;
        // For kAskAgain this yields the line ending in "Try again." and then an empty one; the
        // rest follows after the loop. The position moves past the newline before the next search
        // begins.
        for (auto end = call.find('\n'); end != std::string::npos; at = end + 1, end = call.find('\n', at))
            lines.push_back(call.substr(at, end - at));
        // Adds the remainder, which is the whole text for a call without a newline.
        lines.push_back(call.substr(at));
    }
    return lines;
}

// Runs one package through the combinations of rights, programs and answers, and compares the
// message, the exact order of calls, what sudo read, what dpkg received and what was kept.
TEST_F(DebianRoute, DecisionTable) {
    struct Case {
        const char* what;
        bool administrator;
        // Maps the name of a file in behave to its content.
        std::map<std::string, std::string> behaviours;
        std::vector<std::string> missing;
        std::string message;  // "ok", or a part of the failure's message
        std::vector<std::string> calls;
        std::string passwords_given;  // what sudo read, line by line
        bool installed;               // dpkg -i ran and succeeded
        bool kept;                    // the package was kept for installing by hand
    };
    const std::string not_granted = "installing the update needs administrator rights, which were not granted";
    const std::string dismissed = "the request for administrator rights was dismissed; nothing was installed";
    // An exit of pkexec with 126 ends the route, while 127 leads on to sudo. An accepted password
    // stands twice in passwords_given, once for the check and once for the run. In the row with
    // three wrong passwords the fourth answer is never read, because the third refusal ends the
    // asking.
    const Case cases[] = {
        {"root runs the helper itself, no prompt", true, {}, {}, "ok", {kQuery, kInstall}, "", true, false},
        {"root: dpkg's own failure ends the route with its words",
         true,
         {{"dpkg.code", "1"}, {"dpkg.out", kDpkgError}},
         {},
         "dpkg could not install the update: dpkg: error processing archive package.deb (--install): trying to "
         "overwrite '/usr/bin/x', which is also in package other 1",
         {kQuery, kInstall},
         "",
         false,
         false},
        {"pkexec authorises", false, {}, {}, "ok", {kQuery, kPkexec, kInstall}, "", true, false},
        {"pkexec authorised and dpkg failed: no sudo, no prompt, no hint",
         false,
         {{"dpkg.code", "2"}, {"dpkg.out", kDpkgError}},
         {},
         "dpkg could not install the update: dpkg: error",
         {kQuery, kPkexec, kInstall},
         "",
         false,
         false},
        {"pkexec dismissed: the user said no, and nothing asks again",
         false,
         {{"pkexec.code", "126"}, {"zenity.answers", "s3cret pw\n"}, {"sudo.password", "s3cret pw"}},
         {},
         dismissed,
         {kQuery, kPkexec},
         "",
         false,
         false},
        {"pkexec not authorised, sudo with a typed password",
         false,
         {{"pkexec.code", "127"}, {"zenity.answers", "s3cret pw\n"}, {"sudo.password", "s3cret pw"}},
         {},
         "ok",
         {kQuery, kPkexec, kSudoProbe, kAsk, kSudoCheck, kSudoRun, kInstall},
         "s3cret pw\ns3cret pw\n",
         true,
         false},
        {"two wrong passwords, then the right one",
         false,
         {{"pkexec.code", "127"}, {"zenity.answers", "one\ntwo\nright\n"}, {"sudo.password", "right"}},
         {},
         "ok",
         {kQuery, kPkexec, kSudoProbe, kAsk, kSudoCheck, kAskAgain, kSudoCheck, kAskAgain, kSudoCheck, kSudoRun,
          kInstall},
         "one\ntwo\nright\nright\n",
         true,
         false},
        {"three wrong passwords: not authorised, dpkg never runs",
         false,
         {{"pkexec.code", "127"}, {"zenity.answers", "one\ntwo\nthree\nfour\n"}, {"sudo.password", "right"}},
         {},
         not_granted + " (pkexec did not authorise it; the password was not accepted 3 times)",
         {kQuery, kPkexec, kSudoProbe, kAsk, kSudoCheck, kAskAgain, kSudoCheck, kAskAgain, kSudoCheck},
         "one\ntwo\nthree\n",
         false,
         true},
        {"sudo authorised and dpkg failed: no second try",
         false,
         {{"zenity.answers", "right\n"}, {"sudo.password", "right"}, {"dpkg.code", "1"}, {"dpkg.out", kDpkgError}},
         {"pkexec"},
         "dpkg could not install the update: dpkg: error",
         {kQuery, kSudoProbe, kAsk, kSudoCheck, kSudoRun, kInstall},
         "right\nright\n",
         false,
         false},
        {"sudo without a password: no prompt",
         false,
         {{"sudo.nopasswd", ""}},
         {"pkexec"},
         "ok",
         {kQuery, kSudoProbe, "sudo --non-interactive " + kHelper, kInstall},
         "",
         true,
         false},
        {"a user sudo refuses is not asked again",
         false,
         {{"zenity.answers", "right\nright\n"}, {"sudo.password", "right"}, {"sudo.denied", ""}},
         {"pkexec"},
         "sudo does not allow this user to install packages",
         {kQuery, kSudoProbe, kAsk, kSudoCheck},
         "right\n",
         false,
         true},
        {"password prompt cancelled",
         false,
         {{"pkexec.code", "127"}, {"zenity.answers", "CANCEL\n"}},
         {"kdialog"},
         not_granted + " (pkexec did not authorise it; no password was given)",
         {kQuery, kPkexec, kSudoProbe, kAsk},
         "",
         false,
         true},
        {"kdialog when zenity is missing",
         false,
         {{"pkexec.code", "127"}, {"kdialog.answers", "k pw\n"}, {"sudo.password", "k pw"}},
         {"zenity"},
         "ok",
         {kQuery, kPkexec, kSudoProbe,
          "kdialog --title Authentication Required --password Quillmet needs your password to install version 1.0.9.",
          kSudoCheck, kSudoRun, kInstall},
         "k pw\nk pw\n",
         true,
         false},
        {"no sudo: no password is asked",
         false,
         {{"pkexec.code", "127"}, {"zenity.answers", "never\n"}},
         {"sudo"},
         not_granted + " (pkexec did not authorise it)",
         {kQuery, kPkexec},
         "",
         false,
         true},
        {"neither pkexec nor sudo",
         false,
         {},
         {"pkexec", "sudo"},
         "installing the update needs administrator rights, and neither pkexec nor sudo is installed",
         {kQuery},
         "",
         false,
         true},
    };
    // One package serves all the rows: the recording dpkg leaves the database alone, so 1.0.8
    // stays the installed version and 1.0.9 stays newer.
    const std::string package = make_deb({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the log and the answers of the row before; a leftover sudo.stdin or pkexec.code
        // would change what this row shows.
        fs::remove_all(behave);
        fs::create_directories(behave);
        fs::remove_all(kept);
        kept_paths.clear();
        for (const auto& name : kStandIns) {
            // Starting from none of them brings back a program that an earlier row took away.
            fs::remove(stand_ins / name);
            if (std::ranges::find(c.missing, name) == c.missing.end()) {
                std::string script = kStandIn;
                script.replace(script.find("@BEHAVE@"), 8, "'" + behave.string() + "'");
                write_file(stand_ins / name, script, fs::perms(0755));
            }
        }
        // Has to follow the clearing of behave above, which would delete these files.
        for (const auto& [file, content] : c.behaviours) behaviour(file, content);
        environment.debian.administrator = c.administrator;

        std::string message = install_message(package);
        if (c.message == "ok") {
            EXPECT_EQ(message, "ok");
        } else {
            // A row may give just the part of the message that matters, such as "dpkg: error"
            // without the details after it.
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
        EXPECT_EQ(calls(), expand(c.calls));
        if (!c.passwords_given.empty()) {
            EXPECT_EQ(read_file(behave / "sudo.stdin"), c.passwords_given);
        } else {
            EXPECT_FALSE(fs::exists(behave / "sudo.stdin"));
        }
        if (c.installed) {
            EXPECT_EQ(read_file(behave / "seen.deb"), package);
        }
        // dpkg finds ldconfig and start-stop-daemon whoever started the route.
        if (fs::exists(behave / "dpkg.path")) {
            EXPECT_EQ(read_file(behave / "dpkg.path"),
                      "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
        }
        // Kept, under its own name, only where installing it by hand can help.
        if (c.kept) {
            // An assertion, because the lines after it read the first element.
            ASSERT_EQ(kept_paths.size(), 1u);
            EXPECT_EQ(kept_paths[0], (kept / "quillmet_1.0.9_amd64.deb").string());
            EXPECT_EQ(read_file(kept_paths[0]), package);
        } else {
            // Holds for a success, for a failure of dpkg itself and for a request the user
            // dismissed. Keeping is for the rows where rights could not be had.
            EXPECT_TRUE(kept_paths.empty());
        }
        // Success or failure, neither the staged package nor the helper's copy may stay behind.
        EXPECT_TRUE(fs::is_empty(tree / "tmp"));
        EXPECT_TRUE(fs::is_empty(staging));
    }
}

// The rows differ in what is wrong with the package, and in all of them the log must hold the
// ownership query alone: no pkexec, no sudo and no dpkg -i.
TEST_F(DebianRoute, RefusesBeforeAnyPrivilegedStep) {
    struct Case {
        const char* what;
        std::string package;
        std::string message;
        bool kept;
    };
    // Each of these differs from the default in one field, so one check alone can be the cause of
    // the refusal.
    Control other_name, other_arch, older, same, unmet_version, unmet_package;
    other_name.name = "quillmet-nightly";
    other_arch.architecture = "arm64";
    older.version = "1.0.7";
    // Equal to the installed version, which is refused here because that installation is complete;
    // SameVersionMendsAnInstallationThatDidNotFinish shows the other case.
    same.version = "1.0.8";
    unmet_version.depends = "quillmet-test-base (>= 2)";
    unmet_package.depends = "libquillmet-test-missing9";
    // The first text begins like a real archive, so it gets as far as dpkg-deb, whose error the
    // message quotes. The architecture row stops before the name of this machine's own
    // architecture.
    const Case cases[] = {
        {"a .deb that is not a .deb", "!<arch>\ndebian-binary   2.0\n not really",
         "the update is not a valid Debian package (dpkg-deb: error:", false},
        {"another package", make_deb(other_name),
         "the update is the package \"quillmet-nightly\", not quillmet; nothing was installed", false},
        {"another architecture", make_deb(other_arch), "the update is built for arm64 and this system is ", false},
        {"a downgrade", make_deb(older),
         "the update's version 1.0.7 is not newer than the installed 1.0.8; nothing was installed", false},
        {"the installed version again", make_deb(same), "the update's version 1.0.8 is not newer", false},
        {"a dependency at a version not installed", make_deb(unmet_version),
         "the update needs packages that are not installed (quillmet : Depends: quillmet-test-base (>= 2) but 1 is "
         "to be installed); nothing was installed",
         false},
        {"a dependency not installed at all", make_deb(unmet_package),
         "the update needs packages that are not installed (quillmet : Depends: libquillmet-test-missing9 but it is "
         "not installable)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(behave);
        fs::create_directories(behave);
        kept_paths.clear();
        std::string message = install_message(c.package);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(calls(), std::vector<std::string>{kQuery});
        EXPECT_EQ(kept_paths.size(), c.kept ? 1u : 0u);
        // A refusal must not fall back to writing the package over the image.
        EXPECT_EQ(read_file(image), "INSTALLED");
        EXPECT_TRUE(fs::is_empty(tree / "tmp"));
    }
}

TEST_F(DebianRoute, HandsDpkgTheWholePackageFromBlocks) {
    environment.debian.administrator = true;
    const std::string package = make_deb({});
    // With blocks of 1 and 4 bytes even the 8-byte archive signature at the front is spread over
    // several blocks, so neither recognising nor writing the package may rely on the first block
    // alone.
    for (std::size_t block_size : {std::size_t(1), std::size_t(4), std::size_t(1024)}) {
        // Removes the copy of the round before, which would otherwise satisfy the comparison even
        // if dpkg received nothing.
        fs::remove(behave / "seen.deb");
        auto result = install(description, PackageBytes::copy_of(bytes_of(package), block_size), environment);
        ASSERT_TRUE(result) << block_size << ": " << result.error().message;
        EXPECT_EQ(read_file(behave / "seen.deb"), package) << "blocks of " << block_size;
    }
}

TEST_F(DebianRoute, FallsBackToTheImageWhenNotPackageManaged) {
    // dpkg does not know the file: the image is replaced in place.
    write_file(stand_ins / "dpkg",
               "#!/bin/sh\nprintf '%s\\n' \"dpkg $*\" >> '" + (behave / "calls").string() + "'\nexit 1\n",
               fs::perms(0755));
    // The ELF file header of a program for this machine, as an image starts.
    const std::string program = read_file("/bin/true").substr(0, 64);
    // The text after the header marks the new image, so the comparison below shows that all of it
    // was written.
    EXPECT_EQ(install_message(program + "NEW IMAGE"), "ok");
    EXPECT_EQ(read_file(image), program + "NEW IMAGE");
    EXPECT_EQ(calls(), std::vector<std::string>{kQuery});

    // Without a package database dpkg is not even asked.
    fs::remove_all(behave);
    // Starts a new log, so that the query of the first installation is not counted for the second.
    fs::create_directories(behave);
    fs::remove_all(admin);
    EXPECT_EQ(install_message(program + "NEWER"), "ok");
    EXPECT_EQ(read_file(image), program + "NEWER");
    // With the database directory gone even the ownership query is left out, unlike in the first
    // half.
    EXPECT_TRUE(calls().empty());
}

TEST_F(DebianRoute, RefusesWhatIsNotADebianPackage) {
    // These bytes start neither a Debian archive nor an ELF program. The query in the log shows
    // that ownership is settled before the content is refused.
    EXPECT_EQ(install_message("\x1f\x8b\x08 not a deb"), "invalid updater binary format");
    EXPECT_EQ(read_file(image), "INSTALLED");
    EXPECT_EQ(calls(), std::vector<std::string>{kQuery});
}

TEST_F(DebianRoute, SameVersionMendsAnInstallationThatDidNotFinish) {
    Control same;
    same.version = "1.0.8";
    // Replaces the complete installation from SetUp. The version is the same as the package's, so
    // the status alone makes the difference to the refusal of an equal version.
    write_status("1.0.8", "install ok half-configured");
    environment.debian.administrator = true;
    EXPECT_EQ(install_message(make_deb(same)), "ok");
    EXPECT_EQ(calls(), (std::vector<std::string>{kQuery, kInstall}));
}

TEST_F(DebianRoute, AnUnfinishedInstallationIsTold) {
    struct Case {
        std::string status;
        bool told;
    };
    // The middle three are stages at which dpkg stopped part of the way. With config-files the
    // package has been removed and its settings remain, so there is nothing to finish.
    const Case cases[] = {
        {"install ok installed", false},      {"install ok unpacked", true},
        {"install ok half-configured", true}, {"install reinstreq half-installed", true},
        {"deinstall ok config-files", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        write_status("1.0.8", c.status);
        auto told = unfinished_package_installation(image.string(), environment);
        // Stops the test on a mismatch; after it, the check below merely selects the rows that
        // have a text.
        ASSERT_EQ(told.has_value(), c.told);
        if (told) {
            EXPECT_NE(told->find("dpkg lists the package as \"" + c.status + "\""), std::string::npos) << *told;
            // The message also has to name the command that completes the installation.
            EXPECT_NE(told->find("sudo dpkg --configure -a"), std::string::npos);
        }
    }
    // Not the package manager's: nothing to tell, dpkg is not asked.
    fs::remove_all(behave);
    fs::create_directories(behave);
    write_status("1.0.8", "install ok unpacked");
    EXPECT_FALSE(unfinished_package_installation((tree / "home/Quillmet.AppImage").string(), environment));
    // A system without quillmet in its database.
    write_file(admin / "status", "");
    EXPECT_FALSE(unfinished_package_installation(image.string(), environment));
}

// A process of the same user replaces the staged package while the
// authorisation prompt waits (the pkexec stand-in holds until the swapper
// says it is done): what the helper is handed is not what was verified, and
// dpkg never sees it.
TEST_F(DebianRoute, ASwapWhileAuthorisationWaitsInstallsNothing) {
    const std::string package = make_deb({});
    // Same name and version as the verified package but without its dependency, so what gives it
    // away is its content and not its control data.
    Control other;
    other.depends.clear();
    const std::string unsigned_package = make_deb(other);
    ASSERT_NE(unsigned_package, package);
    write_file(tree / "unsigned.deb", unsigned_package);
    environment.debian.administrator = false;
    struct Case {
        const char* how;
        std::string message;
    };
    // Three ways to swap: a new file moved over the name, new content in the same file, and a link
    // in place of the file. The last already fails when the helper opens the path, hence the
    // different message.
    const Case cases[] = {
        {"rename",
         "the package was changed by another program after it was verified, while administrator rights "
         "were asked for; nothing was installed"},
        {"rewrite", "the package was changed by another program after it was verified"},
        {"symlink", "the update helper failed: cannot open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove_all(behave);
        fs::create_directories(behave);
        behaviour("pkexec.wait", "");
        // The script waits for "asking", swaps the file, logs its line and creates "answered"
        // last. That order puts the swap after the verification and before the helper starts, and
        // its line after pkexec's in the log. The pattern finds the staged file in its randomly
        // named directory.
        const std::string script = "dir='" + behave.string() + "'; tmp='" + (tree / "tmp").string() + "'; unsigned='" +
                                   (tree / "unsigned.deb").string() + "'; how=" + c.how +
                                   R"SH(
n=0
while [ ! -f "$dir/asking" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done
staged=$(ls -d "$tmp"/quillmet-update-deb-*/package.deb)
case $how in
rename) cp "$unsigned" "$staged.new" && mv -f "$staged.new" "$staged" ;;
rewrite) cat "$unsigned" > "$staged" ;;
symlink) rm -f "$staged" && ln -s "$unsigned" "$staged" ;;
esac
printf 'swapper %s %s
' "$how" "$staged" >> "$dir/calls"
: > "$dir/answered"
)SH";
        pid_t swapper = 0;
        std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                                const_cast<char*>(script.c_str()), nullptr};
        ASSERT_EQ(::posix_spawn(&swapper, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);

        std::string message = install_message(package);
        int status = 0;
        // Collects the child, so that it does not run on into the next row, where behave is
        // deleted and made again.
        ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
        EXPECT_EQ(status, 0);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        // pkexec asked, the swapper swapped, the helper refused: dpkg never ran.
        EXPECT_EQ(calls(),
                  (std::vector<std::string>{kQuery, kPkexec, std::string("swapper ") + c.how + " TMP/package.deb"}));
        EXPECT_FALSE(fs::exists(behave / "seen.deb"));
        EXPECT_EQ(read_file(image), "INSTALLED");
        EXPECT_TRUE(kept_paths.empty());
        EXPECT_TRUE(fs::is_empty(tree / "tmp"));
        EXPECT_TRUE(fs::is_empty(staging));
    }

    // The same wait without a swap installs the verified package.
    fs::remove_all(behave);
    fs::create_directories(behave);
    behaviour("pkexec.wait", "");
    // The answer is there in advance, so pkexec goes on at once. With the swap gone the
    // installation succeeds, which shows that the wait itself was not the cause of the refusals.
    behaviour("answered", "");
    EXPECT_EQ(install_message(package), "ok");
    EXPECT_EQ(read_file(behave / "seen.deb"), package);
}

TEST_F(DebianRoute, TheHelperMustBeRootsOwn) {
    const std::string package = make_deb({});
    environment.debian.administrator = false;
    const std::string missing = "the update helper " + environment.usr_prefix +
                                "/libexec/quillmet/install-update is missing or not root's own; nothing was installed";
    // Write permission for the group is enough to refuse the helper, with the same message as when
    // the file is missing.
    fs::permissions(helper, fs::perms(0775));
    EXPECT_NE(install_message(package).find(missing), std::string::npos);
    fs::remove(helper);
    EXPECT_NE(install_message(package).find(missing), std::string::npos);
    // One query for each of the two attempts and no pkexec: the helper is examined before the user
    // is asked for anything.
    EXPECT_EQ(calls(), (std::vector<std::string>{kQuery, kQuery}));

    // Root's own staged file needs no helper; dpkg still gets the sbin directories.
    fs::remove_all(behave);
    fs::create_directories(behave);
    environment.debian.administrator = true;
    EXPECT_EQ(install_message(package), "ok");
    // Here dpkg gets the staged file itself, under TMP. In the decision table, where the helper is
    // present, root's dpkg gets the copy under STAGE.
    EXPECT_EQ(calls(), (std::vector<std::string>{kQuery, "dpkg --admindir=ADMIN -i TMP/package.deb"}));
    EXPECT_EQ(read_file(behave / "dpkg.path"), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
}

// Every failed attempt used to leave one more copy.
TEST_F(DebianRoute, OneKeptPackageAtMost) {
    // Without these two no rights can be had, which is an outcome that keeps the package.
    for (const auto& name : {"pkexec", "sudo"}) fs::remove(stand_ins / name);
    environment.debian.administrator = false;
    Control next;
    next.version = "1.0.10";
    const std::string first = make_deb({}), second = make_deb(next);
    // The first package comes twice to show that a repeat leaves the one file rather than adding a
    // numbered copy. The third round brings 1.0.10, and the kept 1.0.9 has to go.
    for (const auto& [package, name] :
         {std::pair{first, "quillmet_1.0.9_amd64.deb"}, std::pair{first, "quillmet_1.0.9_amd64.deb"},
          std::pair{second, "quillmet_1.0.10_amd64.deb"}}) {
        EXPECT_NE(install_message(package).find("neither pkexec nor sudo"), std::string::npos);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(kept)) names.push_back(entry.path().filename().string());
        // Compares the whole content of the directory, so an extra copy fails as surely as a
        // missing one.
        EXPECT_EQ(names, std::vector<std::string>{name});
        EXPECT_EQ(read_file(kept / name), package);
    }
    // A file of the same name that is not the package is the user's.
    write_file(kept / "quillmet_1.0.9_amd64.deb", "mine");
    // The name is taken by other content, so the package goes to the same name with " (2)" and the
    // user's file stays as it was.
    EXPECT_NE(install_message(first).find("neither pkexec nor sudo"), std::string::npos);
    EXPECT_EQ(read_file(kept / "quillmet_1.0.9_amd64.deb"), "mine");
    EXPECT_EQ(read_file(kept / "quillmet_1.0.9_amd64 (2).deb"), first);
    // The limit of one still holds: the 1.0.10 kept in the last round of the loop is gone.
    EXPECT_FALSE(fs::exists(kept / "quillmet_1.0.10_amd64.deb"));
}

// After "Restart later", the next check offers the restart when the package
// database already holds the offered version.
TEST_F(DebianRoute, TellsTheInstalledVersion) {
    struct Case {
        std::string status;
        std::optional<std::string> version;
    };
    // The version field reads 1.0.9 in all three rows. It counts as installed only with the
    // complete status, since a restart could not offer a version that is half-configured or
    // removed.
    const Case cases[] = {
        {"install ok installed", "1.0.9"},
        {"install ok half-configured", std::nullopt},
        {"deinstall ok config-files", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        write_status("1.0.9", c.status);
        EXPECT_EQ(installed_package_version(image.string(), environment), c.version);
    }
    // The last row left the package removed, which alone would give an empty answer. With the
    // complete status back, the path is what decides below.
    write_status("1.0.9", "install ok installed");
    EXPECT_EQ(installed_package_version((tree / "home/Quillmet.AppImage").string(), environment), std::nullopt);
}

}  // namespace
}  // namespace quillmet::update
