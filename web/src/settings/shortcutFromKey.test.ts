import { describe, expect, it } from 'vitest'
import { shortcutFromKey, type KeyPress } from './shortcutFromKey'

const key = (code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
})

describe('shortcutFromKey', () => {
  const cases: [string, KeyPress, string, string | null][] = [
    ['a letter with Alt', key('KeyD', { altKey: true }), 'mac', 'Alt+D'],
    ['Control is written Control in mac style', key('KeyK', { ctrlKey: true, metaKey: true }), 'mac', 'Control+Super+K'],
    ['Control is written Ctrl in pc style', key('KeyK', { ctrlKey: true, metaKey: true }), 'pc', 'Ctrl+Super+K'],
    [
      'modifiers in the order Control, Alt, Shift, Super',
      key('KeyK', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }),
      'pc',
      'Ctrl+Alt+Shift+Super+K',
    ],
    ['a main-block digit', key('Digit7', { altKey: true }), 'pc', 'Alt+7'],
    ['punctuation keeps its code name', key('Slash', { ctrlKey: true }), 'pc', 'Ctrl+Slash'],
    ['Space with a modifier', key('Space', { altKey: true }), 'pc', 'Alt+Space'],
    ['a function key alone', key('F5'), 'pc', 'F5'],
    ['a function key with Shift alone', key('F5', { shiftKey: true }), 'pc', 'Shift+F5'],
    ['F24 is the last function key', key('F24'), 'pc', 'F24'],
    ['a letter alone needs a modifier', key('KeyK'), 'pc', 'bare'],
    ['Shift alone is not enough', key('KeyK', { shiftKey: true }), 'pc', 'bare'],
    ['Space alone needs a modifier', key('Space'), 'pc', 'bare'],
    ['F25 is not accepted', key('F25'), 'pc', null],
    ['arrows are not accepted', key('ArrowUp', { altKey: true }), 'pc', null],
    ['Return is not accepted', key('Enter', { ctrlKey: true }), 'pc', null],
    ['Tab is not accepted', key('Tab', { altKey: true }), 'pc', null],
    ['the keypad is not accepted', key('Numpad5', { altKey: true }), 'pc', null],
    ['a modifier key alone is not accepted', key('ShiftLeft', { shiftKey: true }), 'pc', null],
    ['Backspace is not accepted', key('Backspace', { ctrlKey: true }), 'pc', null],
  ]
  it.each(cases)('%s', (_name, press, style, expected) => {
    expect(shortcutFromKey(press, style)).toBe(expected)
  })
})
