import { describe, expect, it, vi } from 'vitest'
import enText from './locales/en.json?raw'
import jaText from './locales/ja.json?raw'
import zhText from './locales/zh-CN.json?raw'

// Lint of the three catalogues. They feed both the pages (vue-i18n message syntax) and the core, which
// fills the same placeholders itself, so every language must hold the same keys with the same named values.

type Tree = { [key: string]: Tree | string }

function leaves(tree: Tree, prefix = ''): [string, string][] {
  return Object.entries(tree).flatMap(([key, value]) => {
    const path = prefix ? `${prefix}.${key}` : key
    return typeof value === 'string' ? [[path, value] as [string, string]] : leaves(value, path)
  })
}

// Named values such as {n} or {status}; a quoted literal such as {'@'} is no placeholder.
export function placeholders(text: string): string[] {
  const names = [...text.matchAll(/\{\s*([^{}]*?)\s*\}/g)]
    .map((m) => m[1])
    .filter((inner) => !/^'.*'$/.test(inner))
  return [...new Set(names)].sort()
}

// "@" starts a linked message and "|" separates plural forms; no text uses either. A literal "@" is
// written {'@'}.
export function strayMarks(text: string): string[] {
  const rest = text.replaceAll("{'@'}", '')
  return [...rest].filter((c) => c === '@' || c === '|')
}

const catalogues: [string, string][] = [
  ['zh-CN', zhText],
  ['en', enText],
  ['ja', jaText],
]
const parsed = catalogues.map(([lang, text]) => [lang, JSON.parse(text) as Tree] as const)
const texts = new Map(parsed.map(([lang, tree]) => [lang, new Map(leaves(tree))]))
const base = texts.get('zh-CN')!

describe('catalogue lint helpers', () => {
  it.each([
    ['Update to {v} (restarts)', ['v']],
    ['{n} items ({p} pinned)', ['n', 'p']],
    ["name{'@'}example.com", []],
    ['{ q } → {word}', ['q', 'word']],
    ['no values', []],
  ])('placeholders of %j', (text, expected) => {
    expect(placeholders(text)).toEqual(expected)
  })

  it.each([
    ['mail me@example.com', ['@']],
    ['one | two', ['|']],
    ["name{'@'}example.com", []],
    ['Downloading update… {n}%', []],
  ])('stray marks of %j', (text, expected) => {
    expect(strayMarks(text)).toEqual(expected)
  })
})

describe('text catalogues', () => {
  it.each(catalogues)('%s has the single top key "desktop" and only text leaves', (_lang, text) => {
    const tree = JSON.parse(text) as Record<string, unknown>
    expect(Object.keys(tree)).toEqual(['desktop'])
    const found: unknown[] = []
    const walk = (node: unknown) =>
      typeof node === 'object' && node !== null ? Object.values(node).forEach(walk) : found.push(node)
    walk(tree)
    for (const leaf of found) expect(typeof leaf).toBe('string')
  })

  it('all three languages hold the same set of keys', () => {
    const [zh, en, ja] = parsed.map(([, tree]) => leaves(tree).map(([key]) => key).sort())
    expect(en).toEqual(zh)
    expect(ja).toEqual(zh)
  })

  it.each(['en', 'ja'])('%s texts use the same placeholders as zh-CN', (lang) => {
    const other = texts.get(lang)!
    const differing = [...base].filter(([key, text]) => {
      const theirs = other.get(key)
      return theirs !== undefined && placeholders(theirs).join() !== placeholders(text).join()
    })
    expect(differing.map(([key]) => key)).toEqual([])
  })

  it.each(catalogues)('%s has no stray "@" or "|" and no empty text', (lang) => {
    const bad = [...texts.get(lang)!].filter(([, text]) => strayMarks(text).length > 0 || text.trim() === '')
    expect(bad).toEqual([])
  })

  it.each(catalogues)('%s compiles as vue-i18n messages', async (lang) => {
    // The catalogue plugin compiles every text at import and fails on a syntax error (an unbalanced brace).
    const loaders: Record<string, () => Promise<{ default: unknown }>> = {
      'zh-CN': () => import('./locales/zh-CN.json'),
      en: () => import('./locales/en.json'),
      ja: () => import('./locales/ja.json'),
    }
    await expect(loaders[lang]()).resolves.toBeDefined()
  })
})

describe('catalogue through the translate function', () => {
  // Dotted paths with "-" (lang.zh-Hans) or digits (card.exchange.3) must resolve like any other key, and
  // every placeholder must be filled.
  it.each(['zh-CN', 'en', 'ja'])('every %s key shows its own text with its values filled', async (lang) => {
    vi.resetModules()
    const page = await import('./index')
    await page.setUiLanguage(lang)
    const wrong = [...texts.get(lang)!].filter(([key, text]) => {
      const values = Object.fromEntries(placeholders(text).map((name) => [name, `<${name}>`]))
      const expected = text.replace(/\{\s*([^{}']*?)\s*\}/g, '<$1>').replaceAll("{'@'}", '@')
      return page.i18n.global.t(key, values) !== expected
    })
    expect(wrong.map(([key]) => key)).toEqual([])
  })
})
