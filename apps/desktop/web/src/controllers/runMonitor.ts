// Follows a started run by polling its state (nothing flows from the native
// side to the page), stops it on request and synchronizes it once at its end.
import type { PartialBridge } from '../bridge/bridge';
import { codeOr } from '../bridge/errors';
import type { RunState } from '../bridge/patterns';

export interface RunMonitorState {
  runId: string | null; status: RunState | null; message: string; attempts: number; terminal: boolean;
  hasResult: boolean; synced: boolean; syncMessage: string; stopping: boolean; stopError: string | null;
}
export const initialRunMonitor: RunMonitorState = {
  runId: null, status: null, message: '', attempts: 0, terminal: false, hasResult: false, synced: false,
  syncMessage: '', stopping: false, stopError: null,
};

export const runStateMessages: Record<RunState, string> = {
  prepared: 'Execução preparada.',
  running: 'Execução em andamento.',
  finalizationPending: 'Finalizando a execução.',
  completed: 'Execução concluída.',
  cancelled: 'Execução cancelada. Nenhum resultado foi produzido.',
  failed: 'A execução falhou.',
};
export const runStateLabels: Record<RunState, string> = {
  prepared: 'Preparada', running: 'Em execução', finalizationPending: 'Finalizando', completed: 'Concluída',
  cancelled: 'Cancelada', failed: 'Falhou',
};
const TERMINAL: RunState[] = ['completed', 'cancelled', 'failed'];
export const STOP_ERROR = 'Não foi possível parar a execução. Tente novamente.';
export const TEMPORARY_FAILURE = 'Falha temporária ao consultar o status. Repetindo.';

export function runSyncText(s: RunMonitorState): string {
  if (s.synced) return 'Execução confirmada no controle central.';
  if (s.syncMessage === '') return '';
  return `Não foi possível confirmar a execução no controle central (${s.syncMessage}).`;
}

// The wait after the k-th read grows by 500 ms a read up to 10 s and stays
// there: a long run is followed until it ends, never abandoned after a count.
export const POLL_STEP_MS = 500;
export const POLL_MAX_WAIT_MS = 10000;
export function pollWait(k: number): number {
  return Math.min(POLL_STEP_MS * k, POLL_MAX_WAIT_MS);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createRunMonitor(onChange: (s: RunMonitorState) => void) {
  let state = initialRunMonitor;
  let generation = 0;
  const set = (patch: Partial<RunMonitorState>) => {
    state = { ...state, ...patch };
    onChange(state);
  };

  async function synchronize(bridge: PartialBridge, runId: string, gen: number) {
    if (!bridge.synchronizeRun) return;
    try {
      await bridge.synchronizeRun(runId);
      if (gen === generation) set({ synced: true, syncMessage: '' });
    } catch (e) {
      if (gen === generation) set({ synced: false, syncMessage: codeOr(e, 'RUN_SYNC_UNKNOWN') });
    }
  }

  return {
    snapshot: () => state,
    start(runId: string): void {
      generation++;
      state = { ...initialRunMonitor, runId, message: 'Acompanhando a execução.' };
      onChange(state);
    },
    // The user left the run (the wizard went away): polling ends at its next step.
    dispose(): void {
      generation++;
    },
    async poll(bridge: PartialBridge, wait: (ms: number) => Promise<void> = sleep): Promise<void> {
      const runId = state.runId;
      if (runId === null || state.terminal) return;
      const gen = generation;
      for (let k = 1; ; k++) {
        if (gen !== generation) return;
        try {
          if (!bridge.getRunStatus) throw new Error('INVALID_RUN_STATUS_RESPONSE');
          const status = await bridge.getRunStatus(runId);
          if (gen !== generation) return;
          const terminal = TERMINAL.includes(status);
          // A failed stop means nothing once the run has ended: the button is gone for good
          // and "try again" would ask for what cannot be done.
          set({ status, message: runStateMessages[status], attempts: k, terminal, hasResult: status === 'completed',
            synced: false, syncMessage: '', ...(terminal ? { stopError: null } : {}) });
          if (terminal) {
            await synchronize(bridge, runId, gen);
            return;
          }
        } catch {
          if (gen !== generation) return;
          set({ attempts: k, message: TEMPORARY_FAILURE });
        }
        await wait(pollWait(k));
      }
    },
    async stopRun(bridge: PartialBridge): Promise<void> {
      const runId = state.runId;
      if (runId === null || state.stopping || state.terminal) return;
      const gen = generation;
      set({ stopping: true, stopError: null });
      try {
        if (!bridge.stopLocalRun) throw new Error('');
        await bridge.stopLocalRun(runId);
        if (gen === generation) set({ stopping: false, stopError: null });
      } catch {
        if (gen === generation) set({ stopping: false, stopError: state.terminal ? null : STOP_ERROR });
      }
    },
  };
}
export type RunMonitor = ReturnType<typeof createRunMonitor>;
