import { useEffect, useMemo, useState } from 'react';
import type { SessionSummary } from '../bridge/shapes';
import { createMaximizeRefresher, createStripPresses, type WindowControls } from '../controllers/frame';
import { accountRoleLabels, formatCnpjRoot, sessionExpiryView } from '../format';
import { Icon } from './Icon';

const EXPIRY_TICK_MS = 30000;

function SessionExpiry({ expiresAt }: { expiresAt: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), EXPIRY_TICK_MS);
    return () => clearInterval(t);
  }, []);
  const v = sessionExpiryView(expiresAt, now);
  if (v.kind === 'expired') return <span className="chip chip-error"><Icon name="TriangleAlert" size={14} /> {v.text}</span>;
  if (v.kind === 'warning') return <span className="chip chip-warn" role="status"><Icon name="TriangleAlert" size={14} /> {v.text}</span>;
  return <span className="app-top-expiry small">{v.text}<span className="mono">{v.time}</span></span>;
}

function WinIcon({ kind }: { kind: 'min' | 'max' | 'restore' | 'close' }) {
  const d = { min: ['M0 5h10'], max: ['M0.5 0.5h9v9h-9z'], restore: ['M2.5 0.5h7v7', 'M0.5 2.5h7v7h-7z'], close: ['M0 0l10 10', 'M10 0L0 10'] }[kind];
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor" strokeWidth={1} aria-hidden="true" focusable="false">
      {d.map((p) => <path key={p} d={p} />)}
    </svg>
  );
}

export function TitleBar({ session, onLogout, demo = false, controls }: {
  session: SessionSummary | null; onLogout: () => void; demo?: boolean; controls: WindowControls;
}) {
  const [maximized, setMaximized] = useState(false);
  const [focused, setFocused] = useState(() => (typeof document === 'undefined' ? true : document.hasFocus()));
  const refresher = useMemo(() => createMaximizeRefresher(() => {
    controls.isMaximized().then(setMaximized, () => undefined);
  }), [controls]);
  useEffect(() => {
    refresher.now();
    const onResize = () => refresher.onResize();
    const onFocus = () => setFocused(true);
    const onBlur = () => setFocused(false);
    window.addEventListener('resize', onResize);
    window.addEventListener('focus', onFocus);
    window.addEventListener('blur', onBlur);
    return () => {
      window.removeEventListener('resize', onResize);
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('blur', onBlur);
      refresher.dispose();
    };
  }, [refresher]);
  const toggle = () => controls.toggleMaximize().then(() => refresher.now(), () => undefined);
  const press = useMemo(() => createStripPresses(controls, () => refresher.now()), [controls, refresher]);
  const cls = ['app-top', focused ? '' : 'is-inactive', demo ? 'is-demo' : ''].filter(Boolean).join(' ');
  return (
    <header className={cls} onMouseDown={(e) => {
      if (press({ button: e.button, detail: e.detail, onButton: (e.target as HTMLElement).closest('button') !== null })) e.preventDefault();
    }}>
      <div className="app-top-brand">
        <span className="brand-mark" aria-hidden="true"><i /><i /></span>
        <span className="brand compact" aria-label="Ledgrove, por Varneth Fenwork"><span className="name">Ledgrove</span></span>
        <span id="titlebar-demo-chip" className="titlebar-slot" />
      </div>
      <div className="app-top-end">
        {session === null ? (
          <div className="session app-top-status"><span className="chip chip-muted"><Icon name="CircleMinus" size={14} /> Sem sessão</span></div>
        ) : (
          <div className="session app-top-status">
            <span className="app-top-identity">Raiz <strong className="mono">{formatCnpjRoot(session.root)}</strong></span>
            <SessionExpiry expiresAt={session.expiresAt} />
            <span className="chip chip-ok app-top-role">{accountRoleLabels[session.role] ?? session.role}</span>
            <button type="button" className="btn btn-ghost btn-s" aria-label="Encerrar sessão" onClick={onLogout}>
              <Icon name="LogOut" size={14} /> <span className="logout-label">Encerrar sessão</span>
            </button>
          </div>
        )}
        <span id="titlebar-demo-exit" className="titlebar-slot" />
        <div className="win-controls">
          <button type="button" className="win-btn" aria-label="Minimizar" onClick={() => controls.minimize().catch(() => undefined)}><WinIcon kind="min" /></button>
          <button type="button" className="win-btn" aria-label={maximized ? 'Restaurar' : 'Maximizar'} onClick={() => void toggle()}>
            <WinIcon kind={maximized ? 'restore' : 'max'} />
          </button>
          <button type="button" className="win-btn win-close" aria-label="Fechar janela (o Ledgrove continua na bandeja)"
            title="Fechar janela (continua na bandeja)" onClick={() => controls.close().catch(() => undefined)}><WinIcon kind="close" /></button>
        </div>
      </div>
    </header>
  );
}
