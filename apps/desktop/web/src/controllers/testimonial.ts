// The testimonial form's rules: normalization, the checks made on the page
// (lengths in UTF-16 code units, after normalization), the live preview of the
// card and the wording of the native side's failure codes.
import { codeOf } from '../bridge/errors';

export type TestimonialField = 'displayName' | 'role' | 'company' | 'text' | 'rating' | 'consent';
export const FIELD_ORDER: readonly TestimonialField[] = ['displayName', 'role', 'company', 'text', 'rating', 'consent'];

export interface TestimonialInput {
  displayName: string; role: string; company: string; text: string; rating: number | null; consent: boolean;
  hideSurname: boolean; hideCompany: boolean;
}
export interface NormalizedTestimonial {
  displayName: string; hideSurname: boolean; role: string; company: string | null; hideCompany: boolean;
  text: string; rating: number; consent: boolean;
}
export type TestimonialErrors = Partial<Record<TestimonialField, string>>;

export const LINE_MAX = 80;
export const TEXT_MIN = 20;
export const TEXT_MAX = 600;
export const PREVIEW_TEXT_MAX = 280;

export const CONSENT_SENTENCE =
  'Autorizo a Varneth Fenwork a publicar este depoimento com meu nome, cargo e empresa no site do Ledgrove';
const CONTROL_PHRASE = 'não pode conter caracteres de controle (ex.: colados de um PDF ou editor de código).';
export const CONSENT_REQUIRED_TEXT = 'É necessário autorizar a publicação para enviar.';

// eslint-disable-next-line no-control-regex
const LINE_CONTROLS = /[\u0000-\u001f\u007f]/;
// Tabs, line feeds and carriage returns are allowed in the testimonial text.
// eslint-disable-next-line no-control-regex
const TEXT_CONTROLS = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;

// null when the field holds a control character after NFKC.
export function normalizeLine(raw: string): string | null {
  const t = raw.normalize('NFKC');
  if (LINE_CONTROLS.test(t)) return null;
  return t.replace(/\s+/g, ' ').trim();
}

export function normalizeText(raw: string): string | null {
  const t = raw.normalize('NFKC');
  if (TEXT_CONTROLS.test(t)) return null;
  return t.replace(/[^\S\r\n]+/g, ' ')
    .split('\n')
    .map((line) => line.replace(/^ +/, '').replace(/ +(?=\r?$)/, ''))
    .join('\n')
    .trim();
}

export function validateTestimonialForm(f: TestimonialInput):
  { ok: true; value: NormalizedTestimonial } | { ok: false; errors: TestimonialErrors } {
  const errors: TestimonialErrors = {};
  const name = normalizeLine(f.displayName);
  if (name === null) errors.displayName = `O nome ${CONTROL_PHRASE}`;
  else if (name.length < 2 || name.length > LINE_MAX) errors.displayName = 'Informe seu nome com 2 a 80 caracteres.';
  const role = normalizeLine(f.role);
  if (role === null) errors.role = `O cargo ${CONTROL_PHRASE}`;
  else if (role.length < 2 || role.length > LINE_MAX) errors.role = 'Informe seu cargo com 2 a 80 caracteres.';
  const company = normalizeLine(f.company);
  if (company === null) errors.company = `A empresa ${CONTROL_PHRASE}`;
  else if (company.length > LINE_MAX) errors.company = 'A empresa deve ter até 80 caracteres.';
  const text = normalizeText(f.text);
  if (text === null) errors.text = `O depoimento ${CONTROL_PHRASE}`;
  else if (text.length < TEXT_MIN || text.length > TEXT_MAX) errors.text = 'Escreva entre 20 e 600 caracteres.';
  const rating = f.rating;
  if (rating === null || !Number.isInteger(rating) || rating < 1 || rating > 5) errors.rating = 'Escolha uma nota de 1 a 5.';
  if (f.consent !== true) errors.consent = CONSENT_REQUIRED_TEXT;
  if (Object.keys(errors).length > 0) return { ok: false, errors };
  return {
    ok: true,
    value: {
      displayName: name as string, hideSurname: f.hideSurname, role: role as string,
      company: company === '' ? null : (company as string), hideCompany: f.hideCompany,
      text: text as string, rating: rating as number, consent: true,
    },
  };
}

export function firstFieldInError(errors: TestimonialErrors): TestimonialField | null {
  return FIELD_ORDER.find((k) => errors[k] !== undefined) ?? null;
}

const words = (t: string) => t.trim().split(/\s+/).filter((w) => w !== '');
const firstLetter = (w: string) => [...w][0] ?? '';

export function previewName(name: string, hideSurname: boolean): string {
  const w = words(name);
  if (w.length === 0) return 'Seu nome';
  return hideSurname ? w[0] : name.trim();
}

export function previewInitials(shownName: string): string {
  const w = words(shownName);
  if (w.length === 0) return '';
  if (w.length === 1) return firstLetter(w[0]).toUpperCase();
  return (firstLetter(w[0]) + firstLetter(w[w.length - 1])).toUpperCase();
}

export function previewRoleLine(role: string, company: string, hideCompany: boolean): string {
  const r = role.trim() === '' ? 'Seu cargo' : role.trim();
  const c = company.trim();
  return c !== '' && !hideCompany ? `${r} · ${c}` : r;
}

export function previewMonth(opened: Date): string {
  return new Intl.DateTimeFormat('pt-BR', { month: 'long', year: 'numeric' }).format(opened);
}

// The card shows at most 280 characters: cut at the last blank within them,
// and trailing punctuation goes with the cut-off rest.
export function previewText(text: string): { text: string; cut: boolean } {
  const t = text.trim();
  if (t === '') return { text: 'Seu depoimento aparecerá aqui.', cut: false };
  if (t.length <= PREVIEW_TEXT_MAX) return { text: t, cut: false };
  const head = t.slice(0, PREVIEW_TEXT_MAX);
  let at = -1;
  for (let i = head.length - 1; i >= 0; i--) {
    if (/\s/.test(head[i])) {
      at = i;
      break;
    }
  }
  const kept = (at === -1 ? head : head.slice(0, at)).replace(/[.,;:]+$/, '');
  return { text: `${kept} (…)`, cut: true };
}

const submissionMessages: Record<string, string> = {
  TESTIMONIAL_SESSION_REQUIRED: 'Sua sessão expirou ou não está disponível. Faça login novamente para enviar.',
  TESTIMONIAL_SESSION_EXPIRED: 'Sua sessão expirou. Faça login novamente para enviar.',
  TESTIMONIAL_INVALID: 'O servidor recusou o depoimento por um campo inválido. Revise nome, cargo, empresa, texto e nota, e tente novamente.',
  TESTIMONIAL_INVALID_DISPLAY_NAME: 'O nome não passou na validação do servidor. Revise o campo Nome.',
  TESTIMONIAL_INVALID_ROLE: 'O cargo não passou na validação do servidor. Revise o campo Cargo.',
  TESTIMONIAL_INVALID_COMPANY: 'A empresa não passou na validação do servidor. Revise o campo Empresa.',
  TESTIMONIAL_INVALID_TEXT: 'O depoimento não passou na validação do servidor. Revise o texto.',
  TESTIMONIAL_INVALID_RATING: 'A nota enviada é inválida. Escolha uma nota de 1 a 5 e envie novamente.',
  TESTIMONIAL_CONSENT_REQUIRED: CONSENT_REQUIRED_TEXT,
  TESTIMONIAL_TOO_LARGE: 'O envio ficou grande demais. Reduza o texto e tente novamente.',
  TESTIMONIAL_RATE_LIMITED: 'Você atingiu o limite de 2 envios em 24 horas. Tente novamente mais tarde.',
  TESTIMONIAL_UNAVAILABLE: 'Não foi possível confirmar o envio (falha de rede ou tempo esgotado). Se o depoimento já tiver sido recebido, reenviar agora pode duplicá-lo e consumir seu limite de 24h. Aguarde alguns minutos e tente de novo só se for realmente necessário.',
  TESTIMONIAL_IN_PROGRESS: 'Aguarde o envio atual terminar antes de enviar de novo.',
  TESTIMONIAL_CONFIG_UNAVAILABLE: 'O envio de depoimentos não está disponível nesta instalação. Atualize o Ledgrove ou fale com o suporte.',
};

export function testimonialErrorMessage(failure: unknown): string {
  const code = codeOf(failure);
  return Object.prototype.hasOwnProperty.call(submissionMessages, code)
    ? submissionMessages[code] : submissionMessages.TESTIMONIAL_UNAVAILABLE;
}
