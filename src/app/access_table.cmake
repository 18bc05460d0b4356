# This program's access table: its component manifests and capability.
add_library(quillmet_access_table STATIC ${CMAKE_CURRENT_SOURCE_DIR}/access_table.cpp)
layer_headers(quillmet_access_table app access_table.h)
target_link_libraries(quillmet_access_table PUBLIC shell_base)
