# Load order for the programs that run WebKit.
#
# Most of a WebKit process's start is the dynamic loader looking up symbols,
# and most of those lookups come from a few libraries in WebKit's dependency
# tree that refer to their own symbols through the global search order (the
# speech synthesiser's voice data alone makes 31,000 of 72,000 on Debian 12).
# Placed first, their lookups end at once. Only libraries that already are in
# WebKit's tree are considered, so nothing new is loaded; apart from weak copies
# of C++ library templates (four in JavaScriptCore, which any copy serves) they
# define no symbol another library there defines. The same
# sonames are preloaded into WebKit's helper processes at run time
# (shell::prepare_process_environment).
#
#   QUILLMET_FRONT_SONAMES    the sonames found, ':'-separated (may be empty)
#   quillmet_front_libraries(target)

set(quillmet_front_candidates libflite_cmu_time_awb.so.1 libjavascriptcoregtk-4.1.so.0)

set(quillmet_webkit_library "")
foreach(library ${WEBKIT_LINK_LIBRARIES})
  if(library MATCHES "libwebkit2gtk-4\\.1\\.so")
    set(quillmet_webkit_library ${library})
  endif()
endforeach()

set(quillmet_front_sonames "")
set(quillmet_front_paths "")
if(quillmet_webkit_library)
  execute_process(COMMAND ldd ${quillmet_webkit_library} OUTPUT_VARIABLE quillmet_webkit_tree
                  RESULT_VARIABLE quillmet_ldd_status ERROR_QUIET)
  if(quillmet_ldd_status EQUAL 0)
    foreach(soname ${quillmet_front_candidates})
      string(REPLACE "." "\\." pattern ${soname})
      if(quillmet_webkit_tree MATCHES "[\t ]${pattern} => ([^ \t\n]+)")
        list(APPEND quillmet_front_paths ${CMAKE_MATCH_1})
        list(APPEND quillmet_front_sonames ${soname})
      endif()
    endforeach()
  endif()
endif()
list(JOIN quillmet_front_sonames ":" QUILLMET_FRONT_SONAMES)
message(STATUS "Libraries loaded first: ${QUILLMET_FRONT_SONAMES}")

function(quillmet_front_libraries target)
  # The sanitizers' runtimes must come first themselves.
  if(NOT quillmet_front_paths OR QUILLMET_SANITIZE OR QUILLMET_TSAN OR QUILLMET_FUZZ)
    return()
  endif()
  set(options "LINKER:--no-as-needed")
  foreach(path ${quillmet_front_paths})
    list(APPEND options "LINKER:${path}")
  endforeach()
  # WebKit itself next, ahead of the libraries only the updater needs.
  list(APPEND options "LINKER:${quillmet_webkit_library}" "LINKER:--as-needed")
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
