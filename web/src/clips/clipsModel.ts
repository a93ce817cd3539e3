// The clipboard-history page's pure parts: the records it reads, the kind filters, age
// labels, link hosts, the look-up offer and the key table.

export interface ClipsStatus {
  enabled: boolean
  paused: boolean
  total: number
  pinned: number
  max: number
  pasteBack: boolean
  canPaste: boolean
  // A damaged history file that was set aside (its new name), and why the history cannot open now.
  kept?: string
  error?: string
  // The history file is still being opened; "clips:changed" follows when it is.
  loading?: boolean
}

export type ClipKind = 'text' | 'link' | 'image' | 'file'

export interface ClipListItem {
  id: number
  kind: ClipKind
  text: string
  chars: number
  rich: boolean
  files: string[]
  w: number
  h: number
  app: string
  at: number
  pinned: boolean
}

// The kind filters in tab order; the empty text shows every kind.
export const clipKinds = ['', 'text', 'image', 'link', 'file'] as const
export type KindFilter = (typeof clipKinds)[number]

export function nextKind(kind: KindFilter, back: boolean): KindFilter {
  const at = clipKinds.indexOf(kind)
  const n = clipKinds.length
  return clipKinds[(at + (back ? n - 1 : 1)) % n]
}

type Translate = (key: string, values?: Record<string, unknown>) => string

const pad = (n: number) => String(n).padStart(2, '0')
const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()

// "Just now", "n min ago", today's time, "Yesterday" and the time, else month/day.
export function ageLabel(at: number, now: number, t: Translate): string {
  const d = now - at
  if (d < 60_000) return t('desktop.clips.justNow')
  if (d < 3_600_000) return t('desktop.clips.minAgo', { n: Math.floor(d / 60_000) })
  const when = new Date(at)
  const time = `${pad(when.getHours())}:${pad(when.getMinutes())}`
  if (sameDay(when, new Date(now))) return time
  if (sameDay(when, new Date(now - 86_400_000))) return `${t('desktop.clips.yesterday')} ${time}`
  return `${when.getMonth() + 1}/${when.getDate()}`
}

// The host of the URL the trimmed text parses as; empty when it does not parse.
export function linkHost(text: string): string {
  try {
    return new URL(text.trim()).host
  } catch {
    return ''
  }
}

// Text and link clips with a Latin letter or a kana character can be looked up.
export function offersLookup(item: Pick<ClipListItem, 'kind' | 'text'>): boolean {
  return (item.kind === 'text' || item.kind === 'link') && /[A-Za-z\u3040-\u30FF]/.test(item.text)
}

export function fileName(path: string): string {
  const at = path.lastIndexOf('/')
  return at < 0 ? path : path.slice(at + 1)
}

// What a key press on the history screen does. Rows are checked in order, so Control+P
// moves up while Super+P toggles the pin.
export type KeyCommand =
  | { kind: 'move'; by: 1 | -1 }
  | { kind: 'paste'; index: 'selected' | number; plain: boolean }
  | { kind: 'escape' }
  | { kind: 'tab'; back: boolean }
  | { kind: 'copy' }
  | { kind: 'pin' }
  | { kind: 'delete' }
  | { kind: 'settings' }
  | { kind: 'none' } // not ours: the default action happens

export interface KeyInput {
  key: string
  code?: string
  ctrlKey: boolean
  metaKey: boolean
  shiftKey: boolean
  altKey?: boolean
  isComposing?: boolean
}

export function keyCommand(e: KeyInput, searchHasSelection: boolean): KeyCommand {
  const ctrlOnly = e.ctrlKey && !e.metaKey
  const m = e.ctrlKey || e.metaKey
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key
  if (e.key === 'ArrowDown' || (ctrlOnly && key === 'n')) return { kind: 'move', by: 1 }
  if (e.key === 'ArrowUp' || (ctrlOnly && key === 'p')) return { kind: 'move', by: -1 }
  if (e.key === 'Enter') {
    if (e.isComposing) return { kind: 'none' }
    return { kind: 'paste', index: 'selected', plain: e.shiftKey }
  }
  if (e.key === 'Escape') return { kind: 'escape' }
  if (e.key === 'Tab') return { kind: 'tab', back: e.shiftKey }
  if (m) {
    // Shift turns "2" into "@": the digit comes from the physical key.
    const digit = /^Digit([1-9])$/.exec(e.code ?? '')?.[1] ?? (/^[1-9]$/.test(e.key) ? e.key : undefined)
    if (digit) return { kind: 'paste', index: Number(digit) - 1, plain: e.shiftKey }
    if (key === 'c') return searchHasSelection ? { kind: 'none' } : { kind: 'copy' }
    if (key === 'p') return { kind: 'pin' }
    if (e.key === 'Backspace') return { kind: 'delete' }
    if (e.key === ',') return { kind: 'settings' }
  }
  return { kind: 'none' }
}
