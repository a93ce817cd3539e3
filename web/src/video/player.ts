// The video player's rules, apart from the page: seeking, speeds, the A-B range, the
// stored preferences, opening errors and the key map.
import { shortcutLabel } from '../shortcuts/label'
import { formatClock } from './clock'

export const playerSpeeds = [0.5, 0.75, 1, 1.25, 1.5, 2, 2.5, 3] as const
export const PREFS_KEY = 'cv.video'

export interface VideoInfo {
  duration: number
  width: number
  height: number
  fps: number
  hasVideo: boolean
  hasAudio: boolean
  playable: boolean
  codec: string
}
export interface SubtitleFile {
  path: string
  name: string
  text: string
}
export interface VideoFile {
  path: string
  name: string
  info: VideoInfo | null
  subtitle: SubtitleFile | null
}

export function isVideoFile(value: unknown): value is VideoFile {
  const v = value as VideoFile
  return typeof v === 'object' && v !== null && typeof v.path === 'string' && typeof v.name === 'string'
}

export function clampSeek(target: number, duration: number): number {
  const end = Number.isFinite(duration) && duration > 0 ? duration : 0
  if (!Number.isFinite(target) || target < 0) return 0
  return Math.min(target, end)
}

export function frameRate(info: VideoInfo | null | undefined): number {
  return info && info.fps > 1 ? info.fps : 30
}

// The speed d entries away from the current one, kept inside the list.
export function stepSpeed(current: number, d: number): number {
  let at = playerSpeeds.indexOf(current as (typeof playerSpeeds)[number])
  if (at < 0) at = 2
  const next = Math.min(playerSpeeds.length - 1, Math.max(0, at + d))
  return playerSpeeds[next]
}

// A-B repeat --------------------------------------------------------------------

export interface Loop {
  a: number | null
  b: number | null
}
export type Toast = { key: string; params?: Record<string, string | number> } | null

export function setPointA(loop: Loop, now: number): { loop: Loop; toast: Toast } {
  const a = now
  const b = loop.b !== null && loop.b <= a ? null : loop.b
  return { loop: { a, b }, toast: { key: 'aSet', params: { t: formatClock(a, true) } } }
}

// `seekTo` is set when B was accepted: the player jumps back to A and plays.
export function setPointB(loop: Loop, now: number): { loop: Loop; toast: Toast; seekTo: number | null } {
  const a = loop.a ?? 0
  if (now <= a + 0.2) return { loop: { a, b: loop.b }, toast: { key: 'bTooEarly' }, seekTo: null }
  return { loop: { a, b: now }, toast: { key: 'abOn' }, seekTo: a }
}

export function clearLoop(loop: Loop): { loop: Loop; toast: Toast } {
  if (loop.a === null && loop.b === null) return { loop, toast: null }
  return { loop: { a: null, b: null }, toast: { key: 'abOff' } }
}

// Where a time update sends the element: back to A once B is reached.
export function loopJump(loop: Loop, time: number): number | null {
  return loop.a !== null && loop.b !== null && time >= loop.b ? loop.a : null
}

export function abLabel(loop: Loop): string {
  if (loop.a === null) return ''
  const a = `A ${formatClock(loop.a, true)}`
  return loop.b === null ? a : `${a} → B ${formatClock(loop.b, true)}`
}

// The scrub track ---------------------------------------------------------------

export function trackPercent(value: number | null, duration: number): number {
  if (value === null || !(duration > 0)) return 0
  return (value / duration) * 100
}

export function scrubTarget(x: number, left: number, width: number, duration: number): number {
  const f = width > 0 ? Math.min(1, Math.max(0, (x - left) / width)) : 0
  return f * duration
}

// Preferences -------------------------------------------------------------------

export interface Prefs {
  speed: number
  volume: number
  hoverPause: boolean
  showList: boolean
}
export const defaultPrefs: Prefs = { speed: 1, volume: 1, hoverPause: true, showList: true }

export function readPrefs(raw: string | null): Prefs {
  const prefs = { ...defaultPrefs }
  let stored: unknown
  try {
    stored = raw === null ? null : JSON.parse(raw)
  } catch {
    return prefs
  }
  if (typeof stored !== 'object' || stored === null) return prefs
  const s = stored as Record<string, unknown>
  if (playerSpeeds.includes(s.speed as (typeof playerSpeeds)[number])) prefs.speed = s.speed as number
  if (typeof s.volume === 'number' && Number.isFinite(s.volume)) prefs.volume = Math.min(1, Math.max(0, s.volume))
  if (typeof s.hoverPause === 'boolean') prefs.hoverPause = s.hoverPause
  if (typeof s.showList === 'boolean') prefs.showList = s.showList
  return prefs
}

// Opening errors -----------------------------------------------------------------

export function openErrorText(error: unknown): string {
  switch (error) {
    case 'format':
      return 'desktop.video.errFormat'
    case 'subFormat':
      return 'desktop.video.errSubFormat'
    case 'subTooBig':
      return 'desktop.video.errSubBig'
    case 'notFound':
      return 'desktop.video.errNotFound'
    default:
      return 'desktop.video.errOpen'
  }
}

// The key map ---------------------------------------------------------------------

export type KeyAction =
  | { kind: 'open' }
  | { kind: 'close' }
  | { kind: 'capture'; action: 'copy' | 'save' | 'saveAs' }
  | { kind: 'togglePlay' }
  | { kind: 'seekBy'; by: number }
  | { kind: 'stepLine'; by: number }
  | { kind: 'stepFrame'; by: number }
  | { kind: 'setA' }
  | { kind: 'setB' }
  | { kind: 'clearLoop' }
  | { kind: 'repeatLine' }
  | { kind: 'stepSpeed'; by: number }
  | { kind: 'toggleMute' }
  | { kind: 'closeMenus' }

export interface KeyInput {
  key: string
  metaKey: boolean
  ctrlKey: boolean
  shiftKey: boolean
  targetTag: string // upper-case tag name of the event's target
  targetType?: string // an <input>'s type
}

// The key the program's "Command" shortcuts use: Ctrl on pc keyboards.
export function commandHeld(input: KeyInput, keyStyle: string): boolean {
  return keyStyle === 'pc' ? input.ctrlKey : input.metaKey
}

const TEXT_TAGS = new Set(['INPUT', 'SELECT', 'TEXTAREA'])

// What a key press does; `prevent` says whether its default action is stopped. None
// leaves the event alone.
export function keyAction(
  input: KeyInput,
  keyStyle: string,
  hasSource: boolean,
  hasSelection: boolean,
): { action: KeyAction; prevent: boolean } | null {
  if (TEXT_TAGS.has(input.targetTag)) return null
  if (commandHeld(input, keyStyle)) {
    switch (input.key.toLowerCase()) {
      case 'o':
        return { action: { kind: 'open' }, prevent: true }
      case 'w':
        return { action: { kind: 'close' }, prevent: true }
      case 'c':
        return hasSelection ? null : { action: { kind: 'capture', action: 'copy' }, prevent: true }
      case 's':
        return { action: { kind: 'capture', action: input.shiftKey ? 'saveAs' : 'save' }, prevent: true }
      default:
        return null
    }
  }
  if (input.key === 'Escape') return { action: { kind: 'closeMenus' }, prevent: false }
  if (!hasSource) return null
  const shift = input.shiftKey
  const table: Record<string, KeyAction> = {
    ' ': { kind: 'togglePlay' },
    ArrowLeft: { kind: 'seekBy', by: shift ? -1 : -5 },
    ArrowRight: { kind: 'seekBy', by: shift ? 1 : 5 },
    ArrowUp: { kind: 'stepLine', by: -1 },
    ArrowDown: { kind: 'stepLine', by: 1 },
    ',': { kind: 'stepFrame', by: -1 },
    '.': { kind: 'stepFrame', by: 1 },
    '[': { kind: 'setA' },
    ']': { kind: 'setB' },
    '\\': { kind: 'clearLoop' },
    r: { kind: 'repeatLine' },
    R: { kind: 'repeatLine' },
    '-': { kind: 'stepSpeed', by: -1 },
    '=': { kind: 'stepSpeed', by: 1 },
    '+': { kind: 'stepSpeed', by: 1 },
    m: { kind: 'toggleMute' },
    M: { kind: 'toggleMute' },
  }
  const action = table[input.key]
  return action ? { action, prevent: true } : null
}

// The shortcut texts shown in the menus and the key help, in the keyboard's notation.
export function keyGlyphs(keyStyle: string): { copy: string; save: string; saveAs: string; open: string } {
  return {
    copy: shortcutLabel('CmdOrCtrl+C', keyStyle),
    save: shortcutLabel('CmdOrCtrl+S', keyStyle),
    saveAs: shortcutLabel('CmdOrCtrl+Shift+S', keyStyle),
    open: shortcutLabel('CmdOrCtrl+O', keyStyle),
  }
}
