import { describe, expect, it } from 'vitest'
import css from '../styles/views.css?raw'
import shellSource from './boot.ts?raw'
import appSource from './App.vue?raw'
import tableSource from './views.ts?raw'
import { loadView, viewTable } from './views'

const transparentInCss = (): string[] => {
  const names = new Set<string>()
  for (const match of css.matchAll(/html\[data-view='([a-z]+)'\]/g)) names.add(match[1])
  return [...names].sort()
}

describe('viewTable', () => {
  it('holds the nineteen window kinds, each once', () => {
    const names = viewTable.map((entry) => entry.view)
    expect(new Set(names).size).toBe(19)
    expect(names).toEqual([
      'settings', 'panel', 'input', 'account', 'snip', 'ocr', 'image', 'countdown', 'feedback',
      'pin', 'pins', 'frame', 'clips', 'video', 'convert', 'long', 'recbar', 'reccard', 'recframe',
    ])
  })

  // Each load pays the cold import of one view, which takes seconds on a loaded machine.
  it('gives every view its own component', async () => {
    const components = await Promise.all(viewTable.map((entry) => entry.load().then((m) => m.default)))
    expect(components.every((c) => typeof c === 'object' && c !== null)).toBe(true)
    expect(new Set(components).size).toBe(19)
  }, 60_000)

  const fallbacks: [string, string][] = [
    ['an unknown name', 'pin-3'],
    ['the empty name', ''],
    ['a name of the object prototype', 'constructor'],
  ]
  it.each(fallbacks)('%s loads the settings view', async (_name, view) => {
    expect(await loadView(view)).toBe((await viewTable[0].load()).default)
  }, 60_000)

  // A static import of a view anywhere in the shell would put its code back into every window's entry chunk.
  it('the shell imports no view up front', () => {
    const staticImports = (source: string) =>
      [...source.matchAll(/^\s*import\s[^;]*?from\s+'([^']+)'/gm)].map((m) => m[1])
    for (const source of [shellSource, appSource, tableSource])
      expect(staticImports(source).filter((path) => path.endsWith('View.vue'))).toEqual([])
    const lazy = [...tableSource.matchAll(/import\('([^']+)'\)/g)].map((m) => m[1])
    expect(lazy).toHaveLength(19)
  })

  it('the style sheet makes exactly the transparent views transparent', () => {
    const transparent = viewTable.filter((e) => e.background === 'transparent').map((e) => e.view)
    expect(transparent.sort()).toEqual([
      'clips', 'countdown', 'long', 'ocr', 'panel', 'pin', 'recbar', 'reccard', 'recframe', 'snip',
    ])
    expect(transparentInCss()).toEqual(transparent.sort())
  })
})
