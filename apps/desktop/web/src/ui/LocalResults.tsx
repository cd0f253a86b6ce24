import { useEffect, useMemo, useRef, useState, type Ref } from 'react';
import type { PartialBridge } from '../bridge/bridge';
import type { LocalReadRow } from '../bridge/shapes';
import { createLocalResultsController, type LocalResultsState } from '../controllers/localResults';
import { InFramePlace } from './FramePlaces';
import { Icon } from './Icon';
import { revealFirstRow } from './revealFirstRow';

export function LocalResultRowsTable({ rows, tableRef }: { rows: LocalReadRow[]; tableRef?: Ref<HTMLTableElement> }) {
  return (
    <div className="table-wrap">
      <table className="table" ref={tableRef}>
        <thead><tr><th>Data</th><th className="r">Valor</th><th>Referência</th><th className="r">Saldo</th></tr></thead>
        <tbody aria-label="Linhas do resultado local">
          {rows.map((r) => (
            <tr key={r.entry.id}>
              <td className="num">{r.entry.date}</td>
              <td className="r num">{r.entry.cents}</td>
              {/* A line without a reference shows its entry's long identifier, which breaks anywhere. */}
              <td className="wrap-anywhere">{r.entry.reference ?? r.entry.id}</td>
              <td className="r num">{r.residualCents}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function LocalResultsScreen({ bridge, resetToken = 0, hideTitle = false }: { bridge: PartialBridge; resetToken?: number; hideTitle?: boolean }) {
  const [state, setState] = useState<LocalResultsState>({ runId: '', page: null, message: '' });
  const c = useMemo(() => createLocalResultsController(setState), []);
  useEffect(() => c.reset(), [c, resetToken]);
  const page = state.page;
  // The page "Próxima página" loaded shows where the person looks once it is drawn.
  const table = useRef<HTMLTableElement>(null);
  const askedPage = useRef(false);
  useEffect(() => {
    if (!askedPage.current) return;
    askedPage.current = false;
    revealFirstRow(table.current);
  }, [page]);
  return (
    <section className="stack-s" {...(hideTitle ? { 'aria-labelledby': 'app-title' } : { 'aria-label': 'Resultados locais' })}>
      {!hideTitle && <h2 className="section-title">Resultados locais</h2>}
      <p>Você pode consultar resultados já concluídos mesmo depois da expiração da sessão.</p>
      <form className="inline-form" onSubmit={(e) => { e.preventDefault(); void c.load(bridge, null); }}>
        <div className="field grow">
          <label htmlFor="local-run-id">Identificador da execução</label>
          <input id="local-run-id" className="input mono" autoComplete="off" value={state.runId} onChange={(e) => c.setRunId(e.target.value)} />
        </div>
        <button type="submit" className="btn btn-primary">Abrir resultado</button>
      </form>
      <div className="btn-row" role="group" aria-label="Ações do resultado">
        <button type="button" className="btn btn-secondary btn-s" onClick={() => void c.stopRun(bridge)}>Parar execução</button>
      </div>
      {page === null ? (
        <div className="empty"><Icon name="File" size={24} /><p>Nenhum resultado aberto ainda.</p></div>
      ) : (
        <div className="panel">
          <div className="panel-head"><h3 className="panel-title">{page.rows.length} itens nesta página</h3></div>
          <LocalResultRowsTable rows={page.rows} tableRef={table} />
          {page.nextCursor !== null && (
            <div className="pager"><span />
              <button type="button" className="btn btn-ghost btn-s" onClick={() => { askedPage.current = true; void c.load(bridge, page.nextCursor); }}>Próxima página</button>
            </div>
          )}
        </div>
      )}
      <InFramePlace place="bar"><div className="btn-row action-bar" role="group" aria-label="Exportar resultado">
        <button type="button" className="btn btn-secondary btn-s" onClick={() => void c.exportResult(bridge, 'csv')}><Icon name="Download" size={14} /> Exportar CSV</button>
        <button type="button" className="btn btn-secondary btn-s" onClick={() => void c.exportResult(bridge, 'xlsx')}><Icon name="Download" size={14} /> Exportar XLSX</button>
        <button type="button" className="btn btn-secondary btn-s" onClick={() => void c.exportResult(bridge, 'json')}><Icon name="Download" size={14} /> Exportar JSON</button>
      </div></InFramePlace>
      <p className="caption">O arquivo exportado pode ficar em claro no destino escolhido.</p>
      <InFramePlace place="answer"><p className="small answer" aria-live="polite" data-testid="local-results-message">{state.message}</p></InFramePlace>
    </section>
  );
}
