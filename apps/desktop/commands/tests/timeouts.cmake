# Thirty whole runs through the real worker, one after another, so that a script's runs name more
# picked files than the store holds at once. Each run starts a worker process of its own, and
# under the sanitizers that start is most of the run's cost: about 0.8 s a run with the machine's
# load at 55 on 8 cores, over 11 s at a load of 100, so the whole can take longer than 300 s
# there without anything being wrong.
ledgrove_long_tests(desktop_commands_local_api_test_TESTS
  LocalApiOverRealRuns.AScriptsRunsGiveTheWindowsPicksUpWhenTheyEnd)
