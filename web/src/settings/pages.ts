// The twelve pages of the settings window, the shortcut rows each one shows, and what
// "Reset This Page" puts back on each.

import type { Capabilities, SettingsRecord, ShortcutAction } from './types'

export const pageIds = [
  'general',
  'account',
  'translate',
  'shot',
  'annot',
  'pin',
  'color',
  'record',
  'audio',
  'clip',
  'menubar',
  'tutorial',
] as const
export type PageId = (typeof pageIds)[number]

export function isPageId(value: unknown): value is PageId {
  return typeof value === 'string' && (pageIds as readonly string[]).includes(value)
}

// The first page: the address's "page" when it names a page (also a hidden one), else general.
export function firstPage(search: string): PageId {
  const asked = new URLSearchParams(search).get('page')
  return isPageId(asked) ? asked : 'general'
}

// Recording pages are offered only where the platform can record.
export function shownPages(caps: Capabilities | undefined): PageId[] {
  return pageIds.filter((id) => (id !== 'record' && id !== 'audio') || caps?.record === true)
}

export const pageShortcuts: Record<PageId, readonly ShortcutAction[]> = {
  general: [],
  account: [],
  translate: ['lookup', 'input', 'capture'],
  shot: ['snip', 'perf', 'preset', 'last', 'window', 'delay', 'multi', 'ocr', 'frame'],
  annot: [],
  pin: ['pin', 'pins', 'pinToggle'],
  color: ['color'],
  record: ['record'],
  audio: ['audio'],
  clip: ['clip'],
  menubar: [],
  tutorial: [],
}

export function hasReset(page: PageId): boolean {
  return page !== 'account' && page !== 'tutorial'
}

function clone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

// The record that resetting `page` saves: the page's shortcuts and fields from the
// defaults, everything else as it is now.
export function resetPageRecord(page: PageId, current: SettingsRecord, defaults: SettingsRecord): SettingsRecord {
  const next = clone(current)
  const base = clone(defaults)
  for (const action of pageShortcuts[page]) next.shortcuts[action] = base.shortcuts[action]
  switch (page) {
    case 'general':
      next.uiLang = base.uiLang
      break
    case 'translate':
      next.trigger = base.trigger
      next.triggerSkip = base.triggerSkip
      next.translate = base.translate
      next.sourceLang = base.sourceLang
      next.targetLang = base.targetLang
      next.recordTitle = base.recordTitle
      next.mergeLines = base.mergeLines
      break
    case 'shot':
      next.shot = {
        ...base.shot,
        keys: next.shot.keys,
        toolbarDelay: next.shot.toolbarDelay,
        colorFormat: next.shot.colorFormat,
      }
      next.frame = base.frame
      break
    case 'annot':
      next.shot.keys = base.shot.keys
      next.shot.toolbarDelay = base.shot.toolbarDelay
      break
    case 'pin':
      next.pin = base.pin
      break
    case 'color':
      next.shot.colorFormat = base.shot.colorFormat
      break
    case 'record':
      next.record = { ...base.record, audioSource: next.record.audioSource }
      break
    case 'audio':
      next.record.audioSource = base.record.audioSource
      break
    case 'clip':
      next.clip = { ...base.clip, enabled: next.clip.enabled }
      break
    case 'menubar':
      next.menubar = { ...base.menubar, divider: next.menubar.divider }
      break
    case 'account':
    case 'tutorial':
      break
  }
  return next
}
