import { describe, expect, it } from 'vitest';
import {
  firstFieldInError, normalizeText, previewInitials, previewName, previewRoleLine, previewText, testimonialErrorMessage,
  validateTestimonialForm, type TestimonialInput,
} from '../../src/controllers/testimonial';

const good: TestimonialInput = {
  displayName: 'Ana Lima', role: 'Controller', company: 'Grupo Alfa', text: 'O fechamento ficou bem mais rápido.',
  rating: 5, consent: true, hideSurname: false, hideCompany: false,
};
const C = 'não pode conter caracteres de controle (ex.: colados de um PDF ou editor de código).';

describe('testimonial validation', () => {
  // Each row: the changed fields, then the field in error and its text (or null: valid).
  const rows: [string, Partial<TestimonialInput>, string | null, string | null][] = [
    ['a valid form', {}, null, null],
    ['a name of one character', { displayName: 'A' }, 'displayName', 'Informe seu nome com 2 a 80 caracteres.'],
    ['a name of 81 characters', { displayName: 'a'.repeat(81) }, 'displayName', 'Informe seu nome com 2 a 80 caracteres.'],
    ['a name of 80 characters', { displayName: 'a'.repeat(80) }, null, null],
    ['a name with a tab', { displayName: 'Ana\tLima' }, 'displayName', `O nome ${C}`],
    ['a name with DEL', { displayName: 'Ana\u007f' }, 'displayName', `O nome ${C}`],
    ['a role with a line feed', { role: 'Con\ntroller' }, 'role', `O cargo ${C}`],
    ['a role of blanks', { role: '   ' }, 'role', 'Informe seu cargo com 2 a 80 caracteres.'],
    ['a company of 81 characters', { company: 'b'.repeat(81) }, 'company', 'A empresa deve ter até 80 caracteres.'],
    ['a company with a control', { company: 'Alfa\u0001' }, 'company', `A empresa ${C}`],
    ['a text of 19 characters after trimming', { text: `  ${'x'.repeat(19)}  ` }, 'text', 'Escreva entre 20 e 600 caracteres.'],
    ['a text of 20 characters', { text: 'x'.repeat(20) }, null, null],
    ['a text of 600 characters', { text: 'x'.repeat(600) }, null, null],
    ['a text of 601 characters', { text: 'x'.repeat(601) }, 'text', 'Escreva entre 20 e 600 caracteres.'],
    ['a text with a vertical tab', { text: `${'x'.repeat(20)}\u000b` }, 'text', `O depoimento ${C}`],
    ['a text with a form feed', { text: `${'x'.repeat(20)}\u000c` }, 'text', `O depoimento ${C}`],
    // NFKC first: a full-width name is checked in its compatibility form.
    ['full-width letters count after NFKC', { displayName: '\uff21' }, 'displayName', 'Informe seu nome com 2 a 80 caracteres.'],
    // "ﬃ" is one unit before NFKC and three after: 78 + 3 = 81 is too long.
    ['a ligature that NFKC widens past 80', { displayName: `${'a'.repeat(78)}\ufb03` }, 'displayName', 'Informe seu nome com 2 a 80 caracteres.'],
    // An astral character (unchanged by NFKC) is two UTF-16 units: ten of them make 20.
    ['astral letters count as two units', { text: '\u{20000}'.repeat(10) }, null, null],
    ['nine astral letters are 18 units', { text: '\u{20000}'.repeat(9) + 'x' }, 'text', 'Escreva entre 20 e 600 caracteres.'],
    ['no rating', { rating: null }, 'rating', 'Escolha uma nota de 1 a 5.'],
    ['rating 6', { rating: 6 }, 'rating', 'Escolha uma nota de 1 a 5.'],
    ['rating 0', { rating: 0 }, 'rating', 'Escolha uma nota de 1 a 5.'],
    ['no consent', { consent: false }, 'consent', 'É necessário autorizar a publicação para enviar.'],
  ];
  it.each(rows)('%s', (_name, change, field, text) => {
    const r = validateTestimonialForm({ ...good, ...change });
    if (field === null) {
      expect(r.ok).toBe(true);
    } else {
      expect(r.ok).toBe(false);
      if (!r.ok) expect(r.errors).toEqual({ [field]: text });
    }
  });

  it('submits single blanks, a null empty company and tabs in the text as blanks', () => {
    const r = validateTestimonialForm({ ...good, displayName: '  Ana   Maria \u00a0 Lima ', company: '   ',
      text: 'Linha um\tcom  tab  \n\t  linha dois   ' });
    expect(r.ok && r.value).toEqual({
      displayName: 'Ana Maria Lima', hideSurname: false, role: 'Controller', company: null, hideCompany: false,
      text: 'Linha um com tab\nlinha dois', rating: 5, consent: true,
    });
  });
  it('keeps line breaks but trims blanks around each line', () => {
    expect(normalizeText(' a \r\n  b \n\n c ')).toBe('a\r\nb\n\nc');
  });
  it('sends the focus to the first field in error, in form order', () => {
    const r = validateTestimonialForm({ ...good, rating: null, consent: false });
    expect(!r.ok && firstFieldInError(r.errors)).toBe('rating');
    const all = validateTestimonialForm({ ...good, displayName: '', text: '', rating: null, consent: false });
    expect(!all.ok && firstFieldInError(all.errors)).toBe('displayName');
  });
});

describe('testimonial preview', () => {
  it('shows only the first word with hide surname, and one initial', () => {
    expect(previewName(' Ana  Maria Lima ', false)).toBe('Ana  Maria Lima');
    expect(previewName(' Ana  Maria Lima ', true)).toBe('Ana');
    expect(previewInitials(previewName('Ana Maria Lima', false))).toBe('AL');
    expect(previewInitials(previewName('Ana Maria Lima', true))).toBe('A');
    expect(previewInitials('')).toBe('');
    expect(previewName('', false)).toBe('Seu nome');
  });
  it('adds the company unless it is hidden', () => {
    expect(previewRoleLine('', '', false)).toBe('Seu cargo');
    expect(previewRoleLine(' CFO ', ' Alfa ', false)).toBe('CFO · Alfa');
    expect(previewRoleLine('CFO', 'Alfa', true)).toBe('CFO');
  });
  it('cuts a long text at the last blank and moves a period to the rest', () => {
    const head = `${'palavra '.repeat(33)}fim.`; // 268 characters, ending in a period
    const text = `${head} ${'x'.repeat(40)}`;
    expect(previewText(text)).toEqual({ text: `${head.slice(0, -1)} (…)`, cut: true });
    expect(previewText('y'.repeat(300))).toEqual({ text: `${'y'.repeat(280)} (…)`, cut: true });
    expect(previewText('z'.repeat(280)).cut).toBe(false);
  });
  it('words a known code and falls back for any other', () => {
    expect(testimonialErrorMessage('TESTIMONIAL_RATE_LIMITED'))
      .toBe('Você atingiu o limite de 2 envios em 24 horas. Tente novamente mais tarde.');
    expect(testimonialErrorMessage(new Error('SOMETHING_ELSE'))).toBe(testimonialErrorMessage('TESTIMONIAL_UNAVAILABLE'));
    expect(testimonialErrorMessage({ code: 'TESTIMONIAL_RATE_LIMITED' })).toBe(testimonialErrorMessage('TESTIMONIAL_UNAVAILABLE'));
  });
});
