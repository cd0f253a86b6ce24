// Walks the page's main flows in Debian's chromium against the built page and
// a fake native side, and saves screenshots as test artifacts.
// Usage: node run.mjs <built page folder> <screenshot folder> [<shard>/<shards>]
// With a shard, only the flows whose place in the list below falls to that shard are walked;
// with LEDGROVE_BROWSER_FLOW set to a flow's name, only that flow (at each of its sizes).
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = resolve(process.argv[2] ?? join(here, '../../dist'));
const shotDir = resolve(process.argv[3] ?? join(pageDir, '..', 'web-screenshots'));
const [shard, shards] = (process.argv[4] ?? '0/1').split('/').map(Number);
if (!(Number.isInteger(shard) && Number.isInteger(shards) && shards > 0 && shard >= 0 && shard < shards)) {
  console.log(`bad shard ${process.argv[4]}: expected <shard>/<shards> with 0 <= shard < shards`);
  process.exit(2);
}
let flowIndex = 0;
const onlyFlow = process.env.LEDGROVE_BROWSER_FLOW;
// Every flow's name, whichever shard walks it, so that a name no flow has is told apart from one
// that another shard walks.
const flowNames = new Set();
mkdirSync(shotDir, { recursive: true });
const fake = readFileSync(join(here, 'fake-native.js'), 'utf8');
const place = readFileSync(join(here, 'place.js'), 'utf8');
const seen = readFileSync(join(here, 'seen.js'), 'utf8');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };
const server = createServer((req, res) => {
  const rel = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^([/\\])+/, '');
  const file = join(pageDir, rel === '' ? 'index.html' : rel);
  if (!file.startsWith(pageDir) || !existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream',
    'content-security-policy': "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}/`;

// One browser for all flows; Playwright starts it on a fresh profile folder of
// its own (--user-data-dir) and removes it on close. Each flow gets a new context.
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--lang=pt-BR'];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });

// How long a flow waits for the page to show what it waits for before it fails: generous, since
// a loaded machine runs the page slowly, and spent only when the page never shows it.
const WAIT_MS = 30000;

const begun = Date.now();
let failures = 0;
let passed = 0;
const errors = [];
async function flow(name, size, body, options = {}) {
  flowNames.add(name);
  if (flowIndex++ % shards !== shard || (onlyFlow && name !== onlyFlow)) return;
  const context = await browser.newContext({ viewport: size, locale: 'pt-BR', timezoneId: 'America/Sao_Paulo' });
  await context.addInitScript(`window.__fakeOptions = ${JSON.stringify(options)};`);
  await context.addInitScript(fake);
  await context.addInitScript(place);
  await context.addInitScript(seen);
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const started = Date.now();
  page.on('pageerror', (e) => errors.push(`${name}: ${e.message}`));
  page.consoleLines = [];
  page.on('console', (m) => page.consoleLines.push(m.text()));
  const shot = (label) => page.screenshot({ path: join(shotDir, `${name}-${label}-${size.width}x${size.height}.png`) });
  try {
    await page.goto(origin);
    await page.evaluate(() => { window.__historyAtStart = history.length; });
    await body(page, shot);
    await assertNoOverflow(page);
    passed++;
    console.log(`ok   ${name} ${size.width}x${size.height} (${Date.now() - started} ms)`);
  } catch (e) {
    failures++;
    await shot('failure').catch(() => undefined);
    const at = (e.stack ?? '').split('\n').find((l) => l.includes('run.mjs')) ?? '';
    console.log(`FAIL ${name} ${size.width}x${size.height}: ${e.message.split('\n')[0]} ${at.trim()}`);
  } finally {
    await context.close();
  }
}
function expect(cond, what) {
  if (!cond) throw new Error(what);
}
// Returns once the page has drawn a frame on what its document holds now.
const painted = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
// Sets the window's size and returns once the page has handled it: its resize and media-query
// listeners have run (the page then notes the size on its document element) and a frame is drawn.
async function resize(page, size) {
  await page.setViewportSize(size);
  await page.waitForFunction((s) => document.documentElement.dataset.viewport === s, `${size.width}x${size.height}`)
    .catch(() => { throw new Error(`the page never laid itself out for ${size.width}x${size.height}`); });
  await painted(page);
}
// Goes to a section of the sidebar and returns once it is shown, with `ready` (a locator of what
// is read or measured next) visible in it and a frame drawn: the sections all stay in the page.
async function showSection(page, id, ready) {
  await page.getByTestId(`nav-${id}`).click();
  await page.locator(`[data-testid="nav-${id}"][aria-current="page"]`).waitFor();
  await ready.waitFor();
  await painted(page);
}
// The frame never scrolls sideways: the layout holds at the window's size.
async function assertNoOverflow(page) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth ||
    document.querySelector('.app-main').scrollWidth > document.querySelector('.app-main').clientWidth + 1);
  expect(!wide, 'content wider than the window');
}

// The pixels of a screenshot as drawn (chromium writes 8-bit RGB or RGBA, not interlaced), to
// judge what a shadow covers: no box reports where a box shadow falls.
function decodePng(png) {
  let width = 0;
  let height = 0;
  let bpp = 0;
  const data = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    const kind = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      expect(body[8] === 8 && (body[9] === 2 || body[9] === 6) && body[12] === 0, 'screenshot in an unexpected PNG form');
      bpp = body[9] === 6 ? 4 : 3;
    } else if (kind === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * bpp;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = y * (stride + 1) + 1;
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? out[y * stride + x - bpp] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? out[(y - 1) * stride + x - bpp] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = (raw[line + x] + predicted) & 255;
    }
  }
  return { width, height, rgb: (x, y) => out.subarray((y * width + x) * bpp, (y * width + x) * bpp + 3) };
}

// Everything in the window but the highlighted target and the card lies under the tour's
// shade: on a grid of points, no pixel outside those two keeps the page's light colours (the
// shade takes white down to about 130).
async function assertShadedOutsideTarget(page, what) {
  const boxes = () => page.evaluate(() => {
    const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
    const target = document.querySelector('.tour-target-highlight');
    return { target: target && box(target), card: box(document.querySelector('[data-testid="tour-coachmark"]')) };
  });
  for (let tries = 0; ; tries++) {
    const before = await boxes();
    const image = decodePng(await page.screenshot());
    const after = await boxes();
    // A smooth scroll still under way moves the target between the two reads: look again.
    if (JSON.stringify(before) !== JSON.stringify(after) && tries < 20) {
      await painted(page);
      continue;
    }
    expect(before.target !== null, `${what}: no highlighted target`);
    const near = (b, x, y, m) => x >= b.left - m && x <= b.right + m && y >= b.top - m && y <= b.bottom + m;
    const light = [];
    for (let i = 0; i < 32; i++) {
      for (let j = 0; j < 20; j++) {
        const x = Math.floor(((i + 0.5) * image.width) / 32);
        const y = Math.floor(((j + 0.5) * image.height) / 20);
        if (near(before.target, x, y, 6) || near(before.card, x, y, 12)) continue;
        if (Math.max(...image.rgb(x, y)) > 200) light.push(`(${x}, ${y})`);
      }
    }
    expect(light.length === 0, `${what}: not shaded at ${light.length} points, e.g. ${light.slice(0, 5).join(' ')}`);
    return;
  }
}

// Runs `look` while the fake's answer to the command `name` is held back: what the page shows
// while the command is under way stays on screen until the flow has seen it.
async function whileHeld(page, name, start, look) {
  await page.evaluate((n) => window.__fakeHold(n), name);
  try {
    await start();
    await look();
  } finally {
    await page.evaluate((n) => window.__fakeRelease(n), name);
  }
}

async function signIn(page, shot) {
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  expect(await page.getByTestId('nav-conta').isDisabled(), 'Conta e sessão enabled without a session');
  await page.getByLabel('Raiz do CNPJ').fill('12345678');
  if (shot) await shot('signin');
  await whileHeld(page, 'begin_login', () => page.getByTestId('login').click(),
    () => page.getByText('A aprovação ainda está pendente.').waitFor());
  await page.getByRole('dialog', { name: 'Você autoriza métricas de uso?' }).waitFor();
  if (shot) await shot('consent');
  await page.keyboard.press('Escape');
  expect(await page.getByRole('dialog', { name: 'Você autoriza métricas de uso?' }).isVisible(), 'Escape closed the consent question');
  await page.getByRole('button', { name: 'Agora não' }).click();
  await page.getByTestId('import-wizard-select').waitFor();
}

// Each "Fonte" field starts with its file's handle and shows all of it, in a table that needs no
// sideways scroll: nothing of a handle a script reads there is cut.
async function assertHandlesWhole(page) {
  const fields = await page.locator('input[aria-label^="Identificador da fonte de "]').evaluateAll((list) => list.map((f) => {
    const r = f.getBoundingClientRect();
    const wrap = f.closest('.table-wrap');
    return { value: f.value, scrollWidth: f.scrollWidth, clientWidth: f.clientWidth, right: r.right,
      inside: r.left >= wrap.getBoundingClientRect().left && r.right <= Math.min(wrap.getBoundingClientRect().right, window.innerWidth),
      wrapScrolls: wrap.scrollWidth > wrap.clientWidth };
  }));
  expect(fields.length === 2, `${fields.length} source fields`);
  for (const f of fields) {
    expect(/^input-[A-Za-z0-9_-]{24}$/.test(f.value), `source field starts with ${f.value}`);
    expect(f.scrollWidth <= f.clientWidth, `handle ${f.value} cut: ${f.scrollWidth} px in a ${f.clientWidth} px field`);
    expect(f.inside && !f.wrapScrolls, `handle ${f.value} outside the table's view (right edge at ${f.right})`);
  }
}

// Selects the two files and maps them (the ledger with its columns, the statement), up to an
// enabled "Confirmar mapeamento"; answers that button.
async function mapBothSources(page) {
  await page.getByRole('button', { name: 'Selecionar arquivos' }).click();
  await page.getByRole('heading', { name: 'Mapear fontes' }).waitFor();
  const confirm = page.getByTestId('confirm-sources');
  expect(await confirm.isDisabled(), 'confirm enabled before roles');
  await page.getByLabel('Papel da fonte de razao-agosto.csv').selectOption('erp');
  await page.getByLabel('Papel da fonte de extrato-itau-agosto.ofx').selectOption('bank');
  await page.getByLabel('Coluna de data da fonte de razao-agosto.csv').fill('data');
  await page.getByLabel('Coluna de valor da fonte de razao-agosto.csv').fill('valor');
  await page.getByLabel('Coluna de referência da fonte de razao-agosto.csv').fill('documento');
  await page.getByLabel('Estabelecimento da fonte de razao-agosto.csv').fill('12345678000195');
  return confirm;
}

// The wizard at its bank window, with a window of 31 days typed and its start enabled.
async function toBankWindow(page, shot) {
  await signIn(page, null);
  const confirm = await mapBothSources(page);
  await assertHandlesWhole(page);
  await shot('map');
  await confirm.click();
  await page.getByTestId('compatibility-status').getByText('Fontes compatíveis.').waitFor();
  await page.getByTestId('erp-bank-stage').waitFor();
  await shot('compatibility');
  await page.getByRole('button', { name: 'Continuar' }).click();
  await page.getByRole('heading', { name: 'Janela bancária', level: 2 }).waitFor();
  await page.locator('#window-from').fill('2026-08-03');
  await page.locator('#window-to').fill('2026-09-03');
  await page.getByText('A janela bancária não pode passar de 31 dias. Ajuste as datas.').waitFor();
  expect(await page.getByTestId('start-run').isDisabled(), 'start enabled with a 32-day window');
  await page.locator('#window-to').fill('2026-09-02');
  await page.getByText('31 dias').waitFor();
  await shot('window');
}

async function throughToReview(page, shot) {
  await toBankWindow(page, shot);
  await whileHeld(page, 'prepare_run', () => page.getByTestId('start-run').click(), async () => {
    await page.getByTestId('start-run').waitFor();
    expect(await page.getByTestId('start-run').isDisabled(), 'start stays enabled while preparing');
  });
  await page.getByTestId('run-progress').waitFor();
  await page.getByTestId('run-id').getByText('run-2026-08-a1').waitFor();
  await shot('progress');
  await page.getByTestId('result-review').waitFor();
  await page.getByTestId('run-sync').getByText('Execução confirmada no controle central.').waitFor();
  const prepares = await page.evaluate(() => window.__fakeCalls.filter((c) => c.name === 'prepare_run').length);
  expect(prepares === 1, `prepared ${prepares} runs`);
}

async function reviewFlow(page, shot) {
  await throughToReview(page, shot);
  // A narrow window shows one panel at a time behind tabs.
  if (page.viewportSize().width <= 1100) {
    await page.getByTestId('review-tab-lancamentos').focus();
    await page.keyboard.press('ArrowRight');
    expect(await page.getByTestId('review-tab-sugestoes').getAttribute('aria-selected') === 'true', 'arrow key did not switch tabs');
  }
  await page.getByRole('button', { name: 'Aceitar pendentes da consulta (3)' }).waitFor();
  await shot('review');
  const search = page.locator('#review-search');
  await search.fill('a');
  await page.getByText('Digite ao menos 2 caracteres. A busca ainda não foi aplicada.').waitFor();
  await search.fill('ACAO');
  await page.locator('mark', { hasText: 'Ação' }).waitFor();
  await page.getByRole('button', { name: 'Limpar busca' }).click();
  await page.getByTestId('suggestion-sg-2').waitFor();
  await page.getByRole('button', { name: /^Aceitar Sugestão 2 de 4/ }).click();
  await page.getByText('Decisão registrada.').waitFor();
  const bulk = page.getByRole('button', { name: 'Aceitar pendentes da consulta (2)' });
  await bulk.click();
  const dialog = page.getByRole('dialog', { name: 'Aceitar 2 sugestões pendentes?' });
  await dialog.waitFor();
  await dialog.getByText('R$ 7.121,00').waitFor();
  // Shift+Tab as the program's window sends it (key "Unidentified", code "Tab") on the first
  // button goes to the last; Escape then gives the focus back to the bulk button.
  await page.evaluate(() => document.activeElement?.dispatchEvent(new KeyboardEvent('keydown',
    { key: 'Unidentified', code: 'Tab', keyCode: 9, shiftKey: true, bubbles: true, cancelable: true })));
  expect(await dialog.getByRole('button', { name: 'Aceitar 2 sugestões' }).evaluate((b) => b === document.activeElement),
    'an unnamed Shift+Tab did not go to the last button');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  expect(await bulk.evaluate((b) => b === document.activeElement), 'Escape did not give the focus back to the bulk button');
  await bulk.click();
  await dialog.getByText('R$ 7.121,00').waitFor();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => document.activeElement?.closest('[role=dialog]') !== null), 'focus left the dialog');
  await shot('bulk');
  await dialog.getByRole('button', { name: 'Aceitar 2 sugestões' }).click();
  await page.getByText('2 sugestões aceitas. Nenhuma fora do filtro foi alterada.').waitFor();
  expect(!(await dialog.isVisible()), 'dialog still open after accepting');
  await page.getByRole('button', { name: 'Nenhuma pendente nesta consulta' }).waitFor();
  expect(await page.evaluate(() => document.activeElement?.textContent?.includes('Sugestões de conciliação') ||
    document.activeElement?.textContent?.includes('Nenhuma pendente')), 'focus not given back after the dialog');
  await page.getByTestId('export-csv').click();
  await page.getByText('Exportação concluída no destino escolhido.').waitFor();
  await shot('review-done');
}

async function localResultsFlow(page, shot) {
  await signIn(page, null);
  await page.getByTestId('nav-resultados').click();
  await page.getByText('Nenhum resultado aberto ainda.').waitFor();
  await page.getByLabel('Identificador da execução').fill('  run-2026-08-a1 ');
  await page.getByRole('button', { name: 'Abrir resultado' }).click();
  await page.getByText('3 itens nesta página').waitFor();
  await page.getByText('Resultado local carregado.').waitFor();
  // The export buttons stay together, side by side in the bar, in the order CSV, XLSX, JSON.
  const exports = await page.getByRole('group', { name: 'Exportar resultado' }).getByRole('button').evaluateAll((list) => list.map((b) => {
    const r = b.getBoundingClientRect();
    return { label: b.textContent.trim(), left: r.left, right: r.right, top: r.top };
  }));
  expect(exports.map((b) => b.label).join(', ') === 'Exportar CSV, Exportar XLSX, Exportar JSON', `export buttons ${exports.map((b) => b.label)}`);
  for (let i = 1; i < exports.length; i++) {
    const gap = exports[i].left - exports[i - 1].right;
    expect(exports[i].top === exports[0].top && gap >= 0 && gap <= 12, `"${exports[i - 1].label}" and "${exports[i].label}" ${gap} px apart`);
  }
  await shot('local-results');
  await page.getByRole('button', { name: 'Exportar JSON' }).click();
  await page.getByText('Exportação concluída no destino escolhido.').waitFor();
  await page.getByLabel('Identificador da execução').fill('outra-execucao');
  await page.getByRole('button', { name: 'Abrir resultado' }).click();
  await page.getByText('Não foi possível abrir este resultado local.').waitFor();
  await page.getByRole('button', { name: 'Encerrar sessão' }).first().click();
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  await showSection(page, 'resultados', page.getByLabel('Identificador da execução'));
  expect((await page.getByLabel('Identificador da execução').inputValue()) === '', 'results screen kept its run id after sign-out');
}

// What `region` shows is seen: it lies inside the window and the area it is drawn in (the main
// area, or a row of the frame), clear of the action bar, and is the element drawn at its own
// points. Fails naming what hides it.
async function assertSeen(region, text, what) {
  const seen = await region.evaluate((shown) => {
    const r = shown.getBoundingClientRect();
    const main = shown.closest('.app-main, .app-answer, .app-bar').getBoundingClientRect();
    const bar = Array.from(document.querySelectorAll('.action-bar')).map((b) => b.getBoundingClientRect()).find((b) => b.height > 0);
    const points = [[r.left + 4, r.top + 4], [(r.left + r.right) / 2, (r.top + r.bottom) / 2], [r.right - 4, r.bottom - 4]];
    const covered = points.filter(([x, y]) => !shown.contains(document.elementFromPoint(x, y)));
    return { top: Math.round(r.top), bottom: Math.round(r.bottom), barTop: bar ? Math.round(bar.top) : null,
      inside: r.height > 0 && r.left >= 0 && r.right <= window.innerWidth && r.top >= main.top && r.bottom <= Math.min(main.bottom, window.innerHeight),
      clear: !bar || r.bottom <= bar.top || shown.closest('.action-bar') !== null, covered: covered.length };
  });
  expect(seen.inside, `${what}: "${text}" out of view (y ${seen.top} to ${seen.bottom})`);
  expect(seen.clear, `${what}: "${text}" under the action bar (y ${seen.bottom}, the bar's top at ${seen.barTop})`);
  expect(seen.covered === 0, `${what}: "${text}" covered at ${seen.covered} of its points`);
}
// Nothing lies over what the person needs next: `region` (the answer just given) is whole in the
// window and drawn at its own centre, where the person is, and every button and field of the
// window, brought into view with the least scroll, is drawn at its own centre (seen.js).
async function assertScreenSeen(page, region, what) {
  const answer = await region.evaluate((e) => window.__ledgroveSeen.whole(e));
  const controls = await page.evaluate(() => window.__ledgroveSeen.controls());
  const problems = [...answer.problems, ...controls.problems];
  expect(controls.checked > 0, `${what}: no control drawn`);
  expect(problems.length === 0, `${what}: ${problems.length} covered: ${problems.slice(0, 3).join('; ')}`);
}
// A button's answer is seen where the user is: once `button` is pressed and the live region
// reads `text`, the region is seen (assertSeen); and, unless the answer brings something new into
// view (`keepsPlace` false), the user's place is kept: the row shown nearest the middle of the
// main area before the press (place.js) is where it was on the screen, and is said to be gone or
// hidden if it is.
async function assertAnswerSeen(page, button, region, text, what, { keepsPlace = true } = {}) {
  // The user presses the button where they see it: scrolled into view and clear of what is over it.
  await button.hover();
  await painted(page);
  const before = await page.evaluate(() => window.__ledgrovePlace.keep());
  expect(before.error === undefined, `${what}: the user's place: ${before.error}`);
  await button.click();
  await region.getByText(text, { exact: true }).waitFor();
  await painted(page);
  const after = await page.evaluate(() => window.__ledgrovePlace.measure());
  await assertSeen(region, text, what);
  await assertScreenSeen(page, region, what);
  if (!keepsPlace) return;
  expect(after.error === undefined, `${what}: the list's place is lost: ${after.error}`);
  expect(Math.abs(after.top - before.top) <= 1, `${what}: the list moved on the screen: ${before.what} from y ${before.top} to ${after.top}`);
}
// Brings `target` into view with the least scroll, as a person reaching for it does (none when it
// is in view already), and returns once a frame is drawn there.
async function reach(target) {
  await target.evaluate((e) => e.scrollIntoView({ block: 'nearest', inline: 'nearest' }));
  await painted(target.page());
}
// Scrolls the main area to a fraction of its height, as a user reading a long list does, and
// returns once a frame is drawn there.
async function scrollMain(page, fraction) {
  const top = await page.locator('.app-main').evaluate((m, f) => {
    m.scrollTop = Math.round((m.scrollHeight - m.clientHeight) * f);
    return m.scrollTop;
  }, fraction);
  expect(fraction === 0 || top > 0, 'the screen is too short to scroll');
  await painted(page);
}

// Every answer of "Resultados locais" over a long result: the open, three exports (done, the
// dialog cancelled, failed) and two stops (done, refused), each seen without moving the list.
async function localResultsAnswersFlow(page, shot) {
  await signInQuiet(page);
  await showSection(page, 'resultados', page.getByLabel('Identificador da execução'));
  const answer = page.getByTestId('local-results-message');
  await page.getByLabel('Identificador da execução').fill('run-2026-08-a1');
  // The open brings the rows where the empty screen was.
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Abrir resultado' }), answer, 'Resultado local carregado.', 'open', { keepsPlace: false });
  await page.getByText('60 itens nesta página').waitFor();
  await shot('results-opened');
  await scrollMain(page, 0.5);
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Exportar CSV' }), answer,
    'Exportação concluída no destino escolhido.', 'export in the middle of the rows');
  await shot('results-exported-scrolled');
  await scrollMain(page, 1);
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Exportar XLSX' }), answer,
    'Exportação cancelada. Nenhum arquivo foi publicado.', 'cancelled export at the end');
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Exportar JSON' }), answer,
    'A exportação falhou antes de publicar um arquivo.', 'failed export at the end');
  await shot('results-export-failed-end');
  await scrollMain(page, 0);
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Parar execução' }), answer,
    'Parada local confirmada. A liberação central só é confirmada após o envio do evento.', 'stop');
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Parar execução' }), answer,
    'A parada não foi confirmada. Mantenha o aplicativo aberto e tente novamente.', 'refused stop');
  await shot('results-stop-refused');
  await page.getByLabel('Identificador da execução').fill('outra-execucao');
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Abrir resultado' }), answer,
    'Não foi possível abrir este resultado local.', 'failed open');
}

// The review's export answers over a long result, seen from the end of the list.
async function reviewAnswersFlow(page, shot) {
  await throughToReview(page, (label) => (label === 'map' ? shot('map') : undefined));
  const answer = page.locator('.app [data-testid="review-message"]');
  await page.getByRole('table', { name: 'Itens do resultado' }).locator('tbody tr').nth(59).waitFor();
  await scrollMain(page, 1);
  await assertAnswerSeen(page, page.getByTestId('export-csv'), answer,
    'Exportação concluída no destino escolhido.', 'export at the end of the review');
  await shot('review-exported-end');
  await assertAnswerSeen(page, page.getByTestId('export-xlsx'), answer, 'Exportação cancelada.', 'cancelled export at the end of the review');
  await scrollMain(page, 0.5);
  await assertAnswerSeen(page, page.getByTestId('export-json'), answer,
    'A exportação falhou antes de publicar um arquivo.', 'failed export in the middle of the review');
  await shot('review-export-failed-middle');
  await scrollMain(page, 0);
  await assertAnswerSeen(page, page.getByTestId('export-csv'), answer,
    'Exportação concluída no destino escolhido.', 'export at the top of the review');
  // A decision, then the acceptance of every pending suggestion, answered in the suggestions' panel.
  if (page.viewportSize().width <= 1100) await page.getByTestId('review-tab-sugestoes').click();
  await assertAnswerSeen(page, page.getByRole('button', { name: /^Aceitar Sugestão 1 de 4/ }), answer, 'Decisão registrada.', 'a decision');
  await page.getByRole('button', { name: 'Aceitar pendentes da consulta (2)' }).click();
  await page.getByRole('dialog', { name: 'Aceitar 2 sugestões pendentes?' }).getByRole('button', { name: 'Aceitar 2 sugestões' }).click();
  const notice = page.locator('.app .review-notice');
  await notice.getByText('2 sugestões aceitas. Nenhuma fora do filtro foi alterada.').waitFor();
  await painted(page);
  await assertScreenSeen(page, notice, 'the bulk acceptance');
  await shot('review-bulk-accepted');
}

// The bulk acceptance's answer is seen whatever the review does around the press: pressed as
// soon as the suggestions are counted, the result's rows still arriving (they land above the
// suggestions where the panels are stacked, after the answer is drawn), and pressed again with
// the rows there and the screen scrolled to its end first. Each time, once the acceptance and
// the loads it starts have all been answered, the notice is whole in the window and drawn at its
// centre, and every control brought into view is drawn at its own.
async function reviewBulkAnswersFlow(page, shot) {
  await page.evaluate(() => window.__fakeHold('get_result_page'));
  await throughToReview(page, () => undefined);
  if (page.viewportSize().width <= 1100) await page.getByTestId('review-tab-sugestoes').click();
  const notice = page.locator('.app .review-notice');
  // Behind its tab in a narrow window, where the role lookup does not find it.
  const rows = page.locator('.app table[aria-label="Itens do resultado"] tbody tr');
  const settled = () => page.waitForFunction(() => {
    const calls = window.__fakeCalls.filter((c) => ['get_result_page', 'get_review_suggestions'].includes(c.name)).length;
    const answered = window.__fakeAnswered.filter((n) => ['get_result_page', 'get_review_suggestions'].includes(n)).length;
    return calls === answered;
  });
  for (const [pass, pending] of [['the rows still arriving', 3], ['the screen scrolled to its end', 2]]) {
    const bulk = page.getByRole('button', { name: `Aceitar pendentes da consulta (${pending})` });
    await bulk.waitFor();
    if (pass === 'the screen scrolled to its end') await page.locator('.app-main').evaluate((m) => { m.scrollTop = m.scrollHeight; });
    await reach(bulk);
    await bulk.click();
    await page.getByRole('dialog').getByRole('button', { name: `Aceitar ${pending} sugestões` }).click();
    await notice.getByText(`${pending} sugestões aceitas. Nenhuma fora do filtro foi alterada.`).waitFor();
    await page.evaluate(() => window.__fakeRelease('get_result_page'));
    await rows.nth(59).waitFor({ state: 'attached' });
    await settled();
    await painted(page);
    await assertScreenSeen(page, notice, `the bulk acceptance, ${pass}`);
    await shot(`bulk-${pending}`);
    if (pending === 2) break;
    // Two suggestions pending again for the second pass.
    for (const n of [1, 2]) {
      await page.getByRole('button', { name: new RegExp(`^Desfazer Sugestão ${n} de 4`) }).click();
      await page.getByRole('button', { name: new RegExp(`^Aceitar Sugestão ${n} de 4`) }).waitFor();
    }
  }
}

// "Próxima página" shows the page it loaded: its first row is brought into view under the
// table's head row, in the review (with the suggestions' panel below the rows, or behind a tab)
// and in "Resultados locais".
async function nextPageFlow(page, shot) {
  const assertFirstRowSeen = async (rows, what) => {
    await painted(page);
    const first = await rows.first().evaluate((e) => [e.closest('table').tHead, e].flatMap((x) => window.__ledgroveSeen.whole(x).problems));
    expect(first.length === 0, `${what}: the new page's first row is not seen under the head row: ${first.join('; ')}`);
  };
  await throughToReview(page, () => undefined);
  const reviewRows = page.getByRole('table', { name: 'Itens do resultado' }).locator('tbody tr');
  await reviewRows.nth(59).waitFor();
  const reviewNext = page.getByTestId('result-review').getByRole('button', { name: 'Próxima página' });
  await reviewNext.click();
  await reviewNext.waitFor({ state: 'detached' });
  await assertFirstRowSeen(reviewRows, 'review');
  await shot('review-next-page');
  await showSection(page, 'resultados', page.getByLabel('Identificador da execução'));
  await page.getByLabel('Identificador da execução').fill('run-2026-08-a1');
  await page.getByRole('button', { name: 'Abrir resultado' }).click();
  await page.getByText('60 itens nesta página').waitFor();
  const resultsNext = page.locator('.app-main section:has(#local-run-id)').getByRole('button', { name: 'Próxima página' });
  await resultsNext.click();
  await resultsNext.waitFor({ state: 'detached' });
  await assertFirstRowSeen(page.locator('tbody[aria-label="Linhas do resultado local"] tr'), 'Resultados locais');
  await shot('results-next-page');
}

// Where the focused control is drawn: whole inside the window, and clear, with the focus ring
// around it, of what stays in place while the main area scrolls (the title bar, the action bar,
// the answer, the review's tab strip) unless it is part of it.
function focusPlace() {
  const a = document.activeElement;
  if (a === null || a === document.body) return { left: true };
  const r = a.getBoundingClientRect();
  // The ring is drawn 2 px outside the control and 3 px wide, but inside the title bar's buttons.
  const ring = a.closest('.app-top') === null ? 5 : 0;
  const held = [...document.querySelectorAll('.app-top, .app-strip, .app-answer, .app-bar')]
    .filter((h) => !h.contains(a)).map((h) => ({ name: h.className, box: h.getBoundingClientRect() }))
    .filter((h) => h.box.height > 0);
  const under = held.find((h) => r.left - ring < h.box.right && r.right + ring > h.box.left && r.top - ring < h.box.bottom &&
    r.bottom + ring > h.box.top);
  const name = ((a.getAttribute('aria-label') ?? a.id) || a.textContent.trim().slice(0, 60)).replace(/\s/g, ' ');
  const inside = r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
  return { left: false, name, top: Math.round(r.top), bottom: Math.round(r.bottom),
    problem: !inside ? 'out of the window' : under ? `under "${under.name}" (y ${Math.round(under.box.top)} to ${Math.round(under.box.bottom)})` : null };
}
// Tabs through every stop of the page, forwards from its start and then backwards from its end,
// and asks each focused control to be seen (focusPlace); gives the names of the stops.
async function tabThrough(page, what) {
  for (let i = 0; !(await page.evaluate(focusPlace)).left; i++) {
    expect(i < 300, `${what}: the focus never leaves the page`);
    await page.keyboard.press('Tab');
  }
  const walks = {};
  for (const key of ['Tab', 'Shift+Tab']) {
    walks[key] = [];
    for (;;) {
      await page.keyboard.press(key);
      const at = await page.evaluate(focusPlace);
      if (at.left) break;
      walks[key].push(at.name);
      expect(walks[key].length < 300, `${what}: ${key} never leaves the page`);
      expect(at.problem === null, `${what}: ${key} stop ${walks[key].length}, "${at.name}" (y ${at.top} to ${at.bottom}), is ${at.problem}`);
    }
  }
  expect(walks.Tab.length === walks['Shift+Tab'].length, `${what}: ${walks.Tab.length} stops forwards, ${walks['Shift+Tab'].length} backwards`);
  return walks.Tab;
}

// A control cut by the edge of the main area's view that a row of its own (the answer's line, the
// action bar, the tab strip) lies beside is brought whole into view, clear of that row, when the
// keyboard reaches it: the main area is scrolled until `target` straddles that edge (`held`, a
// row of the frame), the focus is put on `from` without scrolling, and `key` moves it on.
async function assertReachedClear(page, { target, from, key, held, what }) {
  const main = page.locator('.app-main');
  const cut = await main.evaluate((m, { t, h }) => {
    const row = document.querySelector(h).getBoundingClientRect();
    const view = m.getBoundingClientRect();
    const edge = row.top >= view.bottom - 1 ? view.bottom : view.top;
    const r = document.querySelector(t).getBoundingClientRect();
    m.scrollTop += (r.top + r.bottom) / 2 - edge;
    const now = document.querySelector(t).getBoundingClientRect();
    return row.height > 0 && now.top < edge && now.bottom > edge;
  }, { t: target, h: held });
  expect(cut, `${what}: the screen cannot be scrolled to cut the control by the edge beside "${held}"`);
  await page.locator(from).evaluate((e) => e.focus({ preventScroll: true }));
  await page.keyboard.press(key);
  const at = await page.evaluate(focusPlace);
  const reached = await page.locator(target).evaluate((e) => e === document.activeElement);
  expect(reached, `${what}: ${key} reached "${at.name}"`);
  expect(at.problem === null, `${what}: "${at.name}" (y ${at.top} to ${at.bottom}) is ${at.problem}`);
}
const suggestionButton = (n, action) => `[data-testid="suggestion-sg-${n}"] [data-testid="${action}-suggestion"]`;

// Every stop of the review over a long result, with an answer shown: wide with both panels, and
// narrow with "Sugestões" selected.
async function reviewFocusFlow(page, shot) {
  await throughToReview(page, () => undefined);
  await page.getByRole('table', { name: 'Itens do resultado' }).locator('tbody tr').nth(59).waitFor();
  await page.getByTestId('export-csv').click();
  await page.locator('.app [data-testid="review-message"]').getByText('Exportação concluída no destino escolhido.').waitFor();
  if (page.viewportSize().width <= 1100) await page.getByTestId('review-tab-sugestoes').click();
  await page.getByRole('button', { name: /^Desfazer Sugestão 4 de 4/ }).waitFor();
  const stops = await tabThrough(page, 'review');
  for (const name of ['review-search', 'Desfazer Sugestão 4 de 4, ERP → banco R$ 98,00', 'Exportar resultado em JSON']) {
    expect(stops.includes(name), `review: "${name}" not among the stops`);
  }
  await assertReachedClear(page, { target: suggestionButton(3, 'accept'), from: suggestionButton(2, 'reject'), key: 'Tab',
    held: '.app-answer', what: 'review, by the answer' });
  await shot('review-focus-from-under-answer');
  // Above the view: under the tab strip in a narrow window, the title bar in a wide one.
  await assertReachedClear(page, { target: suggestionButton(2, 'reject'), from: suggestionButton(3, 'accept'), key: 'Shift+Tab',
    held: page.viewportSize().width <= 1100 ? '.app-strip' : '.app-top', what: 'review, at the top of the view' });
  await shot('review-focus-from-under-top');
}

// A click at the middle of "Lançamentos" selects it, wherever the list is scrolled: the strip is a
// row of its own above the main area, which ends under it, and nothing is drawn over it.
async function reviewTabClickFlow(page, shot) {
  await throughToReview(page, () => undefined);
  await page.getByTestId('export-csv').click();
  await page.locator('.app [data-testid="review-message"]').getByText('Exportação concluída no destino escolhido.').waitFor();
  const lancamentos = page.getByTestId('review-tab-lancamentos');
  for (const at of [0, 0.5, 1]) {
    await page.getByTestId('review-tab-sugestoes').click();
    await page.getByTestId('suggestion-sg-1').waitFor();
    await scrollMain(page, at);
    const hit = await page.locator('.app-main').evaluate((m) => {
      const t = document.querySelector('[data-testid="review-tab-lancamentos"]').getBoundingClientRect();
      const x = (t.left + t.right) / 2;
      const y = (t.top + t.bottom) / 2;
      const e = document.elementFromPoint(x, y);
      return { x, y, tab: e?.closest('[role="tab"]')?.id ?? null, what: e?.className ?? null,
        apart: t.bottom <= m.getBoundingClientRect().top };
    });
    expect(hit.apart, `scrolled to ${at * 100} %: the strip lies inside the main area`);
    expect(hit.tab === 'review-tab-lancamentos', `scrolled to ${at * 100} %: a click at the middle of "Lançamentos" lands on "${hit.what}"`);
    if (at === 0.5) await shot('review-strip-scrolled');
    await page.mouse.click(hit.x, hit.y);
    expect(await lancamentos.getAttribute('aria-selected') === 'true', `scrolled to ${at * 100} %: the click did not select "Lançamentos"`);
  }
}

// Sets the window's size and waits for the page to have handled it: the narrow layout's media
// query has changed and a frame has been drawn since.
async function resizeAcross(page, size) {
  const changes = await page.evaluate((narrow) => {
    const q = window.matchMedia('(max-width: 1100px)');
    if (q.matches === narrow) return false;
    window.__layoutChanged = new Promise((done) => q.addEventListener('change',
      () => requestAnimationFrame(() => requestAnimationFrame(() => done())), { once: true }));
    return true;
  }, size.width <= 1100);
  expect(changes, `${size.width} px wide is the layout the page already has`);
  await page.setViewportSize(size);
  await page.evaluate(() => window.__layoutChanged);
}
// A layout change that hides the focused control moves the focus to one that is shown.
async function reviewResizeFlow(page, shot) {
  await throughToReview(page, () => undefined);
  // In this order each case starts from the size the one before left.
  const cases = [
    { what: 'narrowed with the search field focused', to: { width: 960, height: 520 }, focus: () => page.locator('#review-search').focus() },
    { what: 'widened with "Lançamentos" focused', to: { width: 1229, height: 691 }, focus: async () => {
      await page.getByTestId('review-tab-sugestoes').click();
      await page.keyboard.press('ArrowLeft');
    } },
    { what: 'narrowed with a suggestion\'s button focused while "Lançamentos" is selected', to: { width: 960, height: 520 },
      focus: () => page.getByRole('button', { name: /^Desfazer Sugestão 4 de 4/ }).focus() },
    { what: 'widened with "Sugestões" focused', to: { width: 1520, height: 960 }, focus: () => page.getByTestId('review-tab-sugestoes').click() },
  ];
  for (const c of cases) {
    await c.focus();
    const before = await page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute('aria-label'));
    await resizeAcross(page, c.to);
    const now = await page.evaluate(() => {
      const a = document.activeElement;
      return { body: a === null || a === document.body, shown: a !== null && a.checkVisibility(),
        inReview: a?.closest('[data-testid="result-review"]') !== null, name: a?.id || a?.getAttribute('aria-label') || a?.tagName };
    });
    expect(!now.body, `${c.what} (${before}): the focus fell to the page's body`);
    expect(now.shown && now.inReview, `${c.what} (${before}): the focus is on "${now.name}", not shown in the review`);
    await shot(`review-resized-${cases.indexOf(c) + 1}-focus`);
  }
}

// Every stop of "Resultados locais" over a long first page, with an answer shown.
async function localResultsFocusFlow(page, shot) {
  await signInQuiet(page);
  await page.getByTestId('nav-resultados').click();
  await page.getByLabel('Identificador da execução').fill('run-2026-08-a1');
  await page.getByRole('button', { name: 'Abrir resultado' }).click();
  await page.getByText('60 itens nesta página').waitFor();
  await page.getByRole('button', { name: 'Exportar CSV' }).click();
  await page.getByTestId('local-results-message').getByText('Exportação concluída no destino escolhido.').waitFor();
  const stops = await tabThrough(page, 'local results');
  expect(stops.includes('Próxima página'), 'local results: "Próxima página" not among the stops');
  const next = '.app-main .pager button';
  const stop = 'section:has(#local-run-id) [aria-label="Ações do resultado"] button';
  await assertReachedClear(page, { target: next, from: stop, key: 'Tab', held: '.app-answer', what: 'local results, by the answer' });
  await shot('results-focus-from-under-answer');
}

async function keyboardFlow(page) {
  // Sign-in by keyboard alone: the field, then Enter.
  await page.getByLabel('Raiz do CNPJ').focus();
  await page.keyboard.type('12345678');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Permitir' }).waitFor();
  await page.keyboard.press('Tab');
  const label = await page.evaluate(() => document.activeElement?.textContent);
  expect(label === 'Agora não' || label === 'Permitir', `focus outside the consent question: ${label}`);
}

// Secrets shown once: the fake native side answers with these, and the page
// must never put them in a log, a store, the address or the history.
const RECOVERY_KEY = '0A1B-2C3D-4E5F-6071-8293-A4B5-C6D7-E8F9-0011-2233-4455-6677-8899-AABB-CCDD-EEFF';
const API_TOKEN = 'tOkEn_' + 'q7Z9-x'.repeat(6) + 'K';

async function assertSecretNotKept(page, secret, what) {
  const found = await page.evaluate((s) => {
    const inStore = (st) => Array.from({ length: st.length }, (_, i) => st.key(i)).some((k) => k.includes(s) || (st.getItem(k) ?? '').includes(s));
    return {
      storage: inStore(localStorage) || inStore(sessionStorage),
      address: decodeURIComponent(location.href).includes(s),
      history: history.length !== window.__historyAtStart || JSON.stringify(history.state ?? null).includes(s),
      calls: JSON.stringify(window.__fakeCalls).includes(s),
    };
  }, secret);
  for (const [where, leaked] of Object.entries(found)) expect(!leaked, `${what} reached ${where}`);
  expect(!page.consoleLines.some((l) => l.includes(secret)), `${what} reached the console`);
}
async function assertSecretGone(page, secret, what) {
  const shown = await page.evaluate((s) => document.documentElement.outerHTML.includes(s) ||
    Array.from(document.querySelectorAll('input, textarea')).some((i) => i.value.includes(s)), secret);
  expect(!shown, `${what} still on the page`);
}

// The whole key shows in its field: nothing of it is scrolled out of sight.
async function assertKeyWhole(page, what) {
  const f = await page.locator('#backup-recovery-key-value').evaluate((e) => ({
    scrollWidth: e.scrollWidth, clientWidth: e.clientWidth, scrollHeight: e.scrollHeight, clientHeight: e.clientHeight }));
  expect(f.scrollWidth <= f.clientWidth && f.scrollHeight <= f.clientHeight,
    `${what}: the recovery key is cut (content ${f.scrollWidth}x${f.scrollHeight}, field ${f.clientWidth}x${f.clientHeight})`);
}

// A secret just shown is whole inside the main area's visible part, not below the fold. The page
// brings it into view once it has drawn it: this waits, frame by frame, for that.
async function assertWholeInView(page, testId, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const r = await page.getByTestId(testId).evaluate((e) => {
      const box = e.getBoundingClientRect();
      const main = document.querySelector('.app-main').getBoundingClientRect();
      return { top: box.top, bottom: box.bottom, mainTop: main.top, mainBottom: Math.min(main.bottom, window.innerHeight) };
    });
    const whole = r.top >= r.mainTop - 0.5 && r.bottom <= r.mainBottom + 0.5;
    if (whole) return;
    expect(Date.now() < deadline,
      `${what} not whole in view (${Math.round(r.top)}..${Math.round(r.bottom)} in ${Math.round(r.mainTop)}..${Math.round(r.mainBottom)})`);
    await painted(page);
  }
}

async function signInQuiet(page, root = '12345678') {
  await page.getByLabel('Raiz do CNPJ').fill(root);
  await page.getByTestId('login').click();
  await page.getByRole('dialog', { name: 'Você autoriza métricas de uso?' }).getByRole('button', { name: 'Agora não' }).click();
  await page.getByTestId('import-wizard-select').waitFor();
}

async function backupFlow(page, shot) {
  await signInQuiet(page);
  await page.getByTestId('nav-backup').click();
  await page.getByTestId('backup-panel').waitFor();
  expect(await page.getByTestId('backup-start').isDisabled(), 'backup enabled without a destination');
  await shot('backup');
  // By keyboard: the destination button, then the backup itself.
  await page.getByTestId('backup-destination').focus();
  await page.keyboard.press('Enter');
  await page.getByText('Destino do backup selecionado.').waitFor();
  await page.getByTestId('backup-start').focus();
  await page.keyboard.press('Enter');
  await page.getByTestId('backup-recovery-key').waitFor();
  expect(await page.locator('#backup-recovery-key-value').inputValue() === RECOVERY_KEY, 'recovery key not shown');
  expect(await page.getByTestId('backup-start').isDisabled(), 'a destination serves one backup');
  await shot('backup-key');
  await assertWholeInView(page, 'backup-recovery-key', 'the new recovery key');
  await assertKeyWhole(page, 'at the window\'s size');
  const size = page.viewportSize();
  await resize(page, { width: 1000, height: size.height });
  await assertKeyWhole(page, 'at 1000 px wide');
  await shot('backup-key-at-1000-wide');
  await resize(page, size);
  await assertSecretNotKept(page, RECOVERY_KEY, 'the recovery key');
  // Leaving the section and coming back keeps the key on screen until the user has it.
  await showSection(page, 'conta', page.getByTestId('local-api-panel'));
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  expect(await page.locator('#backup-recovery-key-value').inputValue() === RECOVERY_KEY, 'recovery key lost by leaving the section');
  await page.getByTestId('backup-message').getByText('Backup criado. Guarde a chave agora.').waitFor();
  await shot('backup-key-kept');
  // No new destination and no new backup drop a key not kept yet.
  expect(await page.getByTestId('backup-destination').isDisabled(), 'a new destination offered with the key not kept');
  // Acknowledged with the check box by keyboard; then a second backup, acknowledged too.
  await page.getByLabel('Guardei a chave').focus();
  await page.keyboard.press('Space');
  await page.getByTestId('backup-recovery-key').waitFor({ state: 'detached' });
  await page.getByTestId('backup-destination').click();
  await page.getByTestId('backup-start').click();
  await page.getByTestId('backup-recovery-key').waitFor();
  await page.getByLabel('Guardei a chave').click();
  await page.getByTestId('backup-recovery-key').waitFor({ state: 'detached' });
  await assertSecretGone(page, RECOVERY_KEY, 'the acknowledged recovery key');

  await page.getByTestId('restore-source').click();
  await page.getByText('Arquivo de backup selecionado.').waitFor();
  await page.getByTestId('restore-key').fill(`${RECOVERY_KEY.toLowerCase()} `);
  await page.getByRole('button', { name: 'Validar backup' }).click();
  await page.getByText('Não foi possível concluir a operação de backup com segurança.').waitFor();
  const inspects = await page.evaluate(() => window.__fakeCalls.filter((c) => c.name === 'inspect_vault_backup').length);
  expect(inspects === 0, 'a key with a trailing space was sent');
  await page.getByTestId('restore-key').fill(RECOVERY_KEY.toLowerCase());
  // The key typed for a restore stays through a section switch, and so does "Validar backup".
  await showSection(page, 'suporte', page.getByTestId('update-panel'));
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  expect(await page.getByTestId('restore-key').inputValue() === RECOVERY_KEY.toLowerCase(), 'typed recovery key lost by leaving the section');
  await page.getByRole('button', { name: 'Validar backup' }).click();
  await page.getByText('Backup validado.').waitFor();
  await page.getByTestId('backup-missing').getByText('extrato-itau-agosto.ofx').waitFor();
  await page.getByRole('button', { name: 'Escolher nova pasta' }).click();
  await page.getByText('Pasta de restauração selecionada.').waitFor();
  await page.getByTestId('restore-start').click();
  await page.getByText('Foram restauradas 2 execuções.').waitFor();
  await page.getByText('Execuções pendentes de recuperação: nenhuma.').waitFor();
  await shot('restore');

  // A sign-out drops what the screen held: after the next sign-in nothing of it is shown. With the
  // key shown it waits for the key to be kept.
  await page.getByTestId('backup-destination').click();
  await page.getByTestId('backup-start').click();
  await page.getByTestId('backup-recovery-key').waitFor();
  await page.getByTestId('restore-source').click();
  await page.getByTestId('restore-key').fill(RECOVERY_KEY);
  await page.getByRole('button', { name: 'Encerrar sessão' }).first().click();
  await page.getByTestId('backup-message').getByText(SIGN_OUT_WAITS_KEY, { exact: true }).waitFor();
  await page.getByLabel('Guardei a chave').click();
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  await signInQuiet(page);
  await page.getByTestId('nav-backup').click();
  await assertBackupScreenEmpty(page);
  // A sign-out pressed with the backup's press, before any answer, waits for the backup: its key is
  // shown to the person who made it, and whoever signs in after is not shown it.
  await page.getByTestId('backup-destination').click();
  await page.getByText('Destino do backup selecionado.').waitFor();
  await page.evaluate(() => {
    document.querySelector('[data-testid="backup-start"]').click();
    document.querySelector('[aria-label="Encerrar sessão"]').click();
  });
  await page.getByTestId('backup-recovery-key').waitFor();
  expect(await page.locator('#backup-recovery-key-value').inputValue() === RECOVERY_KEY, 'the key of the backup the sign-out waited for not shown');
  await page.getByLabel('Guardei a chave').click();
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  await signInQuiet(page);
  await page.getByTestId('nav-backup').click();
  await assertBackupScreenEmpty(page);
}
async function signOutAndIn(page, root) {
  await page.getByRole('button', { name: 'Encerrar sessão' }).first().click();
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  await signInQuiet(page, root);
}
async function assertBackupScreenEmpty(page) {
  await page.getByTestId('backup-panel').waitFor();
  expect(!(await page.getByTestId('backup-recovery-key').isVisible()), 'the previous session\'s recovery key shown');
  expect(await page.getByTestId('restore-key').inputValue() === '', 'the previous session\'s typed key kept');
  expect(await page.getByTestId('backup-message').innerText() === '', 'the previous session\'s message kept');
  expect(await page.getByTestId('backup-start').isDisabled(), 'the previous session\'s destination kept');
  expect(await page.getByRole('button', { name: 'Validar backup' }).isDisabled(), 'the previous session\'s backup file kept');
  await assertSecretGone(page, RECOVERY_KEY, 'the previous session\'s recovery key');
}

// Every answer of "Backup portátil" is seen at the window's size, where the user is: each
// choice's, the backup's (refused while a run is active, then made), the check's (a wrong key,
// then the right one) and the restore's; and so is what the backup and the restore bring to the
// screen, the key and the summary of what was restored.
async function backupAnswersFlow(page, shot) {
  await signInQuiet(page);
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  const answer = page.getByTestId('backup-message');
  const destination = page.getByTestId('backup-destination');
  const create = page.getByTestId('backup-start');
  await assertAnswerSeen(page, destination, answer, 'Destino do backup selecionado.', 'destination');
  await assertAnswerSeen(page, create, answer, 'Aguarde a execução ativa terminar antes de criar ou restaurar um backup.', 'backup during a run');
  expect(await create.isDisabled(), '"Criar backup" enabled after the run refused it');
  await shot('backup-run-active');
  await assertAnswerSeen(page, destination, answer, 'Destino do backup selecionado.', 'destination after the run');
  await assertAnswerSeen(page, create, answer, 'Backup criado. Guarde a chave agora.', 'backup', { keepsPlace: false });
  await assertSeen(page.getByTestId('backup-recovery-key'), 'the new recovery key', 'backup');
  await shot('backup-created');
  // The new key stays shown while the person restores (they read it to type it): the longest screen.
  await assertAnswerSeen(page, page.getByTestId('restore-source'), answer, 'Arquivo de backup selecionado.', 'backup file');
  const validate = page.getByRole('button', { name: 'Validar backup' });
  await page.getByTestId('restore-key').fill(`1${RECOVERY_KEY.slice(1)}`);
  await assertAnswerSeen(page, validate, answer, 'A chave de recuperação não é válida para este backup.', 'check with a wrong key');
  await page.getByTestId('restore-key').fill(RECOVERY_KEY);
  await assertAnswerSeen(page, validate, answer, 'Backup validado.', 'check', { keepsPlace: false });
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Escolher nova pasta' }), answer, 'Pasta de restauração selecionada.', 'restore folder');
  await assertAnswerSeen(page, page.getByTestId('restore-start'), answer, 'Workspace restaurado com segurança.', 'restore', { keepsPlace: false });
  await assertSeen(page.getByTestId('restore-summary'), 'Foram restauradas 2 execuções.', 'restore');
  await shot('backup-restored');
  await page.getByLabel('Guardei a chave').click();
  await page.getByTestId('backup-recovery-key').waitFor({ state: 'detached' });
  await assertScreenSeen(page, answer, 'the key put away');
}

// The native side refuses a destination and a backup while another backup's key is not kept (one a
// script made), and a backup it could not take away at its end: each refusal has its line in view
// where the person pressed; after the first refusal of "Criar backup" the destination stays
// chosen (nothing was begun), after the second it is gone (it was used).
const KEY_NOT_KEPT = 'Guarde a chave de recuperação do backup anterior antes de criar outro.';
const REMOVAL_UNAVAILABLE = 'O backup não foi criado: o Ledgrove não conseguiria apagá-lo se fosse encerrado antes de a chave ser guardada. Escolha um destino com um caminho mais curto.';
async function backupRefusedFlow(page, shot) {
  await signInQuiet(page);
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  const answer = page.getByTestId('backup-message');
  const destination = page.getByTestId('backup-destination');
  const create = page.getByTestId('backup-start');
  await assertAnswerSeen(page, destination, answer, KEY_NOT_KEPT, 'destination while another key waits');
  expect(await create.isDisabled(), '"Criar backup" enabled without a destination');
  await shot('destination-refused');
  await assertAnswerSeen(page, destination, answer, 'Destino do backup selecionado.', 'destination');
  await assertAnswerSeen(page, create, answer, KEY_NOT_KEPT, 'backup while another key waits');
  expect(await create.isEnabled(), '"Criar backup" disabled though the destination was never used');
  await assertAnswerSeen(page, create, answer, REMOVAL_UNAVAILABLE, 'backup that could not be taken away');
  expect(await create.isDisabled(), '"Criar backup" enabled with the used destination');
  await shot('backup-not-armed');
  await assertAnswerSeen(page, destination, answer, 'Destino do backup selecionado.', 'destination after the refusals');
  await assertAnswerSeen(page, create, answer, 'Backup criado. Guarde a chave agora.', 'backup', { keepsPlace: false });
}

// "Encerrar sessão" while a backup is being made waits for it, wherever it is pressed: the page
// shows "Backup portátil" and says that the session ends once the backup is done and its key kept,
// seen where the person is with every control reachable, the title bar's button among them. A
// backup that fails ends the session at once; one that answers shows its key as always, and the
// session ends when the person ticks "Guardei a chave", or presses "Encerrar sessão" again. Whoever
// signs in next finds nothing of it.
const SIGN_OUT_WAITS = 'A sessão será encerrada depois que o backup terminar e a chave for guardada.';
const SIGN_OUT_WAITS_KEY = 'Backup criado. Guarde a chave agora: a sessão será encerrada depois que você marcar "Guardei a chave".';
const QUIT_WAITS_KEY = 'Backup criado. Guarde a chave agora: o Ledgrove será fechado depois que você marcar "Guardei a chave".';
const BACKUP_LOST = 'O último backup foi apagado: a tela foi recarregada antes de a chave de recuperação ser guardada, e sem ela o arquivo não poderia ser aberto. Crie um novo backup.';
async function backupSignOutFlow(page, shot) {
  const answer = page.getByTestId('backup-message');
  const titleBarSignOut = page.locator('.app-top').getByRole('button', { name: 'Encerrar sessão' });
  const signedOut = page.getByRole('heading', { name: 'Autorizar dispositivo' });
  const signOuts = () => page.evaluate(() => window.__fakeCalls.filter((c) => c.name === 'logout').length);
  // The program is told that the key was kept before the session ends.
  const keepsBeforeSignOut = () => page.evaluate(() => {
    const names = window.__fakeCalls.map((c) => c.name);
    return names.lastIndexOf('keep_vault_backup') !== -1 && names.lastIndexOf('keep_vault_backup') < names.lastIndexOf('logout');
  });
  // One round: a backup started, the section `from` shown, then `press` (a sign-out button there)
  // pressed while the backup's answer is held.
  const round = async (from, press, what) => {
    await showSection(page, 'backup', page.getByTestId('backup-panel'));
    await page.getByTestId('backup-destination').click();
    await answer.getByText('Destino do backup selecionado.', { exact: true }).waitFor();
    await page.evaluate(() => window.__fakeHold('create_vault_backup'));
    await page.getByTestId('backup-start').click();
    await answer.getByText('Criando backup portátil...', { exact: true }).waitFor();
    await showSection(page, from, press);
    const before = await signOuts();
    await assertAnswerSeen(page, press, answer, SIGN_OUT_WAITS, what, { keepsPlace: false });
    await page.locator('[data-testid="nav-backup"][aria-current="page"]').waitFor();
    expect(await signOuts() === before && !(await signedOut.isVisible()), `${what}: the session ended while the backup was being made`);
    expect(await titleBarSignOut.isEnabled(), `${what}: the title bar's "Encerrar sessão" disabled`);
    return before;
  };
  await signInQuiet(page);

  // The backup fails: there is no key to keep, and the session ends as the answer comes.
  let before = await round('nova', titleBarSignOut, 'sign-out during a backup that fails');
  await shot('backup-sign-out-waits');
  await page.evaluate(() => window.__fakeRelease('create_vault_backup'));
  await signedOut.waitFor();
  expect(await signOuts() === before + 1, 'the session did not end once the backup failed');
  await signInQuiet(page);

  // The key comes: shown as always, the session still on until the person ticks "Guardei a chave".
  before = await round('resultados', titleBarSignOut, 'sign-out during a backup from another section');
  await page.evaluate(() => window.__fakeRelease('create_vault_backup'));
  await answer.getByText(SIGN_OUT_WAITS_KEY, { exact: true }).waitFor();
  expect(await page.locator('#backup-recovery-key-value').inputValue() === RECOVERY_KEY, 'the key not shown before the session ends');
  await assertWholeInView(page, 'backup-recovery-key', 'the key of a backup a sign-out waits for');
  await assertScreenSeen(page, answer, 'the key a sign-out waits for');
  expect(await signOuts() === before && !(await signedOut.isVisible()), 'the session ended before the key was kept');
  await shot('backup-sign-out-key');
  await page.getByLabel('Guardei a chave').click();
  await signedOut.waitFor();
  expect(await signOuts() === before + 1, 'ticking "Guardei a chave" did not end the session');
  expect(await keepsBeforeSignOut(), 'the program was not told that the key was kept before the session ended');
  await signInQuiet(page);
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  await assertBackupScreenEmpty(page);

  // The key comes while another section is shown, or is shown and not kept: however often and
  // from wherever "Encerrar sessão" is pressed (twice, a double click, after a visit elsewhere),
  // the session waits for the tick, and the key is whole in view each time the person is back.
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  await page.getByTestId('backup-destination').click();
  await answer.getByText('Destino do backup selecionado.', { exact: true }).waitFor();
  await page.evaluate(() => window.__fakeHold('create_vault_backup'));
  await page.getByTestId('backup-start').click();
  await showSection(page, 'suporte', page.getByTestId('update-panel'));
  await page.evaluate(() => window.__fakeRelease('create_vault_backup'));
  await page.waitForFunction(() => window.__fakeAnswered.filter((n) => n === 'create_vault_backup').length ===
    window.__fakeCalls.filter((c) => c.name === 'create_vault_backup').length);
  await painted(page);
  before = await signOuts();
  const stillWaits = async (what) => {
    await page.locator('[data-testid="nav-backup"][aria-current="page"]').waitFor();
    await answer.getByText(SIGN_OUT_WAITS_KEY, { exact: true }).waitFor();
    expect(await page.locator('#backup-recovery-key-value').inputValue() === RECOVERY_KEY, `${what}: the key not shown`);
    await assertWholeInView(page, 'backup-recovery-key', `${what}: the key`);
    await assertScreenSeen(page, answer, what);
    expect(await signOuts() === before && !(await signedOut.isVisible()), `${what}: the session ended with the key not kept`);
  };
  await titleBarSignOut.click();
  await stillWaits('sign-out with a key not seen yet');
  await titleBarSignOut.click();
  await stillWaits('"Encerrar sessão" pressed again with the key shown');
  await titleBarSignOut.dblclick();
  await stillWaits('"Encerrar sessão" double-clicked with the key shown');
  // A visit elsewhere and back to "Backup portátil": the key is brought whole into view there.
  await scrollMain(page, 0);
  await showSection(page, 'suporte', page.getByTestId('update-panel'));
  await scrollMain(page, 1);
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  await stillWaits('back to "Backup portátil" after a visit to Suporte');
  await showSection(page, 'conta', page.locator('.panel-foot').getByRole('button', { name: 'Encerrar sessão' }));
  await page.locator('.panel-foot').getByRole('button', { name: 'Encerrar sessão' }).click();
  await stillWaits('"Encerrar sessão" of "Conta e sessão" with the key shown');
  await shot('backup-sign-out-back');
  await page.getByLabel('Guardei a chave').click();
  await signedOut.waitFor();
  expect(await signOuts() === before + 1, 'the session did not end once, at the tick');
  await signInQuiet(page);
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  await assertBackupScreenEmpty(page);
  await assertSecretNotKept(page, RECOVERY_KEY, 'the recovery key');
}

// The tray's "Sair" while a backup's key is not kept: the page, reading the backup's status,
// brings "Backup portátil" forward wherever the person is, the key whole in view and a line that
// says why the program stays open; the tick tells the program. A page loaded again after the one
// that showed a key ended says why that backup is gone.
async function backupQuitFlow(page, shot) {
  const answer = page.getByTestId('backup-message');
  await signInQuiet(page);
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  await page.getByTestId('backup-destination').click();
  await answer.getByText('Destino do backup selecionado.', { exact: true }).waitFor();
  await page.getByTestId('backup-start').click();
  await answer.getByText('Backup criado. Guarde a chave agora.', { exact: true }).waitFor();
  await showSection(page, 'suporte', page.getByTestId('update-panel'));
  await scrollMain(page, 1);
  await page.evaluate(() => window.__fakeQuitWaits());
  await page.locator('[data-testid="nav-backup"][aria-current="page"]').waitFor();
  await answer.getByText(QUIT_WAITS_KEY, { exact: true }).waitFor();
  await assertWholeInView(page, 'backup-recovery-key', 'the key the quit waits for');
  await assertScreenSeen(page, answer, 'the key the quit waits for');
  await shot('backup-quit-waits');
  await page.getByLabel('Guardei a chave').click();
  await page.waitForFunction(() => window.__fakeCalls.some((c) => c.name === 'keep_vault_backup'));
  expect(await page.getByTestId('backup-recovery-key').count() === 0, 'the key stayed once kept');
  await assertSecretNotKept(page, RECOVERY_KEY, 'the recovery key');
}

async function backupLostFlow(page, shot) {
  const answer = page.getByTestId('backup-message');
  await page.locator('[data-testid="nav-backup"][aria-current="page"]').waitFor();
  await answer.getByText(BACKUP_LOST, { exact: true }).waitFor();
  await assertScreenSeen(page, answer, 'why the backup is gone');
  await shot('backup-lost');
}

// While "Sair" or a sign-out waits for a backup's key, nothing lies over "Backup portátil": the
// key, the line that says why and "Guardei a chave" are whole in view, drawn at their centres, and
// the keyboard reaches "Guardei a chave" from wherever the focus was left.
const BACKUP_SESSION_ENDED = 'O último backup foi apagado: a sessão foi encerrada antes de a chave de recuperação ser guardada, e sem ela o arquivo não poderia ser aberto.';
async function keyShown(page) {
  const answer = page.getByTestId('backup-message');
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  await page.getByTestId('backup-destination').click();
  await answer.getByText('Destino do backup selecionado.', { exact: true }).waitFor();
  await page.getByTestId('backup-start').click();
  await answer.getByText('Backup criado. Guarde a chave agora.', { exact: true }).waitFor();
}
async function assertKeyUncovered(page, line, what) {
  const answer = page.getByTestId('backup-message');
  await page.locator('[data-testid="nav-backup"][aria-current="page"]').waitFor();
  await answer.getByText(line, { exact: true }).waitFor();
  await assertWholeInView(page, 'backup-recovery-key', what);
  await painted(page);
  const problems = await page.evaluate(() => ['#backup-recovery-key-value', '[data-testid="backup-recovery-key"] .check',
    '[data-testid="backup-message"]'].flatMap((css) => window.__ledgroveSeen.whole(css).problems));
  expect(problems.length === 0, `${what}: ${problems.slice(0, 3).join('; ')}`);
  await assertScreenSeen(page, answer, what);
  const kept = page.getByLabel('Guardei a chave');
  for (let i = 0; !(await kept.evaluate((e) => e === document.activeElement)); i++) {
    expect(i < 40, `${what}: Tab never reaches "Guardei a chave" (the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))})`);
    await page.keyboard.press('Tab');
  }
}
// "Sair" with the tour at step `step` (1 to 8): the tour ends as its own exit ends it (its answers
// kept: the invitation does not come back), and the key is uncovered; "Sair" again after a visit
// elsewhere brings the key back into view.
const backupKeyTourFlow = (step) => async (page, shot) => {
  await signInQuiet(page);
  await keyShown(page);
  await page.getByTestId('nav-suporte').click();
  await page.getByTestId('restart-tour').click();
  const card = page.getByTestId('tour-coachmark');
  for (let i = 1; i < step; i++) {
    await card.getByText(`Passo ${i} de 8`).waitFor();
    await page.getByTestId('tour-next').click();
  }
  await card.getByText(`Passo ${step} de 8`).waitFor();
  if (step >= 3 && step <= 6) await page.getByTestId('tour-demo-stage').waitFor();
  await cardAtRest(page, `step ${step}`);
  await page.evaluate(() => window.__fakeQuitWaits());
  await card.waitFor({ state: 'detached' });
  expect(await page.getByTestId('tour-demo-stage').count() === 0, `step ${step}: the demonstration stage stayed`);
  expect(!(await page.locator('.app-top').getAttribute('class')).includes('is-demo'), `step ${step}: the title bar kept the demonstration look`);
  await assertKeyUncovered(page, QUIT_WAITS_KEY, `"Sair" with the tour at step ${step}`);
  await shot('tour');
  expect(await page.getByRole('dialog').count() === 0, `step ${step}: a dialog came over the key`);
  // Meanwhile "Refazer tour" is not offered, and says why.
  await showSection(page, 'suporte', page.getByTestId('update-panel'));
  await assertRestartTourWaits(page, `step ${step}`);
  await scrollMain(page, 1);
  await page.evaluate(() => window.__fakeQuitWaits());
  await assertKeyUncovered(page, QUIT_WAITS_KEY, `"Sair" again, with the tour restarted, at step ${step}`);
  await page.getByLabel('Guardei a chave').click();
  await page.waitForFunction(() => window.__fakeCalls.some((c) => c.name === 'keep_vault_backup'));
  const dismissals = await page.evaluate(() => window.__fakeCalls.filter((c) => c.name === 'dismiss_tour_invite').length);
  expect(dismissals === 0, `step ${step}: the tour's closing wrote its invitation's answer`);
};
// The review's bulk dialog left open: "Sair", and a sign-out (pressed by a script: the dialog's
// backdrop keeps a person from it), bring the key forward; the dialog is set aside, its keys and
// focus left to the key's screen, and is there again when the person goes back to the review.
const backupKeyBulkFlow = (end) => async (page, shot) => {
  await throughToReview(page, () => undefined);
  await keyShown(page);
  await showSection(page, 'nova', page.getByTestId('result-review'));
  if (page.viewportSize().width <= 1100) await page.getByTestId('review-tab-sugestoes').click();
  const bulk = page.getByRole('button', { name: /^Aceitar pendentes da consulta/ });
  await reach(bulk);
  await bulk.click();
  const dialog = page.getByRole('dialog', { name: /^Aceitar/ });
  await dialog.waitFor();
  if (end === 'Sair') {
    await page.evaluate(() => window.__fakeQuitWaits());
    await assertKeyUncovered(page, QUIT_WAITS_KEY, '"Sair" with the bulk dialog open');
  } else {
    await page.evaluate(() => document.querySelector('.app-top [aria-label="Encerrar sessão"]').click());
    await assertKeyUncovered(page, SIGN_OUT_WAITS_KEY, 'a sign-out with the bulk dialog open');
  }
  await shot('bulk');
  // Back on the review, the dialog is there and takes the focus and the keys again.
  await page.getByTestId('nav-nova').click();
  await page.waitForFunction(() => document.querySelector('[role=dialog][aria-labelledby="bulk-accept-title"]')?.contains(document.activeElement));
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    expect(await dialog.evaluate((d) => d.contains(document.activeElement)), `${end}: the dialog, back, lets the focus out`);
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await showSection(page, 'backup', page.getByTestId('backup-recovery-key'));
  await page.getByLabel('Guardei a chave').click();
  await page.getByTestId('backup-recovery-key').waitFor({ state: 'detached' });
  if (end === 'sign-out') await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
};
// The native side takes the backup away under the page while its key is shown, with "Sair" waiting
// or not, and the backup's status says the session ended (a script's sign-out, the session state
// not read meanwhile): the key and "Guardei a chave" leave the page, which shows the sign-in with
// the line that says why.
async function backupKeyRemovedFlow(page, shot) {
  await signInQuiet(page);
  for (const quit of [false, true]) {
    await keyShown(page);
    if (quit) {
      await page.evaluate(() => window.__fakeQuitWaits());
      await page.getByTestId('backup-message').getByText(QUIT_WAITS_KEY, { exact: true }).waitFor();
    }
    await showSection(page, 'suporte', page.getByTestId('update-panel'));
    await page.evaluate(() => window.__fakeHold('get_session_state'));
    await page.evaluate(() => window.__fakeBackupRemoved('SESSION_ENDED'));
    await assertEndedUnder(page, BACKUP_SESSION_ENDED, `the backup's status says the session ended${quit ? ', "Sair" waiting' : ''}`);
    await assertSecretGone(page, RECOVERY_KEY, 'the key of a backup taken away');
    expect(!(await page.evaluate(() => window.__fakeCalls.some((c) => c.name === 'keep_vault_backup'))), 'a key taken away was kept');
    await shot(`removed${quit ? '-quit' : ''}`);
    await page.evaluate(() => window.__fakeRelease('get_session_state'));
    await signInQuiet(page);
  }
}

// The page shows what it shows after "Encerrar sessão" once its session has ended under it: the
// sign-in on "Nova conciliação", the title bar without the company and its sign-out button, the
// sections that need a session closed, and `line` in the sign-in screen's answer row, whole and
// drawn where the person is.
const SIGNED_OUT = 'A sessão e a identidade de leitura deste computador foram encerradas.';
async function assertEndedUnder(page, line, what) {
  const answer = page.getByTestId('sign-out-message');
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  await answer.getByText(line, { exact: true }).waitFor();
  await page.locator('[data-testid="nav-nova"][aria-current="page"]').waitFor();
  const top = page.locator('.app-top');
  expect(await top.locator('.app-top-identity').count() === 0, `${what}: the title bar still names the company`);
  expect(await top.getByRole('button', { name: 'Encerrar sessão' }).count() === 0, `${what}: the title bar still offers "Encerrar sessão"`);
  expect(await top.getByText('Sem sessão', { exact: true }).isVisible(), `${what}: the title bar does not say "Sem sessão"`);
  for (const id of ['backup', 'conta']) expect(await page.getByTestId(`nav-${id}`).isDisabled(), `${what}: ${id} still open`);
  expect(await page.getByTestId('import-wizard-select').count() === 0, `${what}: the wizard is still there`);
  await painted(page);
  await assertScreenSeen(page, answer, what);
}
// "Refazer tour" while a backup's key waits for an end: not offered, with the line beside it that
// says why, whole and drawn wherever the button is brought into view with the least scroll (from
// above, where it comes in at the foot of the view, and from below, at its head); pressed anyway,
// nothing starts.
const TOUR_WAITS_FOR_KEY = 'O tour fica disponível depois que você guardar a chave de recuperação do backup.';
async function assertRestartTourWaits(page, what) {
  const restart = page.getByTestId('restart-tour');
  const line = page.getByTestId('restart-tour-waits');
  await line.getByText(TOUR_WAITS_FOR_KEY, { exact: true }).waitFor();
  expect(await restart.isDisabled(), `${what}: "Refazer tour" offered while a key waits`);
  expect(await restart.getAttribute('aria-describedby') === 'restart-tour-waits', `${what}: "Refazer tour" does not name its line`);
  for (const from of ['above', 'below']) {
    await page.locator('.app-main').evaluate((m, end) => { m.scrollTop = end === 'below' ? m.scrollHeight : 0; }, from);
    await reach(restart);
    const problems = await line.evaluate((e) => window.__ledgroveSeen.whole(e).problems);
    expect(problems.length === 0, `${what}: the line of "Refazer tour", the button reached from ${from}: ${problems.slice(0, 2).join('; ')}`);
  }
  await assertScreenSeen(page, line, what);
  await restart.click({ force: true });
  await painted(page);
  expect(await page.getByTestId('tour-coachmark').count() === 0, `${what}: the tour started over a key an end waits for`);
}

// A script's logout under the page, however the page learns of it: with nothing waiting; with the
// key shown and a sign-out waiting for it; with only the key shown, from another section; while the
// backup is written with a sign-out waiting; and, the session state not read, through the next
// command refused for want of a session. Each time the sign-in, and the line of a backup that went
// with the session; whoever signs in next finds nothing of it.
async function sessionEndedUnderFlow(page, shot) {
  const scriptLogout = () => page.evaluate(() => window.__LEDGROVE_IPC__.invoke('logout'));
  const titleBarSignOut = page.locator('.app-top').getByRole('button', { name: 'Encerrar sessão' });
  const answer = page.getByTestId('backup-message');
  await signInQuiet(page);
  await showSection(page, 'conta', page.getByTestId('local-api-panel'));
  await scriptLogout();
  await assertEndedUnder(page, SIGNED_OUT, 'nothing waiting');
  await shot('nothing-waits');

  await signInQuiet(page);
  await keyShown(page);
  await titleBarSignOut.click();
  await answer.getByText(SIGN_OUT_WAITS_KEY, { exact: true }).waitFor();
  await scriptLogout();
  await assertEndedUnder(page, BACKUP_SESSION_ENDED, 'the key shown, a sign-out waiting');
  await assertSecretGone(page, RECOVERY_KEY, 'the key of a backup gone with the session');
  await shot('sign-out-waits');

  await signInQuiet(page);
  await keyShown(page);
  await showSection(page, 'suporte', page.getByTestId('update-panel'));
  await scriptLogout();
  await assertEndedUnder(page, BACKUP_SESSION_ENDED, 'the key shown, nothing waiting');
  await assertSecretGone(page, RECOVERY_KEY, 'the key of a backup gone with the session');

  await signInQuiet(page);
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  await assertBackupScreenEmpty(page);
  await page.getByTestId('backup-destination').click();
  await answer.getByText('Destino do backup selecionado.', { exact: true }).waitFor();
  await page.evaluate(() => window.__fakeHold('create_vault_backup'));
  await page.getByTestId('backup-start').click();
  await answer.getByText('Criando backup portátil...', { exact: true }).waitFor();
  await titleBarSignOut.click();
  await answer.getByText(SIGN_OUT_WAITS, { exact: true }).waitFor();
  await scriptLogout();
  await page.evaluate(() => window.__fakeRelease('create_vault_backup'));
  await assertEndedUnder(page, BACKUP_SESSION_ENDED, 'the backup written, a sign-out waiting');

  await signInQuiet(page);
  await page.evaluate(() => window.__fakeHold('get_session_state'));
  await scriptLogout();
  await page.getByTestId('import-wizard-select').getByRole('button', { name: 'Selecionar arquivos' }).click();
  await assertEndedUnder(page, SIGNED_OUT, 'a command refused for want of a session');
  await page.evaluate(() => window.__fakeRelease('get_session_state'));
  await signInQuiet(page);
  await showSection(page, 'backup', page.getByTestId('backup-panel'));
  await assertBackupScreenEmpty(page);
  expect(!(await page.evaluate(() => window.__fakeCalls.some((c) => c.name === 'keep_vault_backup'))), 'a key gone with the session was kept');
}

// "Sair" or a sign-out waiting for a backup's key: "Refazer tour" is not offered and says why; once
// the key is kept it is offered again, and starts the tour.
const restartTourWaitsFlow = (end) => async (page, shot) => {
  await signInQuiet(page);
  await keyShown(page);
  if (end === 'Sair') {
    await page.evaluate(() => window.__fakeQuitWaits());
    await page.getByTestId('backup-message').getByText(QUIT_WAITS_KEY, { exact: true }).waitFor();
  } else {
    await page.locator('.app-top').getByRole('button', { name: 'Encerrar sessão' }).click();
    await page.getByTestId('backup-message').getByText(SIGN_OUT_WAITS_KEY, { exact: true }).waitFor();
  }
  await showSection(page, 'suporte', page.getByTestId('restart-tour'));
  await assertRestartTourWaits(page, `${end} waiting for the key`);
  await shot('waits');
  await showSection(page, 'backup', page.getByTestId('backup-recovery-key'));
  await page.getByLabel('Guardei a chave').click();
  await page.getByTestId('backup-recovery-key').waitFor({ state: 'detached' });
  if (end === 'sign-out') {
    await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
    await signInQuiet(page);
  }
  await showSection(page, 'suporte', page.getByTestId('restart-tour'));
  expect(await page.getByTestId('restart-tour-waits').count() === 0, `${end}: the line stayed once the key was kept`);
  await page.getByTestId('restart-tour').click();
  await page.getByTestId('tour-coachmark').getByText('Passo 1 de 8').waitFor();
};

// Every answer of "Conta e sessão" is seen at the window's size, where the user is: the local
// API's switch-on (refused, then with its token), the export folder's (the dialog cancelled, then
// granted, with the folder's handle), the token put away, the revocation and the switch-off (each
// refused first), and the sign-out's, on the sign-in screen it leads to.
async function accountAnswersFlow(page, shot) {
  await signInQuiet(page);
  await showSection(page, 'conta', page.getByTestId('local-api-panel'));
  const answer = page.getByTestId('local-api-message');
  await answer.getByText('A API local está desligada.').waitFor();
  const toggle = page.getByTestId('local-api-toggle');
  const grant = page.getByRole('button', { name: 'Conceder pasta de exportação' });
  const revoke = page.getByTestId('local-api-revoke');
  const token = 'Copie o token agora. Ele não será mostrado novamente.';
  const unavailable = 'O serviço de autorização está indisponível.';
  await assertAnswerSeen(page, toggle, answer, 'Não foi possível reservar uma porta local para a API.', 'switch-on refused');
  await assertAnswerSeen(page, toggle, answer, token, 'switch-on', { keepsPlace: false });
  await assertSeen(page.getByTestId('local-api-token'), 'the new token', 'switch-on');
  await assertAnswerSeen(page, grant, answer, 'Nenhuma pasta foi concedida.', 'export folder cancelled');
  await assertAnswerSeen(page, grant, answer, 'A pasta de exportação foi concedida à API local.', 'export folder', { keepsPlace: false });
  await assertSeen(page.getByTestId('local-api-folder'), `Pasta concedida: input-${'E'.repeat(24)}`, 'export folder');
  await shot('account-folder');
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Guardei o token' }), answer, 'O token foi removido desta tela.',
    'token put away', { keepsPlace: false });
  await assertAnswerSeen(page, revoke, answer, unavailable, 'revocation refused');
  await assertAnswerSeen(page, revoke, answer, 'O token foi revogado e a API local foi desligada.', 'revocation', { keepsPlace: false });
  await assertAnswerSeen(page, toggle, answer, token, 'switch-on again', { keepsPlace: false });
  // The switch-off drops a token still shown, whatever its answer: it is put away first.
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Guardei o token' }), answer, 'O token foi removido desta tela.',
    'token put away again', { keepsPlace: false });
  await assertAnswerSeen(page, toggle, answer, unavailable, 'switch-off refused');
  await assertAnswerSeen(page, toggle, answer, 'A API local foi desligada e o token foi revogado.', 'switch-off', { keepsPlace: false });
  await shot('account-off');
  // The sign-out leads to the sign-in screen, which gives its answer.
  await assertAnswerSeen(page, page.locator('section[aria-labelledby="session-panel-title"]').getByRole('button', { name: 'Encerrar sessão' }),
    page.getByTestId('sign-out-message'), 'A sessão e a identidade de leitura deste computador foram encerradas.', 'sign-out', { keepsPlace: false });
  await shot('account-signed-out');
}

// Every answer of "Suporte" is seen at the window's size, where the user is: the worker's probe
// (failed, then answered), the responsiveness counter, the update's check and its install put off
// while a run is under way; and what "Refazer tour" and "Contar minha experiência" open, the
// tour's first card and the form's heading, is whole in the window and drawn at its centre.
async function supportAnswersFlow(page, shot) {
  await signInQuiet(page);
  await showSection(page, 'suporte', page.getByTestId('update-panel'));
  const answer = page.getByTestId('support-message');
  const probe = page.getByRole('button', { name: 'Executar prova do worker' });
  await assertAnswerSeen(page, probe, answer, 'A prova nativa falhou com segurança.', 'probe failed');
  await assertAnswerSeen(page, probe, answer, 'Worker respondeu: 10000', 'probe');
  await shot('support-probe');
  // The count is seen wherever its button is pressed: reached with the least scroll from the top
  // of the screen (the button at the foot of the view, a count wrapped under it is brought up)
  // and from its end (the button at the head of the view, where nothing moves).
  const count = page.getByRole('button', { name: 'Verificar interface responsiva' });
  for (const [top, n, from] of [[0, '1', 'above'], [1, '2', 'below']]) {
    await page.locator('.app-main').evaluate((m, t) => { m.scrollTop = t * m.scrollHeight; }, top);
    await reach(count);
    await assertAnswerSeen(page, count, page.getByLabel('Contador de responsividade'), n, `counter reached from ${from}`,
      { keepsPlace: from === 'below' });
  }
  await assertAnswerSeen(page, page.getByTestId('update-check-button'), answer, 'Há uma atualização disponível: 0.3.0.', 'update check');
  await assertSeen(page.getByTestId('update-available'), 'Atualização disponível: 0.3.0.', 'update check');
  await assertAnswerSeen(page, page.getByTestId('update-install-button'), answer,
    'Há uma execução em andamento. Quando ela terminar, verifique a atualização de novo.', 'install put off', { keepsPlace: false });
  await shot('support-update');
  const whole = async (target, what) => {
    const seen = await target.evaluate((e) => window.__ledgroveSeen.whole(e));
    expect(seen.problems.length === 0, `${what}: ${seen.problems.join('; ')}`);
  };
  await page.getByTestId('restart-tour').click();
  await page.getByTestId('tour-coachmark').getByText('Passo 1 de 8').waitFor();
  await painted(page);
  await whole(page.getByTestId('tour-coachmark'), 'the tour restarted');
  await page.getByTestId('tour-close').click();
  await page.getByTestId('tour-coachmark').waitFor({ state: 'detached' });
  await page.getByTestId('open-testimonial').click();
  await page.getByRole('heading', { name: 'Contar minha experiência', level: 1 }).waitFor();
  await painted(page);
  await whole(page.getByRole('heading', { name: 'Contar minha experiência', level: 1 }), 'the testimonial form opened');
}

// The answers of the screens that open the work: the sign-in's (refused, then waiting for the
// approval), the file selection's (refused: too many files), the testimonial's sending (refused)
// and the start of a run refused for its files, each seen at the window's size.
async function workAnswersFlow(page, shot) {
  const login = page.getByTestId('login');
  await page.getByLabel('Raiz do CNPJ').fill('99999999');
  await assertAnswerSeen(page, login, page.locator('.login-panel [role="alert"]'), 'Não foi possível iniciar o login com segurança.', 'sign-in refused');
  await page.getByLabel('Raiz do CNPJ').fill('12345678');
  await whileHeld(page, 'begin_login', () => login.click(), async () => {
    const pending = page.getByText('A aprovação ainda está pendente.', { exact: true });
    await pending.waitFor();
    await painted(page);
    await assertScreenSeen(page, pending, 'sign-in pending');
  });
  await page.getByRole('dialog', { name: 'Você autoriza métricas de uso?' }).getByRole('button', { name: 'Agora não' }).click();
  await page.getByTestId('import-wizard-select').waitFor();
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Selecionar arquivos' }), page.getByTestId('wizard-message'),
    'Limite de arquivos selecionados atingido. Remova arquivos e tente novamente.', 'selection refused');
  await assertSeen(page.getByTestId('workspace-selector').locator('p[aria-live]'), 'A seleção de arquivos não está disponível com segurança.',
    'selection refused');
  const confirm = await mapBothSources(page);
  await confirm.click();
  await page.getByTestId('compatibility-status').getByText('Fontes compatíveis.').waitFor();
  await page.getByTestId('erp-bank-stage').waitFor();
  await page.getByRole('button', { name: 'Continuar' }).click();
  await page.getByRole('heading', { name: 'Janela bancária', level: 2 }).waitFor();
  await page.locator('#window-from').fill('2026-08-03');
  await page.locator('#window-to').fill('2026-09-02');
  await assertAnswerSeen(page, page.getByTestId('start-run'), page.getByTestId('wizard-message'),
    'Não foi possível preparar a execução (RUN_INPUT_LIMIT).', 'start refused');
  await shot('start-refused');
  // A stop refused while the run is under way (its status held back, so it stays under way).
  await whileHeld(page, 'get_run_status', () => page.getByTestId('start-run').click(), async () => {
    await page.getByTestId('run-id').getByText('run-2026-08-a1').waitFor();
    await assertAnswerSeen(page, page.getByRole('button', { name: 'Parar execução' }), page.getByTestId('run-stop-message'),
      'Não foi possível parar a execução. Tente novamente.', 'stop refused');
    await shot('stop-refused');
  });
  await showSection(page, 'suporte', page.getByTestId('open-testimonial'));
  await page.getByTestId('open-testimonial').click();
  await page.locator('#testimonial-display-name').fill('Ana Lima');
  await page.locator('#testimonial-role').fill('Controller');
  await page.locator('#testimonial-company').fill('Loja Azul');
  await page.locator('#testimonial-text').fill('O fechamento do mês ficou muito mais rápido.');
  await page.locator('input[name="testimonial-rating"]').nth(4).check();
  await page.getByRole('checkbox', { name: /Autorizo a Varneth Fenwork/ }).check();
  await page.locator('.app-main').evaluate((m) => { m.scrollTop = 0; });
  await assertAnswerSeen(page, page.getByRole('button', { name: 'Enviar para revisão' }), page.getByTestId('testimonial-message'),
    'O depoimento não passou na validação do servidor. Revise o texto.', 'sending refused');
  await shot('testimonial-refused');
}

async function localApiFlow(page, shot) {
  await signInQuiet(page);
  await page.getByTestId('nav-conta').click();
  const panel = page.getByTestId('local-api-panel');
  // The panel answers in the window's answer row.
  await page.getByTestId('local-api-message').getByText('A API local está desligada.').waitFor();
  await shot('local-api');
  // Unticking and ticking again moves a scope to the end.
  const runs = panel.getByLabel('runs:write: criar, preparar e cancelar execuções');
  await runs.focus();
  await page.keyboard.press('Space');
  await page.keyboard.press('Space');
  await page.getByTestId('local-api-toggle').click();
  await page.getByTestId('local-api-token').getByText(API_TOKEN).waitFor();
  await page.getByTestId('local-api-scopes').getByText('results:read, exports:write, runs:write').waitFor();
  const sent = await page.evaluate(() => window.__fakeCalls.find((c) => c.name === 'enable_local_api').args);
  expect(JSON.stringify(sent) === JSON.stringify({ scopes: ['results:read', 'exports:write', 'runs:write'] }), `scopes sent ${JSON.stringify(sent)}`);
  expect(await runs.isDisabled(), 'scope boxes not frozen while on');
  await shot('local-api-token');
  await assertWholeInView(page, 'local-api-token', 'the new token');
  await assertSecretNotKept(page, API_TOKEN, 'the API token');
  // The token stays on screen through a section switch.
  await page.getByTestId('nav-suporte').click();
  await page.getByTestId('nav-conta').click();
  await page.getByTestId('local-api-token').getByText(API_TOKEN).waitFor();
  await page.getByTestId('local-api-message').getByText('Copie o token agora. Ele não será mostrado novamente.').waitFor();
  await shot('local-api-token-kept');
  await page.getByRole('button', { name: 'Conceder pasta de exportação' }).click();
  await page.getByText('A pasta de exportação foi concedida à API local.').waitFor();
  await page.getByTestId('local-api-revoke').focus();
  await page.keyboard.press('Enter');
  await page.getByText('O token foi revogado e a API local foi desligada.').waitFor();
  await page.getByTestId('local-api-port').getByText('indisponível').waitFor();
  await assertSecretGone(page, API_TOKEN, 'the revoked API token');
  await shot('local-api-off');
  // Switched on again, then the session ends: after the next sign-in the panel shows the API off.
  await page.getByTestId('local-api-toggle').click();
  await page.getByTestId('local-api-token').getByText(API_TOKEN).waitFor();
  await signOutAndIn(page);
  await page.getByTestId('nav-conta').click();
  await panel.getByText('Desligada', { exact: true }).waitFor();
  await page.getByTestId('local-api-port').getByText('indisponível').waitFor();
  expect(!(await page.getByTestId('local-api-revoke').isVisible()), 'the previous session\'s token offered for revocation');
  await assertSecretGone(page, API_TOKEN, 'the previous session\'s API token');
}

async function supportFlow(page, shot) {
  await page.getByTestId('nav-suporte').click();
  const summary = page.locator('#fenwork-handoff-summary');
  await summary.fill('Pagar R$ 1.234,56 na conta 12345-6 até 03/09/2026');
  await page.getByTestId('handoff-preview').getByText('Pagar [removido] na [removido] até [removido]').waitFor();
  await page.getByText('45/1000 caracteres').waitFor();
  await page.getByRole('button', { name: 'Revisar na minha conta' }).click();
  const handoff = await page.evaluate(() => window.__fakeCalls.filter((c) => c.name === 'open_fenwork_handoff'));
  expect(handoff.length === 1 && JSON.stringify(handoff[0].args) === '{}', 'the hand-off carried text');
  await page.getByRole('button', { name: 'Executar prova do worker' }).click();
  await page.getByText('Worker respondeu: 10000').waitFor();
  await page.getByRole('button', { name: 'Verificar interface responsiva' }).click();
  expect(await page.getByLabel('Contador de responsividade').textContent() === '1', 'counter did not count');
  // The update panel: the background status offers 0.3.0; the install is deferred.
  await page.getByTestId('update-current-version').getByText('0.2.7').waitFor();
  await page.getByTestId('update-available').getByText('Atualização disponível: 0.3.0.').waitFor();
  await page.getByText('Versão 0.2.7').waitFor();
  await shot('support');
  await page.getByTestId('update-install-button').click();
  await page.getByTestId('update-available').getByText('Há uma execução em andamento. Quando ela terminar, verifique a atualização de novo.').waitFor();
  await page.getByTestId('update-auto-toggle').focus();
  await page.keyboard.press('Space');
  expect(!(await page.getByTestId('update-auto-toggle').isChecked()), 'automatic updates still on');
  await shot('support-update');

  // The summary is one session's: it stays through a section switch, and after a sign-out and a
  // sign-in under another company root neither it nor its preview is there.
  await page.getByTestId('nav-nova').click();
  await signInQuiet(page);
  await page.getByTestId('nav-suporte').click();
  await summary.fill('Conta 341-0123-45678-9 com R$ 980,00 a conferir');
  await page.getByTestId('handoff-preview').getByText('[removido] com [removido] a conferir').waitFor();
  await page.getByTestId('nav-conta').click();
  await page.getByTestId('nav-suporte').click();
  expect(await summary.inputValue() === 'Conta 341-0123-45678-9 com R$ 980,00 a conferir', 'the summary lost by a section switch');
  await page.getByRole('button', { name: 'Encerrar sessão' }).first().click();
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  await signInQuiet(page, '87654321');
  await page.getByTestId('nav-suporte').click();
  await page.getByTestId('update-panel').waitFor();
  expect(await summary.inputValue() === '', 'the previous session\'s summary kept');
  expect(await page.getByTestId('handoff-preview').textContent() === '', 'the previous session\'s preview kept');
  expect(await page.getByTestId('handoff-counter').textContent() === '0/1000 caracteres', 'the previous session\'s preview counted');
}

async function testimonialFlow(page, shot) {
  await signInQuiet(page);
  await page.getByTestId('nav-suporte').click();
  await page.getByTestId('open-testimonial').click();
  await page.getByRole('heading', { name: 'Contar minha experiência', level: 1 }).waitFor();
  expect(await page.locator('#app-title').count() === 0, 'main header shown with the form open');
  await page.getByRole('button', { name: 'Enviar para revisão' }).click();
  await page.locator('#testimonial-display-name-error').getByText('Informe seu nome com 2 a 80 caracteres.').waitFor();
  expect(await page.evaluate(() => document.activeElement?.id) === 'testimonial-display-name', 'focus not on the first field in error');
  await page.keyboard.type('  Ana   Maria  Lima ');
  await page.locator('#testimonial-role').fill('Controller');
  await page.locator('#testimonial-text').fill(`  ${'x'.repeat(19)}  `);
  await page.locator('#testimonial-text').press('Enter');
  await page.locator('#testimonial-text').press('Control+Enter');
  await page.getByRole('button', { name: 'Enviar para revisão' }).click();
  await page.getByText('Escreva entre 20 e 600 caracteres.').waitFor();
  await page.locator('#testimonial-text').fill('O fechamento do mês ficou muito mais rápido.');
  await page.getByRole('button', { name: 'Enviar para revisão' }).click();
  await page.getByText('Escolha uma nota de 1 a 5.').waitFor();
  expect(await page.evaluate(() => document.activeElement?.classList.contains('rating-group')), 'focus not on the rating group');
  await page.getByText('É necessário autorizar a publicação para enviar.', { exact: true }).waitFor();
  await page.getByText('Marque a autorização para enviar').waitFor();
  await page.getByLabel('Publicar sem o sobrenome').check();
  await page.locator('.tcard').getByText('Ana', { exact: true }).waitFor();
  await page.locator('.tavatar').getByText('A', { exact: true }).waitFor();
  // The rating by keyboard: the first choice, then an arrow key.
  await page.locator('input[name="testimonial-rating"]').first().focus();
  await page.keyboard.press('Space');
  await page.keyboard.press('ArrowRight');
  await page.getByRole('checkbox', { name: /Autorizo a Varneth Fenwork/ }).check();
  await shot('testimonial');
  await page.getByRole('checkbox', { name: /Autorizo a Varneth Fenwork/ }).press('Enter');
  await page.getByRole('heading', { name: 'Recebemos. Vai passar por revisão antes de aparecer.' }).waitFor();
  const sent = await page.evaluate(() => window.__fakeCalls.filter((c) => c.name === 'submit_testimonial').map((c) => c.args));
  expect(sent.length === 1 && JSON.stringify(sent[0]) === JSON.stringify({ payload: { displayName: 'Ana Maria Lima', hideSurname: true,
    role: 'Controller', company: null, hideCompany: false, text: 'O fechamento do mês ficou muito mais rápido.', rating: 2, consent: true } }),
  `testimonial sent ${JSON.stringify(sent)}`);
  await shot('testimonial-done');
  await page.getByRole('button', { name: 'Voltar ao Suporte' }).click();
  await page.getByTestId('update-panel').waitFor();
  // The next user to sign in finds the form empty, not the previous one's name and company.
  await page.getByTestId('open-testimonial').click();
  await page.locator('#testimonial-display-name').fill('Ana Maria Lima');
  await page.locator('#testimonial-company').fill('Comercial Lima');
  await signOutAndIn(page);
  await page.getByTestId('nav-suporte').click();
  expect(await page.locator('#testimonial-display-name').inputValue() === '', 'the previous user\'s name kept');
  expect(await page.locator('#testimonial-company').inputValue() === '', 'the previous user\'s company kept');
}

// Returns once the tour's card and its highlighted target stay where they are from one frame to the
// next: the page scrolls the target into view smoothly and moves the card along.
async function cardAtRest(page, what) {
  const boxes = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve(JSON.stringify(
    Array.from(document.querySelectorAll('.tour-target-highlight, [data-testid="tour-coachmark"]')).map((e) => {
      const r = e.getBoundingClientRect();
      return [r.left, r.top, r.width, r.height];
    }))))));
  const deadline = Date.now() + WAIT_MS;
  let last = await boxes();
  for (;;) {
    const now = await boxes();
    if (now === last) return;
    expect(Date.now() < deadline, `${what}: the tour's card never came to rest`);
    last = now;
  }
}

async function tourFlow(page, shot) {
  await signInQuiet(page);
  const invite = page.getByRole('dialog', { name: 'Quer conhecer o Ledgrove em 2 minutos?' });
  await invite.waitFor();
  await page.keyboard.press('Escape');
  expect(await invite.isVisible(), 'Escape closed the tour invitation');
  await shot('tour-invite');
  await invite.getByRole('button', { name: 'Fazer o tour' }).click();
  const card = page.getByTestId('tour-coachmark');
  const steps = ['Conheça o Ledgrove', 'Importação das fontes', 'Execução', 'Revisão do resultado', 'Evidência', 'Exportação',
    'Suporte e atualizações', 'Pronto'];
  for (let i = 0; i < steps.length; i++) {
    await card.getByRole('heading', { name: steps[i] }).waitFor();
    await card.getByText(`Passo ${i + 1} de 8`).waitFor();
    expect(await page.evaluate(() => document.activeElement?.dataset.testid) === 'tour-coachmark', `card without focus at step ${i + 1}`);
    if (i === 0) expect(await page.getByTestId('tour-back').isDisabled(), 'Voltar enabled at step 1');
    if (i === 1) await page.locator('[data-testid="workspace-selector"] button.tour-target-highlight').waitFor();
    if (i >= 3 && i <= 5) await page.getByTestId('tour-demo-stage').getByTestId('result-review').waitFor();
    if (i === 4) await page.locator('td.origin.tour-target-highlight').first().waitFor();
    if (i === 5) {
      await page.getByTestId('tour-demo-stage').getByTestId('export-csv').click();
      await page.getByTestId('tour-demo-exported').getByText('Exportado: conciliacao-demonstracao.csv (412 bytes). O exemplo sempre exporta em CSV.').waitFor();
      // The line answers the press: it is brought into the stage's view, under no card.
      const inView = () => {
        const line = document.querySelector('[data-testid="tour-demo-exported"]').getBoundingClientRect();
        const stage = document.querySelector('[data-testid="tour-demo-stage"]').getBoundingClientRect();
        const hit = document.elementFromPoint(line.left + 4, line.top + 4);
        return line.top >= stage.top && line.bottom <= stage.bottom && line.bottom <= window.innerHeight &&
          hit !== null && hit.closest('[data-testid="tour-demo-exported"]') !== null;
      };
      await page.waitForFunction(inView).catch(() => { throw new Error('the export line is out of view at step 6'); });
      await card.focus();
    }
    // The card's step and the section it shows are drawn one after the other: wait for the section.
    if (i === 6) {
      await page.locator('[data-testid="nav-suporte"][aria-current="page"]').waitFor()
        .catch(() => { throw new Error('step 7 did not show Suporte'); });
    }
    if (i > 0) {
      await page.getByTestId('tour-demo-flag').waitFor();
      // Read as rendered: the narrow window keeps only the first word of each.
      const wide = page.viewportSize().width > 1100;
      const flag = await page.getByTestId('tour-demo-flag').innerText();
      const exit = await page.locator('.tour-demo-exit').innerText();
      expect(flag === (wide ? 'Demonstração · dados fictícios' : 'Demonstração'), `demonstration flag reads ${JSON.stringify(flag)}`);
      expect(exit === (wide ? 'Sair da demonstração' : 'Sair'), `demonstration exit reads ${JSON.stringify(exit)}`);
    }
    await cardAtRest(page, `step ${i + 1}`);
    if (i === 1) expect((await assertTitleBarWhole(page, 'in the demonstration')).small === 1, 'no small exit button in the demonstration\'s title bar');
    await shot(`tour-step-${i + 1}`);
    // Steps 2 to 7 point at an element of the page.
    if (i >= 1 && i <= 6) await assertShadedOutsideTarget(page, `step ${i + 1}`);
    // The card is moved on from the keyboard: Tab to its next button, then Enter.
    await page.getByTestId('tour-next').focus();
    if (i === steps.length - 1) expect(await page.getByTestId('tour-next').textContent() === 'Concluir', 'last step not "Concluir"');
    await page.keyboard.press('Enter');
  }
  await card.waitFor({ state: 'detached' });
  expect(!(await page.locator('.app-top').getAttribute('class')).includes('is-demo'), 'title bar kept the demonstration look');
  const runs = await page.evaluate(() => window.__fakeCalls.filter((c) => c.name === 'run_demo_tour').length);
  expect(runs === 1, `demonstration loaded ${runs} times`);
  // Restarting from Suporte, Escape ends the tour and gives the focus back.
  await page.getByTestId('nav-suporte').click();
  await page.getByTestId('restart-tour').focus();
  await page.keyboard.press('Enter');
  await card.getByText('Passo 1 de 8').waitFor();
  await page.keyboard.press('Escape');
  await card.waitFor({ state: 'detached' });
  expect(await page.evaluate(() => document.activeElement?.dataset.testid) === 'restart-tour', 'focus not given back after Escape');
  expect(!(await invite.isVisible()), 'invitation back after the tour was answered');
}

// The demonstration's export answers where the person pressed "CSV": on each step that shows the
// demonstration's review (4 and 5, pointing at the review and at its origins, and 6, at the
// button itself), the line "Exportado: ..." is whole in the stage's view and drawn at its centre,
// under no card, once the stage and the card have come to rest after the press.
async function tourExportAnswersFlow(page, shot) {
  await signInQuiet(page);
  await showSection(page, 'suporte', page.getByTestId('restart-tour'));
  await page.getByTestId('restart-tour').click();
  const card = page.getByTestId('tour-coachmark');
  const stage = page.getByTestId('tour-demo-stage');
  const line = page.getByTestId('tour-demo-exported');
  const exports = () => page.evaluate(() => window.__fakeCalls.filter((c) => c.name === 'export_demo_tour').length);
  for (let i = 0; i < 6; i++) {
    await card.getByText(`Passo ${i + 1} de 8`).waitFor();
    if (i >= 3) {
      await stage.getByTestId('result-review').waitFor();
      await cardAtRest(page, `step ${i + 1}`);
      const before = await exports();
      const csv = stage.getByTestId('export-csv');
      await reach(csv);
      await csv.click();
      await page.waitForFunction((n) => window.__fakeCalls.filter((c) => c.name === 'export_demo_tour').length > n, before);
      await line.getByText('Exportado: conciliacao-demonstracao.csv (412 bytes). O exemplo sempre exporta em CSV.').waitFor();
      await page.getByText('Exportando exemplo…').waitFor({ state: 'detached' });
      // The line is brought up with the stage's smooth scroll, and the card follows every scroll.
      let last = '';
      for (const deadline = Date.now() + WAIT_MS; ;) {
        await cardAtRest(page, `step ${i + 1}, after the export`);
        const now = JSON.stringify(await line.evaluate((e) => e.getBoundingClientRect()));
        if (now === last) break;
        expect(Date.now() < deadline, `step ${i + 1}: the export line never came to rest`);
        last = now;
      }
      await shot(`step-${i + 1}-exported`);
      const seen = await line.evaluate((e) => window.__ledgroveSeen.whole(e));
      expect(seen.problems.length === 0, `step ${i + 1}, the demonstration's export: ${seen.problems.join('; ')}`);
    }
    await page.getByTestId('tour-next').click();
  }
}

// The tour over the person's own screens: "Refazer tour" with the wizard left at its bank window
// or with a run's review open (at a narrow window, on its suggestions tab). Steps 3 to 6 point at
// the demonstration's own screen, drawn in front of the person's; step 7 at the page. At each
// step the card is whole in the window, off its target and above the action bar at the foot of
// what is shown (the stage's own bar on its steps: the person's lies behind the stage).
const DEMO_TARGETS = ['[data-testid="start-run"]', '[data-testid="result-review"]', '[data-testid="result-review"] td.origin',
  '[data-testid="result-review"] [data-testid="export-csv"]'];
function tourOverOwnScreensFlow(own) {
  return async (page, shot) => {
    if (own === 'review') {
      await throughToReview(page, () => undefined);
      if (page.viewportSize().width <= 1100) {
        await page.getByTestId('review-tab-sugestoes').click();
        await page.locator('#review-panel-lancamentos[hidden]').waitFor({ state: 'attached' });
      }
    } else {
      await toBankWindow(page, () => undefined);
    }
    await showSection(page, 'suporte', page.getByTestId('restart-tour'));
    await page.getByTestId('restart-tour').click();
    const card = page.getByTestId('tour-coachmark');
    for (let i = 0; i < 8; i++) {
      await card.getByText(`Passo ${i + 1} de 8`).waitFor();
      const demo = i >= 2 && i <= 5 ? DEMO_TARGETS[i - 2] : null;
      // The highlight goes where the step points: on the demonstration's element, on one element
      // of the page, or nowhere.
      await page.waitForFunction(({ i, demo }) => {
        const lit = [...document.querySelectorAll('.tour-target-highlight')];
        const stage = document.querySelector('[data-testid="tour-demo-stage"]');
        // Step 2 points at the wizard's file selection, which the person's wizard has left.
        if (i <= 1 || i === 7) return lit.length === 0;
        if (demo === null) return lit.length === 1 && (stage === null || !stage.contains(lit[0]));
        return stage !== null && lit.length === 1 && lit[0] === stage.querySelector(demo);
      }, { i, demo }).catch(async () => {
        const lit = await page.evaluate(() => [...document.querySelectorAll('.tour-target-highlight')].map((e) =>
          `${e.tagName.toLowerCase()} "${e.textContent.trim().slice(0, 30)}"${e.closest('[data-testid="tour-demo-stage"]') ? ' in the stage' : ' of the page'}`));
        throw new Error(`step ${i + 1}: highlighted ${lit.length === 0 ? 'nothing' : lit.join(', ')}`);
      });
      await cardAtRest(page, `step ${i + 1}`);
      await shot(`step-${i + 1}`);
      const at = await page.evaluate(() => {
        const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
        const stage = document.querySelector('[data-testid="tour-demo-stage"]');
        const el = document.querySelector('[data-testid="tour-coachmark"]');
        const target = document.querySelector('.tour-target-highlight');
        // The target is drawn in front when the topmost element at one of its points (the card aside) is inside it.
        let front = false;
        if (target !== null) {
          const t = box(target);
          const l = Math.max(t.left, 0) + 2; const r = Math.min(t.right, innerWidth) - 2;
          const u = Math.max(t.top, 0) + 2; const d = Math.min(t.bottom, innerHeight) - 2;
          for (const [x, y] of [[(l + r) / 2, (u + d) / 2], [l, u], [r, u], [l, d], [r, d]]) {
            const hit = document.elementsFromPoint(x, y).find((e) => !el.contains(e));
            if (hit !== undefined && target.contains(hit)) front = true;
          }
        }
        // The action bar at the foot of what is shown: the page's, or the stage's at the foot of its scrolling area.
        const foot = stage === null ? innerHeight : stage.getBoundingClientRect().top + stage.clientTop + stage.clientHeight;
        const bars = [...(stage ?? document).querySelectorAll('.action-bar')].filter((b) => b.getClientRects().length > 0 &&
          b.getBoundingClientRect().bottom >= foot - 1 && b.getBoundingClientRect().top < innerHeight).map(box);
        return { card: box(el), anchored: el.dataset.anchored, side: el.dataset.arrowSide ?? null, target: target && box(target), front,
          bars, width: innerWidth, height: innerHeight };
      });
      const c = at.card;
      const where = `step ${i + 1}: the card at x ${Math.round(c.left)} to ${Math.round(c.right)}, y ${Math.round(c.top)} to ${Math.round(c.bottom)}`;
      expect(c.left >= 0 && c.top >= 0 && c.right <= at.width + 0.5 && c.bottom <= at.height + 0.5, `${where}: not whole in the window`);
      const apart = (a, b) => a.bottom <= b.top + 0.5 || a.top >= b.bottom - 0.5 || a.right <= b.left + 0.5 || a.left >= b.right - 0.5;
      for (const b of at.bars) expect(apart(c, b), `${where}: over the action bar at y ${Math.round(b.top)} to ${Math.round(b.bottom)}`);
      const t = at.target;
      if (t === null) {
        expect(at.anchored === 'false' && at.side === null, `${where}: anchored with no target`);
      } else {
        expect(at.front, `step ${i + 1}: the highlighted element is drawn behind another`);
        expect(at.anchored === 'true', `${where}: not anchored to its target`);
        // A card that fits whole below its target (above the bar) or above it never covers it; its
        // arrow points at it.
        const limit = (at.bars[0]?.top ?? at.height) - 16;
        if (limit - t.bottom >= c.bottom - c.top + 16 || t.top - 16 >= c.bottom - c.top + 16) {
          expect(apart(c, t), `${where}: over its target at y ${Math.round(t.top)} to ${Math.round(t.bottom)}`);
          expect(at.side === (c.top >= t.bottom - 0.5 ? 'top' : 'bottom'), `${where}: arrow on its ${at.side} side, target at y ${Math.round(t.top)}`);
        }
      }
      // The example's tabs, by keyboard, keep the focus on the example's review.
      if (i === 3 && page.viewportSize().width <= 1100) {
        const stage = page.getByTestId('tour-demo-stage');
        await stage.getByTestId('review-tab-lancamentos').focus();
        for (const [key, tab] of [['ArrowRight', 'sugestoes'], ['ArrowLeft', 'lancamentos']]) {
          await page.keyboard.press(key);
          await stage.locator(`[data-testid="review-tab-${tab}"][aria-selected="true"]`).waitFor();
          const focused = await page.evaluate(() => `${document.activeElement?.id}${document.activeElement?.closest('[data-testid="tour-demo-stage"]') ? '' : ' behind the stage'}`);
          expect(focused === `review-tab-${tab}`, `${key} on the example's tabs left the focus on ${focused}`);
        }
      }
      await page.getByTestId('tour-next').click();
    }
    await card.waitFor({ state: 'detached' });
    expect(await page.locator('.tour-target-highlight').count() === 0, 'a highlight left after the tour');
    // The demonstration started no run of the person's.
    const prepares = await page.evaluate(() => window.__fakeCalls.filter((c) => c.name === 'prepare_run').length);
    expect(prepares === (own === 'review' ? 1 : 0), `prepared ${prepares} runs`);
  };
}

// What a person typed or was given is whole where they read it back, on a screen that needs no
// sideways scroll: measured for each field, cell and panel named, with the values people type.
const CNPJ = '12345678000195';
const BANK_ACCOUNT = '341-0123-45678-9';
async function assertWhole(page, locator, what) {
  const found = await locator.evaluateAll((list) => list.map((e) => {
    const r = e.getBoundingClientRect();
    const main = document.querySelector('.app-main').getBoundingClientRect();
    const wrap = e.closest('.table-wrap');
    const w = wrap ? wrap.getBoundingClientRect() : main;
    return { name: e.getAttribute('aria-label') ?? e.id ?? e.textContent.trim(), value: e.value ?? e.textContent,
      scrollWidth: e.scrollWidth, clientWidth: e.clientWidth, left: Math.round(r.left), right: Math.round(r.right),
      inside: r.width > 0 && r.left >= Math.max(main.left, w.left) - 0.5 && r.right <= Math.min(main.right, w.right, window.innerWidth) + 0.5 };
  }));
  expect(found.length > 0, `${what}: nothing to measure`);
  for (const f of found) {
    expect(f.scrollWidth <= f.clientWidth, `${what}: "${f.name}" shows ${f.clientWidth} px of ${f.scrollWidth} px (${f.value})`);
    expect(f.inside, `${what}: "${f.name}" outside the view across (x ${f.left} to ${f.right})`);
  }
  return found;
}
async function assertNoSidewaysScroll(page, what) {
  const wide = await page.evaluate(() => [document.documentElement, document.querySelector('.app-main'),
    ...document.querySelectorAll('.app-main .table-wrap')].filter((e) => e.offsetParent !== null || e === document.documentElement)
    .map((e) => ({ name: e.className || e.tagName, scrollWidth: e.scrollWidth, clientWidth: e.clientWidth }))
    .filter((e) => e.scrollWidth > e.clientWidth + 1));
  expect(wide.length === 0, `${what}: scrolls sideways (${wide.map((e) => `${e.name} ${e.scrollWidth} px in ${e.clientWidth}`).join(', ')})`);
}

// The title bar as drawn (seen.js): each of its controls and labels whole, none over another,
// and its small buttons 34 px high.
async function assertTitleBarWhole(page, what) {
  const found = await page.evaluate(() => window.__ledgroveSeen.titleBar());
  expect(found.checked >= 5, `${what}: ${found.checked} things in the title bar`);
  expect(found.problems.length === 0, `${what}: the title bar: ${found.problems.join('; ')}`);
  return found;
}

async function windowSizesFlow(page, shot) {
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  await assertTitleBarWhole(page, 'without a session');
  await signInQuiet(page);
  const signedIn = await assertTitleBarWhole(page, 'signed in');
  expect(signedIn.small === 1, `signed in: ${signedIn.small} small buttons in the title bar`);
  await shot('title-bar');
  await page.getByRole('button', { name: 'Selecionar arquivos' }).click();
  await page.getByRole('heading', { name: 'Mapear fontes' }).waitFor();
  for (const name of ['razao-agosto.csv', 'extrato-itau-agosto.ofx']) {
    await page.getByLabel(`Estabelecimento da fonte de ${name}`).fill(CNPJ);
    await page.getByLabel(`Conta da fonte de ${name}`).fill(BANK_ACCOUNT);
  }
  await page.getByLabel('Papel da fonte de razao-agosto.csv').selectOption('erp');
  await shot('map');
  await assertNoSidewaysScroll(page, 'Mapear fontes');
  await assertHandlesWhole(page);
  const typed = page.locator('input[aria-label^="Estabelecimento da fonte de "], input[aria-label^="Conta da fonte de "]');
  for (const f of await assertWhole(page, typed, 'Mapear fontes')) {
    expect(f.value === CNPJ || f.value === BANK_ACCOUNT, `"${f.name}" holds ${f.value}`);
  }
  // The status of each file, every field of the row and the help under it are within the view.
  await assertWhole(page, page.locator('.map-table .chip, .map-table .help, .map-table .input'), 'Mapear fontes');
  // A field given the focus is brought whole into the view.
  for (const label of ['Identificador da fonte de extrato-itau-agosto.ofx', 'Conta da fonte de extrato-itau-agosto.ofx']) {
    await page.getByLabel(label).focus();
    const f = await page.getByLabel(label).evaluate((e) => {
      const box = e.getBoundingClientRect();
      const main = document.querySelector('.app-main').getBoundingClientRect();
      return { whole: box.left >= main.left && box.right <= Math.min(main.right, window.innerWidth) && box.top >= main.top - 0.5 &&
        box.bottom <= Math.min(main.bottom, window.innerHeight) + 0.5, top: Math.round(box.top), bottom: Math.round(box.bottom) };
    });
    expect(f.whole, `focused "${label}" not whole in view (y ${f.top} to ${f.bottom})`);
  }
  await shot('map-focused');

  await page.getByTestId('nav-backup').click();
  await page.getByTestId('backup-destination').click();
  await page.getByTestId('backup-start').click();
  await page.getByTestId('backup-recovery-key').waitFor();
  await assertKeyWhole(page, 'the new key');
  await page.getByTestId('restore-key').fill(RECOVERY_KEY);
  await page.getByTestId('restore-key').focus();
  await shot('backup');
  await assertNoSidewaysScroll(page, 'Backup portátil');
  await assertWhole(page, page.getByTestId('restore-key'), 'the restore\'s key');

  await page.getByTestId('nav-resultados').click();
  await page.getByLabel('Identificador da execução').fill('run-2026-08-a1');
  await page.getByRole('button', { name: 'Abrir resultado' }).click();
  await page.getByText('Resultado local carregado.').waitFor();
  await shot('local-results');
  await assertNoSidewaysScroll(page, 'Resultados locais');
  const dates = await page.locator('tbody[aria-label="Linhas do resultado local"] tr td:first-child').evaluateAll((cells) => cells.map((c) => {
    const text = document.createRange();
    text.selectNodeContents(c);
    return { date: c.textContent, lines: new Set(Array.from(text.getClientRects(), (r) => Math.round(r.top))).size };
  }));
  expect(dates.length === 3, `${dates.length} rows`);
  for (const d of dates) expect(d.lines === 1, `Resultados locais: the date ${d.date} over ${d.lines} lines`);
  await assertWhole(page, page.locator('tbody[aria-label="Linhas do resultado local"] td'), 'Resultados locais');
}

// Two "Confirmar mapeamento", the second answered first, then "Voltar": the first check's answer,
// arriving last, leaves the wizard on "Mapear fontes".
async function wizardBackFlow(page, shot) {
  await signInQuiet(page);
  const confirm = await mapBothSources(page);
  const answered = () => page.evaluate(() => window.__fakeAnswered.filter((n) => n === 'preflight_sources').length);
  await page.evaluate(() => window.__fakeHold('preflight_sources'));
  try {
    await confirm.click();
    await confirm.click();
    await page.waitForFunction(() => window.__fakeCalls.filter((c) => c.name === 'preflight_sources').length === 2);
    await page.evaluate(() => window.__fakeReleaseLast('preflight_sources'));
    await page.getByTestId('compatibility-status').getByText('Fontes compatíveis.').waitFor();
    await page.getByRole('button', { name: 'Voltar', exact: true }).click();
    await page.getByRole('heading', { name: 'Mapear fontes' }).waitFor();
    expect(await answered() === 1, 'the first check answered before it was let go');
  } finally {
    await page.evaluate(() => window.__fakeRelease('preflight_sources'));
  }
  await page.waitForFunction(() => window.__fakeAnswered.filter((n) => n === 'preflight_sources').length === 2);
  await painted(page);
  await shot('wizard-back-late-answer');
  expect(await page.getByRole('heading', { name: 'Mapear fontes' }).isVisible(), 'the late answer left "Mapear fontes"');
  expect(await page.getByTestId('compatibility-status').count() === 0, 'the late answer brought back "Compatibilidade"');
  expect(!(await confirm.isDisabled()), '"Confirmar mapeamento" disabled after the late answer');
}

// The focused control lies whole in the window, clear of the action bar (focusPlace).
async function assertFocusSeen(page, what) {
  const at = await page.evaluate(focusPlace);
  expect(!at.left, `${what}: nothing focused`);
  expect(at.problem === null, `${what}: the focused "${at.name}" (y ${at.top} to ${at.bottom}) is ${at.problem}`);
  return at;
}

// The summary for a hand-off: its field has room for a few lines, and the summary and its preview
// are still there after the testimonial form was opened and cancelled.
async function supportSummaryFlow(page, shot) {
  await signInQuiet(page);
  await showSection(page, 'suporte', page.getByTestId('update-panel'));
  const summary = page.locator('#fenwork-handoff-summary');
  const height = await summary.evaluate((e) => e.getBoundingClientRect().height);
  expect(height >= 120, `"Resumo para revisão" is ${height} px high`);
  const typed = 'Fornecedor cobra em dobro:\nPagar R$ 1.234,56 na conta 12345-6 até 03/09/2026';
  await summary.fill(typed);
  const preview = 'Fornecedor cobra em dobro:Pagar [removido] na [removido] até [removido]';
  await page.getByTestId('handoff-preview').getByText(preview, { exact: true }).waitFor();
  await summary.focus();
  await assertFocusSeen(page, 'the summary');
  await shot('support-summary');
  const exits = { Cancelar: page.getByRole('button', { name: 'Cancelar', exact: true }), Suporte: page.getByTestId('testimonial-breadcrumb') };
  for (const [leave, exit] of Object.entries(exits)) {
    await page.getByTestId('open-testimonial').click();
    await page.getByRole('heading', { name: 'Contar minha experiência', level: 1 }).waitFor();
    await exit.click();
    await page.getByTestId('update-panel').waitFor();
    expect(await summary.inputValue() === typed, `the summary emptied by the form's "${leave}"`);
    expect(await page.getByTestId('handoff-preview').textContent() === preview, `the preview emptied by the form's "${leave}"`);
    expect(await page.getByTestId('handoff-counter').textContent() === `${preview.length}/1000 caracteres`, `the count lost by "${leave}"`);
  }
  // Left with the form open, the session ends: the next one finds no summary when the form closes.
  await page.getByTestId('open-testimonial').click();
  await signOutAndIn(page, '87654321');
  await showSection(page, 'suporte', page.getByRole('button', { name: 'Cancelar', exact: true }));
  await page.getByRole('button', { name: 'Cancelar', exact: true }).click();
  await page.getByTestId('update-panel').waitFor();
  expect(await summary.inputValue() === '', 'the previous session\'s summary kept behind the form');
  expect(await page.getByTestId('handoff-preview').textContent() === '', 'the previous session\'s preview kept behind the form');
}

// Each field in error is drawn and marked as such (the class "error", invalid, described by its
// error), the rating group and the consent box too, and loses the marks once it is right.
const testimonialFields = { displayName: '#testimonial-display-name', role: '#testimonial-role', company: '#testimonial-company',
  text: '#testimonial-text', rating: 'fieldset.rating-group', consent: 'input[type="checkbox"]:not([role="switch"])' };
async function assertMarkedInError(page, inError, what) {
  for (const [field, selector] of Object.entries(testimonialFields)) {
    const marks = await page.locator(`form.testimonial ${selector}`).evaluate((e) => {
      const described = e.getAttribute('aria-describedby');
      return { error: e.classList.contains('error'), invalid: e.getAttribute('aria-invalid'), described,
        says: described ? document.getElementById(described)?.textContent ?? null : null };
    });
    const expected = inError.includes(field);
    expect(marks.error === expected, `${what}: ${field} ${expected ? 'without' : 'with'} the class "error"`);
    expect((marks.invalid === 'true') === expected, `${what}: ${field} marked invalid ${marks.invalid}`);
    expect(expected ? marks.says !== null && marks.says !== '' : marks.described === null,
      `${what}: ${field} described by ${marks.described} (${marks.says})`);
  }
}
async function testimonialErrorsFlow(page, shot) {
  await signInQuiet(page);
  await showSection(page, 'suporte', page.getByTestId('open-testimonial'));
  await page.getByTestId('open-testimonial').click();
  await page.locator('#testimonial-company').fill('Loja\tAzul');
  await page.getByRole('button', { name: 'Enviar para revisão' }).click();
  await page.locator('#testimonial-consent-error').waitFor();
  await assertMarkedInError(page, Object.keys(testimonialFields), 'all empty, a tab in the company');
  expect(await page.evaluate(() => document.activeElement?.id) === 'testimonial-display-name', 'focus not on the name');
  await assertFocusSeen(page, 'the name in error');
  await shot('testimonial-errors');
  await page.locator('#testimonial-display-name').fill('Ana Lima');
  await page.locator('#testimonial-role').fill('Controller');
  await page.locator('#testimonial-company').fill('Loja Azul');
  await page.locator('#testimonial-text').fill('O fechamento do mês ficou muito mais rápido.');
  await page.getByRole('button', { name: 'Enviar para revisão' }).click();
  await page.locator('#testimonial-company-error').waitFor({ state: 'detached' });
  await assertMarkedInError(page, ['rating', 'consent'], 'only the rating and the consent missing');
  await assertFocusSeen(page, 'the rating group in error');
  await shot('testimonial-errors-rating');
  await page.locator('.app-main').evaluate((m) => { m.scrollTop = m.scrollHeight; });
  await painted(page);
  await shot('testimonial-errors-consent');
}

// The usage question over a consent file that cannot be written. A denial the native side keeps in
// force closes it: the not-saved notice is then in "Conta e sessão", and "Encerrar sessão" can be
// reached; a refusal that keeps nothing leaves it open with the notice shown in it.
async function consentUnwrittenFlow(page, shot) {
  const dialog = page.getByRole('dialog', { name: 'Você autoriza métricas de uso?' });
  await page.getByLabel('Raiz do CNPJ').fill('12345678');
  await page.getByTestId('login').click();
  await dialog.getByRole('button', { name: 'Agora não' }).click();
  await dialog.waitFor({ state: 'detached' }).catch(async () => {
    throw new Error(`the question stays open over the denial in force, showing "${await dialog.getByRole('alert').textContent()}"`);
  });
  await page.getByTestId('import-wizard-select').waitFor();
  await showSection(page, 'conta', page.getByRole('heading', { name: 'Privacidade e métricas de uso' }));
  const prefs = page.locator('section[aria-labelledby="activity-preferences-title"]');
  await prefs.getByRole('alert').getByText(NOT_SAVED, { exact: true }).waitFor();
  await prefs.getByText('Métricas de uso estão desativadas.', { exact: true }).waitFor();
  await prefs.getByRole('button', { name: 'Permitir métricas de uso' }).waitFor();
  await prefs.scrollIntoViewIfNeeded();
  await painted(page);
  await shot('consent-unwritten-account');
  // The denial holds for the same user's next sign-in: no question, the notice again.
  await page.getByRole('button', { name: 'Encerrar sessão' }).first().click();
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  await page.getByLabel('Raiz do CNPJ').fill('12345678');
  await page.getByTestId('login').click();
  await page.getByTestId('import-wizard-select').waitFor();
  await showSection(page, 'conta', prefs.getByRole('alert').getByText(NOT_SAVED, { exact: true }));
  expect(await dialog.count() === 0, 'the question asked again over a denial in force');
}
async function consentRefusedFlow(page, shot) {
  const dialog = page.getByRole('dialog', { name: 'Você autoriza métricas de uso?' });
  await page.getByLabel('Raiz do CNPJ').fill('12345678');
  await page.getByTestId('login').click();
  await dialog.getByRole('button', { name: 'Agora não' }).click();
  await dialog.getByRole('alert').getByText(NOT_SAVED, { exact: true }).waitFor();
  await dialog.getByRole('button', { name: 'Agora não' }).focus();
  await page.keyboard.press('Escape');
  expect(await dialog.isVisible(), 'Escape closed the question');
  // The question, its notice and both answers are whole in the window.
  const cut = await dialog.evaluate((d) => Array.from(d.querySelectorAll('[role="alert"], button')).map((e) => {
    const r = e.getBoundingClientRect();
    return { name: e.textContent.trim().slice(0, 30), top: Math.round(r.top), bottom: Math.round(r.bottom),
      whole: r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth };
  }).filter((e) => !e.whole));
  expect(cut.length === 0, `not whole in the window: ${cut.map((e) => `"${e.name}" (y ${e.top} to ${e.bottom})`).join(', ')}`);
  await shot('consent-refused');
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => document.activeElement?.closest('dialog') !== null), 'Tab left the question');
}
const NOT_SAVED = 'A revogação não foi salva. Ela vale somente enquanto este aplicativo estiver aberto. Tente novamente para mantê-la após reiniciar.';

// The end of the screen shown, scrolled to its end, lies above the action bar, whatever height the
// bar takes at the window's size: the section ends above it, and its last line is seen
// (assertSeen).
async function assertEndSeen(page, what) {
  const end = await page.locator('.app-main').evaluate((m) => {
    m.scrollTop = m.scrollHeight;
    const section = Array.from(m.querySelectorAll(':scope > section')).find((x) => !x.hidden);
    let last = null;
    for (const e of section.querySelectorAll('*')) {
      const r = e.getBoundingClientRect();
      if (e.children.length > 0 || e.closest('svg, .action-bar') !== null || r.width === 0 || r.height === 0) continue;
      if (last === null || r.bottom >= last.getBoundingClientRect().bottom) last = e;
    }
    document.querySelectorAll('[data-screen-end]').forEach((e) => e.removeAttribute('data-screen-end'));
    last.setAttribute('data-screen-end', '');
    const bar = Array.from(document.querySelectorAll('.action-bar')).map((b) => b.getBoundingClientRect()).find((b) => b.height > 0);
    return { text: (last.innerText || last.value || last.tagName).replace(/\s+/g, ' ').trim().slice(0, 60),
      bottom: Math.round(section.getBoundingClientRect().bottom), limit: Math.round(bar ? bar.top : window.innerHeight),
      bar: bar ? Math.round(bar.height) : null };
  });
  expect(end.bottom <= end.limit, `${what}: the screen ends at y ${end.bottom}, under the ${end.bar === null ? 'window\'s edge' :
    `action bar (${end.bar} px high)`} at ${end.limit}`);
  await painted(page);
  await assertSeen(page.locator('[data-screen-end]'), end.text, `${what}, at its end`);
}

// Every screen, scrolled to its end, ends above the action bar.
async function screenEndsFlow(page, shot) {
  const ends = new Set(['map', 'compatibility', 'window']);
  await throughToReview(page, async (label) => {
    if (!ends.has(label)) return;
    await assertEndSeen(page, label);
    await shot(`${label}-end`);
  });
  await assertEndSeen(page, 'review');
  await shot('review-end');
  await showSection(page, 'resultados', page.getByLabel('Identificador da execução'));
  await page.getByLabel('Identificador da execução').fill('run-2026-08-a1');
  await page.getByRole('button', { name: 'Abrir resultado' }).click();
  await page.getByText('Resultado local carregado.').waitFor();
  await assertEndSeen(page, 'Resultados locais');
  await shot('results-end');
  for (const [id, ready] of [['backup', 'backup-panel'], ['conta', 'local-api-panel'], ['suporte', 'update-panel']]) {
    await showSection(page, id, page.getByTestId(ready));
    await assertEndSeen(page, id);
  }
  await page.getByTestId('open-testimonial').click();
  await page.getByRole('heading', { name: 'Contar minha experiência', level: 1 }).waitFor();
  await assertEndSeen(page, 'the testimonial form');
  await shot('testimonial-end');
}

// A new session opens each section at its top: the places the session before left its sections
// at are not kept past a sign-out, whether the same company root or another signs in next.
async function sessionPlacesFlow(page, shot) {
  const sections = [['backup', page.getByTestId('backup-panel')], ['conta', page.getByTestId('local-api-panel')],
    ['suporte', page.getByTestId('update-panel')], ['resultados', page.getByLabel('Identificador da execução')]];
  await signInQuiet(page);
  for (const root of ['12345678', '87654321']) {
    await showSection(page, 'resultados', page.getByLabel('Identificador da execução'));
    await page.getByLabel('Identificador da execução').fill('run-2026-08-a1');
    await page.getByRole('button', { name: 'Abrir resultado' }).click();
    await page.getByText('60 itens nesta página').waitFor();
    for (const [id, ready] of sections) {
      await showSection(page, id, ready);
      await scrollMain(page, 1);
    }
    await signOutAndIn(page, root);
    for (const [id, ready] of sections) {
      await showSection(page, id, ready);
      const top = await page.locator('.app-main').evaluate((m) => m.scrollTop);
      if (top !== 0) await shot(`${id}-new-session`);
      expect(top === 0, `after a sign-in under ${root}, "${id}" opens ${top} px down`);
    }
  }
}

// Every stop of the screens without an answer shown, forwards and backwards: a control the focus
// reaches above the view is brought whole under the title bar, and one below it above the bar.
async function screenFocusFlow(page, shot) {
  await signInQuiet(page);
  await page.getByRole('button', { name: 'Selecionar arquivos' }).click();
  await page.getByRole('heading', { name: 'Mapear fontes' }).waitFor();
  const first = page.getByLabel('Identificador da fonte de razao-agosto.csv');
  await tabThrough(page, 'Mapear fontes');
  await first.focus();
  await shot('map-first-field');
  for (const [id, ready] of [['backup', 'backup-panel'], ['conta', 'local-api-panel'], ['suporte', 'update-panel']]) {
    await showSection(page, id, page.getByTestId(ready));
    await tabThrough(page, id);
  }
}

// A double click on the title bar's "Encerrar sessão": the first press signs out and takes the
// button away, and the second lands on the strip where the button was. Neither maximizes, restores
// nor moves the window: the double click went to the button. Once with the second press after the
// page has drawn the sign-in, as a person's slower double click meets it, and once as fast as the
// mouse sends it; then a double click on the strip itself, which maximizes.
async function signOutDoubleClickFlow(page, shot) {
  const windowCalls = () => page.evaluate(() => window.__fakeCalls.map((c) => c.name)
    .filter((n) => n === 'toggle_maximize_main_window' || n === 'start_main_window_drag'));
  const signedOut = page.getByRole('heading', { name: 'Autorizar dispositivo' });
  const signOut = page.locator('.app-top').getByRole('button', { name: 'Encerrar sessão' });
  for (const pace of ['slow', 'fast']) {
    await signInQuiet(page);
    const box = await signOut.boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    const before = await windowCalls();
    if (pace === 'slow') {
      await page.mouse.move(x, y);
      await page.mouse.down({ clickCount: 1 });
      await page.mouse.up({ clickCount: 1 });
      await signedOut.waitFor();
      await painted(page);
      const under = await page.evaluate(([px, py]) => {
        const e = document.elementFromPoint(px, py);
        return { strip: e !== null && e.closest('.app-top') !== null, button: e !== null && e.closest('button') !== null };
      }, [x, y]);
      expect(under.strip && !under.button, `the second press would not land on the strip (${JSON.stringify(under)})`);
      await page.mouse.down({ clickCount: 2 });
      await page.mouse.up({ clickCount: 2 });
    } else {
      await page.mouse.dblclick(x, y);
      await signedOut.waitFor();
    }
    await painted(page);
    const after = await windowCalls();
    expect(after.length === before.length, `a ${pace} double click on "Encerrar sessão" asked the window for ${after.slice(before.length).join(', ')}`);
  }
  await shot('signed-out');
  const brand = await page.locator('.app-top .brand').boundingBox();
  const before = await windowCalls();
  await page.mouse.dblclick(brand.x + brand.width / 2, brand.y + brand.height / 2);
  await page.waitForFunction((n) => window.__fakeCalls.filter((c) => c.name === 'toggle_maximize_main_window').length > n,
    before.filter((n) => n === 'toggle_maximize_main_window').length);
}

// The tour's card keeps off the title bar at every step: the demonstration's flag and exit button
// and the brand stay drawn there, each found at its own centre, and the card still keeps off its
// target wherever it fits whole between the bar and the target or below the target.
async function tourTitleBarFlow(page, shot) {
  await signInQuiet(page);
  await showSection(page, 'suporte', page.getByTestId('restart-tour'));
  await page.getByTestId('restart-tour').click();
  const card = page.getByTestId('tour-coachmark');
  for (let i = 0; i < 8; i++) {
    await card.getByText(`Passo ${i + 1} de 8`).waitFor();
    if (i >= 3 && i <= 5) await page.getByTestId('tour-demo-stage').getByTestId('result-review').waitFor();
    if (i === 4) await page.locator('td.origin.tour-target-highlight').first().waitFor();
    await page.getByTestId('tour-demo-flag').waitFor();
    await cardAtRest(page, `step ${i + 1}`);
    await shot(`step-${i + 1}`);
    const at = await page.evaluate(() => {
      const box = (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; };
      const drawnAt = (e) => {
        const r = e.getBoundingClientRect();
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return hit !== null && e.contains(hit);
      };
      const target = document.querySelector('.tour-target-highlight');
      return { card: box(document.querySelector('[data-testid="tour-coachmark"]')), bar: box(document.querySelector('.app-top')),
        target: target && box(target), flag: drawnAt(document.querySelector('[data-testid="tour-demo-flag"]')),
        brand: drawnAt(document.querySelector('.app-top .brand')), exit: drawnAt(document.querySelector('.tour-demo-exit')) };
    });
    const c = at.card;
    const where = `step ${i + 1}: the card at x ${Math.round(c.left)} to ${Math.round(c.right)}, y ${Math.round(c.top)} to ${Math.round(c.bottom)}`;
    const apart = (a, b) => a.bottom <= b.top + 0.5 || a.top >= b.bottom - 0.5 || a.right <= b.left + 0.5 || a.left >= b.right - 0.5;
    expect(apart(c, at.bar), `${where}: over the title bar (y ${Math.round(at.bar.top)} to ${Math.round(at.bar.bottom)})`);
    expect(at.flag && at.brand && at.exit, `${where}: drawn over the title bar's${at.brand ? '' : ' brand'}${at.flag ? '' : ' flag'}${at.exit ? '' : ' exit button'}`);
    await assertTitleBarWhole(page, `step ${i + 1}`);
    const t = at.target;
    if (t !== null) {
      const height = c.bottom - c.top;
      const limit = await page.evaluate(() => {
        const stage = document.querySelector('[data-testid="tour-demo-stage"]');
        const foot = stage === null ? innerHeight : stage.getBoundingClientRect().top + stage.clientTop + stage.clientHeight;
        const bar = [...(stage ?? document).querySelectorAll('.action-bar')].find((b) => b.getClientRects().length > 0 &&
          b.getBoundingClientRect().bottom >= foot - 1 && b.getBoundingClientRect().top < innerHeight);
        return (bar ? bar.getBoundingClientRect().top : innerHeight) - 16;
      });
      if (limit - t.bottom >= height + 16 || t.top - at.bar.bottom >= height) {
        expect(apart(c, t), `${where}: over its target at y ${Math.round(t.top)} to ${Math.round(t.bottom)}`);
      }
    }
    await page.getByTestId('tour-next').click();
  }
  await card.waitFor({ state: 'detached' });
}

const small = { width: 960, height: 520 };
const large = { width: 1520, height: 960 };
await flow('signin', large, (p, shot) => signIn(p, shot));
await flow('wizard', large, reviewFlow);
await flow('wizard', small, reviewFlow);
await flow('local-results', small, localResultsFlow);
await flow('keyboard', small, keyboardFlow);
const exportAnswers = () => [true, false, { fails: 'EXPORT_PUBLISH_FAILED' }];
for (const size of [large, small]) {
  await flow('review-focus', size, reviewFocusFlow, { resultRows: 60 });
  await flow('local-results-focus', size, localResultsFocusFlow, { resultRows: 60, resultCursor: 'pagina-2' });
}
await flow('review-tab-click', small, reviewTabClickFlow, { resultRows: 60 });
await flow('review-resize', large, reviewResizeFlow, { resultRows: 60 });
await flow('backup', large, backupFlow, { recoveryKey: RECOVERY_KEY });
await flow('backup', small, backupFlow, { recoveryKey: RECOVERY_KEY });
await flow('local-api', large, localApiFlow, { apiToken: API_TOKEN });
await flow('local-api', small, localApiFlow, { apiToken: API_TOKEN });
await flow('support', large, supportFlow, { updateAvailable: true });
await flow('testimonial', large, testimonialFlow);
await flow('testimonial', small, testimonialFlow);
for (const size of [large, { width: 1229, height: 691 }, { width: 1152, height: 648 }, small]) {
  await flow('support-summary', size, supportSummaryFlow);
  await flow('testimonial-errors', size, testimonialErrorsFlow);
  await flow('consent-refused', size, consentRefusedFlow, { consentSave: 'refused' });
}
for (const size of [{ width: 1229, height: 691 }, small]) await flow('consent-unwritten', size, consentUnwrittenFlow, { consentSave: 'unwritten' });
await flow('wizard-back', small, wizardBackFlow);
await flow('tour', large, tourFlow, { tourInvite: true });
await flow('tour', small, tourFlow, { tourInvite: true });
for (const size of [large, small]) {
  await flow('tour-over-window', size, tourOverOwnScreensFlow('window'));
  await flow('tour-over-review', size, tourOverOwnScreensFlow('review'));
}
// The sizes the program opens its window at on common monitors (1366 by 768, 2560 by 1440 at
// scale 2, and as wide but lower), at the bounds of its placement, just above the narrow layout,
// and its smallest.
const windowSizes = [[1520, 960], [1366, 768], [1229, 691], [1152, 648], [1152, 540], [1101, 700], [960, 520]].map(([width, height]) => ({ width, height }));
for (const size of windowSizes) {
  await flow('window-sizes', size, windowSizesFlow, { recoveryKey: RECOVERY_KEY });
  await flow('backup-answers', size, backupAnswersFlow, { recoveryKey: RECOVERY_KEY, answers: { create_vault_backup: [{ fails: 'RUN_ACTIVE' }] } });
  await flow('backup-sign-out', size, backupSignOutFlow, { recoveryKey: RECOVERY_KEY, answers: { create_vault_backup: [{ fails: 'DISK_FULL' }] } });
  await flow('backup-quit', size, backupQuitFlow, { recoveryKey: RECOVERY_KEY });
  await flow('backup-lost', size, backupLostFlow, { backupLost: 'PAGE_PROCESS_ENDED' });
  await flow('backup-refused', size, backupRefusedFlow, { recoveryKey: RECOVERY_KEY, answers: {
    select_backup_destination: [{ fails: 'RECOVERY_KEY_NOT_KEPT' }],
    create_vault_backup: [{ fails: 'RECOVERY_KEY_NOT_KEPT' }, { fails: 'BACKUP_REMOVAL_UNAVAILABLE' }] } });
  await flow('screen-ends', size, screenEndsFlow);
  await flow('local-results-answers', size, localResultsAnswersFlow, { resultRows: 60, resultCursor: 'pagina-2',
    answers: { export_local_result: exportAnswers(), stop_local_run: [null, { fails: 'RUN_NOT_FOUND' }] } });
  await flow('review-answers', size, reviewAnswersFlow, { resultRows: 60, resultCursor: 'pagina-2', answers: { export_local_result: exportAnswers() } });
  await flow('review-bulk-answers', size, reviewBulkAnswersFlow, { resultRows: 60 });
  await flow('account-answers', size, accountAnswersFlow, { apiToken: API_TOKEN, answers: { enable_local_api: [{ fails: 'LOCAL_API_BIND_FAILED' }],
    select_local_api_export_destination: [null], revoke_local_api_token: [{ fails: 'CONTROL_UNAVAILABLE' }],
    disable_local_api: [{ fails: 'CONTROL_UNAVAILABLE' }] } });
  await flow('support-answers', size, supportAnswersFlow, { answers: { sum_in_worker: [{ fails: 'WORKER_UNAVAILABLE' }] } });
  await flow('tour-export-answers', size, tourExportAnswersFlow);
  await flow('work-answers', size, workAnswersFlow, { answers: { select_inputs: [{ fails: 'INPUT_STORE_FULL' }], prepare_run: [{ fails: 'RUN_INPUT_LIMIT' }],
    stop_local_run: [{ fails: 'RUN_NOT_FOUND' }], submit_testimonial: [{ fails: 'TESTIMONIAL_INVALID_TEXT' }] } });
}
for (const size of [large, { width: 1229, height: 691 }, { width: 1152, height: 648 }, small]) {
  await flow('backup-key-tour-4', size, backupKeyTourFlow(4), { recoveryKey: RECOVERY_KEY });
  await flow('backup-key-tour-7', size, backupKeyTourFlow(7), { recoveryKey: RECOVERY_KEY });
  await flow('backup-key-bulk-sair', size, backupKeyBulkFlow('Sair'), { recoveryKey: RECOVERY_KEY });
  await flow('backup-key-bulk-sign-out', size, backupKeyBulkFlow('sign-out'), { recoveryKey: RECOVERY_KEY });
  await flow('backup-key-removed', size, backupKeyRemovedFlow, { recoveryKey: RECOVERY_KEY });
}
for (const size of [large, { width: 1229, height: 691 }, { width: 1152, height: 540 }, small]) {
  await flow('session-ended-under', size, sessionEndedUnderFlow, { recoveryKey: RECOVERY_KEY, sameExpiry: true });
}
for (const size of [large, { width: 1229, height: 691 }, { width: 1152, height: 648 }, { width: 1152, height: 540 }, small]) {
  await flow('restart-tour-waits-sair', size, restartTourWaitsFlow('Sair'), { recoveryKey: RECOVERY_KEY });
  await flow('restart-tour-waits-sign-out', size, restartTourWaitsFlow('sign-out'), { recoveryKey: RECOVERY_KEY });
}
for (const size of [{ width: 1152, height: 648 }, small]) await flow('next-page', size, nextPageFlow, { resultRows: 60, resultCursor: 'pagina-2' });
for (const size of [{ width: 1229, height: 691 }, small]) await flow('session-places', size, sessionPlacesFlow, { resultRows: 60 });
for (const size of [{ width: 1229, height: 691 }, { width: 1101, height: 700 }, small]) await flow('screen-focus', size, screenFocusFlow);
for (const size of [large, { width: 1229, height: 691 }, { width: 1152, height: 648 }, small]) {
  await flow('sign-out-double-click', size, signOutDoubleClickFlow);
}
for (const size of windowSizes) await flow('tour-title-bar', size, tourTitleBarFlow);

await browser.close();
server.close();
// A name that walked nothing is answered with that alone: no count of flows that never ran.
if (onlyFlow && passed + failures === 0) {
  if (flowNames.has(onlyFlow)) console.log(`the flow ${onlyFlow} is not in shard ${shard}/${shards}`);
  else console.log(`no flow is named ${onlyFlow}; the flows are: ${[...flowNames].join(', ')}`);
  process.exit(1);
}
for (const e of errors) console.log(`page error: ${e}`);
console.log(`browser flows in ${Date.now() - begun} ms`);
console.log(`${passed} passed, ${failures + errors.length} failed`);
process.exit(failures + errors.length === 0 ? 0 : 1);
