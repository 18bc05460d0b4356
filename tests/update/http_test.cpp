/*
 * Runs check() and download() end to end against a local HTTPS server whose replies are scripted
 * per path in a JSON file, and reads the server's request log back to see what was sent. The suite
 * fixture creates the certificate authority, signing key and server once, and every test starts
 * with an empty route table and an empty log. A test publishes its routes, builds a client or an
 * update description around the shared key, and compares the resulting text with the expected one.
 * Plain listeners, refusing ports and a forked tinyproxy play the other ends a client can meet.
 * Some tests wait for real 30 and 60 second limits.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/refusing_port.h"
#include "shell/base/unique_fd.h"
#include "test_support.h"
#include "update/core/client.h"
#include "update/core/download.h"

namespace quillmet::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using quillmet::testing::RefusingPort;

// What `work` returned, and how many seconds it took.
template <typename Work>
std::pair<std::string, double> timed(Work work) {
    // The result goes into a local first, so the second clock reading happens after the work has
    // ended. A steady clock is used because a change to the wall clock must not bend the measured
    // span.
    auto start = std::chrono::steady_clock::now();
    std::string result = work();
    return {result, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// A plain-HTTP listener on loopback that answers every request with `answer`
// and counts the connections it accepted.
class PlainListener {
public:
    // The socket is already listening when the constructor returns, so url() is valid at once and
    // a client may connect even before the thread has reached accept().
    explicit PlainListener(std::string answer) : answer_(std::move(answer)) {
        fd_.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, which asks the kernel to choose a free one; getsockname()
        // below reads back which port it was.
        bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_.get(), 8);
        socklen_t length = sizeof address;
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread captures this and uses fd_, answer_ and accepted_, so the object has to stay
        // at one address until the destructor has joined. Connections are served one after
        // another.
        thread_ = std::thread([this] {
            while (true) {
                shell::UniqueFd client(accept(fd_.get(), nullptr, nullptr));
                // A failed accept() ends the loop; that is what the shutdown() in the destructor
                // brings about.
                if (!client) return;
                // Counted on connecting, before anything is read, so a client that opens a
                // connection but sends no request still shows up in accepted().
                ++accepted_;
                // One read of at most 4096 bytes stands for the whole request. Its content is
                // ignored, since the answer is the same for every path.
                char buffer[4096];
                (void)!read(client.get(), buffer, sizeof buffer);
                (void)!write(client.get(), answer_.data(), answer_.size());
            }
        });
    }
    ~PlainListener() {
        // Wakes the accept() of the thread; the socket closes once the thread is done with it.
        shutdown(fd_.get(), SHUT_RDWR);
        // The join has to finish before the members go away: the thread still uses the socket and
        // the answer, and destroying a std::thread that is still joinable terminates the process.
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int accepted() const { return accepted_; }

private:
    std::string answer_;
    shell::UniqueFd fd_;
    int port_ = 0;
    // Atomic because the listener's thread increments it while the test thread reads it.
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Content-Length is the body's size in bytes, and the Connection: close header matches the
// listener, which handles one request per connection.
std::string http_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The server, key and certificates are shared by all tests of the suite, so a test changes replies
// by rewriting the routes file, and relies on the running server picking up the new content.
class UpdateHttps : public ::testing::Test {
protected:
    // The order matters: the later objects use paths below the tree, and the server is given the
    // certificates and both file names. The routes file gets an empty object first, so it is valid
    // JSON when the server starts.
    static void SetUpTestSuite() {
        tree = new testing::TempTree();
        pki = new testing::TestPki(tree->path() / "pki");
        key = new testing::MinisignKey(tree->path() / "key");
        routes_file = new fs::path(tree->path() / "routes.json");
        log_file = new fs::path(tree->path() / "requests.jsonl");
        testing::write_file(*routes_file, "{}");
        server = new testing::HttpsServer(*pki, *routes_file, *log_file);
    }
    // Deletes in the reverse order of creation: the server goes before the certificates and paths
    // it was given, and the tree goes last because the rest lives below it.
    static void TearDownTestSuite() {
        delete server;
        delete log_file;
        delete routes_file;
        delete key;
        delete pki;
        delete tree;
    }
    // Without this, requests() would also return what earlier tests sent, and expectations on the
    // number of requests would fail. The temporary stream empties the log on opening and is closed
    // at the end of the statement.
    void SetUp() override {
        testing::write_file(*routes_file, "{}");
        std::ofstream(*log_file, std::ios::trunc).flush();
    }

    // Replaces the whole table, so routes from an earlier call in the same test are gone. A path
    // that is not listed gets a 404, which the download of /missing relies on.
    static void set_routes(const json& routes) { testing::write_file(*routes_file, routes.dump()); }

    // Parses the log afresh on each call, one JSON object per line. The result is a snapshot, so
    // call it once the transfer of interest has ended.
    static std::vector<json> requests() {
        std::vector<json> out;
        std::ifstream in(*log_file);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }
    // Headers are logged as [name, value] pairs. Names are compared with their exact case, and of
    // a repeated header only the first value is returned, so duplicates have to be counted
    // separately.
    static std::optional<std::string> header_of(const json& request, const std::string& name) {
        for (const auto& header : request["headers"])
            if (header[0].get<std::string>() == name) return header[1].get<std::string>();
        return std::nullopt;
    }

    // The default url and signature are only fillers: check() reports them without fetching or
    // verifying the package, so tests that stop at the check can leave them alone.
    static json manifest(const std::string& version, const std::string& url = "https://h/p",
                         const std::string& signature = "sig") {
        return {{"version", version}, {"url", url}, {"signature", signature}};
    }
    // The body is stored as serialised text, not as a nested object. Tests that need a body that
    // is not JSON, or extra fields such as a delay, write the route out themselves.
    static json route(const json& body, int status = 200) { return {{"status", status}, {"body", body.dump()}}; }
    // json::array is spelled out because nlohmann turns a braced list of pairs that start with a
    // string into an object, while the headers have to be a list of [name, value] pairs.
    static json redirect(int status, const std::string& location) {
        return {{"status", status}, {"headers", json::array({json::array({"Location", location})})}};
    }

    UpdateClient client_for(std::vector<std::string> paths, ClientOverrides overrides = {}) const {
        UpdaterSettings settings;
        for (auto& path : paths)
            settings.endpoints.push_back(
                path.starts_with("https://") || path.starts_with("http://") ? path : server->url(path));
        settings.pubkey = key->pubkey_b64();
        ClientContext context{SemVer::parse("1.0.8").value(), pki->ca_pem, std::string("/nonexistent/Q.AppImage")};
        return build_client(settings, context, std::move(overrides)).value();
    }

    // The trusted comment the release tool writes for 1.0.9.
    static constexpr const char* kSignedAs109 = "timestamp:1\tfile:quillmet_1.0.9_amd64.deb\thashed\tversion:1.0.9";

    // A package offered as 1.0.9 to the running 1.0.8.
    static UpdateDescription package_description(const std::string& url, const std::string& signature) {
        // Filled in by hand instead of by check(), so a download test needs no manifest route. The
        // key and the CA have to be the suite's own, or the download would fail before reaching
        // the behaviour under test.
        UpdateDescription description;
        description.download_url = url;
        description.signature = signature;
        description.pubkey = key->pubkey_b64();
        description.ca_bundle_pem = pki->ca_pem;
        description.current_version = "1.0.8";
        description.version = "1.0.9";
        return description;
    }

    // Pointers rather than objects, so that creation and destruction happen in the suite hooks
    // above and not during static initialisation and program exit.
    static inline testing::TempTree* tree = nullptr;
    static inline testing::TestPki* pki = nullptr;
    static inline testing::MinisignKey* key = nullptr;
    static inline fs::path* routes_file = nullptr;
    static inline fs::path* log_file = nullptr;
    static inline testing::HttpsServer* server = nullptr;
};

// Folds the three possible results of a check into one string that tables can compare: a failure
// gives "error: " and its message, an empty optional gives "none", and an offer gives, for
// example, "update 1.1.0".
std::string outcome(const shell::Result<std::optional<UpdateDescription>>& result) {
    if (!result) return "error: " + result.error().message;
    return *result ? "update " + (*result)->version : "none";
}

// Endpoints are asked in order. A usable manifest or a 204 settles the check, while another
// status, a malformed manifest or a failed connection moves on to the next endpoint. When none
// settles it, a remembered error is reported, or the general message if there were only bad
// statuses.
TEST_F(UpdateHttps, EndpointLoopRules) {
    RefusingPort refusing;
    std::string refused = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/latest.json";
    // The versions are chosen around the running 1.0.8. "vv1.0.8" equals it once the leading
    // letters are dropped, so it is no update. "1.0.8+1" does count as newer, although SemVer
    // precedence itself ignores build metadata.
    set_routes({
        {"/valid", route(manifest("1.1.0"))},
        {"/same", route(manifest("vv1.0.8"))},
        {"/older", route(manifest("1.0.7"))},
        {"/build-higher", route(manifest("1.0.8+1"))},
        {"/nothing", {{"status", 204}}},
        {"/gone", {{"status", 404}, {"body", "no"}}},
        {"/server-error", {{"status", 500}, {"body", "no"}}},
        {"/not-json", {{"status", 200}, {"body", "<html>"}}},
        {"/bad-manifest", route(json{{"version", "1.1"}})},
        {"/slow", {{"status", 200}, {"body", manifest("9.0.0").dump()}, {"delay_ms", 3000}}},
    });
    struct Case {
        std::vector<std::string> endpoints;
        std::string expected;
    };
    // Order inside a list is what most rows are about. With /bad-manifest then /gone, the later
    // 404 does not replace the remembered parse error for "1.1", so that error is reported. With
    // /valid then /bad-manifest, the later endpoint cannot undo the earlier offer.
    const Case cases[] = {
        {{"/valid"}, "update 1.1.0"},
        {{"/same"}, "none"},
        {{"/older"}, "none"},
        {{"/build-higher"}, "update 1.0.8+1"},
        {{"/nothing", "/valid"}, "none"},
        {{refused, "/nothing"}, "none"},
        {{"/bad-manifest", "/nothing"}, "none"},
        {{"/gone"}, "error: Could not fetch a valid release JSON from the remote"},
        {{"/gone", "/server-error", "/valid"}, "update 1.1.0"},
        {{"/bad-manifest", "/valid"}, "update 1.1.0"},
        {{"/bad-manifest", "/gone"},
         "error: invalid value for `version`: unexpected end of input while parsing version: \"1.1\""},
        {{"/valid", "/bad-manifest"}, "update 1.1.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(check(client_for(c.endpoints))), c.expected) << ::testing::PrintToString(c.endpoints);
    }

    // A body that is not JSON ends the check at once: the next endpoint is never asked.
    std::ofstream(*log_file, std::ios::trunc).flush();
    // The log was emptied just before because the table above had filled it; the single entry
    // expected below then belongs to this check alone.
    auto not_json = check(client_for({"/not-json", "/valid"}));
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().message.starts_with("error decoding response body: ")) << not_json.error().message;
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0]["path"], "/not-json");

    // A refused connection is remembered and reported when nothing better follows.
    auto refused_only = check(client_for({refused, "/gone"}));
    ASSERT_FALSE(refused_only);
    // The first letter is left out so that both "Connect" and "connect" match.
    EXPECT_NE(refused_only.error().message.find("onnect"), std::string::npos) << refused_only.error().message;

    // A timed-out endpoint is forgotten once a later one answers.
    ClientOverrides quick;
    // A tenth of the 3000 ms that /slow waits before answering, so that endpoint times out. The
    // first check recovers through /valid; the second has nothing to fall back on and reports the
    // timeout.
    quick.timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(outcome(check(client_for({"/slow", "/valid"}, quick))), "update 1.1.0");
    auto timed_out = check(client_for({"/slow"}, quick));
    ASSERT_FALSE(timed_out);
    EXPECT_NE(timed_out.error().message.find("imeout"), std::string::npos) << timed_out.error().message;
}

// Follows one manifest through to the description handed to the caller, and checks from the log
// that the templated URL and the headers went out as intended.
TEST_F(UpdateHttps, DescribesTheOfferedUpdate) {
    // The version comes under the key "name" and with a leading v, and the expectations want it as
    // 2.0.0-beta.1. The url and signature at the top level are decoys: the entry for the platform
    // has to win over them.
    json body = {{"name", "v2.0.0-beta.1"},
                 {"notes", "New editor"},
                 {"pub_date", "2024-06-01T12:30:00.500+00:00"},
                 {"url", "https://top/ignored"},
                 {"signature", "ignored"},
                 {"platforms",
                  {{"linux-x86_64", {{"url", "https://dl.example/q.tar.gz"}, {"signature", "linux-sig"}}},
                   {"custom", {{"url", "https://dl.example/c"}, {"signature", "custom-sig"}}}}}};
    // These paths are the expanded form of the template used below. A placeholder left as it is,
    // or filled with another value, would ask for an unlisted path and fail the check.
    set_routes({{"/m/linux/x86_64/1.0.8", route(body)},
                {"/m/custom/x86_64/1.0.8", route(body)},
                {"/no-platform",
                 route(json{{"version", "2.0.0"},
                            {"platforms", {{"darwin-x86_64", {{"url", "https://x/"}, {"signature", "s"}}}}}})}});

    ClientOverrides overrides;
    overrides.headers = {{"X-Channel", "beta"}};
    auto result = check(client_for({"/m/{{target}}/{{arch}}/{{current_version}}"}, overrides));
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(*result);
    const auto& description = **result;
    EXPECT_EQ(description.current_version, "1.0.8");
    EXPECT_EQ(description.version, "2.0.0-beta.1");
    // The date is normalised: the offset +00:00 becomes Z, and the fraction .500 loses its
    // trailing zeros.
    EXPECT_EQ(description.date, "2024-06-01T12:30:00.5Z");
    EXPECT_EQ(description.notes, "New editor");
    EXPECT_EQ(description.target, "linux");
    EXPECT_EQ(description.download_url, "https://dl.example/q.tar.gz");
    EXPECT_EQ(description.signature, "linux-sig");
    // Compared as parsed JSON, so key order and spacing play no part.
    EXPECT_EQ(description.raw_json, body);
    EXPECT_EQ(description.install_path, "/nonexistent/Q.AppImage");
    EXPECT_EQ(description.headers, (Headers{{"X-Channel", "beta"}}));
    // The overrides set no timeout, and the description has to carry that absence on instead of
    // some default.
    EXPECT_FALSE(description.timeout);
    EXPECT_EQ(description.pubkey, key->pubkey_b64());

    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header_of(sent[0], "User-Agent"), "quillmet-updater/2.9.0");
    EXPECT_EQ(header_of(sent[0], "Accept"), "application/json");
    EXPECT_EQ(header_of(sent[0], "X-Channel"), "beta");

    // A custom target names both the placeholder and the platform key; an
    // Accept of the caller's is the only one sent.
    ClientOverrides custom;
    // The default target fills the placeholder with "linux" but looks up the platform key
    // "linux-x86_64". A target given by the caller is used as it stands in both places, with no
    // architecture added to the key.
    custom.target = "custom";
    custom.headers = {{"Accept", "application/vnd.q+json"}};
    std::ofstream(*log_file, std::ios::trunc).flush();
    auto custom_result = check(client_for({"/m/{{target}}/{{arch}}/{{current_version}}"}, custom));
    ASSERT_TRUE(custom_result && *custom_result);
    EXPECT_EQ((*custom_result)->signature, "custom-sig");
    EXPECT_EQ((*custom_result)->target, "custom");
    EXPECT_EQ(header_of(requests()[0], "Accept"), "application/vnd.q+json");
    int accepts = 0;
    // Kept in a local because, before C++23, a range-for over requests()[0]["headers"] would walk
    // through a vector that has already been destroyed.
    auto custom_sent = requests();
    for (const auto& header : custom_sent[0]["headers"]) accepts += header[0].get<std::string>() == "Accept";
    EXPECT_EQ(accepts, 1);

    // The manifest is well formed and newer, but lists only darwin-x86_64. That is an error and
    // not "none", and the message names the key that was looked up.
    EXPECT_EQ(outcome(check(client_for({"/no-platform"}))),
              "error: the platform `linux-x86_64` was not found on the response `platforms` object");
}

// A comparator from the caller replaces the rule that only newer versions count. The first one
// accepts any version other than 1.0.8, so the older 1.0.0 is offered; the second declines, and
// the same manifest yields "none".
TEST_F(UpdateHttps, ComparatorDecides) {
    set_routes({{"/older", route(manifest("1.0.0"))}});
    ClientOverrides overrides;
    overrides.comparator = [](const SemVer& current, const Manifest& manifest) { return manifest.version != current; };
    EXPECT_EQ(outcome(check(client_for({"/older"}, overrides))), "update 1.0.0");
    overrides.comparator = [](const SemVer&, const Manifest&) { return false; };
    EXPECT_EQ(outcome(check(client_for({"/older"}, overrides))), "none");
}

// The system's trust settings must not widen the roots handed to the client. The environment
// variables name a CA that would make the connection succeed, so a client that honoured them would
// fail this test.
TEST_F(UpdateHttps, TrustsOnlyTheGivenRoots) {
    set_routes({{"/valid", route(manifest("1.1.0"))}});
    // A proper CA that did not sign the server's certificate. Its PEM can be loaded, so the
    // failure comes from the certificate chain and not from parsing the roots.
    testing::TestPki stranger(tree->path() / "stranger");
    // The environment points OpenSSL at the server's CA; it must not count.
    ::setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
    ::setenv("SSL_CERT_DIR", pki->ca_cert.parent_path().c_str(), 1);
    // client_for() passes the suite's own CA each time, so the client is put together by hand here
    // to vary the roots.
    UpdaterSettings settings;
    settings.endpoints = {server->url("/valid")};
    settings.pubkey = key->pubkey_b64();
    // Refused for the certificate, before any request reached the server.
    const std::pair<std::string, const char*> cases[] = {
        {stranger.ca_pem, "SSL certificate problem: unable to get local issuer certificate"},
        {std::string(), "Problem with the SSL CA cert"},
    };
    for (const auto& [roots, failure] : cases) {
        SCOPED_TRACE(failure);
        std::ofstream(*log_file, std::ios::trunc).flush();
        ClientContext context{SemVer::parse("1.0.8").value(), roots, std::string("/x")};
        auto result = check(build_client(settings, context).value());
        ASSERT_FALSE(result) << "trusted without the roots";
        EXPECT_NE(result.error().message.find(failure), std::string::npos) << result.error().message;
        EXPECT_EQ(requests().size(), 0u);
    }
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    // The same endpoint answers once the right roots are given, which shows that the failures
    // above were due to the roots. The variables are gone by now, so they play no part in this
    // success.
    EXPECT_EQ(outcome(check(client_for({"/valid"}))), "update 1.1.0");
}

// The proxy refuses every connection, so an error means that the proxy was used, and a success
// means that the server was reached directly.
TEST_F(UpdateHttps, UsesProxies) {
    set_routes({{"/valid", route(manifest("1.1.0"))}});
    RefusingPort refusing;
    std::string dead_proxy = "http://127.0.0.1:" + std::to_string(refusing.port());
    ClientOverrides overrides;
    overrides.proxy = dead_proxy;
    EXPECT_TRUE(outcome(check(client_for({"/valid"}, overrides))).starts_with("error: "));
    ::setenv("https_proxy", dead_proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    EXPECT_TRUE(outcome(check(client_for({"/valid"}))).starts_with("error: "));
    ::unsetenv("https_proxy");
    EXPECT_EQ(outcome(check(client_for({"/valid"}))), "update 1.1.0");
}

// tinyproxy on a loopback port, logging each connection it makes.
class Tinyproxy {
public:
    // Each attempt writes a configuration for a fresh port, forks tinyproxy and polls until the
    // port accepts: at most 200 polls 50 ms apart, about 10 s. If all five attempts fail, the
    // constructor still returns, with pid_ at -1, so the caller has to ask running().
    Tinyproxy(const fs::path& dir, int allowed_port) : log_(dir / "tinyproxy.log") {
        fs::create_directories(dir);
        // A port that was free a moment ago; tried again should another process take it first.
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            int port = free_port();
            // ConnectPort limits tunnels to the given port, here the test server's. LogLevel
            // Connect is needed for the lines that connects() counts; a quieter level would leave
            // the count at zero.
            testing::write_file(dir / "tinyproxy.conf", "Port " + std::to_string(port) +
                                                            "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                                                            log_.string() +
                                                            "\"\nLogLevel Connect\nMaxClients 8\n"
                                                            "Allow 127.0.0.1\nConnectPort " +
                                                            std::to_string(allowed_port) + "\n");
            pid_t pid = fork();
            if (pid == 0) {
                // With -d tinyproxy stays in the foreground, so the forked process is the proxy
                // itself and the destructor can signal it and wait for it.
                execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").c_str(), nullptr);
                // Reached only if execl() fails. _exit() skips the exit handlers and stream
                // buffers that the child copied from the test process.
                _exit(127);
            }
            for (int i = 0; i < 200; ++i) {
                // pid_ is set only when the port accepts connections, so it doubles as the success
                // flag: it ends the outer loop and is what running() reports.
                if (accepts(port)) {
                    pid_ = pid;
                    port_ = port;
                    break;
                }
                // WNOHANG makes waitpid() return 0 while the child is alive. Its pid means that
                // tinyproxy has already exited, for instance because the port was taken, so
                // further polling is pointless.
                if (waitpid(pid, nullptr, WNOHANG) == pid) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ < 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    ~Tinyproxy() {
        // The guard matters because pid_ is -1 when nothing was started, and kill() with -1
        // signals every process the user is allowed to signal. The wait afterwards reaps the
        // child.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // The tunnels it opened so far.
    int connects() const {
        // Reads the log from the start each time, so the count runs over the proxy's whole life
        // and callers compare two readings.
        std::ifstream in(log_);
        int count = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("Established connection to host \"127.0.0.1\"") != std::string::npos) ++count;
        return count;
    }

private:
    // Binding to port 0 lets the kernel pick an unused port. The descriptor closes on return,
    // which releases the port for tinyproxy to bind.
    static int free_port() {
        shell::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    // A completed connect is the whole test. No request is sent, so tinyproxy opens no tunnel and
    // connects() is not disturbed.
    static bool accepts(int port) {
        shell::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(std::uint16_t(port));
        return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    fs::path log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// With no proxy variable and no caller proxy, the desktop's proxy settings
// apply, as they do for the web view: GNOME's org.gnome.system.proxy, read by
// GLib's proxy resolver from a keyfile settings backend the way a session's
// settings daemon would keep them. Each case runs in a process of its own,
// since the resolver reads the settings once.
TEST_F(UpdateHttps, UsesTheDesktopsProxyWhenNoneIsSet) {
    if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    set_routes({{"/valid", route(manifest("1.1.0"))}});
    const int server_port = std::stoi(server->url("").substr(server->url("").rfind(':') + 1));
    Tinyproxy proxy(tree->path() / "tinyproxy", server_port);
    ASSERT_TRUE(proxy.running());
    RefusingPort refusing;
    const std::string dead = "http://" + refusing.address();
    struct Case {
        const char* what;
        std::string mode;          // the desktop's proxy mode
        int desktop_port;          // its https proxy
        std::string ignore_hosts;  // as GSettings writes a list
        std::string variable;      // https_proxy, empty for none
        std::string caller;        // the caller's proxy, empty for none
        std::string expected;
        int tunnels;  // connections tinyproxy made for it
    };
    // The tunnel count tells a check that went through tinyproxy from one that got the same answer
    // directly: the last two rows expect the update with 0 tunnels although the proxy is up. Rows
    // that pair the live proxy with a dead one show which setting won, since the wrong choice
    // turns success into failure or the reverse.
    const Case cases[] = {
        {"the desktop's proxy", "manual", proxy.port(), "@as []", "", "", "update 1.1.0", 1},
        {"the desktop's proxy, when it is down, fails the check", "manual", refusing.port(), "@as []", "", "",
         "error: ", 0},
        {"a variable comes first", "manual", refusing.port(), "@as []", proxy.url(), "", "update 1.1.0", 1},
        {"a variable comes first, also when it fails", "manual", proxy.port(), "@as []", dead, "", "error: ", 0},
        {"the caller's proxy comes first", "manual", refusing.port(), "@as []", "", proxy.url(), "update 1.1.0", 1},
        {"no proxy on the desktop", "none", proxy.port(), "@as []", "", "", "update 1.1.0", 0},
        {"a host the desktop leaves out", "manual", proxy.port(), "['127.0.0.1']", "", "", "update 1.1.0", 0},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = tree->path() / ("desktop-" + std::to_string(serial++));
        // GLib's keyfile backend looks for this path below XDG_CONFIG_HOME, which the child sets
        // to the case's own directory. Values are in GVariant text form, so strings need their
        // quotes and "@as []" is an empty list with its type spelled out.
        testing::write_file(config / "glib-2.0/settings/keyfile",
                            "[system/proxy]\nmode='" + c.mode + "'\nignore-hosts=" + c.ignore_hosts +
                                "\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=" + std::to_string(c.desktop_port) +
                                "\n");
        auto result = config / "result";
        const int before = proxy.connects();
        pid_t pid = fork();
        if (pid == 0) {
            // A proxy variable inherited from the shell that runs the tests would come before the
            // desktop's settings, so all spellings are removed first and only the case's own value
            // is put back.
            for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                                     "NO_PROXY", "no_proxy"})
                ::unsetenv(name);
            if (!c.variable.empty()) ::setenv("https_proxy", c.variable.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
            ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
            ClientOverrides overrides;
            if (!c.caller.empty()) overrides.proxy = c.caller;
            // The outcome travels through a file because the child has its own copy of memory:
            // neither variables nor failed expectations recorded there would reach the parent.
            testing::write_file(result, outcome(check(client_for({"/valid"}, overrides))));
            // Ends the copy here, before it can carry on with the remaining cases and tests or run
            // the suite's teardown a second time.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that crashed or threw is caught here, before its result file is read.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Only the beginning is compared, so the rows that expect "error: " leave the exact
        // wording of the failure open.
        EXPECT_TRUE(testing::read_file(result).starts_with(c.expected)) << testing::read_file(result);
        // tinyproxy logs a tunnel as it opens it; the check has finished by then.
        EXPECT_EQ(proxy.connects() - before, c.tunnels);
    }
}

// Records what download() reports: the size of each chunk with the total announced for it, and how
// often the finish callback ran. The callbacks capture this, so the object has to outlive the
// download and must not be moved meanwhile.
struct Progress {
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    // A count and not a flag, so that a second call would be noticed.
    int finished = 0;
    ChunkCallback on_chunk() {
        return [this](std::size_t size, std::optional<std::uint64_t> total) { chunks.emplace_back(size, total); };
    }
    std::function<void()> on_finish() {
        return [this] { ++finished; };
    }
};

// Sends the same 300 bytes with different framing, then with altered content, and checks the
// callbacks as well as the result in each case.
TEST_F(UpdateHttps, DownloadsAndVerifies) {
    std::string package(300, '\0');
    // Since 7 is odd, i * 7 modulo 256 runs through all 256 byte values before repeating. The
    // package therefore holds zero bytes, from index 0 on, and would be cut short by code that
    // treats it as text.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = char(i * 7);
    std::string signature = key->sign_b64(package, false, kSignedAs109);
    std::string altered = package;
    // XOR with a non-zero value is sure to change the byte, while the length stays at 300, so only
    // the signature can tell this package from the real one.
    altered[150] ^= 0x55;
    // The bodies go in as base64 because the route table is JSON, and nlohmann's dump() throws on
    // strings that are not valid UTF-8.
    set_routes({
        {"/sized",
         {{"status", 200},
          {"body_b64", testing::base64(package)},
          {"chunks", {100, 150, 50}},
          {"chunk_delay_ms", 150}}},
        {"/chunked", {{"status", 200}, {"body_b64", testing::base64(package)}, {"chunked", true}}},
        {"/plus", {{"status", 200}, {"body_b64", testing::base64(package)}, {"content_length", "+300"}}},
        {"/altered", {{"status", 200}, {"body_b64", testing::base64(altered)}}},
        {"/slow", {{"status", 200}, {"body_b64", testing::base64(package)}, {"delay_ms", 3000}}},
    });
    auto description_for = [&](const std::string& path) {
        UpdateDescription description = package_description(server->url(path), signature);
        description.headers = {{"X-From", "description"}};
        return description;
    };
    std::vector<unsigned char> expected(package.begin(), package.end());

    {
        Progress progress;
        auto bytes = download(description_for("/sized"), progress.on_chunk(), progress.on_finish(),
                              DownloadOptions{{{"X-Extra", "1"}}, std::nullopt, {}});
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(bytes->flatten(), expected);
        using Chunks = decltype(progress.chunks);
        // The server's 150 ms pauses keep the chunks apart, so the callback sees the same sizes:
        // 100 + 150 + 50 = 300, each with the announced total. Without the pauses, neighbouring
        // chunks could arrive as one.
        EXPECT_EQ(progress.chunks, (Chunks{{100, 300}, {150, 300}, {50, 300}}));
        EXPECT_EQ(progress.finished, 1);
        auto sent = requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(header_of(sent[0], "Accept"), "application/octet-stream");
        EXPECT_EQ(header_of(sent[0], "User-Agent"), "quillmet-updater/2.9.0");
        // Headers from the description and from the download options are both sent; neither set
        // replaces the other.
        EXPECT_EQ(header_of(sent[0], "X-From"), "description");
        EXPECT_EQ(header_of(sent[0], "X-Extra"), "1");
    }
    for (const char* path : {"/chunked", "/plus"}) {
        Progress progress;
        auto bytes = download(description_for(path), progress.on_chunk(), progress.on_finish());
        ASSERT_TRUE(bytes) << path << ": " << bytes.error().message;
        EXPECT_EQ(bytes->flatten(), expected) << path;
        // Only the sum is checked here, because these routes set no pauses and the chunk borders
        // depend on how the data happens to arrive.
        std::size_t total = 0;
        for (const auto& [size, length] : progress.chunks) {
            total += size;
            // Without a Content-Length no total is reported; "+300" is one.
            EXPECT_EQ(length, std::string(path) == "/plus" ? std::optional<std::uint64_t>(300) : std::nullopt) << path;
        }
        EXPECT_EQ(total, 300u);
        EXPECT_EQ(progress.finished, 1);
    }
    {
        Progress progress;
        // This path is not in the table, so the server answers 404. The status is judged before
        // the body is reported, hence no chunk and no finish below.
        auto bytes = download(description_for("/missing"), progress.on_chunk(), progress.on_finish());
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().message, "`Download request failed with status: 404 Not Found`");
        EXPECT_TRUE(progress.chunks.empty());
        EXPECT_EQ(progress.finished, 0);
    }
    {
        Progress progress;
        auto bytes = download(description_for("/altered"), progress.on_chunk(), progress.on_finish());
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().message, "The signature verification failed");
        // The finish callback ran although the download failed: it marks the end of the transfer,
        // and the signature is verified after that. A caller must not take it for success.
        EXPECT_EQ(progress.finished, 1);
    }
    {
        Progress progress;
        // The options limit this transfer to 300 ms while the server waits 3000 ms, so it is cut
        // off before it can finish and the finish callback stays silent.
        auto bytes = download(description_for("/slow"), progress.on_chunk(), progress.on_finish(),
                              DownloadOptions{{}, std::chrono::milliseconds(300), {}});
        ASSERT_FALSE(bytes);
        EXPECT_NE(bytes.error().message.find("imeout"), std::string::npos) << bytes.error().message;
        EXPECT_EQ(progress.finished, 0);
    }
}

// A manifest nested deeper than the reader allows is refused with a message;
// it used to overflow the stack when the document was copied and written out.
TEST_F(UpdateHttps, RefusesDeeplyNestedManifests) {
    auto nested = [](std::size_t depth) {
        // `depth` levels in all: the manifest object and depth - 1 arrays in "x".
        return R"({"version":"99.0.0","url":"https://h/p","signature":"s","x":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    struct Case {
        std::size_t depth;
        std::string expected;
    };
    // The first two rows sit on either side of the limit. The deep ones are short in bytes: 300000
    // levels need about 600 KB, far below the 4 MiB allowed for a manifest, so it is the depth
    // that refuses them and not the size.
    const Case cases[] = {
        {512, "update 99.0.0"},
        {513, "error: error decoding response body: nesting too deep"},
        {100000, "error: error decoding response body: nesting too deep"},
        {300000, "error: error decoding response body: nesting too deep"},
    };
    for (const auto& c : cases) {
        // The nested text travels as a JSON string, so the route table itself stays shallow
        // whatever the depth.
        set_routes({{"/nested", {{"status", 200}, {"body", nested(c.depth)}}}});
        auto result = check(client_for({"/nested"}));
        EXPECT_EQ(outcome(result), c.expected) << c.depth << " levels";
        // What is accepted is kept whole and can be written out again.
        if (result && *result) {
            // Lengths are compared and not the text, because dump() may write the keys in another
            // order. Neither form contains spaces, so equal content gives equal length.
            EXPECT_EQ((*result)->raw_json.dump().size(), nested(c.depth).size());
        }
    }
}

TEST_F(UpdateHttps, BoundsWhatAServerMaySend) {
    // A manifest is refused past 4 MiB, as it arrives, announced or not; a
    // large but smaller one still works.
    json padded = manifest("1.1.0");
    // 3 MiB plus 512 KiB is 3670016 bytes, which leaves room for the other fields below the limit
    // of 4194304. The 5 MiB of notes below are over it on their own.
    padded["notes"] = std::string((3 << 20) + (1 << 19), 'n');
    json oversized = manifest("1.1.0");
    oversized["notes"] = std::string(5 << 20, 'n');
    // The last route has no end, so its refusal has to come while data is still arriving; waiting
    // for the complete body would never return.
    set_routes({
        {"/padded", route(padded)},
        {"/announced", route(oversized)},
        {"/chunked", {{"status", 200}, {"body", oversized.dump()}, {"chunked", true}}},
        {"/endless", {{"status", 200}, {"body", "[1,"}, {"endless", true}}},
    });
    EXPECT_EQ(outcome(check(client_for({"/padded"}))), "update 1.1.0");
    for (const char* path : {"/announced", "/chunked", "/endless"}) {
        std::ofstream(*log_file, std::ios::trunc).flush();
        EXPECT_EQ(outcome(check(client_for({path, "/padded"}))),
                  "error: error decoding response body: the manifest is larger than 4 MiB")
            << path;
        // Like a body that cannot be read, it ends the check there.
        EXPECT_EQ(requests().size(), 1u) << path;
    }

    // A package is refused past 1 GiB as it streams, or at once when its
    // Content-Length says it is larger.
    std::string block(1 << 16, 'p');
    // 1 GiB is 1073741824 bytes, so the announced 2000000000 is too large although the body is a
    // single byte: that refusal rests on the header alone. The other route goes on repeating and
    // has to be stopped by counting.
    set_routes({
        {"/endless-package", {{"status", 200}, {"body", block}, {"endless", true}}},
        {"/huge-length", {{"status", 200}, {"body", "x"}, {"content_length", "2000000000"}}},
    });
    for (const char* path : {"/huge-length", "/endless-package"}) {
        Progress progress;
        // A plain sum takes the place of Progress::on_chunk(), which would store an entry for
        // every chunk of a transfer that runs up to 1 GiB.
        std::uint64_t received = 0;
        auto bytes = download(
            package_description(server->url(path), key->sign_b64("x", false, kSignedAs109)),
            [&](std::size_t size, std::optional<std::uint64_t>) { received += size; }, progress.on_finish());
        ASSERT_FALSE(bytes) << path;
        EXPECT_EQ(bytes.error().message, "the package is larger than 1024 MiB and was refused") << path;
        // The callback must not be told of more than the limit, so a chunk that would cross it has
        // to be refused before it is reported.
        EXPECT_LE(received, kMaxPackageBytes) << path;
        EXPECT_EQ(progress.finished, 0) << path;
    }
}

TEST_F(UpdateHttps, RedirectsNeverLeaveHttps) {
    json offered = manifest("1.1.0");
    // Both plain listeners would serve good content: a valid manifest, and a package signed with
    // the right key. A client that followed the redirect would succeed, so the errors below can
    // only come from the redirect rule.
    PlainListener plain(http_answer(offered.dump()));
    std::string package = "package from the plain hop";
    PlainListener plain_package(http_answer(package));
    set_routes({
        {"/to-plain", redirect(302, plain.url("/latest.json"))},
        {"/to-https", redirect(301, server->url("/valid"))},
        {"/valid", route(offered)},
        {"/package-to-plain", redirect(307, plain_package.url("/p"))},
    });

    auto refused = check(client_for({"/to-plain"}));
    EXPECT_EQ(outcome(refused),
              "error: refused a redirect from https to a plain http address: " + plain.url("/latest.json"));
    auto bytes = download(
        package_description(server->url("/package-to-plain"), key->sign_b64(package, false, kSignedAs109)), {}, {});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message,
              "refused a redirect from https to a plain http address: " + plain_package.url("/p"));
    // Zero connections show that the redirect was refused on its address, before anything was
    // opened to the plain host.
    EXPECT_EQ(plain.accepted() + plain_package.accepted(), 0);

    // Redirects within https are followed as before; with the insecure
    // setting a plain endpoint is asked, and may send the client to https.
    EXPECT_EQ(outcome(check(client_for({"/to-https"}))), "update 1.1.0");
    EXPECT_EQ(outcome(check(client_for({plain.url("/latest.json")}))), "update 1.1.0");
    // The refused redirect above left this count at 0, so the one connection belongs to the direct
    // request.
    EXPECT_EQ(plain.accepted(), 1);
    // The answer is written out by hand because http_answer() only builds 200 replies, and this
    // listener has to redirect to the HTTPS server.
    PlainListener upgrade("HTTP/1.1 302 Found\r\nLocation: " + server->url("/valid") +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(outcome(check(client_for({upgrade.url("/latest.json")}))), "update 1.1.0");
}

// A server that stops sending fails the transfer after 30 s without data,
// however long the caller would wait: before the head, and mid-body.
TEST_F(UpdateHttps, AServerThatStopsSendingFailsTheTransfer) {
    std::string package(300, 'q');
    // The 45 s pauses lie between the 30 s stall limit and the caller's two minutes, so an end
    // near 30 s can come only from the stall limit. One route is silent before the head, the other
    // after 100 of its 300 bytes.
    set_routes({
        {"/silent", {{"status", 200}, {"body", manifest("1.1.0").dump()}, {"delay_ms", 45000}}},
        {"/stops", {{"status", 200}, {"body", package}, {"chunks", {100, 200}}, {"chunk_delay_ms", 45000}}},
    });
    ClientOverrides patient;
    patient.timeout = std::chrono::minutes(2);
    // Both transfers run side by side, so the test takes about 30 s and not 60. The launch policy
    // is explicit because the default may defer the work until get() and run the two in turn.
    auto manifest_check = std::async(
        std::launch::async, [&] { return timed([&] { return outcome(check(client_for({"/silent"}, patient))); }); });
    std::uint64_t received = 0;
    auto package_download = std::async(std::launch::async, [&] {
        return timed([&] {
            auto bytes =
                download(package_description(server->url("/stops"), key->sign_b64(package, false, kSignedAs109)),
                         [&](std::size_t size, std::optional<std::uint64_t>) { received += size; }, {});
            return bytes ? std::string("ok") : bytes.error().message;
        });
    });
    auto [checked, check_seconds] = manifest_check.get();
    // get() waits for the download to end, which is why received can be a plain integer: it is
    // read only after the other thread has finished writing it.
    auto [downloaded, download_seconds] = package_download.get();
    EXPECT_EQ(checked, "error: the server stopped sending (nothing received for 30 s)");
    EXPECT_EQ(downloaded, "the server stopped sending (nothing received for 30 s)");
    EXPECT_EQ(received, 100u);
    // Not before the limit, and well before the server would have gone on.
    for (double seconds : {check_seconds, download_seconds}) {
        EXPECT_GE(seconds, 30.0);
        EXPECT_LT(seconds, 44.0);
    }
}

// A server that sends a byte now and then never stalls, but must still end:
// the manifest within 60 s, the package at 16 KiB/s over each minute.
TEST_F(UpdateHttps, ADrippingServerIsBoundedAndCancelStopsAtOnce) {
    // The bare manifest is 57 bytes and, at one byte a second, would be complete just before the
    // 60 s limit. The 200 spaces stretch it well past that, and trailing white space leaves the
    // JSON valid.
    std::string body = manifest("1.1.0").dump();
    body += std::string(200, ' ');
    std::string package(400, 'p');
    // 180 chunks of one byte last 180 s at the manifest's pace of 1000 ms and 90 s at the
    // package's pace of 500 ms, so both are still dripping when their limits strike.
    std::vector<int> bytes_one_by_one(180, 1);
    set_routes({
        {"/drip-manifest", {{"status", 200}, {"body", body}, {"chunks", bytes_one_by_one}, {"chunk_delay_ms", 1000}}},
        {"/drip-package", {{"status", 200}, {"body", package}, {"chunks", bytes_one_by_one}, {"chunk_delay_ms", 500}}},
    });
    ClientOverrides patient;
    // Far longer than the limits under test, so that the caller's own timeout is not what ends the
    // check.
    patient.timeout = std::chrono::minutes(5);
    auto manifest_check = std::async(std::launch::async, [&] {
        return timed([&] { return outcome(check(client_for({"/drip-manifest"}, patient))); });
    });
    auto package_download = std::async(std::launch::async, [&] {
        return timed([&] {
            auto bytes = download(
                package_description(server->url("/drip-package"), key->sign_b64(package, false, kSignedAs109)), {}, {});
            return bytes ? std::string("ok") : bytes.error().message;
        });
    });

    // Cancel, raised by another thread mid-transfer, ends both at once.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    UpdateClient cancelled_client = client_for({"/drip-manifest"}, patient);
    // The client and the download options hold the same flag, so a single store() reaches both
    // transfers.
    cancelled_client.cancel = cancel;
    DownloadOptions cancelled_download;
    cancelled_download.cancel = cancel;
    // Atomic, unlike the counter in the stall test, because the test thread polls it while the
    // download is still adding to it.
    std::atomic<std::uint64_t> received = 0;
    auto cancelled_check =
        std::async(std::launch::async, [&] { return timed([&] { return outcome(check(cancelled_client)); }); });
    auto cancelled_package = std::async(std::launch::async, [&] {
        return timed([&] {
            auto bytes = download(
                package_description(server->url("/drip-package"), key->sign_b64(package, false, kSignedAs109)),
                [&](std::size_t size, std::optional<std::uint64_t>) { received += size; }, {}, cancelled_download);
            return bytes ? std::string("ok") : bytes.error().message;
        });
    });
    // Once bytes flow: the cancel lands mid-body.
    for (int i = 0; i < 400 && received < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The polling gives up after 400 rounds of 50 ms, 20 s in all. At a byte every half second,
    // three bytes should be there after about 1.5 s.
    ASSERT_GE(received, 3u);
    auto raised = std::chrono::steady_clock::now();
    cancel->store(true);
    auto [stopped_check, check_at] = cancelled_check.get();
    auto [stopped_package, package_at] = cancelled_package.get();
    EXPECT_EQ(stopped_check, "error: cancelled");
    EXPECT_EQ(stopped_package, "cancelled");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - raised).count(), 10.0);
    // Despite their names, check_at and package_at are durations of the whole calls, as timed()
    // returns them. Staying under 30 s rules out that the 60 s limits ended the transfers.
    EXPECT_LT(std::max(check_at, package_at), 30.0);

    // These two started before the cancelled pair and do not hold its flag, so they run on
    // undisturbed until their own limits.
    auto [checked, check_seconds] = manifest_check.get();
    auto [downloaded, download_seconds] = package_download.get();
    EXPECT_EQ(checked, "error: the server did not send the update information within 60 s");
    EXPECT_EQ(downloaded, "the server sent the package at less than 16 KiB/s for a minute");
    for (double seconds : {check_seconds, download_seconds}) {
        EXPECT_GE(seconds, 60.0);
        // 80 s is less than the 90 s that the package's single bytes last, so its failure comes
        // from the rate limit and not from the end of the chunks.
        EXPECT_LT(seconds, 80.0);
    }
}

// Packages signed by the release tool carry their version in the trusted
// comment: an old package correctly signed long ago cannot be passed off as
// a newer release, and a signature that names no version is refused.
TEST_F(UpdateHttps, RefusesPackagesSignedForAnotherVersion) {
    std::string package = "the image of some release";
    set_routes({{"/p", {{"status", 200}, {"body", package}}}});
    struct Case {
        const char* what;
        std::string comment;
        std::string offered;
        bool downgrades_allowed;
        std::string expected;
    };
    // Two rules are at work. The signed version must equal the offered one, build metadata
    // included, so 1.0.9+2 does not pass for 1.0.9+1. It must also be newer than the running
    // 1.0.8, unless downgrades are allowed, which lifts only this second rule. The first row
    // breaks both, as 0.1.0 is neither 99.0.0 nor newer, and reports the mismatch: equality is
    // judged first.
    const Case cases[] = {
        {"rollback under a newer claim", "timestamp:1\tfile:q.AppImage\thashed\tversion:0.1.0", "99.0.0", false,
         "the package is signed as version 0.1.0, but the update offers version 99.0.0"},
        {"the version offered", "timestamp:1\tfile:q.AppImage\thashed\tversion:1.0.9", "1.0.9", false, "ok"},
        {"leading v", "version:v1.0.9", "1.0.9", false, "ok"},
        {"build metadata differs", "version:1.0.9+2", "1.0.9+1", false,
         "the package is signed as version 1.0.9+2, but the update offers version 1.0.9+1"},
        {"the running version", "version:1.0.8", "1.0.8", false,
         "the package is signed as version 1.0.8, which is not newer than the running version 1.0.8"},
        {"older, downgrades not allowed", "version:1.0.0", "1.0.0", false,
         "the package is signed as version 1.0.0, which is not newer than the running version 1.0.8"},
        {"older, downgrades allowed", "version:1.0.0", "1.0.0", true, "ok"},
        {"another version, downgrades allowed", "version:0.1.0", "1.0.0", true,
         "the package is signed as version 0.1.0, but the update offers version 1.0.0"},
        {"no version", "timestamp:1\tfile:q.AppImage\thashed", "99.0.0", false,
         "the package's signature does not name its version"},
        {"minisign's default comment", "timestamp:1766300000\tfile:package.deb\thashed", "1.0.9", false,
         "the package's signature does not name its version"},
        {"not a version", "version:latest", "1.0.9", false,
         "the package's signature names the version `latest`, which is not a valid version"},
    };
    for (const auto& c : cases) {
        // The same bytes are signed anew for every row with the suite's key, so the rows differ in
        // the signed comment and not in whether the signature fits the package.
        auto description = package_description(server->url("/p"), key->sign_b64(package, false, c.comment));
        description.version = c.offered;
        description.downgrades_allowed = c.downgrades_allowed;
        auto bytes = download(description, {}, {});
        EXPECT_EQ(bytes ? "ok" : bytes.error().message, c.expected) << c.what;
    }

    // The check tells the download whether the caller allows downgrades.
    set_routes({{"/older", route(manifest("1.0.0"))}, {"/newer", route(manifest("1.1.0"))}});
    ClientOverrides overrides;
    overrides.comparator = [](const SemVer& current, const Manifest& manifest) { return manifest.version != current; };
    auto with_comparator = check(client_for({"/older"}, overrides));
    ASSERT_TRUE(with_comparator && *with_comparator);
    // Supplying a comparator is enough to set this, since it may choose a version that is not
    // newer. The check of /newer below has none, so its download still insists on a newer version.
    EXPECT_TRUE((*with_comparator)->downgrades_allowed);
    auto plain = check(client_for({"/newer"}));
    ASSERT_TRUE(plain && *plain);
    EXPECT_FALSE((*plain)->downgrades_allowed);
}

}  // namespace
}  // namespace quillmet::update
