# Layers. A folder under src/ with a CMakeLists.txt is one library; a
# subfolder without one is a room of that library; a subfolder with one is a
# lower layer the parent builds on. Every header is spelled from src/
# ("shell/window/webview_window.h"), and every library has the same include
# line: src/, and the build tree's src/ for the headers the build generates.
#
# What each layer may include is the table below, and only it: the include
# check (cmake/CheckIncludes.cmake) reads every include in src/, finds the
# layer of both files by their folders and fails the build on one the table
# does not allow. Outside src/shell, the shell is reached only through its
# door, shell/shell.h, and its toolkit-free base, shell/base/.
#
# quillmet_layer(<folder> [USES <folder>...]): <folder> (from src/, "" for
# the program's own files at the top) may include its own headers and those
# of the folders it uses.
set_property(GLOBAL PROPERTY QUILLMET_LAYER_TABLE "")
function(quillmet_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES")
  get_property(table GLOBAL PROPERTY QUILLMET_LAYER_TABLE)
  list(JOIN arg_USES "," uses)
  list(APPEND table "${folder}=${uses}")
  set_property(GLOBAL PROPERTY QUILLMET_LAYER_TABLE "${table}")
endfunction()

quillmet_layer(startup/web_process)
quillmet_layer(shell/base)
quillmet_layer(startup USES startup/web_process shell/base)
quillmet_layer(shell USES shell/base startup)
quillmet_layer(update/core USES shell/base startup)
quillmet_layer(update/helper)
quillmet_layer(desktop/core USES shell/base startup)
quillmet_layer(app/access_table USES shell/base)
quillmet_layer(page USES shell shell/base startup)
quillmet_layer(update USES update/core shell shell/base startup)
quillmet_layer(desktop USES desktop/core shell shell/base startup)
quillmet_layer(app USES page update update/core desktop desktop/core app/access_table shell shell/base startup
               startup/web_process)
quillmet_layer("" USES app)

# The headers a layer outside may include of one that has a door.
set(QUILLMET_LAYER_DOORS "shell=shell/shell.h")

set(QUILLMET_SOURCE_ROOT ${CMAKE_SOURCE_DIR}/src)
set(QUILLMET_GENERATED_ROOT ${CMAKE_BINARY_DIR}/src)

# The check runs as part of the build, before any library compiles: a
# wrong-way include fails `cmake --build` whether or not the compiler would
# have found the header.
file(GLOB_RECURSE quillmet_checked_sources CONFIGURE_DEPENDS
     ${QUILLMET_SOURCE_ROOT}/*.h ${QUILLMET_SOURCE_ROOT}/*.cpp ${QUILLMET_SOURCE_ROOT}/*.in)
get_property(quillmet_layer_table GLOBAL PROPERTY QUILLMET_LAYER_TABLE)
string(REPLACE ";" "|" quillmet_layer_table_arg "${quillmet_layer_table}")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/include_check.stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${QUILLMET_SOURCE_ROOT} -DGENERATED=${QUILLMET_GENERATED_ROOT}
          "-DTABLE=${quillmet_layer_table_arg}" "-DDOORS=${QUILLMET_LAYER_DOORS}"
          -P ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/include_check.stamp
  DEPENDS ${quillmet_checked_sources} ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
          ${CMAKE_SOURCE_DIR}/cmake/Layers.cmake
  COMMENT "Checking every include in src/ against the layer table"
  VERBATIM)
add_custom_target(quillmet_include_check DEPENDS ${CMAKE_BINARY_DIR}/include_check.stamp)

# quillmet_include_line(<target>): src/ and the generated src/, waiting for the check.
# The target's folder is recorded for the check of its link lines (tests/layers).
function(quillmet_include_line target)
  target_include_directories(${target} PUBLIC ${QUILLMET_SOURCE_ROOT} ${QUILLMET_GENERATED_ROOT})
  add_dependencies(${target} quillmet_include_check)
  file(RELATIVE_PATH folder ${QUILLMET_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES QUILLMET_FOLDER "${folder}")
  set_property(GLOBAL APPEND PROPERTY QUILLMET_LAYER_TARGETS ${target})
endfunction()

# The library of the folder whose CMakeLists.txt calls it: the sources of the
# folder and of its rooms (subfolders without a CMakeLists.txt of their own),
# and their embedded files (page scripts, pages, images: *.js, *.html, *.rgba),
# each as `std::string_view embedded::<path from src/ with _ for / and .>()`,
# declared in the one generated header "<folder>/embedded_files.h".
#
# quillmet_library(<target> [STATIC|SHARED|OBJECT] [EXCLUDE <file>...])
function(quillmet_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STATIC;SHARED;OBJECT" "" "EXCLUDE")
  set(kind STATIC)
  if(arg_SHARED)
    set(kind SHARED)
  elseif(arg_OBJECT)
    set(kind OBJECT)
  endif()
  file(RELATIVE_PATH folder ${QUILLMET_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  quillmet_rooms(rooms ${CMAKE_CURRENT_SOURCE_DIR})
  set(sources)
  set(embedded)
  foreach(room ${CMAKE_CURRENT_SOURCE_DIR} ${rooms})
    file(GLOB room_sources CONFIGURE_DEPENDS ${room}/*.cpp)
    file(GLOB room_embedded CONFIGURE_DEPENDS ${room}/*.js ${room}/*.html ${room}/*.rgba)
    list(APPEND sources ${room_sources})
    list(APPEND embedded ${room_embedded})
  endforeach()
  foreach(excluded ${arg_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  list(SORT sources)
  list(SORT embedded)
  set(declarations "")
  foreach(file ${embedded})
    file(RELATIVE_PATH path ${QUILLMET_SOURCE_ROOT} ${file})
    string(MAKE_C_IDENTIFIER ${path} symbol)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${output} -DSYMBOL=${symbol} -P ${QUILLMET_EMBED_SCRIPT}
      DEPENDS ${file} ${QUILLMET_EMBED_SCRIPT}
      COMMENT "Embedding ${path}"
      VERBATIM)
    list(APPEND sources ${output})
    string(APPEND declarations "// ${path}\nstd::string_view ${symbol}();\n")
  endforeach()
  if(embedded)
    # Written only when it changes, so that what includes it is not rebuilt.
    file(CONFIGURE OUTPUT ${QUILLMET_GENERATED_ROOT}/${folder}/embedded_files.h CONTENT
"// Generated by cmake/Layers.cmake: the files embedded in this library.
#pragma once

#include <string_view>

namespace embedded {
${declarations}}  // namespace embedded
")
  endif()
  add_library(${target} ${kind} ${sources})
  quillmet_include_line(${target})
endfunction()

# The rooms of <dir>: its subfolders, and theirs, that have no CMakeLists.txt.
function(quillmet_rooms var dir)
  set(found)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND NOT EXISTS ${child}/CMakeLists.txt)
      quillmet_rooms(inner ${child})
      list(APPEND found ${child} ${inner})
    endif()
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()
