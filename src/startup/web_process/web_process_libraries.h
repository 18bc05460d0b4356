#pragma once

namespace startup {

// Names, for WebKit's web process, the libraries our preloaded helper library
// opens there in their own scope (absolute paths, ':'-separated).
inline constexpr char kWebProcessLibrariesVariable[] = "QUILLMET_WEB_PROCESS_LIBRARIES";

// Where the helper library is installed, relative to the executable's
// directory: the installed and AppDir layouts, then the build tree's.
inline constexpr const char* kWebProcessPreloadCandidates[] = {
    "../lib/quillmet/libquillmet-web-process.so",
    "lib/quillmet/libquillmet-web-process.so",
};

}  // namespace startup
