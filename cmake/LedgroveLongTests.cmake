# Read by CTest before a library's tests/timeouts.cmake. ledgrove_long_tests(<discovered> <test>...)
# gives each named test a limit of 600 s instead of 300 s. <discovered> is the list variable that
# the test program's discovery filled; only tests found there are named, so a test program not
# built yet names none of them.
function(ledgrove_long_tests discovered)
  foreach(test IN LISTS ARGN)
    list(FIND ${discovered} "${test}" found)
    if(NOT found EQUAL -1)
      set_tests_properties("${test}" PROPERTIES TIMEOUT 600)
    endif()
  endforeach()
endfunction()
