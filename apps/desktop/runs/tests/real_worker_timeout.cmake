# Read by CTest after the discovered tests of the directory: the runs through the real worker get
# a limit above their worker session deadline.
set_tests_properties(RealWorker.TenThousandShortEntriesComplete
  RealWorker.LongReferencesUpToTheLargestSessionThatFitsComplete PROPERTIES TIMEOUT 600)
