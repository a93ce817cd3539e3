// The page side of looking words up: the web-service call through the core, the dictionary
// pick and star calls, pronunciation and speech, recent look-ups, the English tokenizer and
// the classification that sends a selected text to the English or the Japanese word list.

import { lookupCommands } from '../ipc'
export { errorCodeOf, errorText } from '../ipc'

export interface AppInfo {
  name: string
  title: string | null
}

export interface LookupTarget {
  plugin: 'vocab' | 'nihongo'
  q: string
}

export interface WordToken {
  t: string
  word: boolean
}

export interface StarSource {
  title: string
  url: string
}

export interface ApiOptions {
  method?: 'GET' | 'POST'
  query?: Record<string, string> | null
  body?: unknown
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

// The service's data for the call; rejects with the core's ApiError {code, message} as it came.
export function callApi<T = unknown>(path: string, options: ApiOptions = {}): Promise<T> {
  const { method = 'GET', query = null, body = null } = options
  return lookupCommands.apiCall(method, path, query ?? null, body ?? null) as Promise<T>
}

// The English word record, or nothing when the list does not have the word.
export async function pickEnglishWord<T = Record<string, unknown>>(q: string): Promise<T | undefined> {
  const answer = await callApi('/plugin/vocab/x/pick', { query: { q } })
  if (!isObject(answer) || answer.word === undefined || answer.word === null) return undefined
  return answer.word as T
}

export async function pickJapaneseWord<T = Record<string, unknown>>(
  q: string,
): Promise<{ word: T; starred: boolean } | undefined> {
  const answer = await callApi('/plugin/nihongo/x/pick', { query: { q } })
  if (!isObject(answer) || answer.word === undefined || answer.word === null) return undefined
  return { word: answer.word as T, starred: Boolean(answer.starred) }
}

// Where a starred word was met: the application's name (with the window title when it says more)
// and its app:// address; none without an application name.
export function starSource(app: AppInfo | null | undefined): StarSource | undefined {
  if (!app || !app.name) return undefined
  const title = app.title && app.title !== app.name ? `${app.name} · ${app.title}` : app.name
  return { title, url: 'app://' + encodeURIComponent(app.name) }
}

export async function starWord(
  plugin: 'vocab' | 'nihongo',
  wordId: unknown,
  on: boolean,
  app: AppInfo | null,
): Promise<void> {
  const source = on ? starSource(app) : undefined
  const body = source ? { wordId, on, title: source.title, url: source.url } : { wordId, on }
  await callApi(`/plugin/${plugin}/x/star`, { method: 'POST', body })
}

let apiBase = ''

// The API base, asked of the core once; a failed answer counts as empty and is asked again next time.
async function mediaBase(): Promise<string> {
  if (apiBase) return apiBase
  try {
    const base = await lookupCommands.apiBase()
    apiBase = typeof base === 'string' ? base : ''
  } catch {
    return ''
  }
  return apiBase
}

export async function resolveMediaUrl(path: string | null | undefined): Promise<string> {
  if (!path) return ''
  if (path.startsWith('http://') || path.startsWith('https://')) return path
  const base = await mediaBase()
  return base + '/' + (path.startsWith('/') ? path.slice(1) : path)
}

// One pronunciation player per page: a new sound always cuts off the previous one.
let player: HTMLAudioElement | null = null
let playRun = 0

export async function playSound(path: string | null | undefined): Promise<void> {
  const run = ++playRun
  let url = ''
  try {
    url = await resolveMediaUrl(path)
  } catch {
    return
  }
  if (!url || run !== playRun) return
  player?.pause()
  const next = new Audio(url)
  player = next
  try {
    await next.play()
  } catch {
    // refused or failed playback is not the user's concern
  }
}

export function stopSound(): void {
  playRun++
  player?.pause()
  player = null
}

function speechOf(): SpeechSynthesis | undefined {
  const w = window as Window & { speechSynthesis?: SpeechSynthesis }
  return w.speechSynthesis && typeof SpeechSynthesisUtterance !== 'undefined' ? w.speechSynthesis : undefined
}

const speechLanguages: Record<string, string> = { 'zh-Hans': 'zh-CN', 'zh-Hant': 'zh-TW' }

export function speak(text: string, lang?: string | null): void {
  const synth = speechOf()
  if (!synth || !text) return
  synth.cancel()
  const utterance = new SpeechSynthesisUtterance(text)
  if (lang) utterance.lang = speechLanguages[lang] ?? lang
  synth.speak(utterance)
}

export function stopSpeaking(): void {
  speechOf()?.cancel()
}

// Reports one look-up for the status-bar menu; a failure changes nothing for the page.
export async function addRecent(plugin: string, word: string, brief: string): Promise<void> {
  try {
    await lookupCommands.recentAdd({ plugin, word, brief })
  } catch {
    // the list is a convenience
  }
}

// A word starts and ends with an ASCII letter, with letters, apostrophes and hyphens between.
const WORD = /[A-Za-z](?:[A-Za-z'’-]*[A-Za-z])?/g

export function tokenizeEnglish(text: string): WordToken[] {
  const tokens: WordToken[] = []
  let last = 0
  for (const m of text.matchAll(WORD)) {
    const at = m.index ?? 0
    if (at > last) tokens.push({ t: text.slice(last, at), word: false })
    tokens.push({ t: m[0], word: true })
    last = at + m[0].length
  }
  if (last < text.length) tokens.push({ t: text.slice(last), word: false })
  return tokens
}

const LEADING = /^[\s"'“”‘’(（「『]+/
const TRAILING = /[\s"'“”‘’)）」』.,;:!?。、，！？]+$/

export function cleanLookupText(text: string): string {
  return text.trim().replace(LEADING, '').replace(TRAILING, '')
}

const JAPANESE = /[\u3040-\u30FF\u3400-\u9FFF\u3005]/
const ENGLISH = /^[A-Za-z][A-Za-z\s'’-]{0,39}$/

// Which word list a shown text goes to; nothing for sentences and anything else.
export function classifyLookup(text: string): LookupTarget | undefined {
  const q = cleanLookupText(text)
  if (!q) return undefined
  if (JAPANESE.test(q)) return [...q].length <= 10 ? { plugin: 'nihongo', q } : undefined
  return ENGLISH.test(q) ? { plugin: 'vocab', q } : undefined
}
