import { useEffect, useState } from 'react';
import { isSnoozed, UPDATE_DOWNLOAD_SITE, updateStatusLine, type UpdateController, type UpdateSnapshot } from '../controllers/update';
import { channelLabel } from '../format';
import { Icon } from './Icon';

export const UPDATE_REFRESH_MS = 60000;
const nowSeconds = () => Math.floor(Date.now() / 1000);
const dateTime = (seconds: number) => new Date(seconds * 1000).toLocaleString('pt-BR');
const shortDateTime = (seconds: number) =>
  new Date(seconds * 1000).toLocaleString('pt-BR', { dateStyle: 'short', timeStyle: 'short' });

export function UpdatePanel({ snapshot: s, controller: c }: { snapshot: UpdateSnapshot; controller: UpdateController }) {
  const [clock, setClock] = useState(nowSeconds);
  useEffect(() => {
    void c.refreshPolicy();
    void c.consumeStartupOutcome();
    void c.refreshBackgroundStatus();
    const t = setInterval(() => {
      setClock(nowSeconds());
      void c.refreshBackgroundStatus();
    }, UPDATE_REFRESH_MS);
    return () => clearInterval(t);
  }, [c]);
  const line = updateStatusLine(s);
  const staged = s.readyVersion !== null;
  const snoozed = isSnoozed(s, clock);
  return (
    <section className="panel" data-testid="update-panel" aria-labelledby="update-panel-title">
      <div className="panel-head"><h2 id="update-panel-title" className="panel-title">Atualização do aplicativo</h2></div>
      <div className="panel-body">
        <dl className="kv">
          <dt>Versão atual</dt><dd className="num" data-testid="update-current-version">{s.currentVersion || 'indisponível'}</dd>
          <dt>Canal</dt><dd data-testid="update-policy-channel">{s.channel === null ? 'indisponível' : channelLabel(s.channel)}</dd>
          {s.lastCheckedAt !== null && (<><dt>Última verificação</dt><dd className="mono" data-testid="update-last-checked">{dateTime(s.lastCheckedAt)}</dd></>)}
        </dl>
        <div className={`alert alert-${line.tone}`} data-testid="update-available"><Icon name={line.icon} /> <span>{line.text}</span></div>
        <div className="btn-row">
          <button type="button" className="btn btn-secondary btn-s" data-testid="update-check-button" disabled={s.busy || !s.canApplyUpdates}
            onClick={() => void c.check()}><Icon name="RefreshCw" size={14} /> Verificar atualização</button>
          {s.pendingVersion !== null && s.pendingVersion !== s.readyVersion && (
            <button type="button" className="btn btn-primary btn-s" data-testid="update-install-button" disabled={s.busy}
              onClick={() => void c.install()}><Icon name="Download" size={14} /> Baixar e instalar</button>
          )}
          {staged && (
            <button type="button" className="btn btn-primary btn-s" data-testid="update-restart-now-button" disabled={s.busy || !s.canApplyUpdates}
              onClick={() => void c.installReadyNow()}>Reiniciar e atualizar agora</button>
          )}
          {staged && s.autoUpdatesEnabled && !snoozed && (
            <button type="button" className="btn btn-ghost btn-s" data-testid="update-snooze-button" disabled={s.busy}
              onClick={() => void c.snoozeUpdate()}>Adiar até amanhã</button>
          )}
        </div>
        {staged && snoozed && s.snoozeUntil !== null && <p className="small" data-testid="update-snoozed">Adiada até {shortDateTime(s.snoozeUntil)}</p>}
        <label className="check" data-testid="update-auto-toggle-label">
          <input type="checkbox" role="switch" data-testid="update-auto-toggle" checked={s.autoUpdatesEnabled} disabled={s.busy}
            onChange={(e) => void c.setAutoUpdates(e.target.checked)} /> Atualizações automáticas
        </label>
        {s.autoInstallBlockedVersion !== null && (
          <div className="btn-row" data-testid="update-auto-blocked">
            <span className="small">Não foi possível instalar a versão {s.autoInstallBlockedVersion} automaticamente.</span>
            <button type="button" className="btn btn-secondary btn-s" data-testid="update-download-site-button" onClick={() => void c.openDownloadPage()}>Baixar pelo site</button>
          </div>
        )}
        {(!s.canApplyUpdates || s.phase === 'error') && (
          <p className="small" data-testid="update-download-guidance">Alternativa: baixe o instalador mais recente em <code className="mono" data-testid="update-download-url">{UPDATE_DOWNLOAD_SITE}</code> e execute-o. O instalador substitui a versão atual.</p>
        )}
      </div>
    </section>
  );
}
