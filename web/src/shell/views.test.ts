import { describe, expect, it } from 'vitest'
import css from '../styles/views.css?raw'
import { viewTable } from './views'

const transparentInCss = (): string[] => {
  const names = new Set<string>()
  for (const match of css.matchAll(/html\[data-view='([a-z]+)'\]/g)) names.add(match[1])
  return [...names].sort()
}

describe('viewTable', () => {
  it('holds the twenty window kinds, each once', () => {
    const names = viewTable.map((entry) => entry.view)
    expect(new Set(names).size).toBe(20)
    expect(names).toEqual([
      'settings', 'panel', 'input', 'account', 'dot', 'snip', 'ocr', 'image', 'countdown', 'feedback',
      'pin', 'pins', 'frame', 'clips', 'video', 'convert', 'long', 'recbar', 'reccard', 'recframe',
    ])
  })

  it('gives every view its own component', () => {
    expect(new Set(viewTable.map((entry) => entry.component)).size).toBe(20)
  })

  it('the style sheet makes exactly the transparent views transparent', () => {
    const transparent = viewTable.filter((e) => e.background === 'transparent').map((e) => e.view)
    expect(transparent.sort()).toEqual([
      'clips', 'countdown', 'dot', 'long', 'ocr', 'panel', 'pin', 'recbar', 'reccard', 'recframe', 'snip',
    ])
    expect(transparentInCss()).toEqual(transparent.sort())
  })
})
