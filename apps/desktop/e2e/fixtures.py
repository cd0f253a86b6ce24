"""The files a user brings to a first reconciliation, written at test time:

- erp.csv: the ERP ledger as such systems export it: ";" between fields, windows-1252, dates as
  dd/mm/yyyy and Brazilian amounts ("1.234,56"), a description with accented letters;
- extrato.ofx: the bank statement as OFX 1.02 (SGML, CHARSET 1252, no closing tags on the leaves),
  its memos in plain ASCII as banks write them (a byte above 0x7F under the header's USASCII is
  refused as an encoding mismatch, and the window offers no encoding for OFX);
- repasses.xlsx: the card acquirer's settlements, written with openpyxl (date cells holding ISO
  dates, since a workbook source is read with ISO dates; float amounts).

Four ERP entries and two settlements are paid into the bank on their own day; one ERP entry, one
settlement and one bank fee are left without a partner. A statement line carries no reference, so
each payment is a same-day suggestion for the review rather than an automatic match. EXPECTED says
what a run should find.

With filler=N the ledger also holds N entries that nothing pays; erp_name names the ledger's file
in place of erp.csv.

Usage: fixtures.py <folder> (also importable: write(folder) answers the paths)."""
import datetime
import os
import sys

ERP = [  # date, cents, document, description
    (datetime.date(2026, 10, 5), 123456, "NF-1001", "Venda balcão"),
    (datetime.date(2026, 10, 6), 8990, "NF-1002", "Serviço técnico"),
    (datetime.date(2026, 10, 8), 250000, "NF-1003", "Contrato de manutenção"),
    (datetime.date(2026, 10, 12), 4500, "NF-1004", "Taxa avulsa — sem depósito"),
    (datetime.date(2026, 10, 15), 31025, "NF-1005", "Reembolso açougue São João"),
]
SETTLEMENTS = [  # date, cents, document
    (datetime.date(2026, 10, 20), 97000, "REP-01"),
    (datetime.date(2026, 10, 22), 48550, "REP-02"),
    (datetime.date(2026, 10, 27), 12000, "REP-03"),
]
BANK = [  # date, cents, FITID, memo
    (datetime.date(2026, 10, 5), 123456, "B001", "PIX RECEBIDO NF-1001"),
    (datetime.date(2026, 10, 6), 8990, "B002", "TED NF-1002"),
    (datetime.date(2026, 10, 8), 250000, "B003", "DOC NF-1003"),
    (datetime.date(2026, 10, 15), 31025, "B004", "PIX NF-1005"),
    (datetime.date(2026, 10, 20), 97000, "B005", "CREDITO ADQUIRENTE REP-01"),
    (datetime.date(2026, 10, 22), 48550, "B006", "CREDITO ADQUIRENTE REP-02"),
    (datetime.date(2026, 10, 30), -1590, "B007", "TARIFA PACOTE SERVICOS"),
]
EXPECTED = {
    "erp_bank": [("NF-1001", "B001"), ("NF-1002", "B002"), ("NF-1003", "B003"), ("NF-1005", "B004")],
    "settlement_bank": [("REP-01", "B005"), ("REP-02", "B006")],
    "unmatched": ["NF-1004", "REP-03", "B007"],
}
WINDOW = ("2026-10-01", "2026-10-31")


def brl(cents):
    """1234.56 as "1.234,56", -15.90 as "-15,90"."""
    sign = "-" if cents < 0 else ""
    units, rest = divmod(abs(cents), 100)
    grouped = f"{units:,}".replace(",", ".")
    return f"{sign}{grouped},{rest:02d}"


def ofx_amount(cents):
    sign = "-" if cents < 0 else ""
    return f"{sign}{abs(cents) // 100}.{abs(cents) % 100:02d}"


def write_erp(path, filler=0):
    lines = ["data;valor;documento;histórico"]
    for day, cents, doc, text in ERP:
        lines.append(f"{day:%d/%m/%Y};{brl(cents)};{doc};{text}")
    # Entries of their own amounts that nothing pays, so that a run has work to do for a while.
    for i in range(filler):
        lines.append(f"{1 + i % 28:02d}/10/2026;{brl(1000000 + i)};NF-F{i};Lançamento avulso {i}")
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("cp1252"))


def write_ofx(path):
    head = ("OFXHEADER:100\r\nDATA:OFXSGML\r\nVERSION:102\r\nSECURITY:NONE\r\nENCODING:USASCII\r\nCHARSET:1252\r\n"
            "COMPRESSION:NONE\r\nOLDFILEUID:NONE\r\nNEWFILEUID:NONE\r\n\r\n")
    items = "".join(
        f"<STMTTRN>\r\n<TRNTYPE>{'CREDIT' if cents > 0 else 'DEBIT'}\r\n<DTPOSTED>{day:%Y%m%d}120000[-3:BRT]\r\n"
        f"<TRNAMT>{ofx_amount(cents)}\r\n<FITID>{fitid}\r\n<MEMO>{memo}\r\n</STMTTRN>\r\n"
        for day, cents, fitid, memo in BANK)
    body = ("<OFX>\r\n<SIGNONMSGSRSV1><SONRS>\r\n<STATUS><CODE>0<SEVERITY>INFO</STATUS>\r\n"
            "<DTSERVER>20261031120000[-3:BRT]\r\n<LANGUAGE>POR\r\n</SONRS></SIGNONMSGSRSV1>\r\n"
            "<BANKMSGSRSV1><STMTTRNRS>\r\n<TRNUID>1\r\n<STATUS><CODE>0<SEVERITY>INFO</STATUS>\r\n<STMTRS>\r\n"
            "<CURDEF>BRL\r\n<BANKACCTFROM><BANKID>341<BRANCHID>0123<ACCTID>45678-9<ACCTTYPE>CHECKING</BANKACCTFROM>\r\n"
            "<BANKTRANLIST><DTSTART>20261001<DTEND>20261031\r\n" + items +
            "</BANKTRANLIST>\r\n<LEDGERBAL><BALAMT>5155.31<DTASOF>20261031</LEDGERBAL>\r\n</STMTRS>\r\n"
            "</STMTTRNRS></BANKMSGSRSV1>\r\n</OFX>\r\n")
    with open(path, "wb") as f:
        f.write((head + body).encode("cp1252"))


def write_settlements(path):
    import openpyxl  # Debian's python3-openpyxl
    workbook = openpyxl.Workbook()
    workbook.iso_dates = True  # date cells of type "d" with the ISO date, not serial numbers
    sheet = workbook.active
    sheet.title = "Repasses"
    sheet.append(["data", "valor", "documento"])
    for day, cents, doc in SETTLEMENTS:
        sheet.append([day, cents / 100, doc])
    workbook.save(path)


def write(folder, filler=0, erp_name="erp.csv"):
    os.makedirs(folder, exist_ok=True)
    paths = {"erp": os.path.join(folder, erp_name), "bank": os.path.join(folder, "extrato.ofx"),
             "settlement": os.path.join(folder, "repasses.xlsx")}
    write_erp(paths["erp"], filler)
    write_ofx(paths["bank"])
    write_settlements(paths["settlement"])
    return paths


if __name__ == "__main__":
    for role, path in write(sys.argv[1]).items():
        print(role, path)
