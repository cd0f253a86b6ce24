"""Writes the workbooks of the import tests with openpyxl, the writer pandas' to_excel uses.

Usage: make_openpyxl_workbooks.py <folder>. Exits with 77 when openpyxl is not installed, so
that the test can tell a missing writer from a broken one.

openpyxl writes what the tests are about: relationship targets from the package root
("/xl/worksheets/sheet1.xml"), numbers printed from their doubles (89.9 as 89.90000000000001),
dates and times as serials with a time fraction, booleans as "b" cells, and no cell at all
where a value is None.
"""

import datetime
import os
import sys

try:
    import openpyxl
except ImportError:
    sys.exit(77)


def save(folder, name, sheet, rows):
    workbook = openpyxl.Workbook()
    worksheet = workbook.active
    worksheet.title = sheet
    for row in rows:
        worksheet.append(row)
    workbook.save(os.path.join(folder, name))


def main(folder):
    # A bank statement as a script exports it: the amounts come out of arithmetic on floats.
    save(folder, "statement.xlsx", "Extrato", [
        ["data", "valor", "documento", "conciliado"],
        [datetime.datetime(2024, 3, 5, 14, 30), 100 - 10.1, "NF-1", True],
        [datetime.date(2024, 3, 6), -1234.56, "NF-2", False],
        [datetime.datetime(2024, 3, 7, 23, 59, 59), 2.3 * 3, None, True],
        [datetime.datetime(2024, 3, 8, 0, 0), 300, "NF-4", None],
    ])
    # Debit and credit columns with the unused half of each row left empty.
    save(folder, "debit_credit.xlsx", "Extrato", [
        ["data", "historico", "debito", "credito"],
        [datetime.date(2024, 3, 5), "Tarifa", 12.9, None],
        [datetime.date(2024, 3, 6), "Deposito", None, 100 - 10.1],
    ])
    save(folder, "debit_credit_empty.xlsx", "Extrato", [
        ["data", "historico", "debito", "credito"],
        [datetime.date(2024, 3, 7), "Sem valor", None, None],
    ])
    # Amounts that are not a whole number of cents, however their doubles are printed.
    save(folder, "fractions.xlsx", "Extrato", [
        ["data", "valor", "documento"],
        [datetime.date(2024, 3, 5), 22.2222, "NF-1"],
    ])
    save(folder, "half_cent.xlsx", "Extrato", [
        ["data", "valor", "documento"],
        [datetime.date(2024, 3, 5), 1.005, "NF-1"],
    ])
    # A sale with its fee as a component column, the fee computed from a rate.
    save(folder, "sales.xlsx", "Vendas", [
        ["data", "valor", "documento", "taxa"],
        [datetime.date(2024, 3, 5), 100 - 10.1, "V-1", 2.3 * 3],
    ])


if __name__ == "__main__":
    main(sys.argv[1])
