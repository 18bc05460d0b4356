# Compiles probes with one layer's real include directories (cmake -P).
#
#   COMPILER      the C++ compiler;  STANDARD  the C++ standard, e.g. 23
#   INCLUDES      the layer target's include directories, '|'-separated
#   OWN           the layer's own include root
#   SEES          the roots of the layers it may use, '|'-separated
#   HIDDEN        the roots of the layers it must not see, '|'-separated
#   WORK          a scratch directory
#
# Passes when every header of OWN and SEES compiles together (the include
# directories are real and reach them), when for each root of HIDDEN the
# compiler stops at an include of one of its headers because that header is
# not found, and when no header of HIDDEN is found at all (__has_include).
foreach(var COMPILER STANDARD INCLUDES OWN WORK)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" sees "${SEES}")
string(REPLACE "|" ";" hidden "${HIDDEN}")
set(flags -std=c++${STANDARD} -fsyntax-only)
foreach(dir ${includes})
  list(APPEND flags -I${dir})
endforeach()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# The headers a layer exposes, as spelled in an include.
function(headers_of var root)
  file(GLOB_RECURSE names LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  list(SORT names)
  if(NOT names)
    message(FATAL_ERROR "the layer root ${root} exposes no header")
  endif()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

function(compile name text)
  file(WRITE ${WORK}/${name} "${text}")
  execute_process(COMMAND ${COMPILER} ${flags} ${WORK}/${name}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(visible_text "")
foreach(root ${OWN} ${sees})
  headers_of(names ${root})
  foreach(name ${names})
    string(APPEND visible_text "#include \"${name}\"\n")
  endforeach()
endforeach()
compile(visible.cpp "${visible_text}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the layer's own headers and those below it do not compile:\n${visible_text}\n${out}")
endif()
message(STATUS "compiles: every header of ${OWN} ${sees}")

set(absent_text "")
foreach(root ${hidden})
  headers_of(names ${root})
  list(GET names 0 first)
  compile(include_hidden.cpp "#include \"${first}\"\n")
  string(REGEX REPLACE "([][+.*?^$()|\\\\])" "\\\\\\1" quoted "${first}")
  # GCC: "<file>:1:10: fatal error: x/y.h: No such file or directory";
  # clang: "<file>:1:10: fatal error: 'x/y.h' file not found".
  if(status EQUAL 0 OR NOT out MATCHES
     "include_hidden\\.cpp:1:[0-9]+: fatal error: (${quoted}: No such file or directory|'${quoted}' file not found)")
    message(FATAL_ERROR "\"${first}\" of ${root} must not be found; the compiler said (status ${status}):\n${out}")
  endif()
  message(STATUS "not found, as it must be: ${first}")
  foreach(name ${names})
    string(APPEND absent_text "#if __has_include(\"${name}\")\n#error \"${name} is visible\"\n#endif\n")
  endforeach()
endforeach()
if(hidden)
  # A file the layer does see, so that the test of absence can tell.
  headers_of(own_names ${OWN})
  list(GET own_names 0 own_first)
  string(APPEND absent_text "#if !__has_include(\"${own_first}\")\n#error \"${own_first} is not visible\"\n#endif\n")
  compile(has_include.cpp "${absent_text}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "headers the layer must not see are visible:\n${out}")
  endif()
  message(STATUS "none found of the headers of ${hidden}")
endif()
