import { useEffect, useMemo, useRef, useState } from 'react';
import type { PartialBridge } from '../bridge/bridge';
import type { Scope } from '../bridge/patterns';
import { allScopes, createLocalApiController, initialLocalApi, scopeTexts, toggleScope, type LocalApiState } from '../controllers/localApi';
import { InFramePlace } from './FramePlaces';
import { Icon } from './Icon';

// The panel stays on the page while another section shows, and the token
// shown once stays with it until one of the panel's own operations drops it.
// The status is read when the panel is put on the page and again whenever
// `session` (a key of the signed-in session, null when signed out) changes,
// so the panel never shows the API of a session that is gone.
export function LocalApiScreen({ bridge, session = null }: { bridge: PartialBridge; session?: string | null }) {
  const [s, setS] = useState<LocalApiState>(initialLocalApi);
  const c = useMemo(() => createLocalApiController(setS, bridge), [bridge]);
  const [selected, setSelected] = useState<Scope[]>(allScopes);
  useEffect(() => {
    void c.refresh();
    return () => c.forgetSecrets();
  }, [c]);
  const readFor = useRef(session);
  useEffect(() => {
    if (readFor.current === session) return;
    readFor.current = session;
    setSelected(allScopes);
    void c.sessionChanged();
  }, [session, c]);
  // A new token is brought into view whole: in a short window it would open below the fold.
  const tokenBlock = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (s.token !== null) tokenBlock.current?.scrollIntoView({ block: 'nearest' });
  }, [s.token]);
  // So is the folder just granted: its handle comes after the button, under the window's edge
  // when the button was reached at the foot of the view.
  const folder = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (s.exportDestinationHandle !== null) folder.current?.scrollIntoView({ block: 'nearest' });
  }, [s.exportDestinationHandle]);
  const frozen = s.busy || s.enabled;
  return (
    <section className="panel" data-testid="local-api-panel" aria-labelledby="local-api-title">
      <div className="panel-head panel-head-row">
        <h2 id="local-api-title" className="panel-title">API local</h2>
        {s.enabled
          ? <span className="chip chip-ok"><Icon name="Check" size={14} /> Ligada</span>
          : <span className="chip chip-muted"><Icon name="Square" size={14} /> Desligada</span>}
      </div>
      <div className="panel-body">
        <p>Esta API atende somente em loopback neste computador.</p>
        <p className="small">Desligar o aplicativo encerra a API. O token aparece uma única vez e não é salvo.</p>
        <fieldset className="scope-group" disabled={frozen}>
          <legend>Escopos concedidos</legend>
          {scopeTexts.map(([scope, text]) => (
            <label key={scope} className="check">
              <input type="checkbox" checked={selected.includes(scope)} onChange={() => setSelected((l) => toggleScope(l, scope))} />
              <span><span className="mono">{scope}</span>: {text}</span>
            </label>
          ))}
        </fieldset>
        <div className="btn-row">
          {s.enabled
            ? <button type="button" className="btn btn-secondary" data-testid="local-api-toggle" disabled={s.busy} onClick={() => void c.disable()}>Desligar API local</button>
            : <button type="button" className="btn btn-primary" data-testid="local-api-toggle" disabled={s.busy || selected.length === 0}
              onClick={() => void c.enable(selected)}>Habilitar API local</button>}
        </div>
        <dl className="kv">
          <dt>Porta</dt><dd className="num" data-testid="local-api-port">{s.port ?? 'indisponível'}</dd>
          <dt>Escopos ativos</dt><dd className="mono" data-testid="local-api-scopes">{s.scopes.length === 0 ? 'nenhum' : s.scopes.join(', ')}</dd>
        </dl>
        {s.token !== null && (
          <div className="alert alert-warn token-block" data-testid="local-api-token" aria-live="assertive" ref={tokenBlock}>
            <Icon name="TriangleAlert" size={18} />
            <div className="stack-xs">
              <p>Copie este token agora. Ele não será exibido novamente.</p>
              <code className="mono token-text">{s.token}</code>
              <div><button type="button" className="btn btn-secondary btn-s" onClick={c.acknowledgeToken}>Guardei o token</button></div>
            </div>
          </div>
        )}
        {s.enabled && (
          <div className="btn-row">
            <button type="button" className="btn btn-secondary" data-testid="local-api-grant" disabled={s.busy} onClick={() => void c.chooseExportDestination()}>
              <Icon name="Folder" /> Conceder pasta de exportação</button>
            {s.exportDestinationHandle !== null && <span className="small" data-testid="local-api-folder" ref={folder}>Pasta concedida: <span className="mono">{s.exportDestinationHandle}</span></span>}
            <button type="button" className="btn btn-danger" data-testid="local-api-revoke" disabled={s.busy || s.tokenId === null}
              onClick={() => void c.revoke()}>Revogar token</button>
          </div>
        )}
        <InFramePlace place="answer"><p className="small answer" aria-live="polite" data-testid="local-api-message">{s.message}</p></InFramePlace>
      </div>
    </section>
  );
}
