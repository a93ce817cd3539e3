// The one-key tool shortcuts of the capture editor. C is the editor's fixed colour-pick
// key, so it is not offered.

import type { AnnotKeyName, AnnotKeys } from './types'

export const annotKeyChoices = [...'123456789abdefghijklmnopqrstuvwxyz0']

export const annotToolRows: readonly { tool: AnnotKeyName; label: string }[] = [
  ...(['rect', 'ellipse', 'line', 'arrow', 'pen', 'mosaic', 'text', 'counter', 'highlight'] as const).map(
    (tool) => ({ tool, label: `desktop.shot.tool.${tool}` }),
  ),
  ...(['pin', 'ocr', 'translate', 'long'] as const).map((tool) => ({ tool, label: `desktop.shot.${tool}` })),
]

// Giving `tool` the key `key`: a tool that had that key takes `tool`'s old key, so the
// keys stay unique.
export function assignAnnotKey(keys: AnnotKeys, tool: AnnotKeyName, key: string): AnnotKeys {
  const next = { ...keys }
  const old = next[tool]
  for (const other of Object.keys(next) as AnnotKeyName[]) {
    if (other !== tool && next[other] === key) next[other] = old
  }
  next[tool] = key
  return next
}

// The editor's fixed keys, shown but never edited: the key as written in each key
// style, or a catalogue text (the space bar's name) in its place.
export type FixedKey = { label: string; mac: string; pc: string; textKey?: string }

export const fixedKeys: readonly FixedKey[] = [
  { label: 'desktop.settings.fixedKey.copy', mac: '↩', pc: 'Enter' },
  { label: 'desktop.settings.fixedKey.save', mac: '', pc: '', textKey: 'desktop.settings.space' },
  { label: 'desktop.settings.fixedKey.copyKeep', mac: '⌘C', pc: 'Ctrl+C' },
  { label: 'desktop.settings.fixedKey.saveAs', mac: '⌘S', pc: 'Ctrl+S' },
  { label: 'desktop.settings.fixedKey.undo', mac: '⌘Z / ⇧⌘Z', pc: 'Ctrl+Z / Ctrl+Shift+Z' },
  { label: 'desktop.settings.fixedKey.pickColor', mac: 'C', pc: 'C' },
  { label: 'desktop.settings.fixedKey.cancel', mac: 'Esc', pc: 'Esc' },
]
