import { useState } from 'react';
import type { PartialBridge } from '../bridge/bridge';
import { codeOr } from '../bridge/errors';
import { SOURCE_ROLES, type SourceRole } from '../bridge/patterns';
import type { SelectedInput } from '../bridge/shapes';
import type { CompatibilityState, FenworkContactSummary } from '../controllers/compatibility';
import { runStateLabels, type RunMonitorState } from '../controllers/runMonitor';
import {
  inputKind, mappingReadiness, type ColumnSettings, type InputKind, type SourceMapSnapshot, type SourceSummaryItem,
} from '../controllers/sourceMap';
import { wizardSteps } from '../controllers/wizard';
import { bankWindowDays, formatDateBr, roleLabels } from '../format';
import { InFramePlace } from './FramePlaces';
import { Icon } from './Icon';
import { useFocusOnMount } from './useFocusOnMount';

export function WizardStepper({ current }: { current: string }) {
  const p = wizardSteps.findIndex((s) => s.id === current);
  return (
    <div className="stepper-wrap">
      <ol className="stepper" role="list" aria-label="Progresso da nova conciliação">
        {wizardSteps.map((s, i) => {
          const done = p >= 0 && i < p;
          const now = i === p;
          return (
            <li key={s.id}>
              <div className={`st${done ? ' done' : ''}${now ? ' now' : ''}`} {...(now ? { 'aria-current': 'step' as const } : {})}>
                <span className="n">{done ? <Icon name="Check" size={14} label={`${s.label}: concluído`} /> : i + 1}</span>
                <span className="st-label">{s.label}</span>
              </div>
              {i < wizardSteps.length - 1 && <span className={`bar${done ? ' done' : ''}`} />}
            </li>
          );
        })}
      </ol>
      {p >= 0 && (
        <p className="stepper-compact">
          <span className="mono strong">Passo {p + 1} de 6</span> · <span className="strong">{wizardSteps[p].label}</span>
          <span className="stepper-compact-next"> (próximo: {p + 1 < wizardSteps.length ? wizardSteps[p + 1].label : 'exportar'})</span>
        </p>
      )}
      <div className="stepper-seg" aria-hidden="true">
        {wizardSteps.map((s, i) => <span key={s.id} className={p >= 0 && i < p ? 'done' : i === p ? 'now' : undefined} />)}
      </div>
    </div>
  );
}

export function InputSelector({ bridge, onSelected, onSelectFailed }: {
  bridge: PartialBridge; onSelected: (l: SelectedInput[]) => void; onSelectFailed: (code: string) => void;
}) {
  const [files, setFiles] = useState<SelectedInput[]>([]);
  const [status, setStatus] = useState('Selecione arquivos para preparar fontes locais.');
  const select = async () => {
    try {
      if (!bridge.selectInputs) throw new Error('SELECTION_FAILED');
      const list = await bridge.selectInputs();
      setFiles(list);
      setStatus(list.length === 0 ? 'Nenhum arquivo foi selecionado.' : 'Arquivos selecionados para análise local.');
      onSelected(list);
    } catch (e) {
      setStatus('A seleção de arquivos não está disponível com segurança.');
      onSelectFailed(codeOr(e, 'SELECTION_FAILED'));
    }
  };
  return (
    <section data-testid="workspace-selector" className="stack-s" aria-label="Seleção de arquivos">
      <div className="drop">
        <Icon name="Folder" size={24} />
        <span className="strong">Selecione os arquivos do lote</span>
        <span className="small">CSV, XLSX, OFX</span>
        {/* The selection's answer comes before its button, in view wherever the button is pressed. */}
        <p className="small" aria-live="polite">{status}</p>
        <button type="button" className="btn btn-primary" onClick={() => void select()}>Selecionar arquivos</button>
      </div>
      <p className="demo-label">Arquivos selecionados</p>
      {files.length === 0 ? (
        <div className="empty"><Icon name="File" size={24} /><p>Nenhum arquivo selecionado ainda.</p></div>
      ) : (
        <ul className="source-cards" aria-label="Arquivos selecionados">
          {files.map((f) => (
            <li key={f.id} className="source-card"><Icon name="File" /><span className="name">{f.displayName}</span>
              <span className="chip chip-ok"><Icon name="Check" size={14} /> Pronto</span></li>
          ))}
        </ul>
      )}
    </section>
  );
}

function SourceIdField({ file, initial, sheet, onMapSource }: {
  file: SelectedInput; initial: string; sheet: string | undefined;
  onMapSource: (h: string, s: string, sheet: string | undefined, k: InputKind) => void;
}) {
  const [text, setText] = useState(initial);
  return (
    <input className="input mono map-source" value={text} aria-label={`Identificador da fonte de ${file.displayName}`}
      onChange={(e) => setText(e.target.value)}
      // The file's sheet goes along, so leaving the field never clears a typed sheet.
      onBlur={() => onMapSource(file.id, text.trim() || file.id, sheet, inputKind(file))} />
  );
}

const SEPARATORS: [string, string][] = [[';', 'Ponto e vírgula (;)'], [',', 'Vírgula (,)'], ['\t', 'Tabulação']];

export function SourceMapScreen({ handles, snapshot, onMapSource, onSetRole, onSetEstablishment, onSetAccountId, onSetColumns, onConfirm }: {
  handles: SelectedInput[]; snapshot: SourceMapSnapshot;
  onMapSource: (h: string, s: string, sheet: string | undefined, k: InputKind) => void;
  onSetRole: (s: string, r: SourceRole) => void; onSetEstablishment: (s: string, t: string) => void;
  onSetAccountId: (s: string, t: string) => void; onSetColumns: (h: string, c: ColumnSettings) => void; onConfirm: () => void;
}) {
  const heading = useFocusOnMount<HTMLHeadingElement>();
  const ready = mappingReadiness(snapshot, handles);
  return (
    <section className="stack-s" aria-labelledby="source-map-title">
      <h2 id="source-map-title" className="section-title" tabIndex={-1} ref={heading}>Mapear fontes</h2>
      <p>Associe cada arquivo a uma fonte, a um papel e a uma conta. Vários arquivos podem formar uma única fonte.</p>
      {handles.length === 0 ? (
        <div className="empty"><Icon name="File" size={24} /><p>Nenhum arquivo selecionado ainda.</p></div>
      ) : (
        <div className="panel table-wrap">
          <table className="table map-table">
            <thead><tr><th>Arquivo</th><th>Fonte</th><th>Papel</th><th>Estabelecimento</th><th>Conta</th><th>Status</th></tr></thead>
            <tbody>
              {handles.map((f) => {
                const r = snapshot.rows.find((x) => x.handleId === f.id);
                const s = r?.sourceId ?? f.id;
                const confirmed = r !== undefined && r.role !== null;
                const kind = inputKind(f);
                const n = f.displayName;
                return [
                  <tr key={f.id} className={confirmed ? undefined : 'is-review'}>
                    <td className="strong">{n}</td>
                    <td data-label="Fonte"><SourceIdField file={f} initial={s} sheet={r?.sheet} onMapSource={onMapSource} /></td>
                    <td data-label="Papel">
                      <select className="input" aria-label={`Papel da fonte de ${n}`} value={r?.role ?? ''}
                        onChange={(e) => onSetRole(s, e.target.value as SourceRole)}>
                        <option value="" disabled>Selecione</option>
                        {SOURCE_ROLES.map((role) => <option key={role} value={role}>{roleLabels[role]}</option>)}
                      </select>
                    </td>
                    <td data-label="Estabelecimento"><input className="input map-establishment" aria-label={`Estabelecimento da fonte de ${n}`} value={r?.establishment ?? ''}
                      onChange={(e) => onSetEstablishment(s, e.target.value.trim())} /></td>
                    <td data-label="Conta"><input className="input map-account" aria-label={`Conta da fonte de ${n}`} value={r?.accountId ?? ''}
                      onChange={(e) => onSetAccountId(s, e.target.value.trim())} /></td>
                    <td className="map-status">{confirmed
                      ? <span className="chip chip-ok"><Icon name="Check" size={14} /> Confirmado</span>
                      : <span className="chip chip-warn"><Icon name="TriangleAlert" size={14} /> Pendente</span>}</td>
                  </tr>,
                  kind !== 'other' && (
                    <tr key={`${f.id}-settings`} className="settings-row">
                      <td colSpan={6}><div className="stack-s">
                        <p className="demo-label">{n}</p>
                        <div className="btn-row">
                          {([['dateColumn', 'Coluna de data', 'igual ao cabeçalho, ex.: data', 'date-column-'],
                            ['moneyColumn', 'Coluna de valor', 'igual ao cabeçalho, ex.: valor', 'money-column-'],
                            ['referenceColumn', 'Coluna de referência', 'igual ao cabeçalho, ex.: documento', 'reference-column-']] as const)
                            .map(([key, label, ph, id]) => (
                              <div className="field" key={key}>
                                <label htmlFor={id + f.id}>{label}</label>
                                <input id={id + f.id} className="input" required placeholder={ph} aria-label={`${label} da fonte de ${n}`}
                                  value={r?.[key] ?? ''} onChange={(e) => onSetColumns(f.id, { [key]: e.target.value })} />
                              </div>
                            ))}
                          <div className="field">
                            <label htmlFor={'description-column-' + f.id}>Coluna de histórico (opcional)</label>
                            <input id={'description-column-' + f.id} className="input" placeholder="opcional, ex.: histórico"
                              aria-label={`Coluna de histórico (opcional) da fonte de ${n}`} aria-describedby={'description-column-help-' + f.id}
                              value={r?.descriptionColumn ?? ''} onChange={(e) => onSetColumns(f.id, { descriptionColumn: e.target.value })} />
                          </div>
                          {r?.role === 'sales' && (
                            <div className="field">
                              <label htmlFor={'fee-column-' + f.id}>Coluna de taxa (opcional)</label>
                              <input id={'fee-column-' + f.id} className="input" placeholder="opcional, ex.: taxa"
                                aria-label={`Coluna de taxa (opcional) da fonte de ${n}`}
                                value={r?.feeColumn ?? ''} onChange={(e) => onSetColumns(f.id, { feeColumn: e.target.value })} />
                            </div>
                          )}
                          {kind === 'xlsx' && (
                            <div className="field">
                              <label htmlFor={'sheet-' + f.id}>Aba da planilha</label>
                              <input id={'sheet-' + f.id} className="input" required placeholder="nome da aba, ex.: Plan1"
                                aria-label={`Aba da planilha de ${n}`} value={r?.sheet ?? ''}
                                onChange={(e) => onMapSource(f.id, s, e.target.value, kind)} />
                            </div>
                          )}
                        </div>
                        <p className="help" id={'description-column-help-' + f.id}>Pode ser a mesma coluna da referência. Adicionar ou trocar esta coluna cria um novo mapeamento, e a conciliação dos arquivos importados com ele começa do zero.</p>
                        {kind === 'csv' && (
                          <div className="btn-row">
                            <div className="field"><label htmlFor={'separator-' + f.id}>Separador</label>
                              <select id={'separator-' + f.id} className="input" aria-label={`Separador da fonte de ${n}`} value={r?.separator ?? ';'}
                                onChange={(e) => onSetColumns(f.id, { separator: e.target.value as ColumnSettings['separator'] })}>
                                {SEPARATORS.map(([v, l]) => <option key={l} value={v}>{l}</option>)}
                              </select></div>
                            <div className="field"><label htmlFor={'encoding-' + f.id}>Codificação</label>
                              <select id={'encoding-' + f.id} className="input" aria-label={`Codificação da fonte de ${n}`} value={r?.encoding ?? 'utf-8'}
                                onChange={(e) => onSetColumns(f.id, { encoding: e.target.value as ColumnSettings['encoding'] })}>
                                <option value="utf-8">UTF-8</option><option value="windows-1252">Windows-1252 (ANSI)</option>
                              </select></div>
                            <div className="field"><label htmlFor={'date-format-' + f.id}>Formato de data</label>
                              <select id={'date-format-' + f.id} className="input" aria-label={`Formato de data da fonte de ${n}`} value={r?.dateFormat ?? 'dmy-slash'}
                                onChange={(e) => onSetColumns(f.id, { dateFormat: e.target.value === 'iso' ? 'iso' : undefined })}>
                                <option value="dmy-slash">dd/mm/aaaa</option><option value="iso">aaaa-mm-dd</option>
                              </select></div>
                            <div className="field"><label htmlFor={'money-format-' + f.id}>Formato de valor</label>
                              <select id={'money-format-' + f.id} className="input" aria-label={`Formato de valor da fonte de ${n}`} value={r?.moneyFormat ?? 'brl'}
                                onChange={(e) => onSetColumns(f.id, { moneyFormat: e.target.value === 'brl' ? undefined : e.target.value as ColumnSettings['moneyFormat'] })}>
                                <option value="brl">1.234,56</option><option value="decimal-point">1234.56</option><option value="integer-cents">centavos inteiros (10000)</option>
                              </select></div>
                          </div>
                        )}
                      </div></td>
                    </tr>
                  ),
                ];
              })}
            </tbody>
          </table>
        </div>
      )}
      {snapshot.missingRoleSourceIds.length > 0 && <p className="small" aria-live="polite">Falta confirmar o papel de: {snapshot.missingRoleSourceIds.join(', ')}.</p>}
      {ready.missingSheet.length > 0 && <p className="small" aria-live="polite">Informe a aba da planilha de: {ready.missingSheet.join(', ')}.</p>}
      {ready.missingColumns.length > 0 && <p className="small" aria-live="polite">Informe as colunas de data, valor e referência de: {ready.missingColumns.join(', ')}.</p>}
      <div className="btn-row">
        <button type="button" className="btn btn-secondary" disabled>Voltar</button>
        <button type="button" className="btn btn-primary" data-testid="confirm-sources" disabled={!ready.canConfirm} onClick={onConfirm}>
          Confirmar mapeamento <Icon name="ArrowRight" />
        </button>
      </div>
    </section>
  );
}

const STATUS_CHIPS: Record<string, [string, string]> = {
  ready: ['Pronto', 'chip chip-ok'], adjust: ['Ajuste necessário', 'chip chip-warn'],
  unsupported: ['Não suportado', 'chip chip-error'], error: ['Erro', 'chip chip-error'],
};

export function CompatibilityScreen({ snapshot, onBack, onContinue, onBuildFenworkSummary, onConfirmFenworkContact, onConfirmLayout, onConfirmBank }: {
  snapshot: CompatibilityState; onBack: () => void; onContinue: () => void;
  onBuildFenworkSummary: (goal: string) => FenworkContactSummary | null; onConfirmFenworkContact: (s: FenworkContactSummary) => void;
  onConfirmLayout: (h: string) => void; onConfirmBank: (h: string) => void;
}) {
  const heading = useFocusOnMount<HTMLHeadingElement>();
  const [goal, setGoal] = useState('');
  const [summary, setSummary] = useState<FenworkContactSummary | null>(null);
  const [seenToken, setSeenToken] = useState(snapshot.focusStatusToken);
  const statusRef = useFocusOnToken(snapshot.focusStatusToken, seenToken, setSeenToken);
  const flow = snapshot.report?.flow ?? 'none';
  const anyUnsupported = snapshot.sources.some((s) => s.status === 'unsupported');
  return (
    <section className="stack-s" aria-labelledby="compatibility-title">
      <h2 id="compatibility-title" className="section-title" tabIndex={-1} ref={heading}>Compatibilidade</h2>
      <p>Confira a compatibilidade das fontes antes de continuar.</p>
      <p ref={statusRef} className="small status-line" role="status" aria-live="polite" aria-busy={snapshot.confirming} tabIndex={-1} data-testid="compatibility-status">
        <Icon name={snapshot.canStart ? 'Check' : 'TriangleAlert'} /> {snapshot.message}
      </p>
      {snapshot.confirming && <p aria-live="polite" data-testid="compatibility-confirming">Verificando a fonte confirmada…</p>}
      {flow !== 'none' && (
        <div className="flow">
          {flow === 'erp-bank' ? (<>
            <span className="node" data-testid="erp-bank-stage"><Icon name="File" /> ERP</span><span className="arrow" aria-hidden="true">→</span>
            <span className="node"><Icon name="File" /> Banco</span>
          </>) : (<>
            <span className="node" data-testid="sales-settlement-stage"><Icon name="File" /> Vendas</span><span className="arrow" aria-hidden="true">→</span>
            <span className="node" data-testid="settlement-bank-stage"><Icon name="File" /> Repasses</span><span className="arrow" aria-hidden="true">→</span>
            <span className="node"><Icon name="File" /> Banco</span>
          </>)}
        </div>
      )}
      {snapshot.missingSourceMessage !== null && <p className="small" aria-live="polite" data-testid="missing-source">{snapshot.missingSourceMessage}</p>}
      <p className="demo-label">Fontes analisadas</p>
      <ul className="compat-list" aria-label="Fontes analisadas" data-testid="compatibility-diagnostics">
        {snapshot.sources.map((s) => {
          const [label, cls] = STATUS_CHIPS[s.status] ?? [s.status, 'chip chip-muted'];
          return (
            <li key={s.handleId} className="compat-item">
              <div className="compat-head">
                <div><span className="strong">{s.displayName}</span>{s.fixAction && <><br /><span className="small">{s.fixAction}</span></>}</div>
                <span className={cls} data-testid={`compatibility-source-stage-${s.handleId}`}>
                  <Icon name={s.status === 'ready' ? 'Check' : 'TriangleAlert'} size={14} /> {label}</span>
              </div>
              {s.diagnosticMessage && (
                <p className="small" data-testid={`compatibility-source-diagnostic-${s.handleId}`}>
                  {s.diagnosticMessage} {s.diagnosticCodes.length > 0 && `Código: ${s.diagnosticCodes.join(', ')}.`}
                </p>
              )}
              {s.canConfirmLayout && (
                <div className="stack-xs">
                  <p id={`layout-explain-${s.handleId}`} className="small">O arquivo tem um layout diferente do esperado. Confirme para usar as colunas detectadas.</p>
                  <p className="mono small">{s.layoutSummary}</p>
                  <div><button type="button" className="btn btn-secondary btn-s" data-testid={`confirm-layout-${s.handleId}`}
                    aria-describedby={`layout-explain-${s.handleId}`} disabled={snapshot.confirming} onClick={() => onConfirmLayout(s.handleId)}>Usar layout detectado</button></div>
                </div>
              )}
              {s.canConfirmBank && (
                <div className="stack-xs">
                  <p id={`bank-explain-${s.handleId}`} className="small">Não foi possível confirmar a conta bancária automaticamente. Confirme a conta detectada para continuar.</p>
                  <p className="mono small">{s.bankSummary}</p>
                  <div><button type="button" className="btn btn-secondary btn-s" data-testid={`confirm-bank-${s.handleId}`}
                    aria-describedby={`bank-explain-${s.handleId}`} disabled={snapshot.confirming} onClick={() => onConfirmBank(s.handleId)}>Confirmar conta detectada</button></div>
                </div>
              )}
              {s.offersFenworkContact && (
                <div><button type="button" className="btn btn-ghost btn-s" onClick={() => setSummary(onBuildFenworkSummary(goal))}>Preparar contato com o Fenwork</button></div>
              )}
            </li>
          );
        })}
      </ul>
      {snapshot.fenworkContactAvailable && (<>
        {summary && <p aria-live="polite">Resumo de contato com o Fenwork preparado para revisão.</p>}
        <details className="panel" open={anyUnsupported}>
          <summary className="panel-head"><h3 className="panel-title">Contato com o Fenwork</h3></summary>
          <div className="panel-body">
            <p className="small">Resumo (edite se necessário e revise antes de enviar; nada é enviado automaticamente):</p>
            <div className="field"><label htmlFor="fenwork-goal">Objetivo</label>
              <textarea id="fenwork-goal" className="input" value={goal} onChange={(e) => setGoal(e.target.value)} /></div>
            {summary && (<>
              <div className="field"><label htmlFor="fenwork-flow">Fluxo</label>
                <input id="fenwork-flow" className="input" value={summary.flow} onChange={(e) => setSummary({ ...summary, flow: e.target.value as never })} /></div>
              <div className="field"><label htmlFor="fenwork-missing-capability">Capacidade ausente</label>
                <input id="fenwork-missing-capability" className="input" value={summary.missingCapability ?? ''}
                  onChange={(e) => setSummary({ ...summary, missingCapability: e.target.value === '' ? null : e.target.value })} /></div>
              <div className="field"><label htmlFor="fenwork-goal-summary">Objetivo</label>
                <textarea id="fenwork-goal-summary" className="input" value={summary.goal} onChange={(e) => setSummary({ ...summary, goal: e.target.value })} /></div>
              <p className="small">Fontes detectadas (não editável, reflete o preflight real):</p>
              <ul>{summary.sources.map((s, i) => <li key={i}>{s.displayName} ({s.detectedFormat})</li>)}</ul>
              <div><button type="button" className="btn btn-primary" onClick={() => onConfirmFenworkContact(summary)}>Confirmar e abrir no navegador</button></div>
            </>)}
          </div>
        </details>
      </>)}
      <div className="btn-row">
        <button type="button" className="btn btn-secondary" onClick={onBack}>Voltar</button>
        <button type="button" className="btn btn-primary" disabled={!snapshot.canStart} onClick={onContinue}>Continuar <Icon name="ArrowRight" /></button>
      </div>
    </section>
  );
}

// Moves the focus to the element whenever the token differs from the one last seen.
function useFocusOnToken(token: number, seen: number, setSeen: (t: number) => void) {
  const ref = useFocusRef<HTMLParagraphElement>();
  if (token !== seen) {
    setSeen(token);
    queueMicrotask(() => ref.current?.focus());
  }
  return ref;
}
function useFocusRef<T>() {
  const [ref] = useState(() => ({ current: null as T | null }));
  return ref;
}

export function BankWindowScreen({ snapshot, windowFromInput, windowToInput, onWindowFromChange, onWindowToChange, onSetWindow, onStart,
  blocked = false, datesDisabled = false, sources = [] }: {
  snapshot: { windowMessage: string | null; message: string; starting?: boolean }; windowFromInput: string; windowToInput: string;
  onWindowFromChange: (t: string) => void; onWindowToChange: (t: string) => void; onSetWindow: (f: string, t: string) => void;
  onStart: () => void; blocked?: boolean; datesDisabled?: boolean; sources?: SourceSummaryItem[];
}) {
  const heading = useFocusOnMount<HTMLHeadingElement>();
  const days = bankWindowDays(windowFromInput, windowToInput);
  const bothDates = windowFromInput !== '' && windowToInput !== '';
  const canStart = !blocked && !snapshot.starting && snapshot.windowMessage === null && bothDates;
  return (
    <section className="stack-s" aria-labelledby="confirm-window-title">
      <h2 id="confirm-window-title" className="section-title" tabIndex={-1} ref={heading}>Janela bancária</h2>
      <div className="window-layout">
        <section className="panel window-panel" aria-labelledby="window-panel-title">
          <div className="panel-head"><h3 id="window-panel-title" className="panel-title">Janela bancária</h3></div>
          <div className="panel-body">
            <div className="window-dates">
              <div className="field"><label htmlFor="window-from">De</label>
                <input type="date" id="window-from" className="input mono" value={windowFromInput} disabled={datesDisabled}
                  onChange={(e) => { onWindowFromChange(e.target.value); onSetWindow(e.target.value, windowToInput); }} /></div>
              <div className="field"><label htmlFor="window-to">Até</label>
                <input type="date" id="window-to" className="input mono" value={windowToInput} disabled={datesDisabled}
                  onChange={(e) => { onWindowToChange(e.target.value); onSetWindow(windowFromInput, e.target.value); }} /></div>
              {days !== null && <span className="chip chip-ok"><Icon name="Check" size={14} /> {days} dias</span>}
            </div>
            {snapshot.windowMessage === null
              ? <p className="caption window-panel-caption">Outras datas só servem como contexto.</p>
              : <p className="field-error" aria-live="polite">{snapshot.windowMessage}</p>}
          </div>
        </section>
        {sources.length > 0 && (
          <section className="panel window-summary-card" aria-labelledby="window-summary-title">
            <div className="panel-head"><h3 id="window-summary-title" className="panel-title">Resumo do lote</h3></div>
            <div className="panel-body">
              <ul className="kv kv-1">
                {sources.map((s) => <li key={s.sourceId} className="small"><span className="mono">{s.displayName}</span> · <strong className="strong">{s.role ? roleLabels[s.role] : 'Sem papel'}</strong></li>)}
              </ul>
              <p className="caption">Compatibilidade conferida no passo 3.</p>
            </div>
          </section>
        )}
      </div>
      <InFramePlace place="answer"><p className="small answer answer-error" aria-live="polite" data-testid="wizard-message">{snapshot.message}</p></InFramePlace>
      <InFramePlace place="bar"><div className="btn-row action-bar">
        <button type="button" className="btn btn-secondary action-bar-lead" disabled>Voltar</button>
        {bothDates && (
          <span className="action-bar-summary">Janela <span className="mono strong">{formatDateBr(windowFromInput)} a {formatDateBr(windowToInput)}</span>
            {sources.length > 0 && ` · ${sources.length} ${sources.length === 1 ? 'fonte' : 'fontes'}`}</span>
        )}
        <button type="button" className="btn btn-primary" data-testid="start-run" disabled={!canStart} onClick={onStart}>
          <Icon name="Play" /> Iniciar conciliação
        </button>
      </div></InFramePlace>
    </section>
  );
}

export function RunProgressScreen({ snapshot, onStop }: { snapshot: RunMonitorState; onStop?: () => void }) {
  const heading = useFocusOnMount<HTMLHeadingElement>();
  const s = snapshot.status;
  const chip = !snapshot.terminal ? ['chip chip-info', 'RefreshCw'] : s === 'completed' ? ['chip chip-ok', 'Check'] : ['chip chip-warn', 'TriangleAlert'];
  return (
    <section className="stack-s" data-testid="run-progress" aria-labelledby="run-progress-title">
      <h2 id="run-progress-title" className="section-title" tabIndex={-1} ref={heading}>Execução</h2>
      <p>Execução em andamento. Acompanhe o progresso abaixo.</p>
      <div className="status-row" role="status">
        <span className={chip[0]} data-testid="run-state" data-status={s ?? ''}>
          <Icon name={chip[1] as 'Check'} size={14} /> {s === null ? 'iniciando' : runStateLabels[s]}
        </span>
        {snapshot.runId !== null && <span className="small">Execução <span className="mono" data-testid="run-id">{snapshot.runId}</span></span>}
      </div>
      <div className={`progress${snapshot.terminal ? '' : ' indeterminate'}`} aria-hidden="true"><div className={snapshot.terminal ? 'full' : ''} /></div>
      <p className="log" aria-live="polite">{snapshot.message}</p>
      <p className="small">Parar é seguro: o que já foi associado fica salvo.</p>
      {snapshot.stopError !== null && <p className="small" role="alert" data-testid="run-stop-message">{snapshot.stopError}</p>}
      <div className="btn-row">
        <button type="button" className="btn btn-secondary" disabled>Voltar</button>
        <button type="button" className="btn btn-danger" disabled={snapshot.terminal || !onStop || snapshot.stopping} onClick={onStop}>
          <Icon name="Square" /> {snapshot.stopping ? 'Parando execução' : 'Parar execução'}
        </button>
      </div>
    </section>
  );
}
