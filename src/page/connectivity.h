#pragma once

#include <chrono>
#include <string_view>

namespace quillmet::page {

inline constexpr std::chrono::milliseconds kProbeTimeout{1500};

// One TCP connection attempt to `address` ("a.b.c.d:port"); nothing is sent
// and the socket is closed at once. True when the connection was made.
bool probe_connectivity(std::string_view address, std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace quillmet::page
