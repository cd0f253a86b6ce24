// The review of a completed run: result pages, suggestions by stage and search,
// single decisions and the guarded acceptance of every pending suggestion.
// Every decision is made against an expected review revision.
import type { ExportFormat, PartialBridge, ReviewDecision, ReviewQueryRequest } from '../bridge/bridge';
import { codeOf } from '../bridge/errors';
import type { Stage } from '../bridge/patterns';
import type { LocalReadRow, ReviewSuggestion, ReviewSummary } from '../bridge/shapes';
import { formatCents } from '../format';
import { normalizeReviewSearch } from './search';

export const REVIEW_PAGE_SIZE = 50;

export type QueryStage = 'all' | Stage;
export interface ReviewQuery { stage: QueryStage; search: string }
export interface ReviewRow { row: LocalReadRow; documentedFeeLabel: string | null }

export type BulkState =
  | { status: 'closed' }
  | { status: 'confirming' | 'submitting'; pending: number; pendingCents: string; revision: number }
  | { status: 'recounting' }
  | { status: 'conflict'; currentPending: number }
  | { status: 'interrupted'; acceptedCount: number }
  | { status: 'error'; reason: 'failed' | 'competing' };

export interface ReviewState {
  runId: string; rows: ReviewRow[]; nextCursor: string | null; currentCursor: string | null;
  suggestions: ReviewSuggestion[]; suggestionsNextCursor: string | null; query: ReviewQuery;
  searchNotice: 'tooShort' | null; summary: ReviewSummary | null; suggestionsStatus: 'idle' | 'loading' | 'error';
  bulk: BulkState; bulkNotice: string | null; expectedRevision: number; message: string;
}

export const initialReview: ReviewState = {
  runId: '', rows: [], nextCursor: null, currentCursor: null, suggestions: [], suggestionsNextCursor: null,
  query: { stage: 'all', search: '' }, searchNotice: null, summary: null, suggestionsStatus: 'idle',
  bulk: { status: 'closed' }, bulkNotice: null, expectedRevision: 0, message: '',
};

export function reviewQueryArgument(q: ReviewQuery): ReviewQueryRequest {
  return q.search === '' ? { stage: q.stage } : { stage: q.stage, search: q.search };
}

export function documentedFeeLabel(row: LocalReadRow): string | null {
  const fee = row.entry.components?.find((c) => c.kind === 'fee');
  if (!fee) return null;
  return `Taxa documentada: ${formatCents(fee.cents.replace(/^-/, ''))}`;
}

export function acceptedSentence(n: number): string {
  return n === 1 ? '1 sugestão aceita.' : `${n} sugestões aceitas.`;
}
export function partialSentence(n: number): string {
  const head = n === 1 ? 'Apenas 1 sugestão foi aceita' : `Apenas ${n} sugestões foram aceitas`;
  return `${head}; o restante continua pendente. Atualize a contagem antes de tentar novamente.`;
}
export const COMPETING_TEXT = 'Algumas sugestões disputam o mesmo lançamento. Decida uma a uma; nada foi aceito.';
export const BULK_FAILED_TEXT = 'Não foi possível aceitar as sugestões pendentes. Atualize a contagem e confira o resultado.';

const EXPORT_FAILURE_CODES = new Set([
  'EXPORT_DESTINATION_UNAVAILABLE', 'EXPORT_DIALOG_FAILED', 'EXPORT_CAPTURE_FAILED', 'EXPORT_TEMPORARY_FAILED',
  'EXPORT_INCOMPLETE_OR_INVALID', 'EXPORT_SYNC_FAILED', 'EXPORT_DESTINATION_EXISTS', 'EXPORT_PUBLISH_FAILED',
]);

type LoadOutcome = 'none' | 'applied' | 'stale' | 'failed';

export function createReviewController(onChange: (s: ReviewState) => void) {
  let state = initialReview;
  let suggestionsGen = 0;
  let bulkGen = 0;
  const set = (patch: Partial<ReviewState>) => {
    state = { ...state, ...patch };
    onChange(state);
  };

  async function readPage(bridge: PartialBridge, cursor: string | null, message: string): Promise<void> {
    if (!bridge.getResultPage) throw new Error('');
    const page = await bridge.getResultPage(state.runId, cursor, REVIEW_PAGE_SIZE);
    set({
      rows: page.rows.map((row) => ({ row, documentedFeeLabel: documentedFeeLabel(row) })),
      nextCursor: page.nextCursor, currentCursor: cursor,
      message: page.rows.length === 0 ? 'Não há itens nesta página.' : message,
    });
  }
  const reloadPage = (bridge: PartialBridge) => readPage(bridge, state.currentCursor, state.message).catch(() => undefined);

  async function loadSuggestionsPage(bridge: PartialBridge, more: boolean): Promise<LoadOutcome> {
    const cursor = more ? state.suggestionsNextCursor : null;
    if (more && (cursor === null || state.suggestionsStatus === 'loading')) return 'none';
    if (!bridge.getReviewSuggestions) return 'none';
    const mine = ++suggestionsGen;
    const { runId, query } = state;
    set({ suggestionsStatus: 'loading' });
    try {
      const page = await bridge.getReviewSuggestions(runId, cursor, REVIEW_PAGE_SIZE, reviewQueryArgument(query));
      if (mine !== suggestionsGen) return 'stale';
      set({
        suggestions: more ? [...state.suggestions, ...page.suggestions] : page.suggestions,
        suggestionsNextCursor: page.nextCursor, summary: page.summary ?? null, suggestionsStatus: 'idle',
        expectedRevision: page.revision,
      });
      return 'applied';
    } catch {
      if (mine !== suggestionsGen) return 'stale';
      set({ summary: null, suggestionsStatus: 'error', message: 'Não foi possível carregar as sugestões de revisão.' });
      return 'failed';
    }
  }

  function applyQuery(bridge: PartialBridge, query: ReviewQuery): Promise<LoadOutcome> {
    suggestionsGen++;
    bulkGen++;
    set({ query, suggestions: [], suggestionsNextCursor: null, summary: null, bulk: { status: 'closed' }, bulkNotice: null });
    return loadSuggestionsPage(bridge, false);
  }

  return {
    snapshot: () => state,
    setRunId(runId: string): void {
      suggestionsGen++;
      bulkGen++;
      state = { ...initialReview, runId };
      onChange(state);
    },
    async loadPage(bridge: PartialBridge, cursor: string | null): Promise<void> {
      try {
        await readPage(bridge, cursor, '');
      } catch {
        set({ message: 'Não foi possível carregar este resultado local.' });
      }
    },
    loadSuggestions: (bridge: PartialBridge) => loadSuggestionsPage(bridge, false),
    loadMoreSuggestions: (bridge: PartialBridge) => loadSuggestionsPage(bridge, true),
    async setStage(bridge: PartialBridge, stage: QueryStage): Promise<void> {
      if (stage === state.query.stage) return;
      await applyQuery(bridge, { stage, search: state.query.search });
    },
    async setSearch(bridge: PartialBridge, text: string): Promise<void> {
      const n = normalizeReviewSearch(text);
      if (n.tooShort) {
        set({ searchNotice: 'tooShort' });
        return;
      }
      if (n.search === state.query.search) {
        if (state.searchNotice !== null) set({ searchNotice: null });
        return;
      }
      set({ searchNotice: null });
      await applyQuery(bridge, { stage: state.query.stage, search: n.search });
    },
    async clearFilters(bridge: PartialBridge): Promise<void> {
      if (state.searchNotice !== null) set({ searchNotice: null });
      if (state.query.stage === 'all' && state.query.search === '') return;
      await applyQuery(bridge, { stage: 'all', search: '' });
    },
    requestAcceptAllPending(): void {
      const s = state.summary;
      if (!s || s.pending < 1 || state.suggestionsStatus !== 'idle' || state.bulk.status !== 'closed') return;
      bulkGen++;
      set({ bulk: { status: 'confirming', pending: s.pending, pendingCents: s.pendingCents, revision: state.expectedRevision } });
    },
    cancelAcceptAllPending(): void {
      if (state.bulk.status === 'submitting' || state.bulk.status === 'recounting' || state.bulk.status === 'closed') return;
      bulkGen++;
      set({ bulk: { status: 'closed' } });
    },
    async recountAcceptAllPending(bridge: PartialBridge): Promise<void> {
      const st = state.bulk.status;
      if (st !== 'conflict' && st !== 'interrupted' && st !== 'error') return;
      const mine = ++bulkGen;
      set({ bulk: { status: 'recounting' } });
      const outcome = await loadSuggestionsPage(bridge, false);
      if (mine !== bulkGen) return;
      const s = state.summary;
      if (outcome !== 'applied' || !s) {
        set({ bulk: { status: 'error', reason: 'failed' } });
      } else if (s.pending < 1) {
        set({ bulk: { status: 'closed' }, message: 'Não há sugestões pendentes nesta consulta.' });
      } else {
        set({ bulk: { status: 'confirming', pending: s.pending, pendingCents: s.pendingCents, revision: state.expectedRevision } });
      }
    },
    async confirmAcceptAllPending(bridge: PartialBridge): Promise<void> {
      const bulk = state.bulk;
      if (bulk.status !== 'confirming' || !bridge.acceptPendingReviewSuggestions) return;
      const mine = ++bulkGen;
      set({ bulk: { ...bulk, status: 'submitting' } });
      try {
        const answer = await bridge.acceptPendingReviewSuggestions(state.runId, bulk.revision, bulk.pending,
          reviewQueryArgument(state.query));
        if (answer.outcome === 'conflict') {
          if (mine === bulkGen) set({ bulk: { status: 'conflict', currentPending: answer.currentPending } });
          return;
        }
        if (mine !== bulkGen) return;
        if (answer.outcome === 'accepted') {
          set({ expectedRevision: answer.revision, message: '', bulk: { status: 'closed' },
            bulkNotice: `${acceptedSentence(answer.acceptedCount)} Nenhuma fora do filtro foi alterada.` });
        } else {
          set({ expectedRevision: answer.revision, message: partialSentence(answer.acceptedCount), bulkNotice: null,
            bulk: { status: 'interrupted', acceptedCount: answer.acceptedCount } });
        }
        await loadSuggestionsPage(bridge, false);
        await reloadPage(bridge);
      } catch (e) {
        if (mine !== bulkGen) return;
        const code = codeOf(e);
        if (code === 'REVIEW_STALE_REVISION') {
          await loadSuggestionsPage(bridge, false);
          if (mine === bulkGen) set({ bulk: { status: 'conflict', currentPending: state.summary?.pending ?? 0 } });
        } else if (code === 'REVIEW_BULK_COMPETING') {
          set({ message: COMPETING_TEXT, bulk: { status: 'error', reason: 'competing' } });
        } else {
          set({ message: BULK_FAILED_TEXT, bulk: { status: 'error', reason: 'failed' } });
        }
      }
    },
    async decide(bridge: PartialBridge, decision: ReviewDecision): Promise<void> {
      if (!bridge.reviewRun) return;
      try {
        const applied = await bridge.reviewRun(state.runId, state.expectedRevision, decision);
        set({ expectedRevision: applied.revision, bulkNotice: null, message: 'Decisão registrada.' });
      } catch (e) {
        if (codeOf(e) !== 'REVIEW_STALE_REVISION') {
          set({ message: 'Não foi possível registrar a decisão.' });
          return;
        }
        set({ message: 'A revisão mudou. A lista foi atualizada.' });
      }
      await loadSuggestionsPage(bridge, false);
      await reloadPage(bridge);
    },
    async exportResult(bridge: PartialBridge, format: ExportFormat): Promise<void> {
      try {
        if (!bridge.exportLocalResult) throw new Error('');
        const published = await bridge.exportLocalResult(state.runId, format);
        set({ message: published ? 'Exportação concluída no destino escolhido.' : 'Exportação cancelada.' });
      } catch (e) {
        const code = codeOf(e);
        set({ message: code === 'EXPORT_CANCELLED' ? 'Exportação cancelada. Nenhum arquivo foi publicado.'
          : EXPORT_FAILURE_CODES.has(code) ? 'A exportação falhou antes de publicar um arquivo.'
            : 'Não foi possível confirmar o resultado da exportação.' });
      }
    },
  };
}
export type ReviewController = ReturnType<typeof createReviewController>;
