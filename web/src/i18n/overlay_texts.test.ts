import { describe, expect, it } from 'vitest'
import enText from './locales/en.json?raw'
import jaText from './locales/ja.json?raw'
import zhText from './locales/zh-CN.json?raw'

// The capture overlay reads 42 "shot" texts and the translate tip; a missing one shows its key on screen, a
// macOS key symbol tells a Linux user to press a key they do not have.

const SHOT_KEYS = [
  'tool.rect', 'tool.ellipse', 'tool.line', 'tool.arrow', 'tool.pen', 'tool.mosaic', 'tool.text', 'tool.counter',
  'tool.highlight', 'undo', 'redo', 'translate', 'saveAs', 'save', 'copy', 'cancel', 'size.0', 'size.1', 'size.2',
  'pixel', 'blur', 'copied', 'failed', 'colorCopied', 'magC', 'magClick', 'tipSelect', 'tipPreset', 'tipEdit',
  'tipColor', 'tipLive', 'tipMulti', 'tipMultiCmd', 'tipPresets', 'working', 'pin', 'ocr', 'tipOcr', 'tipFrame',
  'long', 'fontSmaller', 'fontBigger',
]

type Tree = { [key: string]: Tree | string }
const [zh, en, ja] = [zhText, enText, jaText].map((text) => JSON.parse(text) as Tree)
const at = (tree: Tree, path: string): unknown =>
  path.split('.').reduce<unknown>((node, key) => (node as Tree | undefined)?.[key], tree)

describe('capture overlay texts', () => {
  it.each([
    ['zh-CN', zh],
    ['en', en],
    ['ja', ja],
  ])('%s has every overlay text and no macOS key symbol', (_lang, catalogue) => {
    const root = catalogue as unknown as Tree
    expect(SHOT_KEYS).toHaveLength(42)
    const texts = [...SHOT_KEYS.map((k) => `desktop.shot.${k}`), 'desktop.snip.tip'].map((p) => [p, at(root, p)])
    expect(texts.filter(([, t]) => typeof t !== 'string' || t === '')).toEqual([])
    expect(texts.filter(([, t]) => /[⌘⌥⇧⌃]/.test(t as string))).toEqual([])
  })

  it.each([
    ['desktop.shot.tipSelect', 'Hold Ctrl and click windows to combine'],
    ['desktop.shot.tipEdit', 'Ctrl+S Save As'],
    ['desktop.shot.tipMultiCmd', 'Release Ctrl to combine'],
    ['desktop.snip.tip', 'Drag over the text to translate · Esc or right-click to cancel'],
  ])('en %s says %j', (path, part) => {
    expect(at(en as unknown as Tree, path)).toContain(part)
  })
})
