# The build number compiled into Kelvor.exe. A release is offered only when its build number is
# higher than the program's own, so a program built as 0 would take every signed release ever
# published, however old, for an update: such a build is refused when it is configured.
# Also runs on its own: cmake -DKELVOR_BUILD_NUMBER=N -P cmake/BuildNumber.cmake
function(kelvor_check_build_number value)
  # At most 18 digits: the number is compared as a signed 64-bit integer.
  if(NOT "${value}" MATCHES "^[1-9][0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?[0-9]?$")
    message(FATAL_ERROR
      "KELVOR_BUILD_NUMBER must be a whole number from 1 up (at most 18 digits), not \"${value}\"")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kelvor_check_build_number("${KELVOR_BUILD_NUMBER}")
  message(STATUS "build number ${KELVOR_BUILD_NUMBER}")
endif()
