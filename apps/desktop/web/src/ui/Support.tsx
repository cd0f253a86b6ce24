import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { PartialBridge } from '../bridge/bridge';
import type { HandoffController, HandoffState } from '../controllers/handoff';
import { HANDOFF_PREVIEW_MAX } from '../controllers/redact';
import { TOUR_WAITS_FOR_KEY_TEXT } from '../controllers/tour';
import { InFramePlace } from './FramePlaces';
import { Icon } from './Icon';

export interface DiagnosticStatus { tone: 'ok' | 'error' | 'info'; text: string }
const toneIcon = { ok: 'Check', error: 'TriangleAlert', info: 'Info' } as const;

// The screen answers on the one line of the frame's answer row: the worker probe's answer or the
// updater's, whichever came last, so that each press's answer takes the place of the one before
// where the person looks. The updater's answer counts from when it changes while the screen is
// shown; one given before is not shown again over the probe's.
function useLatestAnswer(diagnostic: DiagnosticStatus, updateMessage: string): DiagnosticStatus {
  const [update, setUpdate] = useState(false);
  useEffect(() => setUpdate(false), [diagnostic]);
  const seenUpdate = useRef(updateMessage);
  useEffect(() => {
    if (seenUpdate.current === updateMessage) return;
    seenUpdate.current = updateMessage;
    if (updateMessage !== '') setUpdate(true);
  }, [updateMessage]);
  return update ? { tone: 'info', text: updateMessage } : diagnostic;
}
export interface HandoffPanelState { state: HandoffState; controller: HandoffController }

// The summary stays while other sections show and while the testimonial form takes the section's
// place (the controller belongs to the frame, which outlives this panel); a new `resetToken` (a
// sign-out, or a sign-in of another user or company root) starts it over, before it is drawn.
function HandoffPanel({ onHandoff, resetToken, handoff: { state: { raw, preview }, controller: c } }: {
  onHandoff: () => void; resetToken: number; handoff: HandoffPanelState;
}) {
  useLayoutEffect(() => c.follow(resetToken), [c, resetToken]);
  // Only the preview is shown; the raw text never leaves the page.
  return (
    <section className="panel" aria-labelledby="fenwork-handoff-title">
      <div className="panel-head"><h2 id="fenwork-handoff-title" className="panel-title">Prévia para encaminhamento</h2></div>
      <div className="panel-body">
        <p className="small">Esta é uma prévia local editável neste computador.</p>
        <div className="field">
          <label htmlFor="fenwork-handoff-summary">Resumo para revisão</label>
          <textarea id="fenwork-handoff-summary" className="input handoff-summary" value={raw} autoComplete="off" onChange={(e) => c.edit(e.target.value)} />
        </div>
        <p className="small" aria-live="polite" data-testid="handoff-counter">{preview.length}/{HANDOFF_PREVIEW_MAX} caracteres</p>
        <div className="field">
          <span id="handoff-preview-label">Prévia local</span>
          <output className="handoff-preview" aria-labelledby="handoff-preview-label" data-testid="handoff-preview">{preview}</output>
        </div>
        <div className="alert alert-info"><Icon name="Info" /> <span>Revisar sua conta abre apenas a conta. Este texto não é enviado, transferido, salvo ou preenchido lá.</span></div>
        <div className="btn-row"><button type="button" className="btn btn-primary" onClick={onHandoff}>Revisar na minha conta</button></div>
      </div>
    </section>
  );
}

// `restartTourWaits`: a backup's key that an end waits for comes first; "Refazer tour" is not
// offered meanwhile, and a line beside it says why.
export function SupportPanels({ bridge, diagnostic, updateMessage, counter, onProbe, onCount, onRestartTour, restartTourWaits = false,
  onOpenTestimonial, updatePanel, handoff: summary, resetToken = 0 }: {
  bridge: PartialBridge; diagnostic: DiagnosticStatus; updateMessage: string; counter: number; onProbe: () => void; onCount: () => void;
  onRestartTour: () => void; restartTourWaits?: boolean; onOpenTestimonial: () => void; updatePanel: ReactNode; handoff: HandoffPanelState;
  resetToken?: number;
}) {
  const handoff = bridge.openFenworkHandoff;
  const answer = useLatestAnswer(diagnostic, updateMessage);
  // Where the panel is too narrow for both, the count wraps under its button, and a button
  // reached at the foot of the view leaves it out of sight: each new count brings the row (the
  // button and its count) into view before it is painted, with the least scroll, none when the
  // row is in view already.
  const countRow = useRef<HTMLDivElement>(null);
  const shownCount = useRef(counter);
  useLayoutEffect(() => {
    if (shownCount.current === counter) return;
    shownCount.current = counter;
    countRow.current?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [counter]);
  // The line under a "Refazer tour" that is not offered says why. The button brought into view with
  // the least scroll would come in at the foot of the view with the line still out of sight under
  // the answer row: its scroll margins take in the line, so that the two come into view together.
  // Measured again whenever the line's wrapping changes its height.
  const restartButton = useRef<HTMLButtonElement>(null);
  const restartLine = useRef<HTMLParagraphElement>(null);
  useLayoutEffect(() => {
    const button = restartButton.current;
    const line = restartLine.current;
    if (button === null || line === null) return undefined;
    const measure = () => {
      const b = button.getBoundingClientRect();
      const l = line.getBoundingClientRect();
      button.style.scrollMarginTop = `${Math.max(0, b.top - l.top)}px`;
      button.style.scrollMarginBottom = `${Math.max(0, l.bottom - b.bottom)}px`;
    };
    measure();
    const resized = new ResizeObserver(measure);
    resized.observe(line);
    return () => {
      resized.disconnect();
      button.style.scrollMarginTop = '';
      button.style.scrollMarginBottom = '';
    };
  }, [restartTourWaits]);
  return (<>
    <InFramePlace place="answer"><p className={`small answer answer-${answer.tone}`} data-testid="support-message">
      <Icon name={toneIcon[answer.tone]} size={14} /> <output aria-live="polite">{answer.text}</output></p></InFramePlace>
    {handoff ? <HandoffPanel onHandoff={() => { void handoff(); }} resetToken={resetToken} handoff={summary} /> : <div />}
    <div className="stack-s">
      <section className="panel" aria-labelledby="tour-panel-title">
        <div className="panel-head"><h2 id="tour-panel-title" className="panel-title">Tour guiado</h2></div>
        <div className="panel-body">
          <p className="small">Refaça o tour opcional com um exemplo fictício, a qualquer momento.</p>
          <div className="btn-row"><button ref={restartButton} type="button" className="btn btn-secondary" data-testid="restart-tour" disabled={restartTourWaits}
            {...(restartTourWaits ? { 'aria-describedby': 'restart-tour-waits' } : {})} onClick={onRestartTour}>
            <Icon name="Compass" /> Refazer tour</button></div>
          {restartTourWaits && <p ref={restartLine} id="restart-tour-waits" className="small" data-testid="restart-tour-waits">{TOUR_WAITS_FOR_KEY_TEXT}</p>}
        </div>
      </section>
      <section className="panel" aria-labelledby="diagnostic-panel-title">
        <div className="panel-head"><h2 id="diagnostic-panel-title" className="panel-title">Diagnóstico de fundação</h2></div>
        <div className="panel-body">
          <p className="small">Diagnóstico sintético do worker. Não executa uma conciliação.</p>
          <div className="btn-row"><button type="button" className="btn btn-secondary" data-testid="worker-probe" onClick={onProbe}><Icon name="Activity" /> Executar prova do worker</button></div>
          {/* The count sits beside its button, or under it where the panel is narrow. */}
          <div ref={countRow} className="btn-row"><button type="button" className="btn btn-ghost" data-testid="responsiveness-check" onClick={onCount}>Verificar interface responsiva</button>
            <dl className="kv"><dt id="responsiveness-label">Contador de responsividade</dt>
              <dd><output className="num" aria-labelledby="responsiveness-label">{counter}</output></dd></dl></div>
        </div>
      </section>
      {updatePanel}
      {bridge.submitTestimonial && (
        <section className="panel" aria-labelledby="testimonial-entry-title">
          <div className="panel-head"><h2 id="testimonial-entry-title" className="panel-title">Contar minha experiência</h2></div>
          <div className="panel-body">
            <p className="small">Compartilhe sua experiência com o Ledgrove. Ela passa por revisão antes de aparecer no site.</p>
            <div className="btn-row"><button type="button" className="btn btn-secondary" data-testid="open-testimonial" onClick={onOpenTestimonial}>
              <Icon name="Send" /> Contar minha experiência</button></div>
          </div>
        </section>
      )}
    </div>
  </>);
}
