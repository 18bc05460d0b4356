# The desktop core plugged into the webview shell as three components, with
# the page scripts they add.

embed_file(deep_link_js desktop_deep_link_script ${CMAKE_CURRENT_SOURCE_DIR}/deep_link.js)
embed_file(opener_js desktop_opener_script ${CMAKE_CURRENT_SOURCE_DIR}/opener.js)
embed_file(link_click_js desktop_link_click_script ${CMAKE_CURRENT_SOURCE_DIR}/link_click.js)

add_library(quillmet_desktop STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/single_instance_component.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/deep_link_component.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/opener_component.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/color_scheme_component.cpp
  ${deep_link_js}
  ${opener_js}
  ${link_click_js})
layer_other_headers(desktop_component_headers desktop ${desktop_core_headers})
layer_headers(quillmet_desktop desktop ${desktop_component_headers})
target_link_libraries(quillmet_desktop PUBLIC quillmet_desktop_core shell)
