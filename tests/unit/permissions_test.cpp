/*
 * Covers how a permission answer is kept, named and asked for. An answer is stored per origin and
 * permission, written to a JSON file and read back by a new RememberedPermissions on the same
 * path; what cannot be read counts as not answered, so the user is asked again. The remaining
 * tests check the functions around it: permission names, the origin of a URL, the prompt text, the
 * policy's origins and the spelling languages taken from locale names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "page/permission_prompts.h"
#include "page/remembered_permissions.h"
#include "shell/services/permissions.h"
#include "shell/services/spelling.h"

using quillmet::page::RememberedPermissions;
using shell::Permission;
using shell::PermissionState;

namespace {

constexpr const char* kOrigin = "https://app.example.com";

class AnswersFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep runs and tests that overlap out of each other's files.
        dir_ =
            std::filesystem::temp_directory_path() / ("permissions-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        // The data directory is left uncreated, so a test that calls set first also needs the
        // directories to be made for it.
        path_ = (dir_ / "data" / "permissions.json").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write(const std::string& text) {
        std::filesystem::create_directories(dir_ / "data");
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before a reader opens it.
        std::ofstream(path_, std::ios::binary) << text;
    }
    std::string read() const {
        std::ifstream file(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    // With exceptions off, bad JSON gives a discarded value, which fails the comparison instead of
    // throwing.
    nlohmann::json read_json() const { return nlohmann::json::parse(read(), nullptr, false); }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(AnswersFile, AnswersSurviveANewReaderAndStayPerOriginAndPermission) {
    {
        RememberedPermissions answers(path_);
        EXPECT_FALSE(std::filesystem::exists(path_));  // nothing written before the first answer
        ASSERT_TRUE(answers.set(kOrigin, Permission::notifications, true));
        ASSERT_TRUE(answers.set(kOrigin, Permission::camera, false));
        ASSERT_TRUE(answers.set("https://other.example.com:8443", Permission::notifications, false));
    }
    // A second object on the same path has only the file to go by.
    RememberedPermissions again(path_);
    EXPECT_EQ(again.get(kOrigin, Permission::notifications), PermissionState::granted);
    EXPECT_EQ(again.get(kOrigin, Permission::camera), PermissionState::denied);
    EXPECT_EQ(again.get(kOrigin, Permission::microphone), PermissionState::ask);
    // The port is part of the origin, so the answer for the same host without one does not apply.
    EXPECT_EQ(again.get("https://app.example.com:8443", Permission::notifications), PermissionState::ask);
    EXPECT_EQ(again.answers_for(Permission::notifications),
              (std::vector<std::pair<std::string, bool>>{{kOrigin, true}, {"https://other.example.com:8443", false}}));

    struct stat info{};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Written through a temporary file: none is left beside it.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "data")) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(AnswersFile, ResetForgetsEverything) {
    RememberedPermissions answers(path_);
    ASSERT_TRUE(answers.set(kOrigin, Permission::geolocation, true));
    ASSERT_TRUE(answers.reset());
    EXPECT_EQ(answers.get(kOrigin, Permission::geolocation), PermissionState::ask);
    // Reset leaves a valid file with no answers rather than deleting it.
    EXPECT_EQ(read_json(), (nlohmann::json{{"version", 1}, {"answers", nlohmann::json::object()}}));
    EXPECT_EQ(RememberedPermissions(path_).get(kOrigin, Permission::geolocation), PermissionState::ask);
}

TEST_F(AnswersFile, AFileThatIsNotOursMeansAskAgainAndIsRewritten) {
    // A valid entry, so that in the case using it the version number is the only thing wrong.
    const std::string good_entry = std::string("{\"") + kOrigin + "\": {\"notifications\": \"allow\"}}";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut short", R"({"version": 1, "answers": {"https://app.exa)"},
        {"binary", std::string("\x00\xff\xfe{", 4)},
        {"an array", "[1, 2]"},
        {"another version", R"({"version": 2, "answers": )" + good_entry + "}"},
        {"no answers", R"({"version": 1})"},
        {"unknown permission", R"({"version": 1, "answers": {"https://app.example.com": {"telepathy": "allow"}}})"},
        {"unknown answer", R"({"version": 1, "answers": {"https://app.example.com": {"camera": "maybe"}}})"},
        {"answer not text", R"({"version": 1, "answers": {"https://app.example.com": {"camera": true}}})"},
        {"not an origin", R"({"version": 1, "answers": {"https://app.example.com/x": {"camera": "allow"}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        RememberedPermissions answers(path_);
        EXPECT_EQ(answers.get(kOrigin, Permission::notifications), PermissionState::ask);
        EXPECT_EQ(answers.get(kOrigin, Permission::camera), PermissionState::ask);
        // No answer was set, so the file was already replaced by opening and asking.
        EXPECT_EQ(read_json(), (nlohmann::json{{"version", 1}, {"answers", nlohmann::json::object()}}));
    }
}

TEST_F(AnswersFile, AnUnwritablePlaceKeepsTheAnswerForThisRun) {
    // A directory where the file should be: it can be neither read nor replaced.
    std::filesystem::create_directories(path_);
    RememberedPermissions answers(path_);
    EXPECT_EQ(answers.get(kOrigin, Permission::notifications), PermissionState::ask);
    // The return value reports that saving failed, while the answer is still held in memory for
    // later calls to get.
    EXPECT_FALSE(answers.set(kOrigin, Permission::notifications, true));
    EXPECT_EQ(answers.get(kOrigin, Permission::notifications), PermissionState::granted);
}

TEST(PermissionNames, RoundTripAndPageNames) {
    for (Permission p : {Permission::notifications, Permission::clipboard_read, Permission::camera,
                         Permission::microphone, Permission::screen_capture, Permission::geolocation})
        EXPECT_EQ(shell::permission_from_name(shell::permission_name(p)), p);
    EXPECT_EQ(shell::permission_from_name("clipboard-read"), Permission::clipboard_read);
    EXPECT_EQ(shell::permission_from_name("push"), std::nullopt);
}

// Spellings of one origin must come out equal, as answers are kept under the origin's text: the
// host is lower-cased and the default port 443 dropped, while 9443 stays. A URL without a host
// gives an empty string.
TEST(PermissionOrigins, SchemeHostAndPortOnly) {
    struct Case {
        const char* url;
        const char* origin;
    } cases[] = {
        {"https://App.Example.com/path?q#f", "https://app.example.com"},
        {"https://app.example.com:443/", "https://app.example.com"},
        {"https://127.0.0.1:9443/x", "https://127.0.0.1:9443"},
        {"http://app.example.com/", "http://app.example.com"},
        {"offline:", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::origin_of(c.url), c.origin) << c.url;
}

// Each permission brings its own phrase, and the list is joined with commas and a final "and":
// three give "show notifications, use your microphone and know your location". Camera and
// microphone together share one "use your".
TEST(PermissionPrompt, NamesTheAppThePermissionsAndTheOrigin) {
    auto prompt = quillmet::page::permission_prompt("Quillmet", kOrigin, {Permission::camera, Permission::microphone});
    EXPECT_EQ(prompt.title, "Quillmet");
    EXPECT_EQ(prompt.text, "Allow Quillmet to use your camera and microphone?");
    EXPECT_EQ(prompt.secondary_text,
              "Asked by https://app.example.com. Quillmet remembers your answer until you choose "
              "Settings \u2192 Reset Permissions.");
    EXPECT_EQ(prompt.allow_label, "Allow");
    EXPECT_EQ(prompt.block_label, "Block");
    EXPECT_EQ(quillmet::page::permission_prompt("Quillmet", kOrigin, {Permission::clipboard_read}).text,
              "Allow Quillmet to see text and images you copy?");
    EXPECT_EQ(quillmet::page::permission_prompt(
                  "Quillmet", kOrigin, {Permission::notifications, Permission::microphone, Permission::geolocation})
                  .text,
              "Allow Quillmet to show notifications, use your microphone and know your location?");
}

TEST(PermissionPolicy, AsksOnlyTheWebApplicationOrigin) {
    // The trailing slash goes and the non-default port stays, as in origin_of.
    auto policy = quillmet::page::permission_policy("Quillmet", "https://app.example.com:8443/", nullptr);
    EXPECT_EQ(policy.origins, (std::vector<std::string>{"https://app.example.com:8443"}));
}

// Only names with both language and region count. The encoding and modifier are cut off and
// repeats dropped, in the order given: pt_BR.UTF-8@euro and pt_BR give one pt_BR, then en_GB
// follows. When nothing is left, as with C or a bare de, the result is en_US.
TEST(SpellingLanguages, FromTheLocaleNames) {
    struct Case {
        std::vector<const char*> names;
        std::vector<std::string> languages;
    } cases[] = {
        {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, {"de_DE"}},
        {{"pt_BR.UTF-8@euro", "pt_BR", "en_GB.UTF-8", "en_GB", "pt", "en", "C"}, {"pt_BR", "en_GB"}},
        {{"sr_RS@latin", "sr_RS", "sr", "C"}, {"sr_RS"}},
        {{"fil_PH", "fil", "C"}, {"fil_PH"}},
        {{"C.UTF-8", "C"}, {"en_US"}},
        {{"POSIX"}, {"en_US"}},
        {{"de", "C"}, {"en_US"}},
        {{}, {"en_US"}},
    };
    for (auto& c : cases) {
        // The list is read up to a null pointer. Adding it also makes names[0] valid for the empty
        // case.
        c.names.push_back(nullptr);
        EXPECT_EQ(shell::spelling_languages(c.names.data()), c.languages) << (c.names[0] ? c.names[0] : "none");
    }
}

}  // namespace
