// The step machine of "Nova conciliação": six steps in a fixed order, with
// only the transitions listed here.
import type { PartialBridge } from '../bridge/bridge';
import { codeOr } from '../bridge/errors';
import type { PreparedRun } from '../bridge/shapes';
import { isValidBankWindow } from '../format';
import { createCompatibilityCheck, initialCompatibility, type CompatibilityState } from './compatibility';
import { createSourceMap, emptySourceMap, type SourceMapSnapshot } from './sourceMap';

export const wizardSteps = [
  { id: 'select-inputs', label: 'Fontes' },
  { id: 'map-sources', label: 'Mapear' },
  { id: 'compatibility', label: 'Compatibilidade' },
  { id: 'confirm-window', label: 'Janela' },
  { id: 'running', label: 'Execução' },
  { id: 'review', label: 'Revisão' },
] as const;
export type WizardStep = (typeof wizardSteps)[number]['id'];

export const WINDOW_ERROR = 'A janela bancária não pode passar de 31 dias. Ajuste as datas.';

export interface WizardState {
  step: WizardStep; sourceMap: SourceMapSnapshot; compatibility: CompatibilityState; windowFrom: string;
  windowTo: string; windowMessage: string | null; preparedRun: PreparedRun | null; message: string;
  // Prepare and start are under way: the start button stays disabled until both answer.
  starting: boolean;
}

export function hasReviewMethods(bridge: PartialBridge): boolean {
  return typeof bridge.reviewRun === 'function' && typeof bridge.getReviewSuggestions === 'function' &&
    typeof bridge.acceptPendingReviewSuggestions === 'function';
}

// With `following`, a run started before the page was loaded again: the wizard opens on its
// run step, following it, as it stood before the page's process ended.
export function createRunWizard(onChange: (s: WizardState) => void, following: PreparedRun | null = null) {
  let state: WizardState = {
    step: following ? 'running' : 'select-inputs', sourceMap: emptySourceMap, compatibility: initialCompatibility,
    windowFrom: '', windowTo: '', windowMessage: null, preparedRun: following, message: '', starting: false,
  };
  const set = (patch: Partial<WizardState>) => {
    state = { ...state, ...patch };
    onChange(state);
  };
  const sourceMap = createSourceMap((s) => set({ sourceMap: s }));
  const compatibility = createCompatibilityCheck((c) => set({ compatibility: c }));
  // Each "Confirmar mapeamento" takes a ticket; a newer one, or "Voltar", makes the ones before it
  // stale. Only the newest check's answer moves the wizard: an older one arriving last would
  // otherwise bring back a compatibility step the user left, or one whose answer was dropped.
  let confirmTicket = 0;

  return {
    snapshot: () => state,
    sourceMap,
    compatibility,
    // A selection succeeded: an earlier selection failure is no longer true.
    goToMapSources(): void {
      set({ step: 'map-sources', message: '' });
    },
    handleSelectionFailure(code: string): void {
      set({ message: code === 'INPUT_STORE_FULL'
        ? 'Limite de arquivos selecionados atingido. Remova arquivos e tente novamente.'
        : 'Não foi possível selecionar os arquivos.' });
    },
    async confirmSources(bridge: PartialBridge): Promise<void> {
      const mappings = sourceMap.confirmedMappings();
      if (mappings === null) return;
      const mine = ++confirmTicket;
      await compatibility.check(bridge, mappings);
      if (mine === confirmTicket) set({ step: 'compatibility' });
    },
    backToMapSources(): void {
      confirmTicket++;
      compatibility.reset();
      set({ step: 'map-sources' });
    },
    goToConfirmWindow(): void {
      if (state.compatibility.canStart) set({ step: 'confirm-window' });
    },
    setWindow(from: string, to: string): void {
      set({ windowFrom: from, windowTo: to, windowMessage: isValidBankWindow(from, to) ? null : WINDOW_ERROR });
    },
    async prepareAndStart(bridge: PartialBridge): Promise<PreparedRun | null> {
      if (state.starting) return null;
      const mappings = compatibility.effectiveMappings() ?? sourceMap.confirmedMappings();
      if (mappings === null) return null;
      if (!isValidBankWindow(state.windowFrom, state.windowTo)) {
        set({ windowMessage: WINDOW_ERROR });
        return null;
      }
      set({ starting: true });
      let prepared: PreparedRun;
      try {
        if (!bridge.prepareRun) throw new Error('');
        prepared = await bridge.prepareRun(mappings, state.windowFrom, state.windowTo);
      } catch (e) {
        set({ starting: false, message: `Não foi possível preparar a execução (${codeOr(e, 'ERRO_DESCONHECIDO')}).` });
        return null;
      }
      set({ preparedRun: prepared });
      try {
        if (!bridge.startRun) throw new Error('');
        await bridge.startRun(prepared.runId);
      } catch (e) {
        set({ starting: false, message: `Não foi possível iniciar a execução (${codeOr(e, 'ERRO_DESCONHECIDO')}).` });
        return null;
      }
      set({ starting: false, step: 'running', message: '' });
      return prepared;
    },
    enterReview(): void {
      set({ step: 'review' });
    },
  };
}
export type RunWizard = ReturnType<typeof createRunWizard>;
