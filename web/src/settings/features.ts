// The features the Tutorials page explains, with the shortcuts that belong to each and
// the platform capability a feature needs.

import type { Capabilities, ShortcutAction } from './types'

export type Feature = {
  id: string
  actions: readonly ShortcutAction[]
  needs?: keyof Capabilities
}

export const featureList: readonly Feature[] = [
  { id: 'lookup', actions: ['lookup'] },
  { id: 'input', actions: ['input'] },
  { id: 'capture', actions: ['capture'] },
  { id: 'image', actions: [] },
  { id: 'snip', actions: ['snip'] },
  { id: 'modes', actions: ['perf', 'preset', 'last', 'window', 'delay', 'multi'] },
  { id: 'annot', actions: [] },
  { id: 'long', actions: [], needs: 'longShot' },
  { id: 'frame', actions: ['frame'] },
  { id: 'ocr', actions: ['ocr'] },
  { id: 'pin', actions: ['pin', 'pins', 'pinToggle'] },
  { id: 'color', actions: ['color'] },
  { id: 'record', actions: ['record'], needs: 'record' },
  { id: 'audio', actions: ['audio'], needs: 'record' },
  { id: 'clip', actions: ['clip'] },
  { id: 'video', actions: [] },
  { id: 'convert', actions: [], needs: 'videoConvert' },
  { id: 'menubar', actions: [], needs: 'menubarDivider' },
]

export function shownFeatures(caps: Capabilities | undefined): Feature[] {
  return featureList.filter((feature) => !feature.needs || caps?.[feature.needs] === true)
}
