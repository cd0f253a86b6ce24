import { useMemo, useRef, useState, type FormEvent } from 'react';
import type { DesktopBridge } from '../bridge/bridge';
import {
  CONSENT_SENTENCE, LINE_MAX, TEXT_MAX, firstFieldInError, previewInitials, previewMonth, previewName, previewRoleLine, previewText,
  testimonialErrorMessage, validateTestimonialForm, type TestimonialErrors, type TestimonialField, type TestimonialInput,
} from '../controllers/testimonial';
import { InFramePlace } from './FramePlaces';
import { Icon } from './Icon';
import { useFocusOnMount } from './useFocusOnMount';

const empty: TestimonialInput = {
  displayName: '', role: '', company: '', text: '', rating: null, consent: false, hideSurname: false, hideCompany: false,
};
const errorIds: Record<TestimonialField, string> = {
  displayName: 'testimonial-display-name-error', role: 'testimonial-role-error', company: 'testimonial-company-error',
  text: 'testimonial-text-error', rating: 'testimonial-rating-error', consent: 'testimonial-consent-error',
};
interface Card { text: string; initials: string; name: string; roleLine: string; month: string }

function TestimonialCard({ card }: { card: Card }) {
  return (
    <figure className="tcard" aria-label="Prévia aproximada do depoimento no site">
      <span className="tquote" aria-hidden="true">“</span>
      <blockquote className="ttext">{card.text}</blockquote>
      <figcaption className="tperson">
        <span className="tavatar" aria-hidden="true">{card.initials}</span>
        <span className="stack-xs tperson-lines"><span className="strong">{card.name}</span><span className="small">{card.roleLine}</span>
          <span className="small">{card.month}</span></span>
        <span className="tverified"><Icon name="Shield" size={14} /> Cliente verificado</span>
      </figcaption>
    </figure>
  );
}

function Breadcrumb({ onExit }: { onExit: () => void }) {
  return (
    <p className="testimonial-breadcrumb small">
      <button type="button" className="link-btn" data-testid="testimonial-breadcrumb" onClick={onExit}>Suporte</button> / Contar minha experiência
    </p>
  );
}

export function TestimonialForm({ submitTestimonial, signedIn, onExit }: {
  submitTestimonial: DesktopBridge['submitTestimonial']; signedIn: boolean; onExit: () => void;
}) {
  const opened = useMemo(() => new Date(), []);
  const [f, setF] = useState<TestimonialInput>(empty);
  const [errors, setErrors] = useState<TestimonialErrors>({});
  const [submitting, setSubmitting] = useState(false);
  const [submitError, setSubmitError] = useState<string | null>(null);
  const [confirmed, setConfirmed] = useState<Card | null>(null);
  const heading = useFocusOnMount<HTMLHeadingElement>();
  const refs = useRef<Partial<Record<TestimonialField, HTMLElement | null>>>({});
  const busy = useRef(false);

  if (!signedIn) {
    return (
      <section className="panel" aria-labelledby="testimonial-title">
        <div className="panel-head"><h1 id="testimonial-title" className="panel-title" tabIndex={-1} ref={heading}>Contar minha experiência</h1></div>
        <div className="panel-body">
          <Breadcrumb onExit={onExit} />
          <div className="alert alert-info"><Icon name="Info" /> <span>Faça login para enviar um depoimento sobre sua experiência com o Ledgrove.</span></div>
        </div>
      </section>
    );
  }
  if (confirmed !== null) return <Confirmed card={confirmed} onExit={onExit} />;

  const shownName = previewName(f.displayName, f.hideSurname);
  const cut = previewText(f.text);
  const card: Card = { text: cut.text, initials: previewInitials(f.displayName.trim() === '' ? '' : shownName), name: shownName,
    roleLine: previewRoleLine(f.role, f.company, f.hideCompany), month: previewMonth(opened) };
  const set = <K extends keyof TestimonialInput>(k: K, v: TestimonialInput[K]) => setF((o) => ({ ...o, [k]: v }));
  // A field in error, the rating group and the consent box included, is marked so for the eye (the
  // class "error") and for assistive technology (invalid, described by its error).
  const marks = (k: TestimonialField, className?: string) => (errors[k]
    ? { className: className ? `${className} error` : 'error', 'aria-invalid': true as const, 'aria-describedby': errorIds[k] }
    : { className });
  const err = (k: TestimonialField) => errors[k] && <p id={errorIds[k]} className="field-error" role="alert">{errors[k]}</p>;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy.current) return;
    const r = validateTestimonialForm(f);
    if (!r.ok) {
      setErrors(r.errors);
      const first = firstFieldInError(r.errors);
      if (first) refs.current[first]?.focus();
      return;
    }
    setErrors({});
    busy.current = true;
    setSubmitting(true);
    setSubmitError(null);
    try {
      await submitTestimonial(r.value);
      setConfirmed(card);
      setF(empty);
      setErrors({});
    } catch (x) {
      setSubmitError(testimonialErrorMessage(x));
    } finally {
      busy.current = false;
      setSubmitting(false);
    }
  };

  return (
    <form id="testimonial-form" className="stack-s testimonial" noValidate onSubmit={(e) => void submit(e)} aria-labelledby="testimonial-title">
      <Breadcrumb onExit={onExit} />
      <h1 id="testimonial-title" className="app-title" tabIndex={-1} ref={heading}>Contar minha experiência</h1>
      <p className="small">Seu relato ajuda outras empresas a decidir. Ele passa por revisão antes de aparecer no site.</p>
      <div className="testimonial-grid">
        <section className="panel"><div className="panel-body">
          <div className="testimonial-pair">
            <div className="field"><label htmlFor="testimonial-display-name">Nome</label>
              <input id="testimonial-display-name" maxLength={LINE_MAX} value={f.displayName} autoComplete="name"
                ref={(el) => { refs.current.displayName = el; }} {...marks('displayName', 'input')} onChange={(e) => set('displayName', e.target.value)} />
              {err('displayName')}</div>
            <div className="field"><label htmlFor="testimonial-role">Cargo</label>
              <input id="testimonial-role" maxLength={LINE_MAX} value={f.role}
                ref={(el) => { refs.current.role = el; }} {...marks('role', 'input')} onChange={(e) => set('role', e.target.value)} />
              {err('role')}</div>
          </div>
          <div className="field"><label htmlFor="testimonial-company">Empresa (opcional)</label>
            <input id="testimonial-company" maxLength={LINE_MAX} value={f.company}
              ref={(el) => { refs.current.company = el; }} {...marks('company', 'input')} onChange={(e) => set('company', e.target.value)} />
            {err('company')}</div>
          <div className="field"><label htmlFor="testimonial-text">Seu depoimento</label>
            <textarea id="testimonial-text" maxLength={TEXT_MAX} value={f.text}
              ref={(el) => { refs.current.text = el; }} {...marks('text', 'input testimonial-text')} onChange={(e) => set('text', e.target.value)} />
            <span className="small" aria-live="polite">{f.text.trim().length}/{TEXT_MAX}</span>
            {err('text')}</div>
          <fieldset tabIndex={-1} ref={(el) => { refs.current.rating = el; }} {...marks('rating', 'rating-group')}>
            <legend>Nota (uso interno, não aparece no site)</legend>
            <div className="rating-choices">
              {[1, 2, 3, 4, 5].map((n) => (
                <label key={n} className={`rating-choice${f.rating === n ? ' on' : ''}`}>
                  <input type="radio" name="testimonial-rating" value={n} checked={f.rating === n} onChange={() => set('rating', n)} />
                  <span className="mono">{n}</span>
                </label>
              ))}
            </div>
            <p className="small">Só a equipe do Ledgrove vê a nota. Ela nunca aparece no site.</p>
            {err('rating')}
          </fieldset>
          <label className="check"><input type="checkbox" role="switch" checked={f.hideSurname} onChange={(e) => set('hideSurname', e.target.checked)} /> Publicar sem o sobrenome</label>
          <label className="check"><input type="checkbox" role="switch" checked={f.hideCompany} onChange={(e) => set('hideCompany', e.target.checked)} /> Publicar sem a empresa</label>
          <label className="check"><input type="checkbox" checked={f.consent} ref={(el) => { refs.current.consent = el; }} {...marks('consent')}
            onChange={(e) => set('consent', e.target.checked)} /> {CONSENT_SENTENCE}</label>
          {err('consent')}
        </div></section>
        <div className="stack-xs testimonial-preview">
          <p className="demo-label">Prévia no site</p>
          <TestimonialCard card={card} />
          <p className="small">Prévia aproximada: atualiza enquanto você digita, e assim ficará no site depois de aprovado.</p>
          {cut.cut && <p className="small">No site, “Ler mais” mostra o restante do depoimento.</p>}
        </div>
      </div>
      <InFramePlace place="answer"><p className="small answer answer-error" role="alert" data-testid="testimonial-message">{submitError}</p></InFramePlace>
      {/* The bar is drawn in the frame's row, outside the form: its submit button names the form. */}
      <InFramePlace place="bar"><div className="btn-row action-bar" role="group" aria-label="Enviar depoimento">
        <button type="button" className="btn btn-secondary action-bar-lead" onClick={onExit}>Cancelar</button>
        <span className="action-bar-summary">Passa por revisão antes de aparecer. Para retirar depois, fale com o suporte.</span>
        {!f.consent && <span className="consent-warn"><Icon name="TriangleAlert" size={14} /> Marque a autorização para enviar</span>}
        <button type="submit" form="testimonial-form" className="btn btn-primary" disabled={submitting}><Icon name="Send" /> {submitting ? 'Enviando...' : 'Enviar para revisão'}</button>
      </div></InFramePlace>
    </form>
  );
}

function Confirmed({ card, onExit }: { card: Card; onExit: () => void }) {
  const heading = useFocusOnMount<HTMLHeadingElement>();
  return (
    <section className="testimonial-success stack-s" aria-labelledby="testimonial-success-title">
      <span className="consent-icon"><Icon name="Check" size={24} /></span>
      <h1 id="testimonial-success-title" className="app-title" tabIndex={-1} ref={heading}>Recebemos. Vai passar por revisão antes de aparecer.</h1>
      <p>Depois de aprovado, o depoimento aparece no site com o selo “Cliente verificado”. Se quiser retirar, escreva para o suporte: removemos em até 2 dias úteis.</p>
      <TestimonialCard card={card} />
      <div className="btn-row"><button type="button" className="btn btn-secondary" onClick={onExit}>Voltar ao Suporte</button></div>
    </section>
  );
}
