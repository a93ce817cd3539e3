// The page-side rules of the recording bar and card: the time text, reading the core's
// tick and card records, and the bar's level history.

export type RecMode = 'setup' | 'recording' | 'full'
export type RecKind = 'screen' | 'audio'
export type AudioSource = 'mic' | 'sys' | 'both'

export interface RecTick {
  mode: string
  kind: string
  secs: number
  paused: boolean
  level: number
  source: string
}

export interface RecCard {
  kind: string
  name: string
  duration: number
  error: string | null
  note: string | null
  parts: string[]
  // The stop is still making the file; the mix's share done (0 to 1) when one runs; a new recording waits.
  finishing: boolean
  progress: number | null
  waiting: boolean
}

export const LEVEL_BARS = 14

// 75 → "01:15", 3725 → "1:02:05": minutes and seconds with two digits, hours without a leading zero.
export function timeText(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  const two = (n: number) => String(n).padStart(2, '0')
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`
}

// The card's time text rounds its duration first and never reads below zero.
export function cardTimeText(duration: number): string {
  const rounded = Number.isFinite(duration) ? Math.round(duration) : 0
  return timeText(Math.max(0, rounded))
}

const text = (value: unknown, fallback: string): string => (typeof value === 'string' ? value : fallback)
const number = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0)

// A tick from the event or from rec_tick_now; anything that is not an object is no tick.
export function readTick(value: unknown): RecTick | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null
  const v = value as Record<string, unknown>
  return {
    mode: text(v.mode, ''),
    kind: text(v.kind, 'screen'),
    secs: number(v.secs),
    paused: v.paused === true,
    level: number(v.level),
    source: text(v.source, 'mic'),
  }
}

// A card from the event or from rec_card_current; null (or anything not an object) is no card.
export function readCard(value: unknown): RecCard | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null
  const v = value as Record<string, unknown>
  const optional = (x: unknown) => (typeof x === 'string' && x !== '' ? x : null)
  return {
    kind: text(v.kind, 'screen'),
    name: text(v.name, ''),
    duration: number(v.duration),
    error: optional(v.error),
    note: optional(v.note),
    parts: Array.isArray(v.parts) ? v.parts.filter((p): p is string => typeof p === 'string') : [],
    finishing: v.finishing === true,
    progress:
      typeof v.progress === 'number' && Number.isFinite(v.progress) ? Math.min(1, Math.max(0, v.progress)) : null,
    waiting: v.waiting === true,
  }
}

// The finishing card's figure: whole percents, none before the mix reports.
export function progressText(progress: number | null): string | null {
  return progress === null ? null : `${Math.floor(progress * 100)}%`
}

export interface BarState {
  tick: RecTick | null
  source: string
  levels: number[]
}

export function initialBar(): BarState {
  return { tick: null, source: 'mic', levels: new Array<number>(LEVEL_BARS).fill(0) }
}

// One tick into the bar: the source follows the core only when setup begins, so a second
// setup tick cannot undo a choice the user has just made; the history moves only while recording.
export function takeTick(state: BarState, tick: RecTick): BarState {
  const modeChanged = state.tick === null || state.tick.mode !== tick.mode
  const source = tick.mode === 'setup' && modeChanged ? tick.source : state.source
  let levels: number[]
  if (tick.mode === 'recording') {
    const value = tick.paused ? 0 : Math.min(1, Math.sqrt(Math.max(0, tick.level)))
    levels = [...state.levels.slice(1), value]
  } else {
    levels = state.levels.map(() => 0)
  }
  return { tick, source, levels }
}

// A meter bar's height in units: never below 2 so a silent bar still shows.
export function barHeight(value: number): number {
  return Math.max(2, 18 * value)
}

export type CardError = 'noScreen' | 'noMic' | 'unsupported' | 'full' | 'failed'

// The error text's key: the four known codes name their own, any other code reads as a failure.
export function errorKey(code: string): CardError {
  return code === 'noScreen' || code === 'noMic' || code === 'unsupported' || code === 'full' ? code : 'failed'
}

export function offersSettings(code: string): boolean {
  return code === 'noScreen' || code === 'noMic'
}

export function offersGif(card: RecCard): boolean {
  return card.kind === 'screen' && card.parts.length <= 1
}
