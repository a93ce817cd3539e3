// The UI language of a page: zh-CN is built into the page script, en and ja are
// separate chunks fetched the first time they are needed. Each page chooses its
// language at start and follows "settings:changed".

import { computed } from 'vue'
import { createI18n } from 'vue-i18n'
import zhCN from './locales/zh-CN.json'

export type CatalogueModule = { default: Record<string, unknown> }

// Languages searched after the current one when a key is missing; a key missing
// everywhere shows the key itself.
export const uiFallback = {
  ja: ['en', 'zh-CN'],
  en: ['zh-CN'],
  'zh-CN': ['en'],
  default: ['en', 'zh-CN'],
}

export const i18n = createI18n({
  legacy: false,
  locale: 'zh-CN',
  fallbackLocale: uiFallback,
  messages: { 'zh-CN': zhCN } as Record<string, typeof zhCN>,
  missingWarn: false,
  fallbackWarn: false,
})

// Reactive, for the views that format dates and numbers in the UI language.
export const uiLanguage = computed(() => i18n.global.locale.value)

// The chunk of each language that has one. Kept in an object so tests can swap a
// loader for one that fails or counts its calls.
export const chunkLoaders: Record<string, () => Promise<CatalogueModule>> = {
  en: () => import('./locales/en.json'),
  ja: () => import('./locales/ja.json'),
}

// One attempt per language for the page's life, successful or not; a caller that
// comes while an attempt runs waits for that same attempt.
const attempts = new Map<string, Promise<void>>([['zh-CN', Promise.resolve()]])

async function fetchChunk(language: string): Promise<void> {
  const load = Object.hasOwn(chunkLoaders, language) ? chunkLoaders[language] : undefined
  if (!load) return
  try {
    const tree = (await load()).default
    if (typeof tree === 'object' && tree !== null && 'desktop' in tree) {
      i18n.global.mergeLocaleMessage(language, tree)
    }
  } catch {
    // The texts then come from the fallback languages; no second attempt.
  }
}

export function loadCatalogue(language: string): Promise<void> {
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
  await Promise.all(loads)
  // Switches can overlap (start-up and a "settings:changed"); the newest one wins even
  // when an older one finishes loading later.
  if (request !== latestRequest) return
  i18n.global.locale.value = language
  document.documentElement.lang = language
}
