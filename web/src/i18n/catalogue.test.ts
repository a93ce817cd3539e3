import { describe, expect, it } from 'vitest'
import enText from './locales/en.json?raw'
import jaText from './locales/ja.json?raw'
import zhText from './locales/zh-CN.json?raw'

function leafKeys(tree: unknown, prefix = ''): string[] {
  if (typeof tree !== 'object' || tree === null) return [prefix]
  return Object.entries(tree).flatMap(([key, value]) => leafKeys(value, prefix ? `${prefix}.${key}` : key))
}

const catalogues: [string, string][] = [
  ['zh-CN', zhText],
  ['en', enText],
  ['ja', jaText],
]

describe('text catalogues', () => {
  it.each(catalogues)('%s has the single top key "desktop" and only text leaves', (_lang, text) => {
    const tree = JSON.parse(text) as Record<string, unknown>
    expect(Object.keys(tree)).toEqual(['desktop'])
    const leaves: unknown[] = []
    const walk = (node: unknown) =>
      typeof node === 'object' && node !== null ? Object.values(node).forEach(walk) : leaves.push(node)
    walk(tree)
    for (const leaf of leaves) expect(typeof leaf).toBe('string')
  })

  it('all three languages hold the same set of keys', () => {
    const [zh, en, ja] = catalogues.map(([, text]) => leafKeys(JSON.parse(text)).sort())
    expect(en).toEqual(zh)
    expect(ja).toEqual(zh)
  })
})
