# Every page and entry group of generated runs read three ways over several revisions: about half a
# minute of one core under the sanitizers, several times that on a loaded machine.
# Only tests that the discovery found: a test program not built yet names none of them.
foreach(test IN ITEMS AllocationIndexTest.BatchedReadsGiveThePerEntryAnswersOverRevisions)
  list(FIND vault_allocation_index_test_TESTS "${test}" found)
  if(NOT found EQUAL -1)
    set_tests_properties("${test}" PROPERTIES TIMEOUT 600)
  endif()
endforeach()
