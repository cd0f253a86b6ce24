import { useContext, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import type { PartialBridge } from '../bridge/bridge';
import {
  createBackupController, endWaits, initialBackup, type BackupState, type SessionEndedLine, type SignOutHold,
} from '../controllers/backup';
import { FramePlacesContext, InFramePlace } from './FramePlaces';
import { Icon } from './Icon';

// The screen stays on the page while another section shows, and keeps what it
// shows: the recovery key just made and the key typed for a restore. A new
// `resetToken` (a sign-out, or a sign-in of another user or company root)
// starts it over, so nothing of one session is shown in the next. The page's sign-out asks the
// screen first, through `signOutHold`: one asked for while a backup is being made or its key is
// shown waits for the key to be kept. `onAttention` brings this section forward when the person
// must see it: a sign-out or the tray's quit waiting for the key, or a backup taken away while the
// page was loaded again or under it. `onEndWaits` says whether such an end waits now, so that the
// page sets aside what would cover this screen. `onSessionEnded` tells the page that the backup's
// status says the session ended under it; the page then asks, through `sessionEndedLine`, why the
// backup went (and also when it learnt of the end another way).
export function BackupScreen({ bridge, hideTitle = false, resetToken = 0, signOutHold, sessionEndedLine, onAttention, onEndWaits,
  onSessionEnded }: {
  bridge: PartialBridge; hideTitle?: boolean; resetToken?: number; signOutHold?: RefObject<SignOutHold | null>;
  sessionEndedLine?: RefObject<SessionEndedLine | null>; onAttention?: () => void; onEndWaits?: (waits: boolean) => void;
  onSessionEnded?: () => void;
}) {
  const [s, setS] = useState<BackupState>(initialBackup);
  const sessionEnded = useRef(onSessionEnded);
  sessionEnded.current = onSessionEnded;
  const c = useMemo(() => createBackupController(setS, bridge, onSessionEnded ? () => sessionEnded.current?.() : undefined),
    [bridge]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!signOutHold) return undefined;
    signOutHold.current = c.holdSignOut;
    return () => { signOutHold.current = null; };
  }, [c, signOutHold]);
  useEffect(() => {
    if (!sessionEndedLine) return undefined;
    sessionEndedLine.current = c.sessionEnded;
    return () => { sessionEndedLine.current = null; };
  }, [c, sessionEndedLine]);
  const [typedKey, setTypedKey] = useState('');
  useEffect(() => {
    c.sessionChanged();
    setTypedKey('');
  }, [c, resetToken]);
  useEffect(() => () => c.forgetSecrets(), [c]);
  useEffect(() => { void c.readLostNotice(); }, [c]);
  const attention = useRef(onAttention);
  attention.current = onAttention;
  useEffect(() => {
    if (s.attention > 0) attention.current?.();
  }, [s.attention]);
  const waits = endWaits(s);
  const endWaitsNow = useRef(onEndWaits);
  endWaitsNow.current = onEndWaits;
  useEffect(() => { endWaitsNow.current?.(waits); }, [waits]);
  // A new key, and the summary of a restore, are brought into view whole: in a short window they
  // would open below the fold, where the user would find only the buttons they pressed, disabled.
  // The key is brought in again whenever the person comes back to this screen and whenever an end
  // waits for it. This runs after the frame has put back the section's own scroll place.
  const keyBlock = useRef<HTMLDivElement>(null);
  const frame = useContext(FramePlacesContext);
  const shown = frame === null || frame.shown;
  useEffect(() => {
    if (s.recoveryKey === null || !shown) return undefined;
    const reveal = () => keyBlock.current?.scrollIntoView({ block: 'nearest' });
    reveal();
    // Once more two frames on, so that the section's own place, put back as the section comes into
    // view, cannot undo the reveal if the engine applies it after this effect.
    let frameId = requestAnimationFrame(() => { frameId = requestAnimationFrame(reveal); });
    return () => cancelAnimationFrame(frameId);
  }, [s.recoveryKey, shown, s.attention]);
  const restoreSummary = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (s.restored !== null) restoreSummary.current?.scrollIntoView({ block: 'nearest' });
  }, [s.restored]);
  const keyEmpty = typedKey === '';
  return (
    <section className="stack-s" data-testid="backup-panel" {...(hideTitle ? { 'aria-labelledby': 'app-title' } : { 'aria-labelledby': 'backup-title' })}>
      {!hideTitle && <h2 id="backup-title" className="section-title">Backup portátil</h2>}
      <p>Proteja os dados locais desta instalação e restaure quando precisar.</p>
      {/* One panel above the other: the restore's key field holds a whole key on one line. */}
      <div className="stack">
        <section className="panel" aria-labelledby="backup-create-title">
          <div className="panel-head"><h2 id="backup-create-title" className="panel-title">Criar backup</h2></div>
          <div className="panel-body">
            <p>Escolha um destino externo ou sincronizado. O arquivo de backup será gravado no local escolhido.</p>
            <p className="small" data-testid="backup-included">Inclui resultados, revisões, mapeamentos e o manifesto. Os bytes dos insumos originais não acompanham o backup.</p>
            <div className="alert alert-warn"><Icon name="TriangleAlert" size={18} /> <span>Uma cópia no mesmo disco não protege contra perda da máquina.</span></div>
            <div className="btn-row">
              <button type="button" className="btn btn-secondary" data-testid="backup-destination" disabled={s.busy || s.signOutWaiting || s.recoveryKey !== null}
                onClick={() => void c.chooseBackupDestination()}><Icon name="Folder" /> Escolher destino do backup</button>
            </div>
            {s.recoveryKey !== null && (
              <div className="recovery-key stack-xs" data-testid="backup-recovery-key" aria-live="assertive" ref={keyBlock}>
                <label className="field" htmlFor="backup-recovery-key-value">Chave de recuperação (exibida uma vez)
                  <textarea id="backup-recovery-key-value" className="input num recovery-key-value" readOnly rows={2} value={s.recoveryKey}
                    autoComplete="off" spellCheck={false} />
                </label>
                <p className="small">Guarde esta chave independente da instalação, separadamente do arquivo de backup. Sem o arquivo e sem a chave não há recuperação.</p>
                <label className="check"><input type="checkbox" checked={false} onChange={(e) => { if (e.target.checked) void c.acknowledgeRecoveryKey(); }} /> Guardei a chave</label>
              </div>
            )}
            <div className="btn-row">
              <button type="button" className="btn btn-primary" data-testid="backup-start" disabled={s.destinationHandle === null || s.busy || s.runActive || s.recoveryKey !== null}
                onClick={() => void c.createBackup()}><Icon name="Shield" /> Criar backup</button>
            </div>
          </div>
        </section>
        <section className="panel" aria-labelledby="backup-restore-title">
          <div className="panel-head"><h2 id="backup-restore-title" className="panel-title">Restaurar backup</h2></div>
          <div className="panel-body">
            <div className="btn-row">
              <button type="button" className="btn btn-secondary" data-testid="restore-source" disabled={s.busy}
                onClick={() => void c.chooseBackupSource()}><Icon name="File" size={18} /> Escolher arquivo de backup</button>
            </div>
            <div className="field">
              <label htmlFor="restore-key">Chave de recuperação</label>
              <input id="restore-key" data-testid="restore-key" className="input mono" value={typedKey} autoComplete="off" spellCheck={false}
                onChange={(e) => setTypedKey(e.target.value)} />
            </div>
            <div className="btn-row">
              <button type="button" className="btn btn-secondary" disabled={s.sourceHandle === null || s.busy || keyEmpty}
                onClick={() => void c.inspect(typedKey)}>Validar backup</button>
              <button type="button" className="btn btn-secondary" disabled={s.busy} onClick={() => void c.chooseRestoreDestination()}>
                <Icon name="Folder" /> Escolher nova pasta</button>
              <button type="button" className="btn btn-primary" data-testid="restore-start"
                disabled={s.sourceHandle === null || s.restoreDestinationHandle === null || s.busy || s.runActive || keyEmpty}
                onClick={() => void c.restore(typedKey)}>Restaurar em novo workspace</button>
            </div>
            {s.manifest !== null && (
              <ul className="kv-1 backup-missing" data-testid="backup-missing" aria-label="Insumos ausentes do backup">
                {s.manifest.managedInputsMissing.map((m) => <li key={`${m.relativeName}\u0000${m.sha256}`} className="small mono">{m.relativeName}</li>)}
              </ul>
            )}
            {s.restored !== null && (
              <div className="stack-xs" data-testid="restore-summary" ref={restoreSummary}>
                <p>Foram restauradas {s.restored.importedRunIds.length} execuções.</p>
                <p data-testid="restore-pending-recovery">Execuções pendentes de recuperação: {s.restored.pendingRecovery.length === 0 ? 'nenhuma' : s.restored.pendingRecovery.join(', ')}.</p>
              </div>
            )}
          </div>
        </section>
      </div>
      <InFramePlace place="answer"><p className="small answer" aria-live="polite" data-testid="backup-message">{s.message}</p></InFramePlace>
    </section>
  );
}
