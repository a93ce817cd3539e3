import { describe, expect, it } from 'vitest'
import { ageLabel, keyCommand, linkHost, nextKind, offersLookup, type KeyCommand, type KeyInput } from './clipsModel'

const t = (key: string, values?: Record<string, unknown>) =>
  values ? `${key.replace('desktop.clips.', '')}(${JSON.stringify(values)})` : key.replace('desktop.clips.', '')

describe('age labels', () => {
  // Local noon on 10 June, so "yesterday" and "today" never straddle a date change.
  const now = new Date(2026, 5, 10, 12, 0, 0).getTime()
  const rows: [string, number, string][] = [
    ['59 s ago', now - 59_000, 'justNow'],
    ['60 s ago', now - 60_000, 'minAgo({"n":1})'],
    ['59 min 59 s ago', now - 3_599_000, 'minAgo({"n":59})'],
    ['61 min ago: the time', now - 61 * 60_000, '10:59'],
    ['yesterday at 09:05', new Date(2026, 5, 9, 9, 5).getTime(), 'yesterday 09:05'],
    ['two days ago: month and day only', new Date(2026, 5, 8, 23, 59).getTime(), '6/8'],
    ['last year', new Date(2025, 11, 31, 8, 0).getTime(), '12/31'],
  ]
  it.each(rows)('%s', (_name, at, label) => expect(ageLabel(at, now, t)).toBe(label))
})

describe('the look-up offer', () => {
  const rows: [string, 'text' | 'link' | 'image' | 'file', string, boolean][] = [
    ['digits and spaces', 'text', '123 456\n7', false],
    ['a Latin letter', 'text', '12 a', true],
    ['hiragana', 'text', 'これ', true],
    ['katakana', 'text', 'カタカナ', true],
    ['Chinese only', 'text', '中文', false],
    ['a link', 'link', 'https://x.org', true],
    ['an image with a caption', 'image', 'word', false],
    ['files', 'file', 'a.txt', false],
  ]
  it.each(rows)('%s', (_name, kind, text, offered) => expect(offersLookup({ kind, text })).toBe(offered))
})

describe('kinds and hosts', () => {
  it('Tab walks the kinds and wraps both ways', () => {
    expect(nextKind('file', false)).toBe('')
    expect(nextKind('', true)).toBe('file')
    expect(nextKind('', false)).toBe('text')
    expect(nextKind('text', false)).toBe('image')
  })
  it('reads the host of a link and nothing else', () => {
    expect(linkHost('  https://example.com:8080/a?b  ')).toBe('example.com:8080')
    expect(linkHost('not a url')).toBe('')
  })
})

describe('the key table', () => {
  const k = (key: string, more: Partial<KeyInput> = {}): KeyInput => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    ...more,
  })
  const rows: [string, KeyInput, boolean, KeyCommand][] = [
    ['arrow down', k('ArrowDown'), false, { kind: 'move', by: 1 }],
    ['arrow up', k('ArrowUp'), false, { kind: 'move', by: -1 }],
    ['Ctrl+N moves down', k('n', { ctrlKey: true }), false, { kind: 'move', by: 1 }],
    ['Ctrl+P moves up, not the pin', k('p', { ctrlKey: true }), false, { kind: 'move', by: -1 }],
    ['Super+P toggles the pin', k('p', { metaKey: true }), false, { kind: 'pin' }],
    ['Enter pastes', k('Enter'), false, { kind: 'paste', index: 'selected', plain: false }],
    ['Shift+Enter pastes plain', k('Enter', { shiftKey: true }), false, { kind: 'paste', index: 'selected', plain: true }],
    ['Enter while composing is the input method’s', k('Enter', { isComposing: true }), false, { kind: 'none' }],
    ['Escape', k('Escape'), false, { kind: 'escape' }],
    ['Tab', k('Tab'), false, { kind: 'tab', back: false }],
    ['Shift+Tab', k('Tab', { shiftKey: true }), false, { kind: 'tab', back: true }],
    ['Ctrl+3', k('3', { ctrlKey: true, code: 'Digit3' }), false, { kind: 'paste', index: 2, plain: false }],
    ['Super+1', k('1', { metaKey: true, code: 'Digit1' }), false, { kind: 'paste', index: 0, plain: false }],
    ['Ctrl+Shift+2 (the key reads "@")', k('@', { ctrlKey: true, shiftKey: true, code: 'Digit2' }), false,
      { kind: 'paste', index: 1, plain: true }],
    ['Ctrl+0 is no row', k('0', { ctrlKey: true, code: 'Digit0' }), false, { kind: 'none' }],
    ['a plain digit types', k('3', { code: 'Digit3' }), false, { kind: 'none' }],
    ['Ctrl+C copies the clip', k('c', { ctrlKey: true }), false, { kind: 'copy' }],
    ['Ctrl+C with text selected in the search field', k('c', { ctrlKey: true }), true, { kind: 'none' }],
    ['Ctrl+Backspace deletes', k('Backspace', { ctrlKey: true }), false, { kind: 'delete' }],
    ['Backspace alone edits the search', k('Backspace'), false, { kind: 'none' }],
    ['Ctrl+, opens the settings', k(',', { ctrlKey: true }), false, { kind: 'settings' }],
    ['a letter types', k('a'), false, { kind: 'none' }],
  ]
  it.each(rows)('%s', (_name, input, selection, command) => expect(keyCommand(input, selection)).toEqual(command))
})
