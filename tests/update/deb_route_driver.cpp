// Runs the Debian route on a package file as the calling user, with the
// system's /usr (so the installed helper and its polkit action are the ones
// used) and a private package database; prints "ok" or the failure.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "update/core/image_install.h"
#include "update/core/install.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: deb_route_driver IMAGE ADMINDIR PACKAGE\n");
        return 2;
    }
    // Held until the test's authentication agent stands for this process.
    if (const char* go = std::getenv("QUILLMET_DRIVER_GO"))
        for (int i = 0; i < 1200 && ::access(go, F_OK) != 0; ++i) ::usleep(50000);
    std::ifstream in(argv[3], std::ios::binary);
    std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    quillmet::update::InstallEnvironment environment;
    environment.dpkg_database = argv[2];
    environment.debian.administrator = false;
    auto bytes = quillmet::update::PackageBytes::copy_of(
        {reinterpret_cast<const unsigned char*>(package.data()), package.size()});
    auto result = quillmet::update::install_debian_package(argv[1], bytes, environment);
    std::printf("%s\n", result ? "ok" : result.error().message.c_str());
    return 0;
}
