# The two readers of a workbook compared over hundreds of generated and damaged workbooks: close
# to a minute of one core under the sanitizers, several times that on a loaded machine.
# Only tests that the discovery found: a test program not built yet names none of them.
foreach(test IN ITEMS XlsxStreamedSource.SameOutcomeOnGeneratedAndDamagedWorkbooks)
  list(FIND engine_xlsx_package_test_TESTS "${test}" found)
  if(NOT found EQUAL -1)
    set_tests_properties("${test}" PROPERTIES TIMEOUT 600)
  endif()
endforeach()
