# Load order for the programs that run WebKit.
#
# Most of a WebKit process's start is the dynamic loader looking up symbols,
# and most of those lookups come from a few libraries in WebKit's dependency
# tree that refer to their own symbols through the global search order (the
# speech synthesiser's voice data alone makes 31,000 of 72,000 on Debian 12).
# Placed first, their lookups end at once. Only libraries that already are in
# WebKit's tree are considered, so nothing new is loaded; they define no symbol
# another library there defines, so nothing resolves differently. The same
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
