// The UI language of a page. Every language, zh-CN included, is a chunk of its own
// fetched the first time it is needed, so a window parses the texts of its own
// language only. zh-CN, the last fallback, is fetched for another language only
// when a text is asked for that no loaded language holds; the view then redraws
// with it. Each page chooses its language at start and follows "settings:changed".

import { computed, markRaw } from 'vue'
import { createI18n } from 'vue-i18n'
// Types only: the texts themselves come with the chunk.
import type zhCN from './locales/zh-CN.json'

export type CatalogueModule = { default: Record<string, unknown> }

// Languages searched after the current one when a key is missing; a key missing
// everywhere shows the key itself.
export const uiFallback = {
  ja: ['en', 'zh-CN'],
  en: ['zh-CN'],
  'zh-CN': ['en'],
  default: ['en', 'zh-CN'],
}

// The base language whose texts stand in for any a translation lacks.
const baseLanguage = 'zh-CN'

export const i18n = createI18n({
  legacy: false,
  locale: baseLanguage,
  fallbackLocale: uiFallback,
  messages: {} as Record<string, typeof zhCN>,
  missingWarn: false,
  fallbackWarn: false,
  // Called during a render for each language of the chain that lacks the key. Returns
  // nothing, so the text shown is unchanged until the base language arrives.
  missing: (_locale, key) => {
    if (!i18n.global.te(key)) void loadCatalogue(baseLanguage)
  },
})

// Reactive, for the views that format dates and numbers in the UI language.
export const uiLanguage = computed(() => i18n.global.locale.value)

// The chunk of each language that has one. Kept in an object so tests can swap a
// loader for one that fails or counts its calls.
export const chunkLoaders: Record<string, () => Promise<CatalogueModule>> = {
  'zh-CN': () => import('./locales/zh-CN.json'),
  en: () => import('./locales/en.json'),
  ja: () => import('./locales/ja.json'),
}

// One attempt per language for the page's life, successful or not; a caller that
// comes while an attempt runs waits for that same attempt.
// Each resolves to whether the language's texts were merged.
const attempts = new Map<string, Promise<boolean>>()

async function fetchChunk(language: string): Promise<boolean> {
  const load = Object.hasOwn(chunkLoaders, language) ? chunkLoaders[language] : undefined
  if (!load) return false
  try {
    const tree = (await load()).default
    if (typeof tree === 'object' && tree !== null && 'desktop' in tree) {
      // A language's texts are taken once and never change: taken as they are, outside Vue's reactivity, so
      // neither the taking (a deep copy through reactive proxies) nor each look-up walks proxies.
      if (Object.keys(i18n.global.getLocaleMessage(language)).length === 0)
        i18n.global.setLocaleMessage(language, markRaw(tree) as typeof zhCN)
      else i18n.global.mergeLocaleMessage(language, tree)
      return true
    }
  } catch {
    // The texts then come from the fallback languages; no second attempt.
  }
  return false
}

export function loadCatalogue(language: string): Promise<boolean> {
  let attempt = attempts.get(language)
  if (!attempt) {
    attempt = fetchChunk(language)
    attempts.set(language, attempt)
  }
  return attempt
}

function preferredLanguage(): string {
  const list = navigator.languages
  const first = list && list.length > 0 ? list[0] : navigator.language
  return (first ?? '').toLowerCase()
}

export function resolveUiLanguage(setting: string): string {
  if (setting !== 'auto') return setting
  const preferred = preferredLanguage()
  if (preferred.startsWith('zh')) return 'zh-CN'
  if (preferred.startsWith('ja')) return 'ja'
  return 'en'
}

let latestRequest = 0

export async function setUiLanguage(setting: string): Promise<void> {
  const request = ++latestRequest
  const language = resolveUiLanguage(setting)
  const loads = [loadCatalogue(language)]
  if (language === 'ja') loads.push(loadCatalogue('en'))
  // A language whose texts are not all there (an unknown name, a chunk that failed)
  // shows the base language's in their place from the first frame, or en's without it.
  const complete = (await Promise.all(loads)).every(Boolean)
  if (!complete && !(await loadCatalogue(baseLanguage))) await loadCatalogue('en')
  // Switches can overlap (start-up and a "settings:changed"); the newest one wins even
  // when an older one finishes loading later.
  if (request !== latestRequest) return
  i18n.global.locale.value = language
  document.documentElement.lang = language
}
