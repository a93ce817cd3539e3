import { describe, expect, it } from 'vitest'
import css from './theme.css?raw'

// The custom properties set inside the first block that follows `selector`.
function block(selector: string): Map<string, string> {
  const start = css.indexOf(selector)
  const open = css.indexOf('{', start)
  let depth = 0
  let end = open
  for (; end < css.length; end++) {
    if (css[end] === '{') depth++
    if (css[end] === '}' && --depth === 0) break
  }
  const body = css.slice(open + 1, end)
  return new Map([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].replace(/\s+/g, ' ').trim()]))
}

const palette = ['--bg', '--card', '--text', '--muted', '--line', '--brand', '--brand-soft', '--on-brand', '--ok', '--warn']

describe('theme', () => {
  it('the dark palette replaces every colour of the light one, and only those', () => {
    const light = block(':root {')
    const dark = block('@media (prefers-color-scheme: dark)')
    for (const name of palette) expect(light.get(name), name).toMatch(/^#[0-9a-f]{3,6}$/)
    expect([...dark.keys()].sort()).toEqual([...palette].sort())
    for (const name of palette) expect(dark.get(name), name).not.toBe(light.get(name))
  })

  it('declares both colour schemes so native controls follow the appearance', () => {
    expect(css).toMatch(/color-scheme:\s*light dark/)
  })

  it('every size token scales with --ui-scale', () => {
    const tokens = [...block(':root {').entries()].filter(([name]) => name.startsWith('--w-'))
    expect(tokens.length).toBe(12)
    for (const [name, value] of tokens) expect(value, name).toMatch(/^calc\(\d+px \* var\(--ui-scale\)\)$/)
  })

  it('falls back to the Noto faces on Linux, with Japanese glyph forms for Japanese pages', () => {
    const font = block(':root {').get('--font-ui') ?? ''
    expect(font).toContain("'Noto Sans', 'Noto Sans CJK SC'")
    expect(font.trim().endsWith('sans-serif')).toBe(true)
    expect(block(':root:lang(ja)').get('--font-ui')).toContain("'Noto Sans CJK JP'")
  })
})
