import { useEffect, useMemo, useState } from 'react';
import type { PartialBridge } from '../bridge/bridge';
import type { SessionSummary } from '../bridge/shapes';
import { createLoginAttempts, LOGIN_MESSAGES, MAX_ROOT_INPUT, type LoginStatus } from '../controllers/session';
import { Icon } from './Icon';

export function DeviceLoginPanel({ bridge, onPending, onAuthenticationStarted, onAuthenticated }: {
  bridge: PartialBridge; onPending: (p: boolean) => void; onAuthenticationStarted: () => number;
  onAuthenticated: (s: SessionSummary, ticket: number) => void;
}) {
  const [status, setStatus] = useState<LoginStatus>('idle');
  const [root, setRoot] = useState('');
  const attempts = useMemo(() => createLoginAttempts(setStatus), []);
  useEffect(() => () => attempts.dispose(), [attempts]);
  const waiting = status === 'waiting';
  const alert = status === 'waiting' ? { cls: 'alert alert-info', role: 'status', icon: 'RefreshCw' as const }
    : status === 'ok' ? { cls: 'alert alert-ok', role: 'status', icon: 'Check' as const }
      : { cls: 'alert alert-error', role: 'alert', icon: 'TriangleAlert' as const };
  return (
    <section className="panel login-panel" aria-labelledby="login-title">
      <div className="panel-body">
        <h2 id="login-title" className="app-title login-title">Autorizar dispositivo</h2>
        {/* The status keeps the room of its box from the start, so that an answer arriving
            moves neither the field nor the button under the pointer. */}
        <div className="login-status">
          <div className="alert login-status-room" aria-hidden="true"><Icon name="Info" /> <span>{'\u00a0'}</span></div>
          {status === 'idle'
            ? <p className="small">{LOGIN_MESSAGES.idle}</p>
            : <div className={alert.cls} role={alert.role}><Icon name={alert.icon} /> <span>{LOGIN_MESSAGES[status]}</span></div>}
        </div>
        <form className="stack-s" onSubmit={(e) => {
          e.preventDefault();
          if (!waiting) void attempts.press(bridge, root, { onPending, onAuthenticationStarted, onAuthenticated });
        }}>
          <div className="field">
            <label htmlFor="company-root">Raiz do CNPJ</label>
            <input id="company-root" className="input mono" value={root} maxLength={MAX_ROOT_INPUT} autoComplete="off"
              onChange={(e) => setRoot(e.target.value.toUpperCase())} />
          </div>
          <div className="btn-row">
            <button type="submit" data-testid="login" className="btn btn-primary" disabled={waiting}>
              {waiting ? 'Iniciando...' : 'Entrar e autorizar'}
            </button>
          </div>
        </form>
      </div>
    </section>
  );
}
