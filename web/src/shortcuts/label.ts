// An accelerator text (Alt+D) as the user reads it. "mac" writes modifier symbols in
// the order ⌃ ⌥ ⇧ ⌘ before the key; "pc" writes words joined by "+", with the Linux
// name Super for the logo key.

export type KeyStyle = 'mac' | 'pc'

const PUNCTUATION: Record<string, string> = {
  Slash: '/',
  Period: '.',
  Comma: ',',
  Semicolon: ';',
  Quote: "'",
  BracketLeft: '[',
  BracketRight: ']',
  Backquote: '`',
  Minus: '-',
  Equal: '=',
}

const PC_NAMES: Record<string, string> = {
  CmdOrCtrl: 'Ctrl',
  Command: 'Super',
  Super: 'Super',
  Control: 'Ctrl',
  Option: 'Alt',
}

const MAC_SYMBOLS: Record<string, string> = {
  CmdOrCtrl: '⌘',
  Command: '⌘',
  Super: '⌘',
  Ctrl: '⌃',
  Control: '⌃',
  Alt: '⌥',
  Option: '⌥',
  Shift: '⇧',
}

const MAC_ORDER = ['⌃', '⌥', '⇧', '⌘']

export function shortcutLabel(accelerator: string, style: string): string {
  const parts = accelerator.split('+').filter((part) => part !== '')
  if (parts.length === 0) return ''
  const last = parts.length - 1
  parts[last] = PUNCTUATION[parts[last]] ?? parts[last]
  if (style === 'pc') return parts.map((part) => PC_NAMES[part] ?? part).join('+')

  const modifiers = parts.slice(0, last).map((part) => MAC_SYMBOLS[part] ?? part)
  // Words that are no modifier keep their order ahead of the four symbols.
  const rank = (part: string) => MAC_ORDER.indexOf(part)
  const sorted = modifiers
    .map((part, at) => ({ part, at }))
    .sort((a, b) => rank(a.part) - rank(b.part) || a.at - b.at)
    .map((entry) => entry.part)
  return sorted.join('') + parts[last]
}
