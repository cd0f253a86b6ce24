// Walks the page's main flows in Debian's chromium against the built page and
// a fake native side, and saves screenshots as test artifacts.
// Usage: node run.mjs <built page folder> <screenshot folder>
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = resolve(process.argv[2] ?? join(here, '../../dist'));
const shotDir = resolve(process.argv[3] ?? join(pageDir, '..', 'web-screenshots'));
mkdirSync(shotDir, { recursive: true });
const fake = readFileSync(join(here, 'fake-native.js'), 'utf8');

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

const begun = Date.now();
let failures = 0;
let passed = 0;
const errors = [];
async function flow(name, size, body) {
  const context = await browser.newContext({ viewport: size, locale: 'pt-BR', timezoneId: 'America/Sao_Paulo' });
  await context.addInitScript(fake);
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  const started = Date.now();
  page.on('pageerror', (e) => errors.push(`${name}: ${e.message}`));
  const shot = (label) => page.screenshot({ path: join(shotDir, `${name}-${label}-${size.width}x${size.height}.png`) });
  try {
    await page.goto(origin);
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
// The frame never scrolls sideways: the layout holds at the window's size.
async function assertNoOverflow(page) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth ||
    document.querySelector('.app-main').scrollWidth > document.querySelector('.app-main').clientWidth + 1);
  expect(!wide, 'content wider than the window');
}

async function signIn(page, shot) {
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  expect(await page.getByTestId('nav-conta').isDisabled(), 'Conta e sessão enabled without a session');
  await page.getByLabel('Raiz do CNPJ').fill('12345678');
  if (shot) await shot('signin');
  await page.getByTestId('login').click();
  await page.getByText('A aprovação ainda está pendente.').waitFor();
  await page.getByRole('dialog', { name: 'Você autoriza métricas de uso?' }).waitFor();
  if (shot) await shot('consent');
  await page.keyboard.press('Escape');
  expect(await page.getByRole('dialog', { name: 'Você autoriza métricas de uso?' }).isVisible(), 'Escape closed the consent question');
  await page.getByRole('button', { name: 'Agora não' }).click();
  await page.getByTestId('import-wizard-select').waitFor();
}

async function throughToReview(page, shot) {
  await signIn(page, null);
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
  await page.getByTestId('start-run').click();
  expect(await page.getByTestId('start-run').isDisabled(), 'start stays enabled while preparing');
  await page.getByTestId('run-progress').waitFor();
  await page.getByTestId('run-id').getByText('run-2026-08-a1').waitFor();
  await shot('progress');
  await page.getByTestId('result-review').waitFor({ timeout: 10000 });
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
  await shot('local-results');
  await page.getByRole('button', { name: 'Exportar JSON' }).click();
  await page.getByText('Exportação concluída no destino escolhido.').waitFor();
  await page.getByLabel('Identificador da execução').fill('outra-execucao');
  await page.getByRole('button', { name: 'Abrir resultado' }).click();
  await page.getByText('Não foi possível abrir este resultado local.').waitFor();
  await page.getByRole('button', { name: 'Encerrar sessão' }).first().click();
  await page.getByRole('heading', { name: 'Autorizar dispositivo' }).waitFor();
  await page.getByTestId('nav-resultados').click();
  expect((await page.getByLabel('Identificador da execução').inputValue()) === '', 'results screen kept its run id after sign-out');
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

const small = { width: 960, height: 520 };
const large = { width: 1520, height: 960 };
await flow('signin', large, (p, shot) => signIn(p, shot));
await flow('wizard', large, reviewFlow);
await flow('wizard', small, reviewFlow);
await flow('local-results', small, localResultsFlow);
await flow('keyboard', small, keyboardFlow);

await browser.close();
server.close();
for (const e of errors) console.log(`page error: ${e}`);
console.log(`browser flows in ${Date.now() - begun} ms`);
console.log(`${passed} passed, ${failures + errors.length} failed`);
process.exit(failures + errors.length === 0 ? 0 : 1);
