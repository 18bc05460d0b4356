# Runs inside CPack after the staging install: writes the bundle-type marker
# of the packaged binary. The section holds exactly three bytes.
set(marker "DEB")
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/quillmet")
if(NOT binaries)
  file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_DIRECTORY}/*/bin/quillmet")
endif()
list(LENGTH binaries count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one staged quillmet binary, found: ${binaries}")
endif()
set(marker_file "${CPACK_TOPLEVEL_DIRECTORY}/bundle_type_text")
file(WRITE "${marker_file}" "${marker}")
execute_process(COMMAND "${CPACK_QUILLMET_OBJCOPY}" "--update-section" ".bundle_type_text=${marker_file}"
                        --remove-section=.comment ${binaries}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not write the bundle-type marker: ${err}")
endif()
# The compiler's identification in .comment is of no use in a package.
file(GLOB_RECURSE libraries "${CPACK_TEMPORARY_DIRECTORY}/*/lib/quillmet/*.so")
foreach(library IN LISTS libraries)
  execute_process(COMMAND "${CPACK_QUILLMET_OBJCOPY}" --remove-section=.comment "${library}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not strip ${library}")
  endif()
endforeach()
