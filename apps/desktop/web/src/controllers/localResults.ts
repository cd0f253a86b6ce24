// The "Resultados locais" screen's logic: open a stored result by run id, page
// through it, stop the run, export it. The latest operation always wins.
import type { ExportFormat, PartialBridge } from '../bridge/bridge';
import { codeOf } from '../bridge/errors';
import type { LocalReadProjection } from '../bridge/shapes';

export const LOCAL_PAGE_SIZE = 50;

export interface LocalResultsState { runId: string; page: LocalReadProjection | null; message: string }
const start: LocalResultsState = { runId: '', page: null, message: '' };

const EXPORT_FAILED_BEFORE_PUBLISH = new Set([
  'EXPORT_DESTINATION_UNAVAILABLE', 'EXPORT_DIALOG_FAILED', 'EXPORT_CAPTURE_FAILED', 'EXPORT_TEMPORARY_FAILED',
  'EXPORT_INCOMPLETE_OR_INVALID', 'EXPORT_SYNC_FAILED', 'EXPORT_DESTINATION_EXISTS', 'EXPORT_PUBLISH_FAILED',
  'EXPORT_INCOMPLETE_OR_INVALID_CLEANUP_FAILED', 'EXPORT_SYNC_CLEANUP_FAILED', 'EXPORT_DESTINATION_EXISTS_CLEANUP_FAILED',
  'EXPORT_PUBLISH_CLEANUP_FAILED',
]);

export const EXPORT_CANCELLED_TEXT = 'Exportação cancelada. Nenhum arquivo foi publicado.';

export function exportErrorMessage(failure: unknown): string {
  const code = codeOf(failure);
  if (code === 'EXPORT_CANCELLED') return EXPORT_CANCELLED_TEXT;
  if (code === 'EXPORT_PUBLISHED_CLEANUP_FAILED') return 'O arquivo foi publicado. A limpeza do arquivo temporário ficou pendente.';
  if (EXPORT_FAILED_BEFORE_PUBLISH.has(code)) return 'A exportação falhou antes de publicar um arquivo.';
  return 'Não foi possível confirmar o resultado da exportação. Verifique o destino escolhido.';
}

export function createLocalResultsController(publish: (s: LocalResultsState) => void) {
  let state = start;
  let seq = 0;
  const set = (next: LocalResultsState) => {
    state = next;
    publish(state);
  };
  const patch = (p: Partial<LocalResultsState>) => set({ ...state, ...p });

  // Takes the trimmed id and a sequence number, or ends the operation.
  const begin = (): { id: string; mine: number } | null => {
    const id = state.runId.trim();
    seq++;
    if (id === '') {
      patch({ page: null, message: 'Informe o identificador da execução local.' });
      return null;
    }
    return { id, mine: seq };
  };
  const current = (op: { id: string; mine: number }) => op.mine === seq && state.runId.trim() === op.id;

  return {
    snapshot: () => state,
    setRunId(text: string): void {
      seq++;
      set({ runId: text, page: null, message: '' });
    },
    reset(): void {
      seq++;
      set(start);
    },
    async load(bridge: PartialBridge, cursor: string | null): Promise<void> {
      const id = state.runId.trim();
      if (id === '') {
        begin();
        return;
      }
      if (cursor !== null && (state.page === null || state.page.runId !== id || state.page.nextCursor !== cursor)) return;
      const op = begin();
      if (!op || !bridge.getResultPage) return;
      try {
        const page = await bridge.getResultPage(op.id, cursor, LOCAL_PAGE_SIZE);
        if (!current(op)) return;
        patch({ page, message: page.rows.length === 0 ? 'Não há itens nesta página.' : 'Resultado local carregado.' });
      } catch {
        if (current(op)) patch({ page: null, message: 'Não foi possível abrir este resultado local.' });
      }
    },
    async stopRun(bridge: PartialBridge): Promise<void> {
      const op = begin();
      if (!op) return;
      try {
        if (!bridge.stopLocalRun) throw new Error('');
        await bridge.stopLocalRun(op.id);
        if (current(op)) patch({ message: 'Parada local confirmada. A liberação central só é confirmada após o envio do evento.' });
      } catch {
        if (current(op)) patch({ message: 'A parada não foi confirmada. Mantenha o aplicativo aberto e tente novamente.' });
      }
    },
    async exportResult(bridge: PartialBridge, format: ExportFormat): Promise<void> {
      const op = begin();
      if (!op) return;
      try {
        if (!bridge.exportLocalResult) throw new Error('');
        const published = await bridge.exportLocalResult(op.id, format);
        if (current(op)) patch({ message: published ? 'Exportação concluída no destino escolhido.' : EXPORT_CANCELLED_TEXT });
      } catch (e) {
        if (current(op)) patch({ message: exportErrorMessage(e) });
      }
    },
  };
}
