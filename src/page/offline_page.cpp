/*
 * Answers each request with the embedded offline page as HTML, whatever address was asked.
 */
#include "page/offline_page.h"
#include "page/embedded_files.h"

namespace quillmet::page {

shell::SchemeResponse serve_offline_page(const std::string&) {
    return {200, {{"content-type", "text/html; charset=utf-8"}}, std::string(embedded::page_offline_html())};
}

}  // namespace quillmet::page
