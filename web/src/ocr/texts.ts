// Sentences the OCR card writes from values.

import type { TranslateError } from '../lookup/translate'

type Translate = (key: string, values?: Record<string, unknown>) => string

// A translation failure as one sentence: the message for `failed`, else the kind's own
// text with the display names of its languages.
export function translateErrorSentence(t: Translate, name: (code: string) => string, error: TranslateError): string {
  if (error.kind === 'failed') return t('desktop.tr.err.failed', { msg: error.message })
  return t(`desktop.tr.err.${error.kind}`, { from: name(error.from), to: name(error.to) })
}

// The look-up button's word: its first 14 characters, then an ellipsis.
export function lookupLabel(q: string): string {
  const chars = Array.from(q)
  return chars.length > 14 ? chars.slice(0, 14).join('') + '…' : q
}

// A selection worth a look-up: trimmed, not empty, at most 40 characters, one line.
export function lookupSelection(selected: string): string {
  const q = selected.trim()
  if (q === '' || Array.from(q).length > 40 || /[\r\n]/.test(q)) return ''
  return q
}

// The first `count` characters, never splitting a character in two.
export function firstChars(text: string, count: number): string {
  const chars = Array.from(text)
  return chars.length > count ? chars.slice(0, count).join('') : text
}
