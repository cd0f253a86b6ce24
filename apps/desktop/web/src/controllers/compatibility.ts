// The compatibility check: runs the preflight, keeps the user's confirmations
// of a detected layout or bank account, and turns the report into the view.
import type { PartialBridge } from '../bridge/bridge';
import type { Flow } from '../bridge/patterns';
import type { PreflightReport, SourceStatus } from '../bridge/shapes';
import type { SourceMappingRequest } from './sourceMap';

// Where the contact summary for an unreadable source is sent. A setting of the page.
export const FENWORK_CONTACT_ADDRESS = 'fontes@fenwork.example';

export interface CompatibilityItem {
  handleId: string; displayName: string; status: string; diagnosticCodes: string[]; diagnosticMessage: string;
  fixAction: string; offersFenworkContact: boolean; canConfirmLayout: boolean; canConfirmBank: boolean;
  layoutSummary: string | null; bankSummary: string | null;
}
export interface CompatibilityState {
  report: PreflightReport | null; sources: CompatibilityItem[]; canStart: boolean; missingSourceMessage: string | null;
  message: string; fenworkContactAvailable: boolean; confirming: boolean; focusStatusToken: number;
}
export const initialCompatibility: CompatibilityState = {
  report: null, sources: [], canStart: false, missingSourceMessage: null,
  message: 'Selecione e mapeie as fontes para verificar a compatibilidade.', fenworkContactAvailable: false,
  confirming: false, focusStatusToken: 0,
};

const ELLIPSIS = '\u2026';
export function maskFingerprint(f: string): string {
  if (f.length > 10) return ELLIPSIS + f.slice(-8);
  const keep = f.length - 2;
  return keep > 0 ? ELLIPSIS + f.slice(-keep) : ELLIPSIS;
}
export function maskId(id: string): string {
  const keep = Math.min(4, id.length - 2);
  return keep > 0 ? ELLIPSIS + id.slice(-keep) : ELLIPSIS;
}

const NO_CONTACT_CODES = ['UNSUPPORTED_FORMAT', 'LEGACY_EXCEL_UNSUPPORTED'];

function fixSentence(s: SourceStatus): string {
  if (s.status === 'adjust') return 'Ajuste o arquivo indicado e tente novamente.';
  if (s.status === 'unsupported') {
    return s.code !== null && NO_CONTACT_CODES.includes(s.code)
      ? 'Exporte esta fonte em CSV, XLSX ou OFX bancário e tente novamente.'
      : 'Esta fonte não é suportada nesta versão.';
  }
  if (s.status === 'error' && s.diagnostics.some((d) => d.code === 'INVALID_CONTRACT')) {
    return 'Confira o estabelecimento (CNPJ), a conta e as colunas mapeadas desta fonte e reenvie.';
  }
  return '';
}

function hasFullBank(s: SourceStatus): boolean {
  const b = s.detectedBank;
  return b !== null && b.bankId !== null && b.branchId !== null && b.accountId !== null;
}

export function toViewItem(s: SourceStatus): CompatibilityItem {
  const codes: string[] = [];
  for (const c of [s.code, ...s.diagnostics.map((d) => d.code)]) if (c !== null && !codes.includes(c)) codes.push(c);
  const canConfirmLayout = s.status === 'adjust' && s.code === 'LAYOUT_CHANGED' && s.detectedFingerprint !== null;
  const canConfirmBank = s.status === 'adjust' && s.code === 'ACCOUNT_CONFIRMATION_REQUIRED' && hasFullBank(s);
  const b = s.detectedBank;
  return {
    handleId: s.handleId, displayName: s.displayName, status: s.status, diagnosticCodes: codes,
    diagnosticMessage: s.status === 'ready' ? ''
      : s.code === null && s.diagnostics.length === 0
        ? 'Não foi possível validar esta fonte. Revise o arquivo e tente novamente.'
        : 'Diagnóstico da fonte disponível abaixo.',
    fixAction: fixSentence(s),
    offersFenworkContact: s.status === 'unsupported' && !(s.code !== null && NO_CONTACT_CODES.includes(s.code)),
    canConfirmLayout, canConfirmBank,
    layoutSummary: canConfirmLayout ? `Layout detectado (${maskFingerprint(s.detectedFingerprint as string)}).` : null,
    bankSummary: canConfirmBank && b
      ? `Conta detectada: banco ${maskId(b.bankId as string)}, agência ${maskId(b.branchId as string)}, conta ${maskId(b.accountId as string)}.`
      : null,
  };
}

export function toCompatibilityView(report: PreflightReport): Omit<CompatibilityState, 'confirming' | 'focusStatusToken'> {
  const sources = report.sources.map(toViewItem);
  const canStart = report.overall === 'ready' && report.flow !== 'none';
  return {
    report, sources, canStart,
    missingSourceMessage: report.missingRoles.length ? `Fonte faltante: ${report.missingRoles.join(', ')}.` : null,
    message: canStart ? 'Fontes compatíveis.' : 'Ajuste necessário antes de iniciar.',
    fenworkContactAvailable: sources.some((s) => s.offersFenworkContact),
  };
}

export interface FenworkContactSummary {
  sources: { displayName: string; detectedFormat: string }[]; flow: Flow; missingCapability: string | null; goal: string;
}

export function fenworkMailLink(summary: FenworkContactSummary, address = FENWORK_CONTACT_ADDRESS): string {
  const lines = [
    `Fluxo: ${summary.flow}`,
    `Capacidade ausente: ${summary.missingCapability ?? 'não identificada'}`,
    `Objetivo: ${summary.goal}`,
    'Fontes:',
    ...summary.sources.map((s) => `- ${s.displayName} (${s.detectedFormat})`),
  ];
  return `mailto:${address}?subject=Ledgrove%3A%20fonte%20n%C3%A3o%20suportada&body=${encodeURIComponent(lines.join('\n'))}`;
}

interface Confirmation { confirmedFingerprint?: string; bank?: { bankId: string; branchId: string; accountId: string } }

export function createCompatibilityCheck(onChange: (s: CompatibilityState) => void) {
  let state = initialCompatibility;
  let lastMappings: SourceMappingRequest[] | null = null;
  const confirmations = new Map<string, Confirmation>();
  let request = 0;
  let focusCounter = 0;
  const set = (next: CompatibilityState) => {
    state = next;
    onChange(state);
  };
  const effective = (mappings: SourceMappingRequest[]) => mappings.map((m) => {
    const c = confirmations.get(m.handleId);
    if (!c) return m;
    const out = { ...m };
    if (c.confirmedFingerprint !== undefined) out.mappingSource = { confirmedFingerprint: c.confirmedFingerprint };
    if (c.bank !== undefined) out.bank = { ...c.bank };
    return out;
  });

  async function run(bridge: PartialBridge, mappings: SourceMappingRequest[],
    confirmation?: { handleId: string; kind: 'layout' | 'bank' }): Promise<void> {
    lastMappings = mappings;
    const mine = ++request;
    if (confirmation) set({ ...state, confirming: true });
    try {
      if (!bridge.preflightSources) throw new Error('INVALID_COMPATIBILITY_RESPONSE');
      const report = await bridge.preflightSources(effective(mappings));
      if (mine !== request) return;
      if (confirmation) {
        const src = report.sources.find((s) => s.handleId === confirmation.handleId);
        if (!src || src.status === 'error') confirmations.delete(confirmation.handleId);
      }
      const view = toCompatibilityView(report);
      if (confirmation) {
        const item = view.sources.find((s) => s.handleId === confirmation.handleId);
        const still = confirmation.kind === 'layout' ? item?.canConfirmLayout === true : item?.canConfirmBank === true;
        if (!still) focusCounter++;
      }
      set({ ...view, confirming: false, focusStatusToken: focusCounter });
    } catch {
      if (mine !== request) return;
      set({ ...initialCompatibility, message: 'Não foi possível verificar a compatibilidade.', focusStatusToken: focusCounter });
    }
  }

  const sourceOf = (handleId: string) => state.report?.sources.find((s) => s.handleId === handleId);

  return {
    snapshot: () => state,
    async check(bridge: PartialBridge, mappings: SourceMappingRequest[]): Promise<void> {
      if (lastMappings !== null) {
        const before = new Set(lastMappings.map((m) => m.handleId));
        const after = new Set(mappings.map((m) => m.handleId));
        if (before.size !== after.size || [...after].some((h) => !before.has(h))) confirmations.clear();
      }
      await run(bridge, mappings);
    },
    reset(): void {
      lastMappings = null;
      confirmations.clear();
      focusCounter = 0;
      request++;
      set(initialCompatibility);
    },
    effectiveMappings(): SourceMappingRequest[] | null {
      return lastMappings === null ? null : effective(lastMappings);
    },
    async confirmLayout(bridge: PartialBridge, handleId: string): Promise<void> {
      const item = state.sources.find((s) => s.handleId === handleId);
      const src = sourceOf(handleId);
      if (!item?.canConfirmLayout || !src?.detectedFingerprint || lastMappings === null) return;
      confirmations.set(handleId, { ...confirmations.get(handleId), confirmedFingerprint: src.detectedFingerprint });
      await run(bridge, lastMappings, { handleId, kind: 'layout' });
    },
    async confirmBank(bridge: PartialBridge, handleId: string): Promise<void> {
      const item = state.sources.find((s) => s.handleId === handleId);
      const src = sourceOf(handleId);
      if (!item?.canConfirmBank || !src || !hasFullBank(src) || lastMappings === null) return;
      const b = src.detectedBank as { bankId: string; branchId: string; accountId: string };
      confirmations.set(handleId, { ...confirmations.get(handleId), bank: { bankId: b.bankId, branchId: b.branchId, accountId: b.accountId } });
      await run(bridge, lastMappings, { handleId, kind: 'bank' });
    },
    buildFenworkSummary(goal: string): FenworkContactSummary | null {
      const report = state.report;
      if (!report || !state.fenworkContactAvailable) return null;
      const first = state.sources.find((s) => s.offersFenworkContact);
      return {
        sources: report.sources.map((s) => ({ displayName: s.displayName, detectedFormat: s.detectedFormat })),
        flow: report.flow, missingCapability: first ? sourceOf(first.handleId)?.code ?? null : null, goal,
      };
    },
    confirmFenworkContact(summary: FenworkContactSummary): string {
      return fenworkMailLink(summary);
    },
  };
}
export type CompatibilityCheck = ReturnType<typeof createCompatibilityCheck>;
