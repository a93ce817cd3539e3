import { describe, expect, it } from 'vitest'
import { firstPage, resetPageRecord, shownPages, type PageId } from './pages'
import { defaultRecord, withRecord } from './testing'
import type { SettingsRecord } from './types'

// Every field changed away from its default, so a reset shows exactly what it restores.
function edited(): SettingsRecord {
  return withRecord((r) => {
    for (const action of Object.keys(r.shortcuts) as (keyof SettingsRecord['shortcuts'])[]) {
      r.shortcuts[action] = `Ctrl+Alt+${action}`
    }
    Object.assign(r, {
      translate: 'local',
      sourceLang: 'ja',
      targetLang: 'en',
      uiLang: 'ja',
      recordTitle: true,
      trigger: 'auto',
      triggerSkip: ['X'],
      mergeLines: false,
    })
    Object.assign(r.shot, {
      saveDir: '/tmp',
      format: 'jpg',
      prefix: 'p ',
      toolbarDelay: 900,
      colorFormat: 'rgb',
      shadow: 5,
      presets: [[100, 100]],
    })
    r.shot.keys = { ...r.shot.keys, rect: 'z', long: 'y' }
    Object.assign(r.pin, { buttons: false, opacity: 30 })
    Object.assign(r.frame, { shell: 'phone', padding: 10 })
    Object.assign(r.clip, { enabled: true, maxItems: 100, pasteBack: false })
    Object.assign(r.menubar, { divider: true, autoCollapse: false, hideSelf: true })
    Object.assign(r.record, { saveDir: '/v', fps: 60, audioSource: 'both', camera: true })
    r.record.cam = { ...r.record.cam, shape: 'wide', size: 245 }
  })
}

// The paths whose values differ between two records.
function changedPaths(a: unknown, b: unknown, at = ''): string[] {
  if (typeof a !== 'object' || a === null || Array.isArray(a)) return JSON.stringify(a) === JSON.stringify(b) ? [] : [at]
  return Object.keys(a as object).flatMap((key) =>
    changedPaths((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key], at ? `${at}.${key}` : key),
  )
}

describe('resetPageRecord', () => {
  const cases: [PageId, string[]][] = [
    ['general', ['uiLang']],
    [
      'translate',
      [
        'shortcuts.lookup',
        'shortcuts.capture',
        'shortcuts.input',
        'translate',
        'sourceLang',
        'targetLang',
        'recordTitle',
        'trigger',
        'triggerSkip',
        'mergeLines',
      ],
    ],
    [
      'shot',
      [
        'shortcuts.snip',
        'shortcuts.perf',
        'shortcuts.preset',
        'shortcuts.last',
        'shortcuts.window',
        'shortcuts.delay',
        'shortcuts.multi',
        'shortcuts.ocr',
        'shortcuts.frame',
        'shot.saveDir',
        'shot.format',
        'shot.prefix',
        'shot.presets',
        'shot.shadow',
        'frame.shell',
        'frame.padding',
      ],
    ],
    ['annot', ['shot.toolbarDelay', 'shot.keys.rect', 'shot.keys.long']],
    ['pin', ['shortcuts.pin', 'shortcuts.pins', 'shortcuts.pinToggle', 'pin.buttons', 'pin.opacity']],
    ['color', ['shortcuts.color', 'shot.colorFormat']],
    ['record', ['shortcuts.record', 'record.saveDir', 'record.fps', 'record.camera', 'record.cam.shape', 'record.cam.size']],
    ['audio', ['shortcuts.audio', 'record.audioSource']],
    ['clip', ['shortcuts.clip', 'clip.maxItems', 'clip.pasteBack']],
    ['menubar', ['menubar.autoCollapse', 'menubar.hideSelf']],
    ['account', []],
    ['tutorial', []],
  ]
  it.each(cases)('%s restores exactly its own fields', (page, restored) => {
    const current = edited()
    const next = resetPageRecord(page, current, defaultRecord())
    expect(changedPaths(current, next).sort()).toEqual([...restored].sort())
    // Restored fields take the default values.
    expect(changedPaths(next, defaultRecord()).filter((path) => restored.includes(path))).toEqual([])
  })

  it('general keeps hideSelf although the General page shows it', () => {
    const next = resetPageRecord('general', edited(), defaultRecord())
    expect(next.menubar.hideSelf).toBe(true)
  })

  it('does not change the record it was given', () => {
    const current = edited()
    const copy = JSON.stringify(current)
    resetPageRecord('shot', current, defaultRecord())
    expect(JSON.stringify(current)).toBe(copy)
  })
})

describe('firstPage', () => {
  const cases: [string, string, PageId][] = [
    ['a known page', '?view=settings&page=menubar', 'menubar'],
    ['no parameter', '?view=settings', 'general'],
    ['an unknown id', '?view=settings&page=nope', 'general'],
    ['a hidden page is still a page', '?page=record', 'record'],
    ['ids are case-sensitive', '?page=Clip', 'general'],
  ]
  it.each(cases)('%s', (_name, search, page) => {
    expect(firstPage(search)).toBe(page)
  })
})

describe('shownPages', () => {
  it('offers the recording pages only with the record capability', () => {
    expect(shownPages({ record: false })).not.toContain('record')
    expect(shownPages({ record: false })).not.toContain('audio')
    expect(shownPages({ record: true })).toEqual([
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
    ])
  })
})
