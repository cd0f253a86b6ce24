// A stand-in for the desktop program's command entry point, installed before
// the page's script. It answers like the native side with a small fictitious
// company: one ERP file and one bank statement, a run that completes after a
// few status reads, and review suggestions that react to stage and search.
(() => {
  const calls = [];
  // Per-flow switches, set by an init script that runs before this one.
  const options = window.__fakeOptions || {};
  const handle = (c) => `input-${c.repeat(24)}`;
  const demoOrigin = (sourceId, row) => ({ sourceId, fileId: `${sourceId}-exemplo.csv`, sheet: null, row });
  const fold = (t) => t.toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '');
  const state = {
    signedIn: false,
    root: '12345678',
    statusReads: 0,
    revision: 1,
    suggestions: [
      { suggestionId: 'sg-1', stage: 'erp-bank', leftIds: ['erp-1'], rightIds: ['bank-1'], cents: '482100', reasonCodes: ['reference-match'],
        residualPreview: [], status: 'pending', descriptions: ['Pagamento fornecedor Ação Comercial'], references: ['NF 4821'] },
      { suggestionId: 'sg-2', stage: 'erp-bank', leftIds: ['erp-2'], rightIds: ['bank-2'], cents: '15990', reasonCodes: ['reference-match'],
        residualPreview: [], status: 'pending', descriptions: ['PIX recebido cliente Lima'], references: ['PIX 77120'] },
      { suggestionId: 'sg-3', stage: 'erp-bank', leftIds: ['erp-3'], rightIds: ['bank-3'], cents: '230000', reasonCodes: ['documented-composition'],
        residualPreview: [], status: 'pending', descriptions: ['Lote cartões 12/08'], references: ['LOTE 0812'] },
      { suggestionId: 'sg-4', stage: 'erp-bank', leftIds: ['erp-4'], rightIds: ['bank-4'], cents: '9800', reasonCodes: ['reference-match'],
        residualPreview: [], status: 'accepted', descriptions: ['Tarifa bancária agosto'], references: ['TAR 08'] },
    ],
  };
  const rows = [
    { residualCents: '0', entry: { id: 'erp-1', date: '2026-08-04', cents: '482100', reference: 'NF 4821', role: 'erp', establishment: '12345678000195', accountId: 'caixa',
      origin: { sourceId: 'input-AAAAAAAAAAAAAAAAAAAAAAAA', fileId: 'input-AAAAAAAAAAAAAAAAAAAAAAAA', sheet: null, row: 2 } } },
    { residualCents: '15990', entry: { id: 'erp-2', date: '2026-08-06', cents: '15990', reference: 'PIX 77120', role: 'erp', establishment: '12345678000195', accountId: 'caixa',
      origin: { sourceId: 'input-AAAAAAAAAAAAAAAAAAAAAAAA', fileId: 'input-AAAAAAAAAAAAAAAAAAAAAAAA', sheet: null, row: 3 } } },
    // A statement line without a reference shows its entry's identifier, as long as the program makes it.
    { residualCents: '-9800', entry: { id: `entry:${'0123456789abcdef'.repeat(4)}`, date: '2026-08-10', cents: '-9800', reference: null, role: 'bank', establishment: '12345678000195', accountId: '341-0001-123456',
      origin: { sourceId: 'input-BBBBBBBBBBBBBBBBBBBBBBBB', fileId: 'input-BBBBBBBBBBBBBBBBBBBBBBBB', sheet: null, row: 14 },
      components: [{ kind: 'fee', cents: '-350' }] } },
  ];
  // A long result: the three rows, then pending ledger lines up to the given count.
  for (let i = rows.length; i < (options.resultRows ?? 0); i++) {
    rows.push({ residualCents: '1000', entry: { id: `erp-x${i}`, date: '2026-08-20', cents: '1000', reference: `NF ${9000 + i}`, role: 'erp',
      establishment: '12345678000195', accountId: 'caixa', origin: { sourceId: 'input-AAAAAAAAAAAAAAAAAAAAAAAA', fileId: 'input-AAAAAAAAAAAAAAAAAAAAAAAA', sheet: null, row: i + 2 } } });
  }
  const matching = (q) => state.suggestions.filter((s) => (q.stage === 'all' || s.stage === q.stage) &&
    (!q.search || [...s.descriptions, ...s.references].some((t) => fold(t).includes(fold(q.search)))));
  const summary = (list) => {
    const pending = list.filter((s) => s.status === 'pending');
    return { total: list.length, pending: pending.length, pendingCents: String(pending.reduce((a, s) => a + Number(s.cents), 0)) };
  };
  const api = { enabled: false };
  const sameExpiry = Date.now() + 8 * 3600_000;
  // What the native side says of the backups whose keys are not kept: whether the tray's quit
  // waits, and how many times "Sair" was chosen (window.__fakeQuitWaits, once per "Sair"), and why
  // a backup was taken away: before the page was loaded, or under it (window.__fakeBackupRemoved).
  const backupStatus = { quitWaits: false, quitRequests: 0, lost: options.backupLost ?? null };
  // The backup asked for and not kept yet (`writing` while it is made, from the call on, also while a
  // flow holds its answer), which a logout takes away with the session, as the native side does:
  // one being written then answers BACKUP_NOT_KEPT.
  const unkept = { backup: false, writing: null };
  const WRITING = Symbol('writing');
  window.__fakeQuitWaits = () => { backupStatus.quitWaits = true; backupStatus.quitRequests++; };
  window.__fakeBackupRemoved = (why) => {
    Object.assign(unkept, { backup: false, writing: null });
    Object.assign(backupStatus, { quitWaits: false, lost: why });
  };
  const update = { prefs: { autoUpdatesEnabled: true, snoozeUntil: null } };
  const handlers = {
    get_tour_state: () => ({ inviteSeen: !options.tourInvite }),
    dismiss_tour_invite: () => ({ inviteSeen: true }),
    run_demo_tour: () => new Promise((r) => setTimeout(() => r({
      label: 'Exemplo', automatic: 2, pending: 1, automaticItems: [], reviewItems: [],
      rows: [
        { id: 'demo-1', date: '2026-08-04', cents: '482100', reference: 'NF 4821', role: 'erp', establishment: '12345678000195', accountId: 'caixa',
          origin: demoOrigin('erp', 2), residualCents: '0' },
        { id: 'demo-2', date: '2026-08-05', cents: '482100', reference: 'NF 4821', role: 'bank', establishment: '12345678000195', accountId: '341-0001',
          origin: demoOrigin('banco', 7), residualCents: '0' },
        { id: 'demo-3', date: '2026-08-06', cents: '15990', reference: null, role: 'bank', establishment: '12345678000195', accountId: '341-0001',
          origin: demoOrigin('banco', 9), residualCents: '15990' },
      ],
    }), 150)),
    export_demo_tour: () => ({ fileName: 'conciliacao-demonstracao.csv', bytes: 412 }),
    select_backup_destination: () => ({ handle: handle('D') }),
    select_backup_source: () => ({ handle: handle('S') }),
    select_restore_destination: () => ({ handle: handle('R') }),
    create_vault_backup: (a) => {
      const mine = a[WRITING];
      return new Promise((r, j) => setTimeout(() => {
        if (unkept.writing !== mine) return j('BACKUP_NOT_KEPT');
        unkept.writing = null;
        return r({ recoveryKey: options.recoveryKey });
      }, 150));
    },
    keep_vault_backup: () => { unkept.backup = false; return null; },
    get_vault_backup_status: () => {
      const out = { quitWaits: backupStatus.quitWaits, quitRequests: backupStatus.quitRequests, lost: backupStatus.lost };
      backupStatus.lost = null;
      return out;
    },
    inspect_vault_backup: (a) => (a.recoveryKey.toUpperCase() !== options.recoveryKey ? Promise.reject('INVALID_RECOVERY_KEY') : {
      schemaVersion: 7, runIds: ['run-2026-08-a1', 'run-2026-07-b2'], nonTerminalRunIds: [], resultRevisions: 3, financialHistoryEvents: 12,
      mappings: 2, managedInputsMissing: [{ relativeName: 'razao-agosto.csv', sha256: 'a'.repeat(64) },
        { relativeName: 'extrato-itau-agosto.ofx', sha256: 'b'.repeat(64) }] }),
    restore_vault_backup: () => ({ importedRunIds: ['run-2026-07-b2', 'run-2026-08-a1'], pendingRecovery: [], restoredInstallationCredentials: 0,
      schemaVersion: 7, managedInputsMissing: [] }),
    get_local_api_status: () => (api.enabled ? { enabled: true, port: api.port, tokenId: api.tokenId, scopes: api.scopes }
      : { enabled: false, port: null, tokenId: null, scopes: [] }),
    enable_local_api: (a) => {
      Object.assign(api, { enabled: true, port: 48123, tokenId: 'tok-AAAAAAAAAAAAAAAAAAAA', scopes: a.scopes });
      return { port: api.port, tokenId: api.tokenId, token: options.apiToken, scopes: a.scopes };
    },
    disable_local_api: () => { api.enabled = false; return null; },
    revoke_local_api_token: () => { api.enabled = false; return null; },
    select_local_api_export_destination: () => ({ handle: handle('E') }),
    get_update_policy: () => ({ channel: 'production', canApplyUpdates: true, currentVersion: '0.2.7', minimumSupported: '0.2.0' }),
    take_startup_install_outcome: () => null,
    get_update_check_status: () => ({ lastSuccessAt: 1796000000, availableVersion: options.updateAvailable ? '0.3.0' : null, readyVersion: null,
      autoInstallBlockedVersion: null, installingNow: false, autoUpdatesEnabled: update.prefs.autoUpdatesEnabled, snoozeUntil: update.prefs.snoozeUntil }),
    check_for_update: () => ({ available: true, version: '0.3.0' }),
    install_update: () => 'deferred',
    set_auto_updates_enabled: (a) => { update.prefs.autoUpdatesEnabled = a.enabled; return { ...update.prefs }; },
    snooze_auto_update: () => { update.prefs.snoozeUntil = Math.floor(Date.now() / 1000) + 86400; return { ...update.prefs }; },
    open_update_download_page: () => null,
    open_fenwork_handoff: () => null,
    sum_in_worker: (a) => a.left + a.right,
    submit_testimonial: () => new Promise((r) => setTimeout(() => r(null), 150)),
    report_renderer_error: () => null,
    // With `sameExpiry`, every sign-in gets the same expiry, as a service that gives it by the day does.
    get_session: () => (state.signedIn ? { userId: 'user-1', root: state.root, role: 'owner',
      expiresAt: options.sameExpiry ? sameExpiry : Date.now() + 8 * 3600_000 } : null),
    get_session_state: () => ({ signedIn: state.signedIn }),
    get_release_trust_status: () => ({ channel: 'production' }),
    // Two company roots are known: the flows' own and a second one, for a sign-in under another company.
    begin_login: (a) => (['12345678', '87654321'].includes(a.root)
      ? new Promise((r) => setTimeout(() => { state.signedIn = true; state.root = a.root; r({ state: 'opened' }); }, 300))
      : Promise.reject('LOGIN_ROOT_INVALID')),
    get_desktop_activity_consent: () => ({ consent: state.consent ?? 'unset', persisted: !state.denialUnwritten }),
    // With `consentSave`, the consent file cannot be written: a choice is refused, but a denial
    // ("unwritten") is kept in force as the native side keeps it, read back as not saved; with
    // "refused" nothing is kept.
    set_desktop_activity_consent: (a) => {
      if (!options.consentSave) return { consent: a.choice, persisted: true };
      if (options.consentSave === 'unwritten' && a.choice === 'denied') Object.assign(state, { consent: 'denied', denialUnwritten: true });
      return Promise.reject('ACTIVITY_CONSENT_UNAVAILABLE');
    },
    mark_desktop_activity: () => null,
    // Signing out ends the local API and takes an unkept backup away, as the native side does.
    logout: () => {
      state.signedIn = false;
      api.enabled = false;
      if (unkept.backup) {
        Object.assign(unkept, { backup: false, writing: null });
        Object.assign(backupStatus, { quitWaits: false, lost: 'SESSION_ENDED' });
      }
      return null;
    },
    is_main_window_maximized: () => false,
    select_inputs: () => (!state.signedIn ? Promise.reject('SESSION_REQUIRED') : [
      { id: 'input-AAAAAAAAAAAAAAAAAAAAAAAA', displayName: 'razao-agosto.csv' },
      { id: 'input-BBBBBBBBBBBBBBBBBBBBBBBB', displayName: 'extrato-itau-agosto.ofx' },
    ]),
    preflight_sources: (a) => ({
      sources: a.mappings.map((m) => ({ handleId: m.handleId, displayName: m.handleId.includes('AAA') ? 'razao-agosto.csv' : 'extrato-itau-agosto.ofx',
        detectedFormat: m.handleId.includes('AAA') ? 'csv' : 'ofx-sgml', status: 'ready', code: null, sourceRoles: [m.role], entryCount: 120,
        diagnostics: [], detectedBank: null, detectedFingerprint: null })),
      overall: 'ready', flow: 'erp-bank', missingRoles: [],
    }),
    prepare_run: () => new Promise((r) => setTimeout(() => r({ runId: 'run-2026-08-a1', entryCount: 240, windowFrom: '2026-08-03', windowTo: '2026-09-02' }), 200)),
    start_run: () => 'running',
    get_run_status: () => (++state.statusReads < 3 ? 'running' : 'completed'),
    synchronize_run: () => 'completed',
    stop_local_run: () => null,
    get_result_page: (a) => {
      if (a.runId !== 'run-2026-08-a1') return Promise.reject('LOCAL_RESULT_UNAVAILABLE');
      // A first page that says another follows when the flow gives a cursor for it.
      return { runId: a.runId, rows, nextCursor: a.cursor === null ? options.resultCursor ?? null : null };
    },
    get_review_suggestions: (a) => {
      const list = matching(a.query || { stage: 'all' });
      return { suggestions: list, nextCursor: null, revision: state.revision, summary: summary(list) };
    },
    review_run: (a) => {
      const s = state.suggestions.find((x) => x.suggestionId === a.decision.suggestionId);
      s.status = a.decision.action === 'accept' ? 'accepted' : a.decision.action === 'reject' ? 'rejected' : 'pending';
      state.revision++;
      return { runId: a.runId, revision: state.revision };
    },
    accept_pending_review_suggestions: (a) => new Promise((r) => setTimeout(() => {
      const list = matching(a.query).filter((s) => s.status === 'pending');
      if (list.length !== a.expectedPending) return r({ outcome: 'conflict', currentPending: list.length });
      list.forEach((s) => { s.status = 'accepted'; });
      state.revision++;
      r({ outcome: 'accepted', runId: a.runId, revision: state.revision, acceptedCount: list.length });
    }, 300)),
    export_local_result: () => true,
  };
  window.__fakeCalls = calls;
  // The commands whose answer has reached the page, in the order they arrived.
  const answered = [];
  window.__fakeAnswered = answered;
  const answer = (name, args) => {
    // Answers a flow sets for a command's next calls, in order: a value, or { fails: code }.
    const queued = options.answers?.[name];
    if (queued?.length) {
      const next = queued.shift();
      return next !== null && typeof next === 'object' && 'fails' in next ? Promise.reject(next.fails) : Promise.resolve(next);
    }
    const h = handlers[name];
    if (!h) return Promise.reject('UNKNOWN_COMMAND');
    try {
      return Promise.resolve(h(args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  // Commands a flow holds: their answer waits until the flow lets them go, so that what the page
  // shows while a command is under way can be looked at for as long as it takes.
  const held = new Map();
  window.__fakeHold = (name) => { if (!held.has(name)) held.set(name, []); };
  // Lets only the newest held call of `name` answer; the others stay held.
  window.__fakeReleaseLast = (name) => held.get(name)?.pop()?.();
  window.__fakeRelease = (name) => {
    const waiting = held.get(name) ?? [];
    held.delete(name);
    waiting.forEach((go) => go());
  };
  window.__LEDGROVE_IPC__ = {
    invoke(name, args) {
      calls.push({ name, args });
      const writing = name === 'create_vault_backup' ? {} : null;
      if (writing !== null) {
        Object.assign(unkept, { backup: true, writing });
        args = { ...args, [WRITING]: writing };
      }
      const reply = held.has(name) ? new Promise((go) => held.get(name).push(go)).then(() => answer(name, args)) : answer(name, args);
      reply.then(() => answered.push(name), () => answered.push(name));
      // A refused backup leaves nothing unkept.
      if (writing !== null) reply.catch(() => { if (unkept.writing === writing) Object.assign(unkept, { backup: false, writing: null }); });
      return reply;
    },
  };
})();
