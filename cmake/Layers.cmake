# Layers. Each library under src/ is a layer that sees its own headers and
# those of the layers it links, and nothing else: no target is given src/ as
# an include directory. A layer's headers are reached through an include root
# of its own in the build tree, layers/<target>/, holding a link to each of
# them under the directory the sources spell ("shell/url.h"). An include of a
# layer the target does not link is then not found, and the build fails.
#
# Each layer below uses only those to its left:
#   shell_base <- startup <- shell <- page, desktop, update <- app
#   shell_base, startup <- update_core <- update
#   shell_base, startup <- desktop_core <- desktop
#   shell_base <- access_table <- app
# (shell_base, startup and the two cores are toolkit-free; the library
# startup preloads into the web process uses nothing of shell_base). tests/layers checks this
# with each layer's real include directories.
set(LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)
set_property(GLOBAL PROPERTY LAYER_TARGETS "")

# layer_headers(<target> <dir> <header>...): <target> exposes the named
# headers of src/<dir> as "<dir>/<header>", and only those.
function(layer_headers target dir)
  get_property(layers GLOBAL PROPERTY LAYER_TARGETS)
  if(target IN_LIST layers)
    message(FATAL_ERROR "layer ${target} has its headers already")
  endif()
  set(root ${LAYER_ROOTS}/${target})
  # A header that left the layer (or the tree) leaves no link behind; what
  # the build generates into the root stays, so that it is not rebuilt.
  set(wanted)
  foreach(header ${ARGN})
    list(APPEND wanted ${root}/${dir}/${header})
  endforeach()
  file(GLOB_RECURSE present LIST_DIRECTORIES false ${root}/*)
  foreach(path ${present})
    if(IS_SYMLINK ${path} AND NOT path IN_LIST wanted)
      file(REMOVE ${path})
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${root}/${dir})
  foreach(header ${ARGN})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${dir}/${header} ${root}/${dir}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
  set_target_properties(${target} PROPERTIES LAYER_ROOT ${root})
  set_property(GLOBAL APPEND PROPERTY LAYER_TARGETS ${target})
endfunction()

# layer_header_names(<var> <dir> <stem>...): the headers src/<dir>/<stem>.h
# that exist, by name.
function(layer_header_names var dir)
  set(names)
  foreach(stem ${ARGN})
    if(EXISTS ${CMAKE_SOURCE_DIR}/src/${dir}/${stem}.h)
      list(APPEND names ${stem}.h)
    endif()
  endforeach()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# layer_other_headers(<var> <dir> <header>...): every header of src/<dir> but
# the named ones. A directory that holds two layers lists the lower one's
# headers; a new header belongs to the upper one until it is listed.
function(layer_other_headers var dir)
  file(GLOB names CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src/${dir} ${CMAKE_SOURCE_DIR}/src/${dir}/*.h)
  if(ARGN)
    list(REMOVE_ITEM names ${ARGN})
  endif()
  set(${var} ${names} PARENT_SCOPE)
endfunction()
