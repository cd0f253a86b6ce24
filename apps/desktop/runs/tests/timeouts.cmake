# Whole runs through the real worker at the edges of what a prepare accepts: the run's own bound is
# the worker session deadline the tests set (240 s), and CTest's limit stays above it and the time
# spent before the run, so that on a loaded machine the session's answer decides, not a kill.
# Only tests that the discovery found: a test program not built yet names none of them.
foreach(test IN ITEMS RealWorker.TenThousandShortEntriesComplete
    RealWorker.LongReferencesUpToTheLargestSessionThatFitsComplete)
  list(FIND desktop_runs_real_worker_test_TESTS "${test}" found)
  if(NOT found EQUAL -1)
    set_tests_properties("${test}" PROPERTIES TIMEOUT 600)
  endif()
endforeach()
