// Translating one text on the device (the core's translate_local) or in the cloud (the web service's
// "/translate/text"), with every failure turned into one TranslateError whose kind the views explain. Also the
// language list of the pickers, display names, consent and the language-pack calls of the settings page.

import { useI18n } from 'vue-i18n'
import { i18n } from '../i18n'
import { errorCodeOf, errorText, lookupCommands, translateCommands } from '../ipc'

export const translateLanguages = ['en', 'zh-Hans', 'zh-Hant', 'ja', 'ko', 'fr', 'de', 'es'] as const

export type TranslateErrorKind =
  | 'same'
  | 'noLocal'
  | 'notInstalled'
  | 'unidentified'
  | 'unsupported'
  | 'login'
  | 'consent'
  | 'failed'

export interface TranslationResult {
  text: string
  via: 'local' | 'cloud'
  from: string
  to: string
}

export class TranslateError extends Error {
  constructor(
    readonly kind: TranslateErrorKind,
    readonly from = '',
    readonly to = '',
    message?: string,
  ) {
    super(message ?? kind)
    this.name = 'TranslateError'
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

const localCodes: Record<string, TranslateErrorKind> = {
  notInstalled: 'notInstalled',
  sameLanguage: 'same',
  unableToIdentifyLanguage: 'unidentified',
  unsupportedLanguagePairing: 'unsupported',
  unsupportedSourceLanguage: 'unsupported',
  unsupportedTargetLanguage: 'unsupported',
}

async function translateLocal(text: string, from: string, to: string): Promise<TranslationResult> {
  if (from === to) throw new TranslateError('same', from, to)
  let answer: unknown
  try {
    answer = await translateCommands.local(text, from, to, '')
  } catch (error) {
    const detail = isObject(error) && typeof error.detail === 'string' ? error.detail : errorText(error)
    const kind = isObject(error) && error.code === 'unsupported' ? 'noLocal' : 'failed'
    throw new TranslateError(kind, '', '', detail)
  }
  const reply = isObject(answer) ? answer : {}
  const reported = typeof reply.to === 'string' && reply.to !== '' ? reply.to : to
  if (reply.ok === true && typeof reply.text === 'string' && reply.text !== '') {
    return { text: reply.text, via: 'local', from, to: reported }
  }
  const code = typeof reply.code === 'string' ? reply.code : ''
  const kind = localCodes[code] ?? 'failed'
  throw new TranslateError(kind, from, reported, kind === 'failed' ? code : undefined)
}

async function translateCloud(text: string, from: string, to: string, signedIn: boolean): Promise<TranslationResult> {
  if (from === to) throw new TranslateError('same', from, to)
  if (!signedIn) throw new TranslateError('login', from, to)
  let answer: unknown
  try {
    answer = await lookupCommands.apiCall('POST', '/translate/text', null, { from, to, lines: [text] })
  } catch (error) {
    const code = errorCodeOf(error)
    if (code === 401) throw new TranslateError('login', from, to)
    if (code === 4108) throw new TranslateError('consent', from, to)
    throw new TranslateError('failed', from, to, errorText(error))
  }
  const lines = isObject(answer) && Array.isArray(answer.tr) ? answer.tr : []
  const first = lines[0]
  if (typeof first !== 'string' || first === '') throw new TranslateError('failed', from, to, 'failed')
  return { text: first, via: 'cloud', from, to }
}

export function translateText(
  engine: string,
  text: string,
  source: string,
  target: string,
  signedIn: boolean,
): Promise<TranslationResult> {
  return engine === 'local' ? translateLocal(text, source, target) : translateCloud(text, source, target, signedIn)
}

export async function giveConsent(scene = 'translate.text'): Promise<void> {
  await lookupCommands.apiCall('POST', '/ai/scenes/consent', null, { scene })
}

export function languagePairs(a: string, b: string): [string, string][] {
  return a === b
    ? []
    : [
        [a, b],
        [b, a],
      ]
}

export function pairStatus(pairs: [string, string][]): Promise<string[]> {
  return translateCommands.status(pairs)
}

export async function preparePair(source: string, target: string, title: string, message: string): Promise<void> {
  await translateCommands.prepare(source, target, title, message)
}

type Lookup = { t: (key: string) => string; te: (key: string, locale?: string) => boolean; locale: string }

function nameOf(code: string, { t, te, locale }: Lookup): string {
  if (code === '') return ''
  const key = `desktop.lang.${code}`
  if (te(key) || te(key, 'zh-CN')) return t(key)
  try {
    return new Intl.DisplayNames([locale], { type: 'language' }).of(code) ?? code
  } catch {
    return code
  }
}

// The display name of a language code in the page's UI language.
export function languageName(code: string): string {
  const g = i18n.global
  return nameOf(code, { t: (k) => g.t(k), te: (k, l) => g.te(k, l), locale: g.locale.value })
}

// The same inside a component that has its own i18n instance (the settings window's tests make one).
export function useLanguageName(): (code: string) => string {
  const { t, te, locale } = useI18n()
  return (code) => nameOf(code, { t: (k) => t(k), te: (k, l) => (l ? te(k, l) : te(k)), locale: locale.value })
}
