// The mapping model: which file belongs to which source, each source's role,
// establishment and account, and each file's columns and reading options.
import type { SourceRole } from '../bridge/patterns';
import type { SelectedInput } from '../bridge/shapes';

export type InputKind = 'csv' | 'xlsx' | 'other';
export type Separator = ';' | ',' | '\t';
export type Encoding = 'utf-8' | 'windows-1252';

export interface ColumnSettings {
  dateColumn?: string; moneyColumn?: string; referenceColumn?: string; descriptionColumn?: string; feeColumn?: string;
  separator?: Separator; encoding?: Encoding; dateFormat?: 'iso'; moneyFormat?: 'decimal-point' | 'integer-cents';
}

export interface MappingRow extends ColumnSettings {
  handleId: string; sourceId: string; role: SourceRole | null; establishment: string; accountId: string;
  sheet?: string; kind: InputKind;
}

export interface SourceMapSnapshot {
  rows: MappingRow[]; sourceIds: string[]; missingRoleSourceIds: string[]; readyToConfirm: boolean;
}

export interface SourceMappingRequest {
  handleId: string; role: SourceRole; sourceId: string; establishment: string; accountId: string; sheet?: string;
  dateColumn?: string; moneyColumn?: string; referenceColumn?: string; descriptionColumn?: string; feeColumn?: string;
  separator?: Separator; encoding?: Encoding; dateFormat?: 'iso'; moneyFormat?: 'decimal-point' | 'integer-cents';
  mappingSource?: { confirmedFingerprint: string }; bank?: { bankId: string; branchId: string; accountId: string };
}

export const emptySourceMap: SourceMapSnapshot = { rows: [], sourceIds: [], missingRoleSourceIds: [], readyToConfirm: false };

export function inputKind(input: { displayName: string }): InputKind {
  const name = input.displayName.toLowerCase();
  if (name.endsWith('.csv')) return 'csv';
  if (name.endsWith('.xlsx') || name.endsWith('.xlsm')) return 'xlsx';
  return 'other';
}

function buildSnapshot(rows: MappingRow[]): SourceMapSnapshot {
  const sourceIds: string[] = [];
  const missing: string[] = [];
  for (const r of rows) {
    if (!sourceIds.includes(r.sourceId)) sourceIds.push(r.sourceId);
    if (r.role === null && !missing.includes(r.sourceId)) missing.push(r.sourceId);
  }
  return { rows: rows.map((r) => ({ ...r })), sourceIds, missingRoleSourceIds: missing,
    readyToConfirm: sourceIds.length > 0 && missing.length === 0 };
}

const COLUMN_KEYS = ['dateColumn', 'moneyColumn', 'referenceColumn', 'descriptionColumn'] as const;

export function toMappingRequest(r: MappingRow & { role: SourceRole }): SourceMappingRequest {
  const req: SourceMappingRequest = {
    handleId: r.handleId, role: r.role, sourceId: r.sourceId, establishment: r.establishment, accountId: r.accountId,
  };
  if (r.sheet !== undefined) req.sheet = r.sheet;
  if (r.kind === 'csv' || r.kind === 'xlsx') {
    for (const k of COLUMN_KEYS) {
      const t = r[k]?.trim();
      if (t) req[k] = t;
    }
    const fee = r.feeColumn?.trim();
    if (fee && r.role === 'sales') req.feeColumn = fee;
  }
  if (r.kind === 'csv') {
    req.separator = r.separator ?? ';';
    if (r.encoding !== undefined) req.encoding = r.encoding;
    if (r.dateFormat !== undefined) req.dateFormat = r.dateFormat;
    if (r.moneyFormat !== undefined) req.moneyFormat = r.moneyFormat;
  }
  return req;
}

const trimSheet = (sheet: string | undefined | null) => {
  const t = sheet?.trim();
  return t ? t : undefined;
};

export function createSourceMap(onChange: (s: SourceMapSnapshot) => void) {
  let rows: MappingRow[] = [];
  let snap = emptySourceMap;
  const commit = (next: MappingRow[]) => {
    rows = next;
    snap = buildSnapshot(rows);
    onChange(snap);
  };
  const sourceAttrs = (sourceId: string) => rows.find((r) => r.sourceId === sourceId);

  return {
    snapshot: () => snap,
    mapSource(handleId: string, sourceId: string, sheet?: string | null, kind?: InputKind): void {
      const s = trimSheet(sheet);
      const i = rows.findIndex((r) => r.handleId === handleId && r.sourceId === sourceId);
      if (i >= 0) {
        const row = rows[i];
        const keepKind = kind ?? row.kind;
        if (row.sheet === s && row.kind === keepKind) return;
        const next = rows.slice();
        next[i] = { ...row, sheet: s, kind: keepKind };
        if (s === undefined) delete next[i].sheet;
        commit(next);
        return;
      }
      // A file moved to another source keeps one row: the row is replaced, not
      // doubled, so an orphan row cannot block the confirmation. Joining a source
      // that already exists takes that source's role, establishment and account.
      const own = rows.findIndex((r) => r.handleId === handleId);
      if (own >= 0) {
        const row = rows[own];
        const joined = sourceAttrs(sourceId);
        const next = rows.slice();
        const replaced: MappingRow = { ...row, sourceId, kind: kind ?? row.kind, sheet: s };
        if (joined) {
          replaced.role = joined.role;
          replaced.establishment = joined.establishment;
          replaced.accountId = joined.accountId;
        }
        if (s === undefined) delete replaced.sheet;
        next[own] = replaced;
        commit(next);
        return;
      }
      const row: MappingRow = { handleId, sourceId, role: null, establishment: '', accountId: '', kind: kind ?? 'other' };
      if (s !== undefined) row.sheet = s;
      commit([...rows, row]);
    },
    setRole(sourceId: string, role: SourceRole): void {
      commit(rows.map((r) => (r.sourceId === sourceId ? { ...r, role } : r)));
    },
    setEstablishment(sourceId: string, text: string): void {
      commit(rows.map((r) => (r.sourceId === sourceId ? { ...r, establishment: text } : r)));
    },
    setAccountId(sourceId: string, text: string): void {
      commit(rows.map((r) => (r.sourceId === sourceId ? { ...r, accountId: text } : r)));
    },
    setColumns(handleId: string, settings: ColumnSettings): void {
      commit(rows.map((r) => {
        if (r.handleId !== handleId) return r;
        const next: MappingRow = { ...r };
        for (const [k, v] of Object.entries(settings) as [keyof ColumnSettings, string | undefined][]) {
          if (v === undefined) delete next[k];
          else (next as unknown as Record<string, string>)[k] = v;
        }
        return next;
      }));
    },
    confirmedMappings(): SourceMappingRequest[] | null {
      if (!snap.readyToConfirm) return null;
      if (rows.some((r) => r.role === null)) return null;
      return rows.map((r) => toMappingRequest(r as MappingRow & { role: SourceRole }));
    },
  };
}
export type SourceMap = ReturnType<typeof createSourceMap>;

export interface SourceSummaryItem { sourceId: string; displayName: string; role: SourceRole | null }

export function summarizeSources(snap: SourceMapSnapshot, inputs: SelectedInput[]): SourceSummaryItem[] {
  return snap.sourceIds.map((sourceId) => {
    const own = snap.rows.filter((r) => r.sourceId === sourceId);
    const file = own.length === 1 ? inputs.find((i) => i.id === own[0].handleId) : undefined;
    return { sourceId, displayName: file ? file.displayName : `Fonte ${sourceId}`, role: own[0]?.role ?? null };
  });
}

// The screen's rule for "Confirmar mapeamento" and its hints.
export function mappingReadiness(snap: SourceMapSnapshot, inputs: SelectedInput[]) {
  const missingSheet: string[] = [];
  const missingColumns: string[] = [];
  for (const f of inputs) {
    const kind = inputKind(f);
    const own = snap.rows.filter((r) => r.handleId === f.id);
    if (kind === 'xlsx' && !own.some((r) => (r.sheet ?? '').trim() !== '')) missingSheet.push(f.displayName);
    if (kind !== 'other') {
      const ok = own.length > 0 && own.every((r) =>
        (r.dateColumn ?? '').trim() !== '' && (r.moneyColumn ?? '').trim() !== '' && (r.referenceColumn ?? '').trim() !== '');
      if (!ok) missingColumns.push(f.displayName);
    }
  }
  return { missingSheet, missingColumns,
    canConfirm: snap.readyToConfirm && missingSheet.length === 0 && missingColumns.length === 0 };
}
