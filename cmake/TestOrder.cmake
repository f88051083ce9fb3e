# Read by CTest after every test program's list of tests. CTest starts the tests of highest COST first; on a fresh
# build it has no timings of an earlier run, so the longest tests are marked to start first instead of wherever
# they are listed: those that take the whole road to a worker (sshd, the relay, a real toolchain) and the app's
# history tests, which first write a year of history (listed last, they ran on alone after every other test).
get_cmake_property(_variables VARIABLES)
foreach(_variable ${_variables})
  if(_variable MATCHES "Tests_TESTS$")
    foreach(_test ${${_variable}})
      if(_test MATCHES "Road\\.|^HistoryTest\\.")
        set_tests_properties("${_test}" PROPERTIES COST 1000)
      endif()
    endforeach()
  endif()
endforeach()
