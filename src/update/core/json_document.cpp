/*
 * Parses JSON while watching the parser's events, because repeated keys are no longer visible in
 * the finished value and excessive depth must be stopped before the value is built. A stack of
 * frames mirrors the containers open at the moment: start events push, end events pop, and key
 * events are checked against the innermost frame. Syntax errors and the depth limit both come back
 * as a failed result.
 */
#include "update/core/json_document.h"

#include <set>

#include "shell/base/quoted_text.h"

namespace quillmet::update {
namespace {

// One open container. `keys` and `current_key` are filled only for objects; `current_key` is the
// key whose value is being read, and so the path step to a nested container.
struct Frame {
    bool is_object = false;
    std::set<std::string> keys;
    std::string current_key;
};

// For {"a":[{"b":1,"b":2}]} the frames at the second "b" are object, array, object, which gives
// "a", "[]"; the caller then adds "b".
std::vector<std::string> path_of(const std::vector<Frame>& frames) {
    std::vector<std::string> path;
    // The innermost frame's key is appended by the caller.
    for (std::size_t i = 0; i + 1 < frames.size(); ++i)
        path.push_back(frames[i].is_object ? frames[i].current_key : "[]");
    return path;
}

// Thrown because a callback that returns false only discards the value, and the parser would read
// on. The root starts at depth 0, so 512 nested containers pass and the 513th throws.
struct TooDeep {};

}  // namespace

shell::Result<JsonDocument> parse_json_document(std::string_view text) {
    JsonDocument document;
    std::vector<Frame> frames;
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using event_t = nlohmann::json::parse_event_t;
        // `depth` counts the containers around the one that starts.
        if ((event == event_t::object_start || event == event_t::array_start) && depth >= kMaxJsonDepth)
            throw TooDeep{};
        switch (event) {
            case event_t::object_start:
                frames.push_back(Frame{true, {}, {}});
                break;
            case event_t::array_start:
                frames.push_back(Frame{false, {}, {}});
                break;
            case event_t::object_end:
            case event_t::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case event_t::key: {
                if (frames.empty()) break;
                auto key = parsed.get<std::string>();
                auto& frame = frames.back();
                frame.current_key = key;
                // A key given three times is recorded twice.
                if (!frame.keys.insert(key).second) {
                    auto path = path_of(frames);
                    path.push_back(key);
                    document.repeated_keys.push_back(std::move(path));
                }
                break;
            }
            case event_t::value:
                break;
        }
        return true;
    };
    try {
        document.value = nlohmann::json::parse(text.begin(), text.end(), callback);
    } catch (const nlohmann::json::exception& error) {
        // The reader quotes the token it stopped at, which may be most of the text.
        return shell::fail(shell::cut_quoted(error.what()));
    } catch (const TooDeep&) {
        return shell::fail("nesting too deep");
    }
    return document;
}

}  // namespace quillmet::update
