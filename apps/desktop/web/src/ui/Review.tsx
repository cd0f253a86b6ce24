import { useContext, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import type { ExportFormat } from '../bridge/bridge';
import { trapTabTarget } from '../controllers/frame';
import { modalKey, tabStripMove } from '../controllers/keys';
import type { BulkState, QueryStage, ReviewState } from '../controllers/review';
import { splitOnMatch, trimBeforeMatch } from '../controllers/search';
import { formatCents, roleLabels } from '../format';
import { FramePlacesContext, InFramePlace } from './FramePlaces';
import { Icon } from './Icon';
import { revealFirstRow } from './revealFirstRow';
import { useFocusOnMount } from './useFocusOnMount';

export const stageLabels: Record<string, string> = {
  all: 'Todas as etapas', 'erp-bank': 'ERP \u2192 banco', 'sales-settlement': 'Vendas \u2192 repasses', 'settlement-bank': 'Repasses \u2192 banco',
};
const STAGE_ORDER: QueryStage[] = ['all', 'erp-bank', 'sales-settlement', 'settlement-bank'];

export function querySummary(q: { stage: string; search: string }): string {
  const label = stageLabels[q.stage] ?? q.stage;
  return q.search === '' ? `${label}, sem busca` : `${label} · busca "${q.search}"`;
}

export function MatchHighlight({ texts, term, windowed = false }: { texts: string[]; term: string; windowed?: boolean }) {
  return (<>{texts.map((t, i) => {
    let parts = splitOnMatch(t, term);
    if (windowed) parts = trimBeforeMatch(parts);
    return <span key={i}>{i > 0 && ', '}{parts.pre}{parts.hit && <mark>{parts.hit}</mark>}{parts.post}</span>;
  })}</>);
}

const pendingCountText = (n: number) => (n === 1 ? '1 sugestão pendente' : `${n} sugestões pendentes`);

export function BulkAcceptDialog({ bulk, querySummary: summary, onConfirm, onCancel, onRecount, restoreFocusTo }: {
  bulk: BulkState; querySummary: string; onConfirm?: () => void; onCancel?: () => void; onRecount?: () => void;
  restoreFocusTo: () => HTMLElement | null;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  const busy = bulk.status === 'submitting' || bulk.status === 'recounting';
  const counted = bulk.status === 'confirming' || bulk.status === 'submitting' ? bulk : null;
  const buttons = () => Array.from(dialog.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? []);
  // The dialog is set aside while its section is hidden (another screen was brought forward, as a
  // backup's key that an end waits for is): it keeps its state and takes the focus and the keys
  // again when its section comes back, and meanwhile leaves both to the screen shown.
  const frame = useContext(FramePlacesContext);
  const shown = frame === null || frame.shown;
  useLayoutEffect(() => {
    const a = document.activeElement;
    opener.current = a instanceof HTMLElement && a !== document.body ? a : null;
    // The dialog is taken out before the screen's own controls get the props of the same render
    // (a parent's removed children go first), so here the bulk button is still disabled: the
    // focus is handed back once that render is in the page.
    return () => queueMicrotask(() => {
      const back = opener.current;
      if (back && back.isConnected && !(back as HTMLButtonElement).disabled) back.focus();
      else restoreFocusTo()?.focus();
    });
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const d = dialog.current;
    const a = document.activeElement;
    if (!shown || !d || (a instanceof HTMLElement && d.contains(a) && a !== d && !(a as HTMLButtonElement).disabled)) return;
    const first = buttons()[0];
    (first ?? d).focus();
  }, [bulk.status, shown]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!shown) return undefined;
    const onKey = (e: globalThis.KeyboardEvent) => {
      const d = dialog.current;
      if (!d) return;
      const k = modalKey(e);
      if (k === 'escape') {
        e.preventDefault();
        if (!busy) onCancel?.();
      } else if (k !== null) {
        const list = buttons();
        const a = document.activeElement as HTMLElement | null;
        const target = trapTabTarget<HTMLElement>(list, a, a !== null && d.contains(a), k === 'shift-tab', d);
        if (target) {
          e.preventDefault();
          target.focus();
        }
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [busy, onCancel, shown]);
  const partial = bulk.status === 'interrupted'
    ? `${bulk.acceptedCount === 1 ? 'Apenas 1 sugestão foi aceita' : `Apenas ${bulk.acceptedCount} sugestões foram aceitas`}; o restante continua pendente. Atualize a contagem antes de tentar novamente.` : '';
  return (
    <div className="review-modal-backdrop">
      <div ref={dialog} className="review-modal" role="dialog" aria-modal="true" aria-labelledby="bulk-accept-title"
        aria-describedby="bulk-accept-desc" aria-busy={busy} tabIndex={-1}>
        <div className="review-modal-head">
          <h2 id="bulk-accept-title" className="dialog-title">{counted ? `Aceitar ${pendingCountText(counted.pending)}?` : 'Aceitar sugestões pendentes?'}</h2>
          <p id="bulk-accept-desc">Somente as sugestões pendentes desta consulta serão aceitas, inclusive as de páginas ainda não carregadas. Sugestões fora do filtro não mudam. Cada aceite pode ser desfeito depois.</p>
        </div>
        {counted && (
          <dl className="review-modal-facts">
            <div><dt>Consulta</dt><dd className="strong">{summary}</dd></div>
            <div><dt>Pendentes na consulta</dt><dd className="mono">{counted.pending} (todas as páginas)</dd></div>
            <div><dt>Valor somado</dt><dd className="mono">{formatCents(counted.pendingCents)}</dd></div>
          </dl>
        )}
        {busy && (
          <div className="review-modal-note" role="status"><div className="progress indeterminate" aria-hidden="true"><div /></div>
            {bulk.status === 'submitting' ? 'Aceitando as sugestões. Isso pode levar alguns segundos.' : 'Atualizando a contagem...'}</div>
        )}
        {bulk.status === 'conflict' && (
          <div className="alert alert-warn review-modal-alert" role="alert"><Icon name="TriangleAlert" />
            <span>A consulta mudou desde a contagem: agora há {pendingCountText(bulk.currentPending)}. Atualize a contagem antes de confirmar. Nada foi aceito.</span></div>
        )}
        {bulk.status === 'interrupted' && <div className="alert alert-warn review-modal-alert" role="alert"><Icon name="TriangleAlert" /><span>{partial}</span></div>}
        {bulk.status === 'error' && (
          <div className="alert alert-error review-modal-alert" role="alert"><Icon name="TriangleAlert" />
            <span>{bulk.reason === 'competing' ? 'Algumas sugestões disputam o mesmo lançamento. Decida uma a uma; nada foi aceito.'
              : 'Não foi possível aceitar as sugestões pendentes. Atualize a contagem e confira o resultado.'}</span></div>
        )}
        <div className="review-modal-foot">
          <button type="button" className="btn btn-secondary" disabled={busy} onClick={() => onCancel?.()}>
            {bulk.status === 'interrupted' || bulk.status === 'error' ? 'Fechar' : 'Cancelar'}</button>
          {counted && (
            <button type="button" className="btn btn-primary" disabled={bulk.status === 'submitting'} onClick={() => onConfirm?.()}>
              {bulk.status === 'submitting' ? 'Aceitando...' : counted.pending === 1 ? 'Aceitar 1 sugestão' : `Aceitar ${counted.pending} sugestões`}</button>
          )}
          {(bulk.status === 'conflict' || bulk.status === 'interrupted' || (bulk.status === 'error' && bulk.reason === 'failed')) && (
            <button type="button" className="btn btn-primary" onClick={() => onRecount?.()}>Atualizar contagem</button>
          )}
        </div>
      </div>
    </div>
  );
}

// `beforeChange` runs when the layout is about to change, before the screen renders it.
function useNarrow(beforeChange: (narrow: boolean) => void): boolean {
  const q = typeof window !== 'undefined' && window.matchMedia ? window.matchMedia('(max-width: 1100px)') : null;
  const [narrow, setNarrow] = useState(q?.matches ?? false);
  const before = useRef(beforeChange);
  before.current = beforeChange;
  useEffect(() => {
    if (!q) return;
    const on = () => {
      before.current(q.matches);
      setNarrow(q.matches);
    };
    q.addEventListener('change', on);
    return () => q.removeEventListener('change', on);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return narrow;
}

export interface ReviewScreenProps {
  snapshot: ReviewState; sourceDisplayNames: Record<string, string>; onLoadMore: () => void; onLoadMoreSuggestions?: () => void;
  onDecide?: (action: 'accept' | 'reject' | 'undo', id: string) => void; onAcceptAllPending: () => void;
  onConfirmAcceptAllPending?: () => void; onCancelAcceptAllPending?: () => void; onRecountAcceptAllPending?: () => void;
  onStageChange?: (s: QueryStage) => void; onSearchChange?: (t: string) => void; onClearFilters?: () => void;
  onRetrySuggestions?: () => void; onExport: (f: ExportFormat) => void; availableFormats?: ExportFormat[];
}

export function ResultReviewScreen(p: ReviewScreenProps) {
  const { snapshot: s } = p;
  const heading = useFocusOnMount<HTMLHeadingElement>();
  const suggestionsHeading = useRef<HTMLHeadingElement>(null);
  const [compact, setCompact] = useState(false);
  const [tab, setTab] = useState<'lancamentos' | 'sugestoes'>('lancamentos');
  const [searchText, setSearchText] = useState(s.query.search);
  const section = useRef<HTMLElement>(null);
  // The tab strip is drawn in the frame's row above the main area, outside the section.
  const strip = useRef<HTMLDivElement>(null);
  // A change of layout never hides the focused control: narrowing shows the panel that holds the
  // focus, and widening, which hides the tab strip, hands a focused tab's focus to its panel.
  // The control that held the focus when the layout hid it: the stylesheet may hide the tab strip
  // before the layout's change is announced, and the focus has then already fallen to the body.
  const hiddenFocus = useRef<HTMLElement | null>(null);
  const narrow = useNarrow((toNarrow) => {
    const current = document.activeElement;
    const a = current === null || current === document.body ? hiddenFocus.current : current;
    hiddenFocus.current = null;
    const own = section.current;
    if (!(a instanceof HTMLElement) || !own || !(own.contains(a) || strip.current?.contains(a))) return;
    const panel = a.closest<HTMLElement>('[role="tabpanel"]');
    if (toNarrow && panel) setTab(panel.id === 'review-panel-sugestoes' ? 'sugestoes' : 'lancamentos');
    else if (!toNarrow && a.getAttribute('role') === 'tab') own.querySelector<HTMLElement>(`#${a.getAttribute('aria-controls')}`)?.focus();
  });
  const tools = !!p.onStageChange && !!p.onSearchChange;
  const bulkOpen = s.bulk.status !== 'closed';
  const filtered = s.query.stage !== 'all' || s.query.search !== '';
  const shown = (n: number | undefined) => (s.summary ? String(n) : '...');
  const countReady = s.summary !== null && s.suggestionsStatus === 'idle';
  const reconciled = s.rows.filter((r) => r.row.residualCents === '0').length;
  const formats = p.availableFormats ?? ['xlsx', 'csv', 'json'];
  const tabs = ['lancamentos', 'sugestoes'] as const;
  const onTabKey = (e: KeyboardEvent) => {
    const n = tabStripMove(e, tabs.indexOf(tab), tabs.length);
    if (n === null) return;
    const next = tabs[n];
    e.preventDefault();
    setTab(next);
    // This review's own tab: the tour's demonstration draws a second review, with the same ids,
    // in front of the person's.
    strip.current?.querySelector<HTMLElement>(`#review-tab-${next}`)?.focus();
  };
  const clear = () => { setSearchText(''); p.onClearFilters?.(); };
  // The page "Próxima página" asked for shows where the person looks once it is drawn. Rows read
  // again after a decision keep the view where it is.
  const table = useRef<HTMLTableElement>(null);
  const askedPage = useRef<string | null>(null);
  useEffect(() => {
    if (askedPage.current === null || s.currentCursor !== askedPage.current) return;
    askedPage.current = null;
    revealFirstRow(table.current);
  }, [s.currentCursor, s.rows]);
  const nextPage = () => {
    askedPage.current = s.nextCursor;
    p.onLoadMore();
  };
  return (
    <section ref={section} className="stack-s" data-testid="result-review" aria-labelledby="result-review-title"
      onFocus={(e) => { hiddenFocus.current = e.target; }}
      onBlur={(e) => { if (e.target.getClientRects().length > 0) hiddenFocus.current = null; }}>
      <div className="toolbar">
        <h2 id="result-review-title" className="section-title" tabIndex={-1} ref={heading}>Revisão do resultado</h2>
        <div className="density-toggle">
          <span id="result-density" className="small">Densidade</span>
          <div className="density-switch seg" role="group" aria-labelledby="result-density">
            <button type="button" aria-pressed={!compact} onClick={() => setCompact(false)}>Confortável</button>
            <button type="button" aria-pressed={compact} onClick={() => setCompact(true)}>Compacta</button>
          </div>
        </div>
      </div>
      {/* The bulk acceptance's notice stands over the answer's line, in the frame's row: the loads
          the acceptance starts (the suggestions, the result's rows landing above them where the
          panels are stacked) move the main area's content after it is drawn, and a notice in the
          list would move with it, out of view. */}
      <InFramePlace place="answer">
        {s.bulkNotice && <div className="alert alert-ok review-notice" role="status"><Icon name="Check" /> {s.bulkNotice}</div>}
        <p className="small answer" aria-live="polite" data-testid="review-message">{s.message}</p>
      </InFramePlace>
      {s.rows.length > 0 && (
        <div className="kpi-grid">
          <div className="kpi-card"><div className="stat"><span className="v mono">{reconciled}</span><span className="k">conciliados</span></div></div>
          <div className="kpi-card"><div className="stat"><span className="v mono">{s.summary ? s.summary.total : s.suggestions.length}</span><span className="k">sugestões</span></div></div>
          <div className="kpi-card"><div className="stat"><span className="v mono">{s.rows.length - reconciled}</span><span className="k">sem par</span></div></div>
        </div>
      )}
      <InFramePlace place="strip"><div ref={strip} className="review-tabs" role="tablist" aria-label="Seções da revisão" onKeyDown={onTabKey}>
        {tabs.map((t) => (
          <button key={t} type="button" role="tab" id={`review-tab-${t}`} data-testid={`review-tab-${t}`} aria-controls={`review-panel-${t}`}
            aria-selected={tab === t} tabIndex={tab === t ? 0 : -1} disabled={bulkOpen} onClick={() => setTab(t)}>
            {t === 'lancamentos' ? <>Lançamentos <span className="cnt">{s.rows.length}</span></> : <>Sugestões <span className="cnt">{shown(s.summary?.pending)} pendentes</span></>}
          </button>
        ))}
      </div></InFramePlace>
      <div className="review-layout">
        <div id="review-panel-lancamentos" role="tabpanel" aria-labelledby="review-tab-lancamentos" tabIndex={-1} hidden={narrow && tab !== 'lancamentos'}>
          <div className="panel table-wrap review-table">
            <table ref={table} className={`table${compact ? ' compact' : ''}`} aria-label="Itens do resultado">
              <thead><tr><th>Origem</th><th>Lançamento</th><th className="r">Valor</th><th className="r">Saldo</th><th>Situação</th></tr></thead>
              <tbody>
                {s.rows.length === 0 ? (
                  <tr><td colSpan={5}><div className="empty"><Icon name="File" size={24} /><p>Nenhum item nesta página.</p></div></td></tr>
                ) : s.rows.map(({ row, documentedFeeLabel }) => {
                  const e = row.entry;
                  const o = e.origin;
                  const matched = row.residualCents === '0';
                  const hasRef = e.reference !== undefined && e.reference !== null;
                  return (
                    <tr key={e.id} className={matched ? undefined : 'is-review'}>
                      <td className="origin">{o ? `${p.sourceDisplayNames[o.sourceId] ?? o.fileId}${o.sheet !== null ? ` · ${o.sheet}` : ''} · linha ${o.row}` : e.id}</td>
                      <td>{e.establishment ?? ''} {e.accountId ?? ''}{e.role && <><br /><span className="small">{roleLabels[e.role]}</span></>}
                        {documentedFeeLabel && <p className="small" data-testid="documented-fee">{documentedFeeLabel}</p>}</td>
                      <td className="r num">{formatCents(e.cents)}</td>
                      <td className="r num">{formatCents(row.residualCents)}</td>
                      <td>{matched ? <span className="chip chip-ok"><Icon name="Check" size={14} /> conciliado</span>
                        : <span className="chip chip-warn"><Icon name="TriangleAlert" size={14} /> {hasRef ? 'pendente' : 'sem referência no extrato'}</span>}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
            {s.nextCursor !== null && <div className="pager"><span /><button type="button" className="btn btn-ghost btn-s" disabled={bulkOpen} onClick={nextPage}>Próxima página</button></div>}
          </div>
        </div>
        <div id="review-panel-sugestoes" role="tabpanel" aria-labelledby="review-tab-sugestoes" tabIndex={-1} className="review-suggestions" hidden={narrow && tab !== 'sugestoes'}>
          <div className="panel-head-row">
            <h3 id="review-suggestions-title" className="panel-title" tabIndex={-1} ref={suggestionsHeading}>Sugestões de conciliação</h3>
            {tools && (
              <button type="button" className="btn btn-primary btn-s" disabled={!countReady || !s.summary || s.summary.pending <= 0 || bulkOpen} onClick={p.onAcceptAllPending}>
                <Icon name="Check" size={14} /> {countReady && s.summary?.pending === 0 ? 'Nenhuma pendente nesta consulta' : `Aceitar pendentes da consulta (${shown(s.summary?.pending)})`}
              </button>
            )}
          </div>
          {tools && (
            <div className="review-query">
              <div className="seg review-stage" role="group" aria-label="Etapa">
                {STAGE_ORDER.map((st) => <button key={st} type="button" aria-pressed={s.query.stage === st} disabled={bulkOpen} onClick={() => p.onStageChange?.(st)}>{stageLabels[st]}</button>)}
              </div>
              <div className="field review-search">
                <label htmlFor="review-search">Buscar por histórico ou referência</label>
                <div className="review-search-box">
                  <Icon name="Search" className="review-search-icon" />
                  <input id="review-search" type="search" className={`input${s.searchNotice === 'tooShort' ? ' review-search-short' : ''}`} maxLength={100}
                    placeholder="Ex.: NF 4821, PIX, lote" aria-describedby="review-search-help" value={searchText} disabled={bulkOpen}
                    onChange={(e) => { setSearchText(e.target.value); p.onSearchChange?.(e.target.value); }} />
                  {searchText !== '' && (
                    <button type="button" className="review-search-clear" aria-label="Limpar busca" disabled={bulkOpen}
                      onClick={() => { setSearchText(''); p.onSearchChange?.(''); }}><Icon name="X" size={14} /></button>
                  )}
                </div>
                {s.searchNotice === 'tooShort'
                  ? <p id="review-search-help" className="help review-search-warn">Digite ao menos 2 caracteres. A busca ainda não foi aplicada.</p>
                  : <p id="review-search-help" className="help">Sem diferenciar maiúsculas nem acentos. De 2 a 100 caracteres.</p>}
              </div>
              <div className="review-status small">
                <span aria-live="polite"><strong className="mono">{shown(s.summary?.total)}</strong> {s.summary?.total === 1 ? 'sugestão' : 'sugestões'} na consulta · <strong className="mono">{shown(s.summary?.pending)}</strong> {s.summary?.pending === 1 ? 'pendente' : 'pendentes'} · {querySummary(s.query)}</span>
                {filtered && <button type="button" className="btn btn-ghost btn-s review-link" disabled={bulkOpen} onClick={clear}>Limpar filtros</button>}
              </div>
            </div>
          )}
          <div className="panel suggestion-panel review-table">
            {s.suggestionsStatus === 'error' ? (
              <div className="empty" role="alert"><Icon name="TriangleAlert" size={24} />
                <p className="strong">Não foi possível carregar as sugestões desta consulta.</p>
                <p>Nenhuma decisão foi aplicada. Os filtros continuam como estavam.</p>
                {p.onRetrySuggestions && <button type="button" className="btn btn-secondary" disabled={bulkOpen} onClick={p.onRetrySuggestions}>Tentar de novo</button>}
              </div>
            ) : s.suggestionsStatus === 'loading' && s.suggestions.length === 0 ? (
              <ul className="review-skeleton" aria-busy="true" aria-label="Carregando sugestões"><li /><li /><li /><li /></ul>
            ) : s.suggestions.length === 0 ? (
              <div className="empty"><Icon name="Search" size={24} />
                <p className="strong">{tools ? 'Nenhuma sugestão para esta consulta.' : 'Nenhuma sugestão nesta execução.'}</p>
                {tools && <p>{filtered ? 'A busca olha o histórico e a referência dos lançamentos, sem diferenciar maiúsculas nem acentos. Tente outro termo ou outra etapa.' : 'Esta execução não gerou sugestões de conciliação.'}</p>}
                {filtered && <button type="button" className="btn btn-secondary" disabled={bulkOpen} onClick={clear}>Limpar filtros</button>}
              </div>
            ) : (<>
              <ul role="list" aria-label="Sugestões de conciliação" className="suggestion-list" aria-busy={s.suggestionsStatus === 'loading'}>
                {s.suggestions.map((g, i) => {
                  const label = stageLabels[g.stage] ?? g.stage;
                  const amount = formatCents(g.cents);
                  const pos = `Sugestão ${i + 1} de ${s.suggestions.length}`;
                  const aria = (t: string) => `${t} ${pos}, ${label} ${amount}`;
                  return (
                    <li key={g.suggestionId} data-testid={`suggestion-${g.suggestionId}`} className={`suggestion-item${g.status === 'pending' ? ' is-review' : ''}`}>
                      <div className="suggestion-row"><span><span className="strong">{label}</span>{g.reasonCodes.length > 0 && <span className="xs mono"> ({g.reasonCodes.join(', ')})</span>}</span><span className="mono">{amount}</span></div>
                      {((g.descriptions?.length ?? 0) > 0 || (g.references?.length ?? 0) > 0) && (
                        <div className="suggestion-refs">
                          {g.descriptions && g.descriptions.length > 0 && <span><span className="suggestion-label">Histórico </span><span className="suggestion-history"><MatchHighlight texts={g.descriptions} term={s.query.search} windowed /></span></span>}
                          {g.references && g.references.length > 0 && <span><span className="suggestion-label">Referência </span><span className="mono"><MatchHighlight texts={g.references} term={s.query.search} /></span></span>}
                        </div>
                      )}
                      <div className="suggestion-row suggestion-actions">
                        {g.status === 'pending' ? (<span className="btn-row">
                          <button type="button" className="btn btn-secondary btn-s" data-testid="accept-suggestion" aria-label={aria('Aceitar')} disabled={bulkOpen} onClick={() => p.onDecide?.('accept', g.suggestionId)}>Aceitar</button>
                          <button type="button" className="btn btn-ghost btn-s" data-testid="reject-suggestion" aria-label={aria('Rejeitar')} disabled={bulkOpen} onClick={() => p.onDecide?.('reject', g.suggestionId)}>Rejeitar</button>
                        </span>) : (<span className="btn-row">
                          <span className={g.status === 'accepted' ? 'chip chip-ok' : 'chip chip-error'}>{g.status === 'accepted' ? 'aceita' : 'rejeitada'}</span>
                          {g.status === 'accepted' && <button type="button" className="btn btn-ghost btn-s" data-testid="undo-suggestion" aria-label={aria('Desfazer')} disabled={bulkOpen} onClick={() => p.onDecide?.('undo', g.suggestionId)}>Desfazer</button>}
                        </span>)}
                      </div>
                    </li>
                  );
                })}
              </ul>
              <div className="pager">
                <span className="small">{tools && s.summary && <>Mostrando <strong>{s.suggestions.length}</strong> de <strong>{s.summary.total}</strong> desta consulta</>}</span>
                {s.suggestionsNextCursor !== null && <button type="button" className="btn btn-ghost btn-s" disabled={bulkOpen || s.suggestionsStatus !== 'idle'} onClick={p.onLoadMoreSuggestions}>Carregar mais</button>}
              </div>
            </>)}
          </div>
        </div>
      </div>
      <InFramePlace place="bar"><div className="btn-row action-bar" role="group" aria-label="Exportar resultado">
        <button type="button" className="btn btn-secondary action-bar-lead" disabled>Voltar</button>
        <span className="action-bar-summary">O arquivo exportado pode ficar em claro no destino escolhido.</span>
        <span className="small strong">Exportar resultado</span>
        {(['xlsx', 'csv', 'json'] as const).filter((f) => formats.includes(f)).map((f) => (
          <button key={f} type="button" className="btn btn-secondary btn-s" data-testid={`export-${f}`} aria-label={`Exportar resultado em ${f.toUpperCase()}`} onClick={() => p.onExport(f)}>
            <Icon name="Download" size={14} /> {f.toUpperCase()}</button>
        ))}
      </div></InFramePlace>
      {bulkOpen && (
        <BulkAcceptDialog bulk={s.bulk} querySummary={querySummary(s.query)} onConfirm={p.onConfirmAcceptAllPending}
          onCancel={p.onCancelAcceptAllPending} onRecount={p.onRecountAcceptAllPending} restoreFocusTo={() => suggestionsHeading.current} />
      )}
    </section>
  );
}
