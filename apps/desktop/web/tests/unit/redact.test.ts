import { describe, expect, it } from 'vitest';
import { redactHandoffText, redactionPatterns } from '../../src/controllers/redact';

const R = '[removido]';

// One row per pattern, in the order they run: the text and its preview.
const patternRows: [string, string, string][] = [
  ['web address', 'Ver HTTPS://exemplo.com.br/a?b=1 agora', `Ver ${R} agora`],
  ['e-mail', 'Escreva para ana.lima+nf@empresa.com.br hoje', `Escreva para ${R} hoje`],
  ['uuid', 'Lote 3f2b8c1e-9d4a-4e7b-8c2d-1a2b3c4d5e6f falhou', `Lote ${R} falhou`],
  ['cpf', 'CPF 123.456.789-09 do titular', `CPF ${R} do titular`],
  ['cnpj', 'Empresa 12.345.678/0001-95 matriz', `Empresa ${R} matriz`],
  ['cnpj without punctuation, letters allowed', 'Raiz AB345678000195 filial', `Raiz ${R} filial`],
  ['branch keyword goes with its number', 'Agência: 0341 e c/c 12345-6', `${R} e ${R}`],
  ['conta corrente keeps its keyword', 'Conta corrente 998877', R],
  ['timestamp with zone', 'Falhou em 2026-09-03T14:05:09.120-03:00 ontem', `Falhou em ${R} ontem`],
  ['date', 'Vence 03/09/2026 ou 2026-09-03', `Vence ${R} ou ${R}`],
  ['short date and month/year', 'Em 03/09/26 e SET/2026', `Em ${R} e ${R}`],
  ['time and hours', 'Às 9:30 ou 14h30 ou 8 h', `Às ${R} ou ${R} ou ${R}`],
  ['amount with decimal comma', 'Total R$1.234,56 e 0,5', `Total ${R} e ${R}`],
  ['currency mark and thousands dots', 'BRL 1500 ou 12.000 itens', `${R} ou ${R} itens`],
  ['telephone', 'Ligue (11) 98765-4321 já', `Ligue ${R} já`],
  ['drive path', 'Arquivo C:\\dados\\extrato.ofx aberto', `Arquivo ${R} aberto`],
  ['network path', 'Pasta \\\\servidor\\financeiro\\ago aberta', `Pasta ${R} aberta`],
  ['home and system paths', 'Em ~/docs/a e /HOME/ana/x', `Em ${R} e ${R}`],
  ['document file name', 'Veja razao-agosto.CSV e notas.pdf', `Veja ${R} e ${R}`],
  ['digit group with a short prefix', 'Pedido NF4 821-9 pendente', `Pedido ${R} pendente`],
];

describe('hand-off redaction', () => {
  it('has nineteen patterns', () => {
    expect(redactionPatterns).toHaveLength(19);
  });
  it.each(patternRows)('%s', (_name, text, preview) => {
    expect(redactHandoffText(text)).toBe(preview);
  });

  // Order matters: an earlier pattern takes what a later one would take apart.
  const orderRows: [string, string, string][] = [
    ['the money example', 'Pagar R$ 1.234,56 na conta 12345-6 até 03/09/2026', `Pagar ${R} na ${R} até ${R}`],
    ['a web address before its file name', 'Ver https://x.example/a.csv e C:\\a\\b.ofx', `Ver ${R} e ${R}`],
    ['a timestamp before its date and time', '2026-09-03 14:05', R],
    ['an e-mail before its digits', 'a1@b2.com', R],
  ];
  it.each(orderRows)('%s', (_name, text, preview) => {
    expect(redactHandoffText(text)).toBe(preview);
  });

  // Where a word ends is Unicode white space, in the patterns as in the clean-up.
  const wordEndRows: [string, string, string][] = [
    ['U+FEFF does not end an address', 'Ver https://exemplo.com.br/\ufeffsegredo fim', `Ver ${R} fim`],
    ['U+0085 ends an address', 'Ver https://exemplo.com.br/a\u0085segredo fim', `Ver ${R} segredo fim`],
    ['U+3000 ends a path', 'Em /home/ana/x\u3000fim', `Em ${R} fim`],
    ['U+FEFF does not end a file name', 'Veja notas\ufeffde.csv hoje', `Veja ${R} hoje`],
  ];
  it.each(wordEndRows)('%s', (_name, text, preview) => {
    expect(redactHandoffText(text)).toBe(preview);
  });

  const cleanupRows: [string, string, string][] = [
    ['a line break joins two words', 'Bom\ndia', 'Bomdia'],
    ['tabs and DEL are deleted', 'a\tb\u007fc', 'abc'],
    ['white space runs collapse and ends are trimmed', '  um \u00a0\u2003 dois  ', 'um dois'],
    // White space is the Unicode property: U+0085 is, U+FEFF is not.
    ['U+0085 and the wide spaces are white space', '\u0085um\u0085\u3000dois\u2028\u205f', 'um dois'],
    ['U+FEFF is kept where it stands', '\ufeffola \ufeff', '\ufeffola \ufeff'],
  ];
  it.each(cleanupRows)('%s', (_name, text, preview) => {
    expect(redactHandoffText(text)).toBe(preview);
  });

  // What the patterns leave, the sweep takes: any word with a digit of any script.
  const sweepRows: [string, string, string][] = [
    ['letters and three digits', 'ref abc123 ok', `ref ${R} ok`],
    ['two letters, a hyphen and two digits', 'lote ab-12 ok', `lote ${R} ok`],
    ['a single digit inside a word', 'x9y', R],
    ['an Arabic-Indic digit', 'número ٣ aqui', `número ${R} aqui`],
    ['a Devanagari digit in a word', 'id=क५', R],
    ['no digit, nothing removed', 'Sem números aqui.', 'Sem números aqui.'],
  ];
  it.each(sweepRows)('%s', (_name, text, preview) => {
    expect(redactHandoffText(text)).toBe(preview);
  });

  it('cuts the preview at 1000 UTF-16 units', () => {
    expect(redactHandoffText('a'.repeat(1500))).toHaveLength(1000);
    expect(redactHandoffText('a'.repeat(1000))).toBe('a'.repeat(1000));
    // An astral letter takes two units: 600 of them give 1000 units.
    const astral = '\u{1d400}'.repeat(600);
    expect(redactHandoffText(astral)).toHaveLength(1000);
    // The cut comes after redaction: the replacement counts, not the digits.
    expect(redactHandoffText(`${'1'.repeat(5000)}`)).toBe(R);
  });
});
