import { useEffect, useRef, useState, type Ref, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import {
  DEMO_WINDOW, placeCoachmark, TOUR_MARGIN, tourSteps, type TourController, type TourSection, type TourSnapshot, type TourStep,
} from '../controllers/tour';
import { modalKey } from '../controllers/keys';
import { Icon } from './Icon';
import { useAnswerOnlyModal } from './useAnswerOnlyModal';
import { ResultReviewScreen } from './Review';
import { BankWindowScreen } from './WizardSteps';

const noop = () => undefined;
const motion = (): ScrollBehavior => (window.matchMedia('(prefers-reduced-motion: reduce)').matches ? 'auto' : 'smooth');
// A line about the export appears under the whole review, below the stage's fold: it is
// brought up so that pressing the button visibly does something.
const reveal = (el: HTMLElement | null) => el?.scrollIntoView({ block: 'nearest', behavior: motion() });
// The stage's answers to the export, which the card keeps clear of (bottomLimit).
const DEMO_ANSWER = 'tour-demo-answer';

export function TourInvite({ saving, error, onStart, onDismiss }: {
  saving: boolean; error: string | null; onStart: () => void; onDismiss: () => void;
}) {
  const ref = useAnswerOnlyModal();
  return (
    <dialog ref={ref} className="consent-dialog" aria-labelledby="tour-invite-title" aria-describedby="tour-invite-description"
      onKeyDown={(e) => { if (modalKey(e) === 'escape') e.preventDefault(); }}>
      <div className="consent-icon"><Icon name="Compass" size={24} /></div>
      <p className="demo-label">Tour guiado</p>
      <h2 id="tour-invite-title" className="dialog-title">Quer conhecer o Ledgrove em 2 minutos?</h2>
      <div id="tour-invite-description" className="stack-xs">
        <p>Um tour opcional mostra as telas reais do aplicativo com um exemplo fictício, sem usar seus arquivos.</p>
        <p className="small">Você pode refazer este tour depois em Suporte.</p>
      </div>
      {error !== null && (<div className="stack-xs">
        <p className="alert alert-error" role="alert">{error}</p>
        <div><button type="button" className="btn btn-secondary btn-s" disabled={saving} onClick={onDismiss}>Tentar de novo</button></div>
      </div>)}
      <div className="btn-row consent-actions">
        <button type="button" className="btn btn-secondary" disabled={saving} onClick={onDismiss}>Agora não</button>
        <button type="button" className="btn btn-primary" disabled={saving} onClick={onStart}><Icon name="Compass" /> Fazer o tour</button>
      </div>
    </dialog>
  );
}

// The demonstration flag and exit button go into the title bar's two slots,
// taken up again whenever the slots are replaced.
function DemoFlag({ onExit }: { onExit: () => void }) {
  const find = () => {
    const chip = document.getElementById('titlebar-demo-chip');
    const exit = document.getElementById('titlebar-demo-exit');
    return chip && exit ? { chip, exit } : null;
  };
  const [slots, setSlots] = useState(find);
  useEffect(() => {
    const watch = new MutationObserver(() => setSlots((old) => {
      const now = find();
      return old && now && old.chip === now.chip && old.exit === now.exit ? old : now;
    }));
    watch.observe(document.body, { childList: true, subtree: true });
    return () => watch.disconnect();
  }, []);
  if (!slots) return null;
  // Each label is one inline run inside its flex container: as separate flex items, the space
  // that opens the optional rest of the label would be dropped ("Sairda demonstração").
  return (<>
    {createPortal(
      <span className="chip chip-warn tour-demo-flag" role="status" data-testid="tour-demo-flag" title="Dados fictícios: nada é gravado na sua base">
        <span>Demonstração<span className="demo-detail"> · dados fictícios</span></span></span>, slots.chip)}
    {createPortal(
      <button type="button" className="btn btn-ghost btn-s tour-demo-exit" aria-label="Sair da demonstração" title="Sair da demonstração (Esc)"
        onClick={onExit}><span>Sair<span className="demo-exit-rest"> da demonstração</span></span></button>, slots.exit)}
  </>);
}

function DemoStage({ step, tour, controller, ref }: {
  step: TourStep; tour: TourSnapshot; controller: TourController; ref: Ref<HTMLElement>;
}) {
  let body;
  if (step.kind === 'demo-confirm') {
    body = (<div className="panel-body stack-s">
      <p className="demo-label">Exemplo com dados fictícios</p>
      <BankWindowScreen snapshot={{ windowMessage: null, message: '' }} windowFromInput={DEMO_WINDOW.from} windowToInput={DEMO_WINDOW.to}
        datesDisabled onWindowFromChange={noop} onWindowToChange={noop} onSetWindow={noop}
        onStart={() => void controller.confirmDemoRun()} blocked={tour.confirming} />
    </div>);
  } else if (tour.loadError !== null) {
    body = (<div className="panel-body"><p className="alert alert-error" role="alert"><Icon name="TriangleAlert" /> Não foi possível carregar o exemplo da demonstração ({tour.loadError}).</p></div>);
  } else if (tour.resultSnapshot === null) {
    body = <div className="panel-body"><p className="small" aria-live="polite">Carregando exemplo…</p></div>;
  } else {
    body = (<div className="panel-body stack-s">
      <p className="demo-label">Exemplo com dados fictícios</p>
      <ResultReviewScreen snapshot={tour.resultSnapshot} sourceDisplayNames={tour.sourceDisplayNames} availableFormats={['csv']}
        onExport={() => void controller.exportDemo()} onLoadMore={noop} onAcceptAllPending={noop} />
      {tour.exporting && <p ref={reveal} className={`small ${DEMO_ANSWER}`} aria-live="polite">Exportando exemplo…</p>}
      {tour.exportMetadata !== null && <p ref={reveal} className={`small ${DEMO_ANSWER}`} aria-live="polite" data-testid="tour-demo-exported">Exportado: {tour.exportMetadata.fileName} ({tour.exportMetadata.bytes} bytes). O exemplo sempre exporta em CSV.</p>}
      {tour.exportError !== null && <p ref={reveal} className={`alert alert-error ${DEMO_ANSWER}`} role="alert">Não foi possível exportar o exemplo ({tour.exportError}).</p>}
    </div>);
  }
  return <section ref={ref} className="tour-demo-stage panel" data-testid="tour-demo-stage" aria-label="Demonstração">{body}</section>;
}

const MAX_TARGET_RETRIES = 60;
const HIGHLIGHT = 'tour-target-highlight';
const clearHighlight = () => document.querySelectorAll(`.${HIGHLIGHT}`).forEach((e) => e.classList.remove(HIGHLIGHT));

// The part of the element that can be seen: its box cut by every box that clips it and by
// the window.
function visibleBox(el: Element): { top: number; left: number; right: number; bottom: number } {
  const r = el.getBoundingClientRect();
  const box = { top: Math.max(r.top, 0), left: Math.max(r.left, 0), right: Math.min(r.right, window.innerWidth), bottom: Math.min(r.bottom, window.innerHeight) };
  for (let a = el.parentElement; a; a = a.parentElement) {
    const style = getComputedStyle(a);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const c = a.getBoundingClientRect();
    box.top = Math.max(box.top, c.top);
    box.left = Math.max(box.left, c.left);
    box.right = Math.min(box.right, c.right);
    box.bottom = Math.min(box.bottom, c.bottom);
  }
  return box;
}

// Where the card must end: above the action bar in the window's last row, or on the
// demonstration stage above the stage's own bar, held at the foot of the stage's scrolling area.
// The person's bar lies behind the stage then and limits nothing. On the stage the card also ends
// above the stage's answer (the export's line under the review) wherever it is in the stage's
// view: the step that points at the whole review would otherwise lay the card over the answer
// to the press the person just made.
function bottomLimit(stage: HTMLElement | null): number {
  const frame = stage?.getBoundingClientRect() ?? null;
  const foot = stage && frame ? frame.top + stage.clientTop + stage.clientHeight : null;
  let limit = window.innerHeight - TOUR_MARGIN;
  for (const bar of Array.from((stage ?? document).getElementsByClassName('action-bar'))) {
    const r = bar.getBoundingClientRect();
    const holds = foot === null ? bar.closest('.app-bar') !== null : r.bottom >= foot - 1;
    if (r.height > 0 && holds) {
      limit = r.top - TOUR_MARGIN;
      break;
    }
  }
  if (stage === null || frame === null || foot === null) return limit;
  for (const answer of Array.from(stage.getElementsByClassName(DEMO_ANSWER))) {
    const r = answer.getBoundingClientRect();
    if (r.height > 0 && r.top < foot && r.bottom > frame.top) limit = Math.min(limit, r.top - TOUR_MARGIN);
  }
  return limit;
}

// `scope` is where the step's target is looked up: the demonstration stage on the steps it
// shows, drawn in front of the person's own screens, which hold elements of the same kinds.
function Coachmark({ step, index, scope, onBack, onNext, onClose }: {
  step: TourStep; index: number; scope: RefObject<HTMLElement | null> | null; onBack?: () => void; onNext: () => void; onClose: () => void;
}) {
  const card = useRef<HTMLDivElement>(null);
  const spot = useRef<HTMLDivElement>(null);
  const last = index === tourSteps.length - 1;
  // After the stage's own effects, so the card keeps the focus over a screen heading.
  useEffect(() => {
    card.current?.focus();
  }, [step.id]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (modalKey(e) !== 'escape') return;
      e.preventDefault();
      onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose]);
  useEffect(() => {
    const el = card.current;
    const shade = spot.current;
    if (!el || !shade) return;
    let retries = 0;
    let frame = 0;
    let scrolled = false;
    const place = () => {
      let target: Element | null = null;
      const stage = scope ? scope.current : null;
      if (step.targetSelector !== null) {
        const found = (scope ? stage : document)?.querySelector(step.targetSelector) ?? null;
        // Wholly visible: not cut by the window nor by what scrolls it (the stage, a table).
        if (found && !scrolled) {
          scrolled = true;
          const r = found.getBoundingClientRect();
          const v = visibleBox(found);
          if (v.top > r.top || v.left > r.left || v.bottom < r.bottom || v.right < r.right) {
            found.scrollIntoView({ block: 'center', inline: 'center', behavior: motion() });
          }
        }
        if (found) {
          const r = found.getBoundingClientRect();
          if (r.width > 0 && r.height > 0) target = found;
        }
      }
      clearHighlight();
      target?.classList.add(HIGHLIGHT);
      const v = target && visibleBox(target);
      if (v && v.right > v.left && v.bottom > v.top) {
        shade.hidden = false;
        shade.style.top = `${v.top}px`;
        shade.style.left = `${v.left}px`;
        shade.style.width = `${v.right - v.left}px`;
        shade.style.height = `${v.bottom - v.top}px`;
      } else {
        shade.hidden = true;
      }
      const t = target?.getBoundingClientRect() ?? null;
      const bar = document.querySelector('.app-top')?.getBoundingClientRect() ?? null;
      const p = placeCoachmark(t && { top: t.top, left: t.left, bottom: t.bottom, width: t.width, height: t.height },
        { width: el.offsetWidth, height: el.offsetHeight }, { width: window.innerWidth, height: window.innerHeight }, bottomLimit(stage),
        bar !== null && bar.height > 0 ? bar.bottom : 0);
      el.style.top = `${p.top}px`;
      el.style.left = `${p.left}px`;
      el.style.setProperty('--tour-arrow-offset', `${p.arrowOffset}px`);
      el.setAttribute('data-anchored', p.anchored ? 'true' : 'false');
      if (p.arrowSide) el.setAttribute('data-arrow-side', p.arrowSide);
      else el.removeAttribute('data-arrow-side');
      // One retry waits at a time: a placement run by a scroll or a change of the tree meanwhile
      // starts no second one, which the step's end could not cancel and which would go on placing
      // the card for this step over the next one's.
      if (step.targetSelector !== null && target === null && frame === 0 && retries < MAX_TARGET_RETRIES) {
        retries++;
        frame = requestAnimationFrame(() => {
          frame = 0;
          place();
        });
      }
    };
    place();
    const again = () => place();
    const watch = new MutationObserver((records) => {
      // The card's own attribute writes are not changes of the tree.
      if (records.some((r) => r.type === 'childList')) again();
    });
    watch.observe(document.body, { childList: true, subtree: true });
    window.addEventListener('resize', again);
    document.addEventListener('scroll', again, true);
    return () => {
      cancelAnimationFrame(frame);
      watch.disconnect();
      window.removeEventListener('resize', again);
      document.removeEventListener('scroll', again, true);
      clearHighlight();
    };
  }, [step.id, step.targetSelector, scope]);
  // The shade is drawn by a box of its own over the target's visible part, fixed to the window:
  // a shadow on the target itself would stop at the edge of whatever scrolls it.
  return (<>
    <div ref={spot} className="tour-spotlight" aria-hidden="true" hidden />
    <div ref={card} className="tour-coachmark" role="dialog" aria-labelledby={`tour-step-title-${step.id}`}
      aria-describedby={`tour-step-body-${step.id}`} tabIndex={-1} data-testid="tour-coachmark" data-anchored="false">
      <div className="tour-coachmark-head">
        <span className="small" aria-live="polite">Passo {index + 1} de {tourSteps.length}</span>
        <button type="button" className="tour-coachmark-close" data-testid="tour-close" aria-label="Sair do tour" onClick={onClose}><Icon name="X" size={14} /></button>
      </div>
      <div className="tour-coachmark-seg" aria-hidden="true">
        {tourSteps.map((s, i) => <span key={s.id} className={i < index ? 'done' : i === index ? 'on' : undefined} />)}
      </div>
      <h2 id={`tour-step-title-${step.id}`} className="tour-coachmark-title">{step.title}</h2>
      <p id={`tour-step-body-${step.id}`}>{step.body}</p>
      <div className="btn-row tour-coachmark-actions">
        <button type="button" className="btn btn-ghost btn-s" data-testid="tour-back" disabled={!onBack} onClick={onBack}>Voltar</button>
        <button type="button" className="btn btn-primary btn-s" data-testid="tour-next" onClick={onNext}>{last ? 'Concluir' : 'Próximo'}</button>
      </div>
    </div>
  </>);
}

// `setAside`: something the person must see first (a backup's key that an end waits for) is on the
// screen the tour would cover; the tour ends then, as its exit action ends it, and cannot run meanwhile.
export function TourLayer({ tour, controller, onSection, setAside = false }: {
  tour: TourSnapshot; controller: TourController; onSection: (s: TourSection) => void; setAside?: boolean;
}) {
  const remembered = useRef<HTMLElement | null>(null);
  const wasActive = useRef(false);
  if (tour.active && !wasActive.current) {
    const a = document.activeElement;
    remembered.current = a instanceof HTMLElement && a !== document.body ? a : null;
  }
  wasActive.current = tour.active;
  const step = tourSteps[tour.stepIndex];
  useEffect(() => {
    if (tour.active && step.requiredSection) onSection(step.requiredSection);
  }, [tour.active, tour.stepIndex]); // eslint-disable-line react-hooks/exhaustive-deps
  const exit = useRef(() => undefined as void);
  exit.current = () => {
    const back = remembered.current;
    remembered.current = null;
    controller.finish();
    if (back && back.isConnected && !(back as HTMLButtonElement).disabled) queueMicrotask(() => back.focus());
  };
  const [onExit] = useState(() => () => exit.current());
  useEffect(() => {
    if (setAside && tour.active) onExit();
  }, [setAside, tour.active, onExit]);
  const stage = useRef<HTMLElement>(null);
  if (!tour.active || setAside) return null;
  const next = tour.stepIndex === tourSteps.length - 1 ? onExit
    : step.kind === 'demo-confirm' ? () => void controller.confirmDemoRun() : controller.next;
  return (<>
    {step.kind !== 'info' && <DemoStage ref={stage} step={step} tour={tour} controller={controller} />}
    <DemoFlag onExit={onExit} />
    <Coachmark step={step} index={tour.stepIndex} scope={step.kind === 'info' ? null : stage} onBack={tour.stepIndex === 0 ? undefined : controller.back} onNext={next} onClose={onExit} />
  </>);
}
