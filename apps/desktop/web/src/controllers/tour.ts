// The guided tour: eight steps over the real screens, three of them with the
// demonstration stage on built-in fictitious data. The tour never reads the
// user's files; the demonstration run and its export are native commands.
import type { PartialBridge } from '../bridge/bridge';
import type { DemoTourResult, ExportedFile, Ref } from '../bridge/shapes';
import type { SourceRole } from '../bridge/patterns';
import { initialReview, type ReviewState } from './review';

export type TourStepKind = 'info' | 'demo-confirm' | 'demo-review' | 'demo-export';
export type TourSection = 'nova' | 'resultados' | 'backup' | 'conta' | 'suporte';
export interface TourStep {
  id: string; title: string; body: string; targetSelector: string | null; requiredSection?: TourSection; kind: TourStepKind;
}

export const tourSteps: readonly TourStep[] = [
  { id: 'boas-vindas', title: 'Conheça o Ledgrove', kind: 'info', targetSelector: null,
    body: 'Este tour percorre as telas reais do aplicativo usando um exemplo com dados fictícios. Nenhum arquivo seu é lido.' },
  { id: 'importacao', title: 'Importação das fontes', kind: 'info', targetSelector: '[data-testid="workspace-selector"] button', requiredSection: 'nova',
    body: 'Aqui você seleciona os arquivos do ERP, dos repasses e do extrato bancário para preparar as fontes locais.' },
  { id: 'execucao', title: 'Execução', kind: 'demo-confirm', targetSelector: '[data-testid="start-run"]',
    body: 'No seu uso real, depois de mapear as fontes e confirmar a janela bancária, este botão aparece e inicia a conciliação.' },
  { id: 'revisao', title: 'Revisão do resultado', kind: 'demo-review', targetSelector: '[data-testid="result-review"]',
    body: 'Esta é a tela real de revisão, com um exemplo fictício: itens conciliados automaticamente e itens sem par. Decisões de conciliação acontecem em conciliações reais, não nesta demonstração.' },
  { id: 'evidencia', title: 'Evidência', kind: 'demo-review', targetSelector: '[data-testid="result-review"] td.origin',
    body: 'Cada linha mostra a origem do lançamento (arquivo, aba e linha) na coluna Origem, para você rastrear qualquer item até a fonte original.' },
  { id: 'exportacao', title: 'Exportação', kind: 'demo-export', targetSelector: '[data-testid="result-review"] [data-testid="export-csv"]',
    body: 'O resultado pode ser exportado a qualquer momento. Este botão exporta o exemplo fictício em CSV para você ver o arquivo gerado.' },
  { id: 'suporte', title: 'Suporte e atualizações', kind: 'info', targetSelector: '[data-testid="nav-suporte"]', requiredSection: 'suporte',
    body: 'Suporte, diagnóstico e atualizações do aplicativo ficam aqui. Você pode refazer este tour a qualquer momento nesta seção.' },
  { id: 'fim', title: 'Pronto', kind: 'info', targetSelector: null,
    body: 'Esse foi o exemplo fictício. Você já pode importar suas próprias fontes para começar uma conciliação real.' },
];

export const DEMO_WINDOW = { from: '2026-08-03', to: '2026-09-02' } as const;

// `setAside`: a backup's key that a sign-out or "Sair" waits for is on the screen the tour would
// cover; the tour cannot be started meanwhile ("Refazer tour" says so), as its invitation waits.
export interface TourSnapshot {
  active: boolean; stepIndex: number; confirming: boolean; resultSnapshot: ReviewState | null;
  sourceDisplayNames: Record<string, string>; loadError: string | null; exporting: boolean;
  exportMetadata: ExportedFile | null; exportError: string | null; setAside: boolean;
}
export const initialTour: TourSnapshot = {
  active: false, stepIndex: 0, confirming: false, resultSnapshot: null, sourceDisplayNames: {}, loadError: null,
  exporting: false, exportMetadata: null, exportError: null, setAside: false,
};
export const TOUR_WAITS_FOR_KEY_TEXT = 'O tour fica disponível depois que você guardar a chave de recuperação do backup.';

export function demoSourceName(sourceId: string): string {
  if (sourceId === 'erp') return 'ERP (exemplo)';
  if (sourceId === 'banco') return 'Banco (exemplo)';
  return `Fonte ${sourceId} (exemplo)`;
}

export function demoFailureCode(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return 'TOUR_UNAVAILABLE';
}

interface DemoRow {
  id: string; date: string; cents: string; reference: string | null; role: SourceRole; establishment: string;
  accountId: string; origin: Ref; residualCents: string;
}

// The demonstration result as a review state for the real review screen.
export function demoReviewState(result: DemoTourResult): ReviewState {
  const rows = (result.rows as unknown as DemoRow[]).map((r) => ({
    row: {
      entry: { id: r.id, date: r.date, cents: r.cents, reference: r.reference, role: r.role, establishment: r.establishment,
        accountId: r.accountId, origin: r.origin },
      residualCents: r.residualCents,
    },
    documentedFeeLabel: null,
  }));
  return {
    ...initialReview, runId: 'demonstracao', rows, summary: { total: 0, pending: 0, pendingCents: '0' },
    message: 'Exemplo com dados fictícios.',
  };
}

export function demoSourceNames(result: DemoTourResult): Record<string, string> {
  const names: Record<string, string> = {};
  for (const r of result.rows as unknown as DemoRow[]) names[r.origin.sourceId] = demoSourceName(r.origin.sourceId);
  return names;
}

export function createTourController(publish: (s: TourSnapshot) => void, bridge: PartialBridge) {
  let s = initialTour;
  // Every start and finish opens a new generation: a demonstration answer of
  // an earlier one is dropped.
  let generation = 0;
  const set = (patch: Partial<TourSnapshot>) => {
    s = { ...s, ...patch };
    publish(s);
  };
  const last = tourSteps.length - 1;

  async function loadExample(mine: number): Promise<void> {
    if (!bridge.runDemoTour) {
      set({ loadError: 'DEMO_UNAVAILABLE' });
      return;
    }
    try {
      const result = await bridge.runDemoTour();
      if (mine !== generation) return;
      set({ resultSnapshot: demoReviewState(result), sourceDisplayNames: demoSourceNames(result), loadError: null });
    } catch (e) {
      if (mine !== generation) return;
      set({ resultSnapshot: null, loadError: demoFailureCode(e) });
    }
  }

  return {
    snapshot: () => s,
    start(): void {
      if (s.setAside) return;
      generation++;
      s = { ...initialTour, active: true };
      publish(s);
    },
    // While set aside the tour does not start; the page ends one that runs (TourLayer).
    setAside(aside: boolean): void {
      if (s.setAside !== aside) set({ setAside: aside });
    },
    next(): void {
      if (s.stepIndex >= last) set({ active: false });
      else set({ stepIndex: s.stepIndex + 1 });
    },
    back(): void {
      if (s.stepIndex > 0) set({ stepIndex: s.stepIndex - 1 });
    },
    finish(): void {
      generation++;
      if (s.active || s.confirming || s.exporting) set({ active: false, confirming: false, exporting: false });
    },
    async confirmDemoRun(): Promise<void> {
      if (s.confirming) return;
      const mine = generation;
      set({ confirming: true });
      await loadExample(mine);
      if (mine !== generation) return;
      set({ confirming: false });
      if (s.stepIndex < last) set({ stepIndex: s.stepIndex + 1 });
    },
    async exportDemo(): Promise<void> {
      if (!bridge.exportDemoTour) {
        set({ exportError: 'DEMO_UNAVAILABLE' });
        return;
      }
      const mine = generation;
      set({ exporting: true, exportError: null });
      try {
        const meta = await bridge.exportDemoTour();
        if (mine === generation) set({ exporting: false, exportMetadata: meta, exportError: null });
      } catch (e) {
        if (mine !== generation) return;
        const code = demoFailureCode(e);
        set({ exporting: false, exportError: code === 'EXPORT_CANCELLED' ? null : code });
      }
    },
  };
}
export type TourController = ReturnType<typeof createTourController>;

export const TOUR_MARGIN = 16;
const ARROW_EDGE = 20;

export interface Box { top: number; left: number; bottom: number; width: number; height: number }
export interface Placement { top: number; left: number; anchored: boolean; arrowSide: 'top' | 'bottom' | null; arrowOffset: number }

// Where the coach mark goes: centred without a target; with one, below it when
// there is room (or more room than above), else above; always inside the
// window and above the bottom limit (the fixed action bar, if any).
// The card never lies over the title bar (its bottom edge `titleBarBottom`, 0 without one), where
// the tour's flag and exit button are: it keeps the margin under the bar, but comes up to the bar's
// edge above its target when that keeps it off the target, and in a window too low for it goes
// past the bottom limit rather than over the bar.
export function placeCoachmark(target: Box | null, card: { width: number; height: number },
  win: { width: number; height: number }, bottomLimit: number, titleBarBottom = 0): Placement {
  const m = TOUR_MARGIN;
  const ceiling = Math.max(titleBarBottom, 0);
  const least = ceiling + m;
  if (target === null) {
    let top = Math.max((win.height - card.height) / 2, least);
    top = Math.max(Math.min(top, bottomLimit - card.height), least);
    const left = Math.max((win.width - card.width) / 2, m);
    return { top, left, anchored: false, arrowSide: null, arrowOffset: 40 };
  }
  const spaceBelow = bottomLimit - target.bottom;
  const below = spaceBelow >= card.height + m || spaceBelow >= target.top - ceiling;
  let top = below ? target.bottom + m : target.top - card.height - m;
  const snug = !below && ceiling > 0 && top < least && target.top - card.height >= ceiling;
  const highest = snug ? ceiling : least;
  top = Math.max(Math.min(Math.max(top, highest), bottomLimit - card.height), highest);
  const left = Math.max(Math.min(Math.max(target.left, m), win.width - card.width - m), m);
  const centre = target.left + target.width / 2;
  const arrowOffset = Math.min(Math.max(centre - left, ARROW_EDGE), card.width - ARROW_EDGE);
  return { top, left, anchored: true, arrowSide: below ? 'top' : 'bottom', arrowOffset };
}
