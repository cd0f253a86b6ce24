# Thirty whole runs through the real worker, one after another, so that a script's runs name more
# picked files than the store holds at once: each run starts a worker process of its own, which
# under the sanitizers is most of a second of start-up on a loaded machine and several seconds
# beside a busy loop on every core, so the whole can take longer than 300 s there without
# anything being wrong.
ledgrove_long_tests(desktop_commands_local_api_test_TESTS
  LocalApiOverRealRuns.AScriptsRunsGiveTheWindowsPicksUpWhenTheyEnd)
