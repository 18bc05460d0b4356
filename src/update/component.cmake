# The updater component, the update flow and its page script, on top of the
# toolkit-free core.
quillmet_embed(updater_script_src update_updater_script ${CMAKE_CURRENT_SOURCE_DIR}/updater.js)
add_library(quillmet_update STATIC
  components.cpp
  flow.cpp
  ${updater_script_src})
target_link_libraries(quillmet_update PUBLIC quillmet_update_core quillmet_shell)
