#include "page/connectivity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillmet::page {
namespace {

[[noreturn]] void bad_constant(std::string_view address) {
    std::fprintf(stderr, "invalid probe address `%.*s`\n", static_cast<int>(address.size()), address.data());
    std::_Exit(101);
}

sockaddr_in parse_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) bad_constant(text);
    std::string host(text.substr(0, colon));
    std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
        inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        bad_constant(text);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

}  // namespace

bool probe_connectivity(std::string_view text, std::chrono::milliseconds timeout) {
    sockaddr_in address = parse_address(text);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 1) {
            int status = 0;
            socklen_t length = sizeof status;
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) == 0 && status == 0;
        }
    }
    close(fd);
    return connected;
}

}  // namespace quillmet::page
