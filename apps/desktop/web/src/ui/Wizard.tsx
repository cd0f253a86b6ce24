import { useEffect, useMemo, useState } from 'react';
import type { PartialBridge } from '../bridge/bridge';
import type { SelectedInput } from '../bridge/shapes';
import { followedRun, forgetFollowedRun, rememberFollowedRun, reviewSourceNames } from '../controllers/followedRun';
import { createReviewController, initialReview, type ReviewState } from '../controllers/review';
import { createRunMonitor, initialRunMonitor, runSyncText, type RunMonitorState } from '../controllers/runMonitor';
import { inputKind, summarizeSources } from '../controllers/sourceMap';
import { createRunWizard, hasReviewMethods, type WizardState } from '../controllers/wizard';
import { InFramePlace } from './FramePlaces';
import { ResultReviewScreen } from './Review';
import { BankWindowScreen, CompatibilityScreen, InputSelector, RunProgressScreen, SourceMapScreen, WizardStepper } from './WizardSteps';

export function ReconciliationWizard({ bridge }: { bridge: PartialBridge }) {
  const [wizardState, setWizardState] = useState<WizardState | null>(null);
  const [monitorState, setMonitorState] = useState<RunMonitorState>(initialRunMonitor);
  const [reviewState, setReviewState] = useState<ReviewState>(initialReview);
  const [inputs, setInputs] = useState<SelectedInput[]>([]);
  const [fromText, setFromText] = useState('');
  const [toText, setToText] = useState('');
  const kept = useMemo(() => followedRun(), []);
  const wizard = useMemo(() => createRunWizard(setWizardState, kept?.run ?? null), [kept]);
  const monitor = useMemo(() => createRunMonitor(setMonitorState), []);
  const review = useMemo(() => createReviewController(setReviewState), []);
  const w = wizardState ?? wizard.snapshot();
  const review6 = hasReviewMethods(bridge);

  // Leaving the wizard (a sign-out or another identity) ends the polling and forgets the run; a
  // page whose process ended leaves no such step, and the page loaded again follows the run.
  useEffect(() => () => {
    monitor.dispose();
    forgetFollowedRun();
  }, [monitor]);

  const sources = summarizeSources(w.sourceMap, inputs);
  const names = reviewSourceNames(sources, kept);

  const runId = w.preparedRun?.runId;
  useEffect(() => {
    if (w.step === 'running' && w.preparedRun && runId) {
      rememberFollowedRun(w.preparedRun, names);
      monitor.start(runId);
      void monitor.poll(bridge);
    }
  }, [w.step, runId]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (w.step === 'running' && monitorState.hasResult && monitorState.runId) {
      review.setRunId(monitorState.runId);
      void review.loadPage(bridge, null);
      if (review6) void review.loadSuggestions(bridge);
      wizard.enterReview();
    }
  }, [w.step, monitorState.hasResult, monitorState.runId]); // eslint-disable-line react-hooks/exhaustive-deps

  const only = <T,>(f: T) => (review6 ? f : undefined);

  let body;
  switch (w.step) {
    case 'select-inputs':
      body = (
        <section data-testid="import-wizard-select" className="stack-s" aria-labelledby="import-wizard-title">
          <h2 id="import-wizard-title" className="section-title">Fontes</h2>
          <p>Selecione arquivos para preparar fontes locais.</p>
          <WizardStepper current={w.step} />
          <InputSelector bridge={bridge} onSelectFailed={(code) => wizard.handleSelectionFailure(code)} onSelected={(list) => {
            setInputs(list);
            for (const f of list) wizard.sourceMap.mapSource(f.id, f.id, undefined, inputKind(f));
            wizard.goToMapSources();
          }} />
          <InFramePlace place="answer"><p className="small answer answer-error" aria-live="polite" data-testid="wizard-message">{w.message}</p></InFramePlace>
          <div className="btn-row"><button type="button" className="btn btn-secondary" disabled>Voltar</button></div>
        </section>
      );
      break;
    case 'map-sources':
      body = (<>
        <WizardStepper current={w.step} />
        <SourceMapScreen handles={inputs} snapshot={w.sourceMap} onMapSource={wizard.sourceMap.mapSource} onSetRole={wizard.sourceMap.setRole}
          onSetEstablishment={wizard.sourceMap.setEstablishment} onSetAccountId={wizard.sourceMap.setAccountId}
          onSetColumns={wizard.sourceMap.setColumns} onConfirm={() => void wizard.confirmSources(bridge)} />
      </>);
      break;
    case 'compatibility':
      body = (<>
        <WizardStepper current={w.step} />
        <CompatibilityScreen snapshot={w.compatibility} onBack={wizard.backToMapSources} onContinue={wizard.goToConfirmWindow}
          onBuildFenworkSummary={(g) => wizard.compatibility.buildFenworkSummary(g)}
          onConfirmFenworkContact={(s) => window.open(wizard.compatibility.confirmFenworkContact(s), '_blank', 'noopener,noreferrer')}
          onConfirmLayout={(h) => void wizard.compatibility.confirmLayout(bridge, h)} onConfirmBank={(h) => void wizard.compatibility.confirmBank(bridge, h)} />
      </>);
      break;
    case 'confirm-window':
      body = (<>
        <WizardStepper current={w.step} />
        <BankWindowScreen snapshot={w} windowFromInput={fromText} windowToInput={toText} onWindowFromChange={setFromText}
          onWindowToChange={setToText} onSetWindow={wizard.setWindow} onStart={() => void wizard.prepareAndStart(bridge)} sources={sources} />
      </>);
      break;
    case 'running':
      body = (<>
        <WizardStepper current={w.step} />
        <RunProgressScreen snapshot={monitorState} onStop={monitorState.runId ? () => void monitor.stopRun(bridge) : undefined} />
      </>);
      break;
    case 'review':
      body = (<>
        <WizardStepper current={w.step} />
        <ResultReviewScreen snapshot={reviewState} sourceDisplayNames={names} onLoadMore={() => void review.loadPage(bridge, reviewState.nextCursor)}
          onAcceptAllPending={review.requestAcceptAllPending} onCancelAcceptAllPending={review.cancelAcceptAllPending}
          onExport={(f) => void review.exportResult(bridge, f)}
          onLoadMoreSuggestions={only(() => void review.loadMoreSuggestions(bridge))}
          onDecide={only((action: 'accept' | 'reject' | 'undo', suggestionId: string) => void review.decide(bridge, { action, suggestionId }))}
          onConfirmAcceptAllPending={only(() => void review.confirmAcceptAllPending(bridge))}
          onRecountAcceptAllPending={only(() => void review.recountAcceptAllPending(bridge))}
          onStageChange={only((st: Parameters<typeof review.setStage>[1]) => void review.setStage(bridge, st))}
          onSearchChange={only((t: string) => void review.setSearch(bridge, t))}
          onClearFilters={only(() => void review.clearFilters(bridge))}
          onRetrySuggestions={only(() => void review.loadSuggestions(bridge))} />
      </>);
      break;
  }
  return (
    <div className="stack-s wizard">
      {body}
      <p aria-live="polite" data-testid="run-sync" className="caption run-sync">{runSyncText(monitorState)}</p>
    </div>
  );
}
