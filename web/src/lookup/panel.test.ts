import { describe, expect, it } from 'vitest'
import { panelPayloadOf, reportedState, shortcutText, titleKey } from './panel'

const base = { seq: 3, action: 'lookup', text: 'hi', from: 'selection', app: null, error: null }

describe('panelPayloadOf: what the core sends, read defensively', () => {
  it.each([
    ['no seq is no payload', { ...base, seq: '3' }, null],
    ['null is no payload', null, null],
    ['an array is no payload', [1], null],
    ['an app without a name is none', { ...base, app: { title: 'x' } }, { ...base }],
    ['an app title that is not text is null', { ...base, app: { name: 'Ed', title: 4 } }, { ...base, app: { name: 'Ed', title: null } }],
    ['an empty error is none', { ...base, error: '' }, { ...base }],
    ['missing text is empty', { seq: 3, action: 'lookup', from: 'input' }, { ...base, text: '', from: 'input' }],
  ])('%s', (_name, value, expected) => {
    expect(panelPayloadOf(value)).toEqual(expected)
  })
})

describe('reportedState: an unknown error never shows a blank panel', () => {
  it.each([
    ['lookup with an unknown error', { ...base, error: 'weird' }, 'unsupported'],
    ['lookup with captureFailed', { ...base, error: 'captureFailed' }, 'captureFailed'],
    ['a text to classify', base, null],
  ])('%s', (_name, payload, expected) => {
    expect(reportedState(payload)).toBe(expected)
  })
})

describe('titleKey and shortcutText', () => {
  it.each([
    [{ ...base, action: 'pin', from: 'snip' }, 'desktop.panel.pinTitle'],
    [{ ...base, action: 'capture', from: 'snip' }, 'desktop.panel.snipTitle'],
    [{ ...base, action: 'capture', from: 'capture' }, 'desktop.panel.capture'],
    [null, 'desktop.panel.lookup'],
  ])('title of %j', (payload, key) => {
    expect(titleKey(payload)).toBe(key)
  })

  it.each([
    ['pc style', { keyStyle: 'pc' }, 'Alt+D'],
    ['mac style by default', null, '⌥D'],
  ])('the look-up shortcut in %s', (_name, info, text) => {
    expect(shortcutText({ shortcuts: { lookup: 'Alt+D' } }, info, 'lookup')).toBe(text)
  })

  it('an action without a shortcut or without settings has no text', () => {
    expect(shortcutText({ shortcuts: { lookup: '' } }, null, 'lookup')).toBe('')
    expect(shortcutText(null, null, 'lookup')).toBe('')
  })
})
