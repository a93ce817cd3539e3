// The session record the core hands each overlay ("snip:show" and `snip_current`), and
// the overlay options it carries. The reader is lenient: the overlay must open even when
// a field is missing or of the wrong kind, so every field falls back to a safe value.

import type { Rect } from '../ipc/records'

export type Purpose = 'translate' | 'shot' | 'color' | 'ocr' | 'frame' | 'record'
export type StartMode = 'select' | 'preset' | 'last' | 'window' | 'full' | 'live' | 'multi' | 'image'

export interface WindowRect extends Rect {
  id: number
}

export interface AnnotKeys {
  rect: string
  ellipse: string
  line: string
  arrow: string
  pen: string
  mosaic: string
  text: string
  counter: string
  highlight: string
  translate: string
  pin: string
  ocr: string
  long: string
}

export interface RecordOpts {
  sys: boolean
  mic: boolean
  clicks: boolean
  clicksOk: boolean
  camera: boolean
  cameraOk: boolean
}

export interface OverlayOptions {
  crosshair: boolean
  tip: boolean
  toolbarDelay: number
  colorFormat: string
  cursor: boolean
  shadow: number
  shadowColor: string
  radius: number
  windowShadow: boolean
  keys: AnnotKeys
  record?: RecordOpts
}

export interface SnipPayload {
  seq: number
  i: number
  purpose: Purpose
  rect: Rect
  width: number
  height: number
  start: StartMode
  windows: WindowRect[]
  initial: Rect | null
  subject: boolean
  presets: [number, number][]
  cursor: [number, number] | null
  opts: Partial<OverlayOptions>
}

export const DEFAULT_KEYS: AnnotKeys = {
  rect: '1',
  ellipse: '2',
  line: '3',
  arrow: '4',
  pen: '5',
  mosaic: '6',
  text: '7',
  counter: '8',
  highlight: '9',
  translate: 'f',
  pin: 't',
  ocr: 'o',
  long: 's',
}

export const DEFAULT_OPTIONS: OverlayOptions = {
  crosshair: true,
  tip: true,
  toolbarDelay: 500,
  colorFormat: 'hex',
  cursor: false,
  shadow: 0,
  shadowColor: '#000000',
  radius: 0,
  windowShadow: false,
  keys: DEFAULT_KEYS,
}

const PURPOSES: readonly Purpose[] = ['translate', 'shot', 'color', 'ocr', 'frame', 'record']

// A field present in `opts` replaces the default whole; `keys` is replaced as one record.
export function overlayOptions(opts: Partial<OverlayOptions> | null | undefined): OverlayOptions {
  const merged: OverlayOptions = { ...DEFAULT_OPTIONS }
  if (!opts || typeof opts !== 'object') return merged
  for (const key of Object.keys(opts) as (keyof OverlayOptions)[]) {
    const value = opts[key]
    if (value !== undefined && value !== null) (merged as unknown as Record<string, unknown>)[key] = value
  }
  return merged
}

// An absent or unknown purpose counts as "translate".
export function purposeOf(payload: SnipPayload | null): Purpose {
  const purpose = payload?.purpose
  return purpose && PURPOSES.includes(purpose) ? purpose : 'translate'
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)

export function isRect(value: unknown): value is Rect {
  if (typeof value !== 'object' || value === null) return false
  const r = value as Record<string, unknown>
  return finite(r.x) && finite(r.y) && finite(r.w) && finite(r.h)
}

// Accepts what the core sends; anything not shaped like a payload gives null (the overlay
// then stays black and ignores input). Lists with malformed members keep the good ones.
export function readPayload(value: unknown): SnipPayload | null {
  if (typeof value !== 'object' || value === null) return null
  const raw = value as Record<string, unknown>
  if (!finite(raw.seq) || !finite(raw.i)) return null
  const rect = isRect(raw.rect) ? raw.rect : { x: 0, y: 0, w: 0, h: 0 }
  const windows = Array.isArray(raw.windows)
    ? raw.windows.filter((w): w is WindowRect => isRect(w) && finite((w as WindowRect).id))
    : []
  const presets = Array.isArray(raw.presets)
    ? raw.presets.filter(
        (p): p is [number, number] => Array.isArray(p) && p.length >= 2 && finite(p[0]) && finite(p[1]) && p[0] > 0 && p[1] > 0,
      )
    : []
  const cursor =
    Array.isArray(raw.cursor) && finite(raw.cursor[0]) && finite(raw.cursor[1])
      ? ([raw.cursor[0], raw.cursor[1]] as [number, number])
      : null
  return {
    seq: raw.seq,
    i: raw.i,
    purpose: (typeof raw.purpose === 'string' ? raw.purpose : 'translate') as Purpose,
    rect,
    width: finite(raw.width) ? raw.width : 0,
    height: finite(raw.height) ? raw.height : 0,
    start: (typeof raw.start === 'string' ? raw.start : 'select') as StartMode,
    windows,
    initial: isRect(raw.initial) ? raw.initial : null,
    subject: raw.subject === true,
    presets,
    cursor,
    opts: typeof raw.opts === 'object' && raw.opts !== null ? (raw.opts as Partial<OverlayOptions>) : {},
  }
}
