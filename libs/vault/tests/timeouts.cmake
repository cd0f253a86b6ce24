# Every page and entry group of generated runs read three ways over several revisions: about half a
# minute of one core under the sanitizers, several times that on a loaded machine.
ledgrove_long_tests(vault_allocation_index_test_TESTS AllocationIndexTest.BatchedReadsGiveThePerEntryAnswersOverRevisions)
