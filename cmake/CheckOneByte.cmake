# Runs PROGRAM with several argument lists and checks that each time it writes
# exactly one byte to standard output and exits with that byte's value.
#   cmake -DPROGRAM=/path/to/program -P CheckOneByte.cmake
# With -DCHECK=write-failures it instead checks that when the byte cannot be
# written (standard output on a full device, or closed) the program exits
# with status 255 (EOF) and prints nothing.
if(NOT DEFINED PROGRAM OR NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "PROGRAM must name an existing program, got '${PROGRAM}'")
endif()

if(CHECK STREQUAL "write-failures")
  if(NOT EXISTS /dev/full)
    message(FATAL_ERROR "/dev/full is missing: cannot give the program a full device")
  endif()
  execute_process(
    COMMAND "${PROGRAM}"
    OUTPUT_FILE /dev/full
    ERROR_VARIABLE full_err
    RESULT_VARIABLE full_status
    TIMEOUT 10)
  # The shell closes descriptor 1 and then becomes the program.
  execute_process(
    COMMAND /bin/sh -c "exec \"$0\" >&-" "${PROGRAM}"
    ERROR_VARIABLE closed_err
    RESULT_VARIABLE closed_status
    TIMEOUT 10)
  foreach(case IN ITEMS full closed)
    if(NOT "${${case}_status}" STREQUAL "255")
      message(FATAL_ERROR "${case} standard output: exit status '${${case}_status}', expected 255")
    endif()
    if(NOT "${${case}_err}" STREQUAL "")
      message(FATAL_ERROR "${case} standard output: printed '${${case}_err}', expected nothing")
    endif()
    message(STATUS "${case} standard output: exit status 255, nothing printed")
  endforeach()
  return()
endif()

# Each entry is one argument list, its arguments separated by "|".
set(argument_lists
  ""
  "x"
  "--help"
  "-n|1|two words"
  "é|%s|*"
  "a|b|c|d|e|f|g|h"
)

set(last_byte "")
foreach(list IN LISTS argument_lists)
  string(REPLACE "|" ";" arguments "${list}")
  # Capture into a file: a CMake string would stop at a NUL byte.
  set(out_file "${CMAKE_CURRENT_BINARY_DIR}/CheckOneByte.out")
  execute_process(
    COMMAND "${PROGRAM}" ${arguments}
    OUTPUT_FILE "${out_file}"
    RESULT_VARIABLE status
    TIMEOUT 10)
  file(SIZE "${out_file}" size)
  file(READ "${out_file}" hex HEX)
  file(REMOVE "${out_file}")

  if(NOT status MATCHES "^[0-9]+$")
    message(FATAL_ERROR "arguments [${list}]: program did not exit normally: ${status}")
  endif()
  if(NOT size EQUAL 1)
    message(FATAL_ERROR "arguments [${list}]: wrote ${size} bytes (hex '${hex}'), expected exactly 1")
  endif()
  math(EXPR byte "0x${hex}")
  if(NOT status EQUAL byte)
    message(FATAL_ERROR "arguments [${list}]: wrote byte ${byte} but exited with status ${status}")
  endif()
  if(NOT last_byte STREQUAL "" AND NOT byte EQUAL last_byte)
    message(FATAL_ERROR "arguments [${list}]: wrote byte ${byte}, earlier runs wrote ${last_byte}")
  endif()
  set(last_byte "${byte}")
  message(STATUS "arguments [${list}]: byte ${byte}, exit status ${status}")
endforeach()
