# The two readers of a workbook compared over hundreds of generated and damaged workbooks: close
# to a minute of one core under the sanitizers, several times that on a loaded machine.
ledgrove_long_tests(engine_xlsx_package_test_TESTS XlsxStreamedSource.SameOutcomeOnGeneratedAndDamagedWorkbooks)
