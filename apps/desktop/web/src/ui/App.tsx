import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { createDesktopBridge, type PartialBridge } from '../bridge/bridge';
import { invokeCommand, type InvokeFn } from '../bridge/native';
import { createActivityMarker, createConsentController, initialConsent, type ConsentState } from '../controllers/consent';
import { createWindowControls } from '../controllers/frame';
import { createHandoffController, initialHandoff } from '../controllers/handoff';
import { createSessionSequencer, createSessionWatch, sessionKey, type SessionSnapshot } from '../controllers/session';
import type { TourStateRecord } from '../bridge/shapes';
import type { SessionEndedLine, SignOutHold } from '../controllers/backup';
import { createTourController, initialTour, type TourSnapshot } from '../controllers/tour';
import { createUpdateController, initialUpdateSnapshot, type UpdateSnapshot } from '../controllers/update';
import { accountRoleLabels, channelLabel, channelShortLabel } from '../format';
import { BackupScreen } from './Backup';
import { ActivityConsentDialog, ActivityPreferencesPanel } from './Consent';
import { FramePlacesContext, InFramePlace, type FramePlace } from './FramePlaces';
import { Icon, type IconName } from './Icon';
import { LocalApiScreen } from './LocalApi';
import { LocalResultsScreen } from './LocalResults';
import { DeviceLoginPanel } from './SignIn';
import { SupportPanels, type DiagnosticStatus } from './Support';
import { TestimonialForm } from './Testimonial';
import { TitleBar } from './TitleBar';
import { TourInvite, TourLayer } from './Tour';
import { UpdatePanel } from './UpdatePanel';
import { ReconciliationWizard } from './Wizard';

type Section = 'nova' | 'resultados' | 'backup' | 'conta' | 'suporte';
const sections: Record<Section, [string, string]> = {
  nova: ['Nova conciliação', 'Importe fontes, confira a compatibilidade e revise o que exigir atenção.'],
  resultados: ['Resultados locais', 'Resultados já processados neste computador.'],
  backup: ['Backup portátil', 'Proteja e restaure o cofre local deste computador.'],
  conta: ['Conta e sessão', 'Gerencie sua sessão local e a API para automações neste computador.'],
  suporte: ['Suporte', 'Prepare encaminhamentos, teste a fronteira nativa e veja o estado de atualização.'],
};
const nav: [string, [Section, string, IconName][]][] = [
  ['Conciliação', [['nova', 'Nova conciliação', 'Play'], ['resultados', 'Resultados locais', 'File']]],
  ['Ferramentas', [['backup', 'Backup portátil', 'Shield']]],
  ['Conta', [['conta', 'Conta e sessão', 'Users'], ['suporte', 'Suporte', 'Info']]],
];
const needsSession: Section[] = ['backup', 'conta'];

function Sidebar({ section, onSection, signedIn, version, channel }: {
  section: Section; onSection: (s: Section) => void; signedIn: boolean; version: string | null; channel: string;
}) {
  return (
    <nav className="app-side" aria-label="Navegação principal">
      {nav.map(([group, items]) => (
        <div key={group} className="nav-group">
          <div className="group">{group}</div>
          {items.map(([id, label, icon]) => {
            const disabled = needsSession.includes(id) && !signedIn;
            return (
              <button key={id} type="button" className="navb" data-testid={`nav-${id}`} disabled={disabled}
                {...(disabled ? { 'aria-disabled': true } : {})} {...(section === id ? { 'aria-current': 'page' as const } : {})}
                onClick={() => onSection(id)}>
                <Icon name={icon} /> <span className="navb-label">{label}</span>
              </button>
            );
          })}
        </div>
      ))}
      <div className="spacer" />
      <div className="foot">
        <div className="foot-full">Versão {version ?? 'indisponível'}</div>
        <div className="foot-full">{channelLabel(channel)}</div>
        <div className="foot-short">{version ? `v${version}` : 'v?'}</div>
        <div className="foot-short">{channelShortLabel(channel)}</div>
      </div>
    </nav>
  );
}

// A text field the focus reaches is brought whole into the main area's view, with room for its
// focus ring. WebKit reveals a focused field by its line of text rather than by its box, which
// left the top or the bottom of a field reached from outside the view cut by the view's edge. It
// reveals the field after the focus events, so this looks once the frame after them begins.
function useWholeFocusedFields(main: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const area = main.current;
    if (area === null) return;
    const reveal = (e: FocusEvent) => {
      const field = e.target;
      const text = field instanceof HTMLTextAreaElement || (field instanceof HTMLInputElement && !['checkbox', 'radio'].includes(field.type));
      if (!text) return;
      requestAnimationFrame(() => {
        if (document.activeElement === field) field.scrollIntoView({ block: 'nearest' });
      });
    };
    area.addEventListener('focusin', reveal);
    return () => area.removeEventListener('focusin', reveal);
  }, [main]);
}

const SIGNED_OUT_TEXT = 'A sessão e a identidade de leitura deste computador foram encerradas.';
const SIGN_OUT_FAILED_TEXT = 'Não foi possível encerrar a sessão com segurança.';

export function App({ bridge: given, invoke = invokeCommand }: { bridge?: PartialBridge; invoke?: InvokeFn }) {
  // Every command's answer passes the session watch, which tells when the session shown has ended
  // under the page (endedUnderNow, below).
  const endedUnderNow = useRef(() => undefined as void);
  const watch = useMemo(() => createSessionWatch(() => endedUnderNow.current()), []);
  const bridge = useMemo(() => given ?? createDesktopBridge(watch.watched(invoke)), [given, invoke, watch]);
  const controls = useMemo(() => createWindowControls(invoke), [invoke]);
  const [sessionState, setSessionState] = useState<SessionSnapshot>({ session: null, localResultsToken: 0 });
  const sequencer = useMemo(() => createSessionSequencer(setSessionState), []);
  const [consentState, setConsentState] = useState<ConsentState>(initialConsent);
  const consent = useMemo(() => createConsentController(setConsentState), []);
  const marker = useMemo(() => createActivityMarker(), []);
  const [pending, setPending] = useState(false);
  const [section, setSection] = useState<Section>('nova');
  const [channel, setChannel] = useState('pre-g4');
  const [diagnostic, setDiagnostic] = useState<DiagnosticStatus>({ tone: 'info', text: 'Pronto para testar a fronteira nativa.' });
  const [counter, setCounter] = useState(0);
  // The sign-out's answer, given on the sign-in screen the sign-out leads to.
  const [signedOutLine, setSignedOutLine] = useState('');
  const [update, setUpdate] = useState<UpdateSnapshot>(initialUpdateSnapshot);
  const updater = useMemo(() => createUpdateController(setUpdate, bridge), [bridge]);
  const [tour, setTour] = useState<TourSnapshot>(initialTour);
  const tourCtl = useMemo(() => createTourController(setTour, bridge), [bridge]);
  const [tourState, setTourState] = useState<TourStateRecord | null>(null);
  const [inviteSaving, setInviteSaving] = useState(false);
  const [inviteError, setInviteError] = useState<string | null>(null);
  const [testimonialOpen, setTestimonialOpen] = useState(false);
  const [handoff, setHandoff] = useState(initialHandoff);
  const handoffCtl = useMemo(() => createHandoffController(setHandoff), []);
  const { session, localResultsToken } = sessionState;

  useEffect(() => {
    const ticket = sequencer.beginSessionRead();
    (bridge.getSession ? bridge.getSession() : Promise.resolve(null))
      .then((s) => sequencer.resolveSessionRead(ticket, s), () => sequencer.resolveSessionRead(ticket, null));
    bridge.getReleaseTrustStatus?.().then((t) => setChannel(t.channel), () => undefined);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (session !== null) void consent.read(bridge);
  }, [session]); // eslint-disable-line react-hooks/exhaustive-deps

  // A tour-state answer that arrives after its session or consent changed is dropped.
  const tourRead = useRef(0);
  useEffect(() => {
    const mine = ++tourRead.current;
    const c = consentState.consent;
    if (session === null || c === null || c === 'unset' || !bridge.getTourState) return;
    bridge.getTourState().then((t) => { if (mine === tourRead.current) setTourState(t); },
      () => { if (mine === tourRead.current) setTourState({ inviteSeen: true }); });
  }, [session, consentState.consent]); // eslint-disable-line react-hooks/exhaustive-deps

  const answerInvite = (start: boolean) => {
    if (start) tourCtl.start();
    if (!bridge.dismissTourInvite) {
      setTourState({ inviteSeen: true });
      return;
    }
    setInviteSaving(true);
    setInviteError(null);
    bridge.dismissTourInvite().then(setTourState, () => {
      // A failure after starting the tour is silent: the invitation comes back after it.
      if (!start) setInviteError('Não foi possível salvar sua escolha. Tente de novo.');
    }).finally(() => setInviteSaving(false));
  };

  const probe = () => {
    setDiagnostic({ tone: 'info', text: 'Worker em execução...' });
    (bridge.sumInWorker ? bridge.sumInWorker(9000, 1000) : Promise.reject(new Error(''))).then(
      (n) => setDiagnostic({ tone: 'ok', text: `Worker respondeu: ${n}` }),
      () => setDiagnostic({ tone: 'error', text: 'A prova nativa falhou com segurança.' }));
  };

  const signedIn = session !== null;
  const granted = consentState.consent;
  useEffect(() => {
    if (!signedIn || granted !== 'granted') return;
    const on = () => { marker.maybeMark(bridge, granted, signedIn); };
    window.addEventListener('pointerdown', on);
    window.addEventListener('keydown', on);
    return () => {
      window.removeEventListener('pointerdown', on);
      window.removeEventListener('keydown', on);
    };
  }, [signedIn, granted, bridge, marker]);

  // `line`: what the sign-in screen says once the native side has ended the session, in place of
  // the sign-out's own answer (why a backup went with a session that ended under the page).
  const endSession = useCallback((line: string | null = null) => {
    sequencer.beginExplicitLogout();
    setPending(false);
    consent.reset();
    tourRead.current++;
    setTourState(null);
    setInviteSaving(false);
    setInviteError(null);
    tourCtl.finish();
    setSection('nova');
    (bridge.logout ? bridge.logout() : Promise.resolve()).then(
      () => setSignedOutLine(line ?? SIGNED_OUT_TEXT), () => setSignedOutLine(SIGN_OUT_FAILED_TEXT));
  }, [bridge, consent, sequencer, tourCtl]);
  // A sign-out while a backup is being made or its key is shown waits for the key to be kept, and
  // one during a restore for the restore's answer: the backup screen, shown meanwhile, says so and
  // ends the session then.
  const signOutHold = useRef<SignOutHold | null>(null);
  // While a sign-out or the tray's quit waits for a backup's key, nothing covers "Backup portátil":
  // the tour ends as its own exit ends it, and the questions that would open over the screen wait.
  const [keyWaits, setKeyWaits] = useState(false);
  useEffect(() => tourCtl.setAside(keyWaits), [keyWaits, tourCtl]);
  const logout = useCallback(() => {
    if (signOutHold.current?.(endSession)) setSection('backup');
    else endSession();
  }, [endSession]);
  // The session ended under the page (a logout it did not ask for, seen in a command refused or the
  // session state read for want of a session, or in the backup's status): the page ends it as
  // "Encerrar sessão" does, its own logout making sure that nothing of it is left on the native
  // side, and the sign-in screen says why a backup went with it. A backup the native side still
  // keeps unkept holds the sign-out until its key is kept, as after "Encerrar sessão".
  const sessionEndedLine = useRef<SessionEndedLine | null>(null);
  // The session shown that is being ended so (the object: two sign-ins of the same user may carry
  // the same expiry).
  const endingUnder = useRef<object | null>(null);
  endedUnderNow.current = () => {
    const shown = sequencer.snapshot().session;
    if (shown === null || endingUnder.current === shown) return;
    endingUnder.current = shown;
    void (sessionEndedLine.current?.() ?? Promise.resolve(null)).then((line) => {
      if (sequencer.snapshot().session !== shown) return;
      const end = () => endSession(line);
      if (signOutHold.current?.(end)) setSection('backup');
      else end();
    });
  };
  useEffect(() => {
    watch.follow(session, bridge.getSessionState);
  }, [session, watch, bridge]);
  useEffect(() => () => watch.stop(), [watch]);

  const choose = (c: 'granted' | 'denied') => void consent.choose(bridge, c);
  const [title, description] = testimonialOpen ? ['', ''] : sections[section];
  const version = update.currentVersion === '' ? null : update.currentVersion;
  // The testimonial form is keyed by the token like the wizard: after a sign-out
  // or a sign-in of another user or root, the next user never finds the
  // previous one's name or company, nor the answer of their submission.
  const submitTestimonial = bridge.submitTestimonial;
  const mainRef = useRef<HTMLElement>(null);
  // Every section shares the main area's scrolling, so each one's place is kept apart: a section
  // comes back where the person left it, and one never visited opens at its top, instead of at
  // wherever the section seen before had been scrolled to.
  const places = useRef(new Map<Section, number>());
  const shownSection = useRef(section);
  const notePlace = () => { if (mainRef.current) places.current.set(shownSection.current, mainRef.current.scrollTop); };
  // A new session (after a sign-out, whoever signs in next) opens every section at its top.
  useLayoutEffect(() => {
    places.current.clear();
    if (mainRef.current) mainRef.current.scrollTop = 0;
  }, [localResultsToken]);
  useLayoutEffect(() => {
    if (shownSection.current === section) return;
    shownSection.current = section;
    if (mainRef.current) mainRef.current.scrollTop = places.current.get(section) ?? 0;
  }, [section]);
  useWholeFocusedFields(mainRef);
  // The rows the screens draw their tab strip, answer and action bar in (FramePlaces).
  const stripRow = useRef<HTMLDivElement>(null);
  const answerRow = useRef<HTMLDivElement>(null);
  const barRow = useRef<HTMLDivElement>(null);
  const [rows, setRows] = useState<Record<FramePlace, HTMLElement> | null>(null);
  useLayoutEffect(() => {
    if (stripRow.current && answerRow.current && barRow.current) setRows({ strip: stripRow.current, answer: answerRow.current, bar: barRow.current });
  }, []);
  const sectionEl = (id: Section, content: ReactNode, className?: string) => (
    <section key={id} hidden={section !== id} className={className} aria-labelledby={section === id && title !== '' ? 'app-title' : undefined}>
      <FramePlacesContext.Provider value={{ rows, shown: section === id }}>{content}</FramePlacesContext.Provider>
    </section>
  );

  return (<>
    <div className="app">
      <TitleBar session={session} onLogout={logout} controls={controls} demo={tour.active} />
      <Sidebar section={section} onSection={setSection} signedIn={signedIn} version={version} channel={channel} />
      <div className="app-strip" ref={stripRow} />
      <main className="app-main" ref={mainRef} onScroll={notePlace}>
        {title !== '' && (
          <header className="app-head">
            <h1 id="app-title" className="app-title">{title}</h1>
            <p>{description}</p>
          </header>
        )}
        {sectionEl('nova', session === null ? (<>
          <DeviceLoginPanel key={`login-${localResultsToken}`} bridge={bridge} onPending={setPending}
            onAuthenticationStarted={() => sequencer.beginAuthentication()}
            onAuthenticated={(s, ticket) => { consent.reset(); sequencer.acceptAuthentication(ticket, s); }} />
          {pending && <p aria-live="polite" className="small">A aprovação ainda está pendente.</p>}
          <InFramePlace place="answer"><p className="small answer" aria-live="polite" data-testid="sign-out-message">{signedOutLine}</p></InFramePlace>
        </>) : <ReconciliationWizard key={`wizard-${localResultsToken}`} bridge={bridge} />, 'stack')}
        {sectionEl('resultados', <LocalResultsScreen key={localResultsToken} bridge={bridge} resetToken={localResultsToken} hideTitle />)}
        {sectionEl('backup', <BackupScreen bridge={bridge} hideTitle resetToken={localResultsToken} signOutHold={signOutHold}
          sessionEndedLine={sessionEndedLine} onAttention={() => setSection('backup')} onEndWaits={setKeyWaits}
          onSessionEnded={() => endedUnderNow.current()} />)}
        {sectionEl('conta', (<>
          <section className="panel" aria-labelledby="session-panel-title">
            <div className="panel-head"><h2 id="session-panel-title" className="panel-title">Sessão</h2></div>
            {session === null ? <div className="panel-body"><p className="small">Sem sessão ativa.</p></div> : (<>
              <div className="panel-body">
                <dl className="kv">
                  <dt>Raiz</dt><dd className="num">{session.root}</dd>
                  <dt>Papel</dt><dd>{accountRoleLabels[session.role] ?? session.role}</dd>
                  <dt>Instalação/versão</dt><dd>{version ?? 'indisponível'}</dd>
                </dl>
              </div>
              <div className="panel-foot"><button type="button" className="btn btn-secondary" onClick={logout}><Icon name="LogOut" size={14} /> Encerrar sessão</button></div>
            </>)}
          </section>
          {session !== null && (consentState.consent !== null || consentState.error !== null) && (
            <ActivityPreferencesPanel consent={consentState.consent} saving={consentState.saving} error={consentState.error} choose={choose} />
          )}
          <LocalApiScreen bridge={bridge} session={sessionKey(session)} />
        </>), 'grid-2')}
        {sectionEl('suporte', testimonialOpen ? (submitTestimonial
          ? <TestimonialForm key={`testimonial-${localResultsToken}`} submitTestimonial={submitTestimonial} signedIn={signedIn} onExit={() => setTestimonialOpen(false)} />
          : null) : (
          <SupportPanels bridge={bridge} diagnostic={diagnostic} updateMessage={update.message} counter={counter} onProbe={probe} onCount={() => setCounter((n) => n + 1)}
            onRestartTour={tourCtl.start} restartTourWaits={tour.setAside} onOpenTestimonial={() => setTestimonialOpen(true)} resetToken={localResultsToken}
            handoff={{ state: handoff, controller: handoffCtl }}
            updatePanel={<UpdatePanel snapshot={update} controller={updater} />} />
        ), testimonialOpen ? undefined : 'grid-2')}
      </main>
      <div className="app-answer" ref={answerRow} />
      <div className="app-bar" ref={barRow} />
    </div>
    {session !== null && consentState.consent === 'unset' && !keyWaits && (
      <ActivityConsentDialog saving={consentState.saving} error={consentState.error} choose={choose} />
    )}
    {session !== null && tourState !== null && !tourState.inviteSeen && !tour.active && !keyWaits && (
      <TourInvite saving={inviteSaving} error={inviteError} onStart={() => answerInvite(true)} onDismiss={() => answerInvite(false)} />
    )}
    <TourLayer tour={tour} controller={tourCtl} onSection={setSection} setAside={keyWaits} />
    {update.installingNow && (
      <div className="review-modal-backdrop" role="status" data-testid="updating-screen">
        <p className="updating-text"><strong>Atualizando…</strong> O aplicativo será reiniciado em instantes.</p>
      </div>
    )}
  </>);
}
