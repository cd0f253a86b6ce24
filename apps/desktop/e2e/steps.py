"""Steps several flows take through the real screens."""
import fixtures

ESTABLISHMENT = "12345678000195"


def map_and_start(flow, files, shots=False):
    """From the signed-in start screen: picks the three files, maps them, passes the compatibility
    check, sets the bank window and starts the run; answers the run's identifier."""
    def shot(name):
        if shots:
            flow.screenshot(name)
    flow.answer_dialog("open", paths=[files["erp"], files["bank"], files["settlement"]])
    flow.click_labelled("Selecionar arquivos")
    flow.wait_text("Mapear fontes")
    flow.set_labelled("Papel da fonte de erp.csv", "erp")
    flow.set_labelled("Papel da fonte de extrato.ofx", "bank")
    flow.set_labelled("Papel da fonte de repasses.xlsx", "settlement")
    for name in ("erp.csv", "repasses.xlsx"):
        flow.set_labelled(f"Coluna de data da fonte de {name}", "data")
        flow.set_labelled(f"Coluna de valor da fonte de {name}", "valor")
        flow.set_labelled(f"Coluna de referência da fonte de {name}", "documento")
    for name in ("erp.csv", "extrato.ofx", "repasses.xlsx"):
        flow.set_labelled(f"Estabelecimento da fonte de {name}", ESTABLISHMENT)
    flow.set_labelled("Aba da planilha de repasses.xlsx", "Repasses")
    shot("02-map")
    flow.click('[data-testid="confirm-sources"]')
    flow.wait("document.querySelector('[data-testid=\"compatibility-status\"]')?.innerText.includes('Fontes compatíveis.')",
              "the sources are compatible", timeout=60)
    shot("03-compatibility")
    flow.click_labelled("Continuar")
    flow.set_value("#window-from", fixtures.WINDOW[0])
    flow.set_value("#window-to", fixtures.WINDOW[1])
    shot("04-window")
    flow.click('[data-testid="start-run"]')
    flow.wait("document.querySelector('[data-testid=\"run-progress\"]') !== null", "the run's progress")
    run_id = flow.text('[data-testid="run-id"]').strip()
    shot("05-progress")
    return run_id


def restart_dialog_script(flow):
    """Empties the dialog script before the program starts again: a new instance takes its
    answers from the script's first line, so the answers the last one used must go."""
    open(flow.dialog_script, "w").close()
