# Load order for the programs that run WebKit.
#
# Most of a WebKit process's start is the dynamic loader looking up symbols:
# about 70,000 at start, each through the process's libraries in search order
# until one defines it. cmake/search_order.py orders WebKit's library tree by
# how many lookups end in each library, most first, keeping every binding
# where it was (where a referenced symbol is defined twice, its first definer
# stays ahead; C++ entities defined weak and glibc's libc/libm aliases, which
# any copy serves, excepted). The programs are linked against the tree in that
# order, and the same sonames are preloaded in that order into WebKit's helper
# processes at run time (shell::prepare_process_environment), where only
# those the application itself has loaded are used. Nothing new is loaded.
#
#   QUILLMET_FRONT_SONAMES    the sonames in that order, ':'-separated (may be empty)
#   QUILLMET_LINKED_IN_ORDER  1 when programs are linked in that order (not with sanitizers)
#   quillmet_front_libraries(target)

find_package(Python3 COMPONENTS Interpreter)

set(quillmet_webkit_library "")
foreach(library ${WEBKIT_LINK_LIBRARIES})
  if(library MATCHES "libwebkit2gtk-4\\.1\\.so")
    set(quillmet_webkit_library ${library})
  endif()
endforeach()

set(quillmet_front_sonames "")
set(quillmet_front_paths "")
if(quillmet_webkit_library AND Python3_Interpreter_FOUND)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/search_order.py ${quillmet_webkit_library}
                  OUTPUT_VARIABLE quillmet_search_order RESULT_VARIABLE quillmet_order_status)
  if(quillmet_order_status EQUAL 0)
    string(REPLACE "\n" ";" quillmet_search_order "${quillmet_search_order}")
    foreach(line ${quillmet_search_order})
      if(line MATCHES "^([^ ]+) (/[^ ]+)$")
        list(APPEND quillmet_front_sonames ${CMAKE_MATCH_1})
        list(APPEND quillmet_front_paths ${CMAKE_MATCH_2})
      endif()
    endforeach()
  endif()
endif()
list(JOIN quillmet_front_sonames ":" QUILLMET_FRONT_SONAMES)
list(LENGTH quillmet_front_sonames quillmet_front_count)
message(STATUS "Libraries in lookup order: ${quillmet_front_count}")

# The sanitizers' runtimes must come first themselves.
if(quillmet_front_paths AND NOT (QUILLMET_SANITIZE OR QUILLMET_TSAN OR QUILLMET_FUZZ))
  set(QUILLMET_LINKED_IN_ORDER 1)
else()
  set(QUILLMET_LINKED_IN_ORDER 0)
endif()

function(quillmet_front_libraries target)
  if(NOT QUILLMET_LINKED_IN_ORDER)
    return()
  endif()
  set(options "LINKER:--no-as-needed")
  foreach(path ${quillmet_front_paths})
    list(APPEND options "LINKER:${path}")
  endforeach()
  list(APPEND options "LINKER:--as-needed")
  target_link_options(${target} BEFORE PRIVATE ${options})
endfunction()

# The GL driver Mesa loads without a GPU, and its LLVM: WebKit brings up EGL on
# it in the UI and web processes even with compositing off, and LLVM is most
# of that when it is opened late through the global scope (see
# src/shell/own_scope.h). Both are looked up once here, from the driver the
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
