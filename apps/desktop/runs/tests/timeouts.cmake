# Whole runs through the real worker at the edges of what a prepare accepts: the run's own bound is
# the worker session deadline the tests set (240 s), and CTest's limit stays above it and the time
# spent before the run, so that on a loaded machine the session's answer decides, not a kill.
ledgrove_long_tests(desktop_runs_real_worker_test_TESTS
  RealWorker.TenThousandShortEntriesComplete
  RealWorker.LongReferencesUpToTheLargestSessionThatFitsComplete)
