// A key press as an accelerator text for the core. The physical key decides the name,
// so the layout does not matter; modifiers are written Control (or Ctrl), Alt, Shift,
// Super, then the key.

import type { KeyStyle } from '../shortcuts/label'

export type KeyPress = Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>

const NAMED = new Set([
  'Space',
  'Slash',
  'Period',
  'Comma',
  'Semicolon',
  'Quote',
  'BracketLeft',
  'BracketRight',
  'Backquote',
  'Minus',
  'Equal',
])

function keyName(code: string): { name: string; fn: boolean } | null {
  let m = /^Key([A-Z])$/.exec(code)
  if (m) return { name: m[1], fn: false }
  m = /^Digit([0-9])$/.exec(code)
  if (m) return { name: m[1], fn: false }
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code)
  if (m) return { name: code, fn: true }
  if (NAMED.has(code)) return { name: code, fn: false }
  return null
}

// The accelerator, "bare" for a key that needs a modifier but has none (or Shift alone),
// or null for a key that cannot be a shortcut.
export function shortcutFromKey(event: KeyPress, style: KeyStyle | string): string | 'bare' | null {
  const key = keyName(event.code)
  if (!key) return null
  const modifiers: string[] = []
  if (event.ctrlKey) modifiers.push(style === 'pc' ? 'Ctrl' : 'Control')
  if (event.altKey) modifiers.push('Alt')
  if (event.shiftKey) modifiers.push('Shift')
  if (event.metaKey) modifiers.push('Super')
  const shiftOnly = modifiers.length === 1 && event.shiftKey
  if (!key.fn && (modifiers.length === 0 || shiftOnly)) return 'bare'
  return [...modifiers, key.name].join('+')
}
