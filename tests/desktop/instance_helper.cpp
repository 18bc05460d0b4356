// A stand-in application process for the single-instance tests.
//   serve <id>       start; print the outcome; as first instance print each
//                    handover as a JSON line and keep serving until killed
//   start <id>       start, print the outcome, exit
//   handover <id> …  hand this process's whole argument list over; print the
//                    outcome and its reason; exit 0 when it was answered, 4
//                    when the name had no owner, 5 when nobody answered
// QM_REMOVE_CWD=1 makes the process stand in a directory it has deleted.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/core/single_instance.h"
#include "shell/base/glib_ptr.h"

using quillmet::desktop::SingleInstance;
using quillmet::desktop::StartOutcome;

namespace {

const char* outcome_name(StartOutcome::Kind kind) {
    switch (kind) {
        case StartOutcome::Kind::first_instance:
            return "first";
        case StartOutcome::Kind::name_exists:
            return "exists";
        case StartOutcome::Kind::unprotected:
            return "unprotected";
    }
    return "?";
}

void stand_in_deleted_directory() {
    shell::GCharPtr dir(g_dir_make_tmp("quillmet-gone-XXXXXX", nullptr));
    if (!dir || chdir(dir.get()) != 0 || rmdir(dir.get()) != 0) std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    std::string identifier = argv[2];
    if (g_getenv("QM_REMOVE_CWD")) stand_in_deleted_directory();

    if (mode == "handover") {
        using Kind = quillmet::desktop::HandoverOutcome::Kind;
        auto handed = quillmet::desktop::hand_over(identifier, std::vector<std::string>(argv, argv + argc));
        const char* name = handed.kind == Kind::answered     ? "answered"
                           : handed.kind == Kind::owner_gone ? "gone"
                                                             : "silent";
        std::printf("%s\n%s\n", name, handed.reason.c_str());
        return handed.kind == Kind::answered ? 0 : handed.kind == Kind::owner_gone ? 4 : 5;
    }
    auto outcome = SingleInstance::start(
        identifier, [](std::vector<std::string> args, std::string cwd, quillmet::desktop::LaunchActivation) {
            nlohmann::json line{{"argv", args}, {"cwd", cwd}};
            std::printf("%s\n", line.dump().c_str());
            std::fflush(stdout);
        });
    std::printf("%s\n", outcome_name(outcome.kind));
    std::fflush(stdout);
    if (mode == "serve" && outcome.kind == StartOutcome::Kind::first_instance)
        for (;;) pause();
    return 0;
}
