# Plants one include at a time into a copy of src/ and runs the include check
# on it (cmake -P): the untouched copy passes, every planted include fails with
# the reason it must give.
#
#   SOURCE, GENERATED, TABLE, DOORS  as the check takes them
#   CHECK  cmake/CheckIncludes.cmake;  WORK  a scratch directory

cmake_minimum_required(VERSION 3.25)

# <file from src/> | <line planted at its end> | <what the check must say>
set(cases
  "page/connectivity.cpp|#include \"app/run.h\"|page does not use app"
  "desktop/core/launcher.cpp|#include \"shell/core/app.h\"|desktop/core does not use shell"
  "page/connectivity.cpp|#include \"shell/core/app.h\"|shell is used through shell/shell.h"
  "update/core/client.cpp|#include \"update/flow.h\"|update/core does not use update"
  "shell/base/url.cpp|#include \"shell/core/app.h\"|shell/base does not use shell"
  "startup/web_process/own_scope.cpp|#include \"startup/search_order.h\"|startup/web_process does not use startup"
  "app/access_table/access_table.cpp|#include \"app/run.h\"|app/access_table does not use app"
  "update/core/client.cpp|#include \"client.h\"|spelled from src/"
  "update/core/client.cpp|#include \"../core/client.h\"|spelled from src/"
  "update/core/client.cpp|#include HEADER_OF(client)|spelled from src/"
  "shell/base/url.cpp|#include \"shell/base/nothing_here.h\"|no such header under src/")

function(run_check tree)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${tree} -DGENERATED=${GENERATED} "-DTABLE=${TABLE}"
                          "-DDOORS=${DOORS}" -P ${CHECK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE}/ DESTINATION ${WORK}/src)
run_check(${WORK}/src)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the untouched tree fails the check:\n${out}")
endif()

set(failed "")
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 line)
  list(GET fields 2 expected)
  file(READ ${WORK}/src/${file} original)
  file(APPEND ${WORK}/src/${file} "${line}\n")
  run_check(${WORK}/src)
  file(WRITE ${WORK}/src/${file} "${original}")
  string(FIND "${out}" "${expected}" at)
  string(FIND "${out}" "${file}: ${line}" named)
  if(status EQUAL 0 OR at EQUAL -1 OR named EQUAL -1)
    string(APPEND failed "  ${file} + ${line}: expected a failure saying '${expected}'; got (status ${status}):\n${out}\n")
  else()
    message(STATUS "refused as it must be: ${file} + ${line}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "planted includes the check let through:\n${failed}")
endif()
