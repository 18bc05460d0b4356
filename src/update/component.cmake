# The updater and message-dialog components, the update flow and their page
# scripts, on top of the toolkit-free core.
embed_file(updater_script_src update_updater_script ${CMAKE_CURRENT_SOURCE_DIR}/updater.js)
embed_file(dialog_script_src update_dialog_script ${CMAKE_CURRENT_SOURCE_DIR}/dialog.js)
add_library(quillmet_update STATIC
  components.cpp
  dialogs.cpp
  flow.cpp
  ${updater_script_src}
  ${dialog_script_src})
layer_other_headers(update_component_headers update ${update_core_headers})
layer_headers(quillmet_update update ${update_component_headers})
target_link_libraries(quillmet_update PUBLIC quillmet_update_core shell)
