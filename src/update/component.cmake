# The updater component, the update flow and its page script, on top of the
# toolkit-free core.
embed_file(updater_script_src update_updater_script ${CMAKE_CURRENT_SOURCE_DIR}/updater.js)
add_library(quillmet_update STATIC
  components.cpp
  flow.cpp
  ${updater_script_src})
layer_other_headers(update_component_headers update ${update_core_headers})
layer_headers(quillmet_update update ${update_component_headers})
target_link_libraries(quillmet_update PUBLIC quillmet_update_core shell)
