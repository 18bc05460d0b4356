// The URL wrapper: the normalised serialisation is a fixed point, and the
// parts it reports are the ones it promises (lower-case scheme, no default port).
#include <cctype>

#include "fuzz_input.h"
#include "shell/base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text(data, size);
    auto url = shell::Url::parse(text);
    if (!url) return 0;
    for (unsigned char c : url->scheme())
        if (std::isupper(c)) fuzz::broken("scheme not in lower case", text);
    if (url->port() && shell::default_port(url->scheme()) == url->port()) fuzz::broken("default port kept", text);
    std::string once = url->str();
    auto again = shell::Url::parse(once);
    if (!again) fuzz::broken("serialisation does not parse", once);
    if (again->str() != once) fuzz::broken("serialisation is not stable", once + "\n" + again->str());
    if (!url->same_origin(*again) && url->has_host()) fuzz::broken("re-parsed URL has another origin", once);
    return 0;
}
