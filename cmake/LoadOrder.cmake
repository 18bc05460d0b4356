# Load order for WebKit's helper processes.
#
# Most of a WebKit process's start is the dynamic loader looking up symbols:
# about 70,000 at start, each through the process's libraries in search order
# until one defines it. cmake/search_order.py orders WebKit's library tree by
# how many lookups end in each library, most first, keeping every binding
# where it was (where a referenced symbol is defined twice, its first definer
# stays ahead; C++ entities defined weak and glibc's libc/libm aliases, which
# any copy serves, excepted). That holds for these builds of these libraries
# only, so each carries its build id, and at run time the same sonames are
# preloaded in that order into WebKit's helper processes only where the
# loaded libraries are those builds (startup::prepare_process_environment).
# Programs are not linked against the tree: they would need all of it, by
# soname, on every system they run on.
#
#   QUILLMET_FRONT_SONAMES    the sonames in that order, ':'-separated (may be empty)
#   QUILLMET_FRONT_ORDER      the same as "soname=build-id" entries
#   QUILLMET_FRONT_ANCHOR     WebKit's soname, the library the order is for

find_package(Python3 COMPONENTS Interpreter)

set(quillmet_webkit_library "")
foreach(library ${WEBKIT_LINK_LIBRARIES})
  if(library MATCHES "libwebkit2gtk-4\\.1\\.so")
    set(quillmet_webkit_library ${library})
  endif()
endforeach()

set(quillmet_front_sonames "")
set(quillmet_front_order "")
set(QUILLMET_FRONT_ANCHOR "")
if(quillmet_webkit_library AND Python3_Interpreter_FOUND)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/search_order.py ${quillmet_webkit_library}
                  OUTPUT_VARIABLE quillmet_search_order RESULT_VARIABLE quillmet_order_status)
  if(quillmet_order_status EQUAL 0)
    string(REPLACE "\n" ";" quillmet_search_order "${quillmet_search_order}")
    set(quillmet_front_paths "")
    foreach(line ${quillmet_search_order})
      if(line MATCHES "^([^ ]+) (/[^ ]+)$")
        set(soname ${CMAKE_MATCH_1})
        list(APPEND quillmet_front_sonames ${soname})
        list(APPEND quillmet_front_paths ${CMAKE_MATCH_2})
        if(soname MATCHES "^libwebkit2gtk-4\\.1\\.so")
          set(QUILLMET_FRONT_ANCHOR ${soname})
        endif()
      endif()
    endforeach()
    execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/build_ids.py ${quillmet_front_paths}
                    OUTPUT_VARIABLE quillmet_build_ids RESULT_VARIABLE quillmet_ids_status)
    string(REPLACE "\n" ";" quillmet_build_ids "${quillmet_build_ids}")
    set(index 0)
    foreach(line ${quillmet_build_ids})
      list(GET quillmet_front_sonames ${index} soname)
      math(EXPR index "${index} + 1")
      # A library without a build id cannot be told from another build: no order.
      if(NOT quillmet_ids_status EQUAL 0 OR NOT line MATCHES " ([0-9a-f]+)$")
        set(quillmet_front_order "")
        break()
      endif()
      list(APPEND quillmet_front_order "${soname}=${CMAKE_MATCH_1}")
    endforeach()
  endif()
endif()
if(NOT quillmet_front_order)
  set(quillmet_front_sonames "")
  set(QUILLMET_FRONT_ANCHOR "")
endif()
list(JOIN quillmet_front_sonames ":" QUILLMET_FRONT_SONAMES)
list(JOIN quillmet_front_order ":" QUILLMET_FRONT_ORDER)
list(LENGTH quillmet_front_order quillmet_front_count)
message(STATUS "Libraries in lookup order: ${quillmet_front_count} (for ${QUILLMET_FRONT_ANCHOR})")

# The GL driver Mesa loads without a GPU, and its LLVM: WebKit brings up EGL on
# it in the UI and web processes even with compositing off, and LLVM is most
# of that when it is opened late through the global scope (see
# src/startup/web_process/own_scope.h). Both are looked up once here, from the driver the
# build machine has; at run time they are used only when they exist.
#
#   QUILLMET_SOFTWARE_GL_DRIVER     the driver's path (may be empty)
#   QUILLMET_GL_DRIVER_LIBRARIES    its libLLVM, by path (may be empty)
set(QUILLMET_SOFTWARE_GL_DRIVER "")
set(QUILLMET_GL_DRIVER_LIBRARIES "")
pkg_get_variable(quillmet_dri_dir dri dridriverdir)
if(NOT quillmet_dri_dir)
  set(quillmet_dri_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri)
endif()
if(EXISTS ${quillmet_dri_dir}/swrast_dri.so)
  execute_process(COMMAND ldd ${quillmet_dri_dir}/swrast_dri.so OUTPUT_VARIABLE quillmet_driver_tree
                  RESULT_VARIABLE quillmet_ldd_status ERROR_QUIET)
  if(quillmet_ldd_status EQUAL 0 AND quillmet_driver_tree MATCHES "[\t ]libLLVM[^ \t\n]* => (/[^ \t\n]+)")
    set(QUILLMET_SOFTWARE_GL_DRIVER ${quillmet_dri_dir}/swrast_dri.so)
    set(QUILLMET_GL_DRIVER_LIBRARIES ${CMAKE_MATCH_1})
  endif()
endif()
message(STATUS "Software GL driver: ${QUILLMET_SOFTWARE_GL_DRIVER} (opened in its own scope: ${QUILLMET_GL_DRIVER_LIBRARIES})")
