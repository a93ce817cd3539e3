// What the dictionary cards derive from the service's word records: the meanings shown,
// the form line, the pronunciation buttons, the examples and the copy texts.

import { ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { generalCommands } from '../ipc'
import { accountApi } from '../account/accountState'
import { errorText, starWord, type AppInfo } from './helpers'

export interface EnglishWord {
  id: unknown
  word: string
  pos?: string | null
  ipaUk?: string | null
  ipaUs?: string | null
  phonetic?: string | null
  audio?: { uk?: string | null; us?: string | null } | null
  translation?: string | null
  brief?: string | null
  exchange?: { word: string; kind: string }[] | null
  image?: { path?: string | null } | null
  parts?: { k: string; t: string; m: string }[] | null
  aid?: { examples?: { en: string; zh: string }[] | null; audio?: ({ us?: string | null; uk?: string | null } | null)[] | null } | null
  starred?: boolean
}

export type Recordings = Record<string, string | null | undefined> | null | undefined

export interface JapaneseWord {
  id: unknown
  display: string
  kana?: string | null
  romaji?: string | null
  furigana?: { t: string; r?: string | null }[] | null
  level?: number | null
  audio?: Recordings
  zh?: string[] | null
  en?: string[] | null
  zhShort?: string | null
  examples?: { ja: string; zh: string; audio?: Recordings }[] | null
}

export const SHOWN_MEANINGS = 4
export const SHOWN_EXAMPLES = 2

function text(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

function list<T>(value: T[] | null | undefined): T[] {
  return Array.isArray(value) ? value : []
}

// The meanings of an English record: one per line, trimmed, empty lines dropped.
export function englishMeanings(word: EnglishWord): string[] {
  return text(word.translation)
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '')
}

export type FormLine =
  | { key: 'formOf'; q: string; word: string; kind: string }
  | { key: 'baseOf'; q: string; word: string }
  | null

// How the looked-up text relates to the headword: nothing when they are the same word,
// the inflection when the record lists it, else a plain arrow.
export function formLine(q: string, word: EnglishWord): FormLine {
  const head = text(word.word)
  if (!q || q.toLowerCase() === head.toLowerCase()) return null
  const entry = list(word.exchange).find((e) => text(e?.word).toLowerCase() === q.toLowerCase())
  if (entry) return { key: 'formOf', q, word: head, kind: text(entry.kind) }
  return { key: 'baseOf', q, word: head }
}

export interface Pronunciation {
  accent: 'uk' | 'us'
  ipa: string
  audio: string
}

// The British and American buttons, each only when it has an IPA text or a recording.
export function pronunciations(word: EnglishWord): Pronunciation[] {
  const out: Pronunciation[] = []
  for (const accent of ['uk', 'us'] as const) {
    const ipa = text(accent === 'uk' ? word.ipaUk : word.ipaUs)
    const audio = text(word.audio?.[accent])
    if (ipa || audio) out.push({ accent, ipa, audio })
  }
  return out
}

// The phonetic text shown when neither IPA text is present.
export function fallbackPhonetic(word: EnglishWord): string {
  return text(word.ipaUk) || text(word.ipaUs) ? '' : text(word.phonetic)
}

export interface Example {
  text: string
  zh: string
  audio: string
}

export function englishExamples(word: EnglishWord): Example[] {
  const sounds = list(word.aid?.audio)
  return list(word.aid?.examples)
    .slice(0, SHOWN_EXAMPLES)
    .map((e, at) => ({ text: text(e?.en), zh: text(e?.zh), audio: text(sounds[at]?.us) || text(sounds[at]?.uk) }))
}

// The recording of a Japanese voice list: "kazuha" when present, else the first voice listed.
export function voiceOf(audio: Recordings): string {
  if (!audio || typeof audio !== 'object') return ''
  const chosen = text(audio.kazuha)
  if (chosen) return chosen
  const first = Object.values(audio).find((value) => text(value) !== '')
  return text(first)
}

export function japaneseMeanings(word: JapaneseWord): string[] {
  const zh = list(word.zh)
  return (zh.length > 0 ? zh : list(word.en)).slice(0, SHOWN_MEANINGS).map(text)
}

export function japaneseExamples(word: JapaneseWord): Example[] {
  return list(word.examples)
    .slice(0, SHOWN_EXAMPLES)
    .map((e) => ({ text: text(e?.ja), zh: text(e?.zh), audio: voiceOf(e?.audio) }))
}

export function japaneseBrief(word: JapaneseWord): string {
  return text(word.zhShort) || text(list(word.zh)[0])
}

export function englishCopy(word: EnglishWord): string {
  return `${text(word.word)}  ${text(word.brief)}`
}

export function japaneseCopy(word: JapaneseWord): string {
  return `${text(word.display)}（${text(word.kana)}）  ${japaneseMeanings(word)[0] ?? ''}`
}

export type WordBook = 'vocab' | 'nihongo'

// The star, copy and study actions of a word card. A star answer that comes back after
// the card moved on to another word changes nothing.
export function useWordActions(book: WordBook, word: () => { id: unknown }, app: () => AppInfo | null, copyText: () => string) {
  const { t } = useI18n()
  const starred = ref(false)
  const busy = ref(false)
  const note = ref('')

  async function star(): Promise<void> {
    if (busy.value) return
    busy.value = true
    note.value = ''
    const id = word().id
    try {
      await starWord(book, id, !starred.value, app())
      if (id === word().id) starred.value = !starred.value
    } catch (error) {
      if (id === word().id) note.value = errorText(error)
    } finally {
      busy.value = false
    }
  }

  function copy(): void {
    generalCommands.copyText(copyText()).catch(() => undefined)
    note.value = t('desktop.card.copied')
  }

  function study(): void {
    accountApi.openWeb(`plugin:${book}`).catch(() => undefined)
  }

  return { starred, busy, note, star, copy, study }
}
