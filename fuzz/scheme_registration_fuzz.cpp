// The handler-file rewrite: an existing file of any content is read; a desktop
// entry is updated for the scheme and written back, and must then name the
// scheme's MIME type and the handler's Exec line; anything else is left as it
// was. The helper programs run afterwards are not on PATH here, so their step
// fails after the file is written.
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/core/scheme_registration.h"
#include "fuzz_input.h"

namespace {
struct Home {
    std::string root;
    Home() {
        char pattern[] = "/tmp/quillmet-fuzz-XXXXXX";
        root = mkdtemp(pattern);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("PATH", (root + "/no-bin").c_str(), 1);
        std::filesystem::create_directories(root + "/data/applications");
    }
    ~Home() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Home home;
    quillmet::desktop::HandlerIdentity identity{"/opt/quillmet/quillmet", std::nullopt, "Quillmet"};
    std::string path = home.root + "/data/applications/" + quillmet::desktop::handler_file_name(identity);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto flags = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    GKeyFile* before = g_key_file_new();
    bool loads = g_key_file_load_from_data(before, reinterpret_cast<const char*>(data), size, flags, nullptr);
    bool is_entry = loads && g_key_file_has_group(before, "Desktop Entry");
    g_key_file_free(before);

    (void)quillmet::desktop::register_scheme("quillmet", identity);

    if (loads && !is_entry) {
        gchar* after = nullptr;
        gsize length = 0;
        if (!g_file_get_contents(path.c_str(), &after, &length, nullptr) ||
            std::string_view(after, length) != fuzz::text(data, size))
            fuzz::broken("a file that is not a desktop entry was changed");
        g_free(after);
        unlink(path.c_str());
        return 0;
    }
    GKeyFile* file = g_key_file_new();
    if (!g_key_file_load_from_file(file, path.c_str(), flags, nullptr))
        fuzz::broken("the rewritten entry does not load");
    gchar* mime = g_key_file_get_string(file, "Desktop Entry", "MimeType", nullptr);
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    if (!mime || !exec) fuzz::broken("the entry lost MimeType or Exec");
    bool listed = false;
    gchar** parts = g_strsplit(mime, ";", -1);
    for (gchar** part = parts; *part; ++part) listed = listed || std::string_view(*part) == "x-scheme-handler/quillmet";
    if (!listed) fuzz::broken("the scheme's MIME type is not listed", mime);
    if (std::string_view(exec) != "/opt/quillmet/quillmet %u") fuzz::broken("the Exec line is not the handler's", exec);
    g_strfreev(parts);
    g_free(mime);
    g_free(exec);
    g_key_file_free(file);
    unlink(path.c_str());
    return 0;
}
