// The converter page's rules: options and their stored form, trim times, file sizes, rows and which of
// them can be started. No core calls here.
import { formatClock } from './clock'
import type { VideoInfo } from './player'

export const convertFormats = ['mp4', 'hevc', 'gif', 'm4a'] as const
export const convertHeights = [0, 1080, 720, 480] as const
export const convertQualities = ['high', 'medium', 'small'] as const
export const gifWidths = [0, 800, 640, 480, 320] as const
export const gifFpsSteps = [5, 10, 15, 20, 30] as const
export const CONVERT_KEY = 'cv.convert'

export type ConvertFormat = (typeof convertFormats)[number]
export type RowState = 'idle' | 'waiting' | 'running' | 'done' | 'failed' | 'cancelled'

export interface ConvertOptions {
  format: ConvertFormat
  height: number
  quality: string
  mute: boolean
  start: number
  end: number
  gifWidth: number
  gifFps: number
}
export const defaultOptions = (): ConvertOptions => ({
  format: 'mp4',
  height: 720,
  quality: 'medium',
  mute: false,
  start: 0,
  end: 0,
  gifWidth: 480,
  gifFps: 10,
})

export interface ConvertSource {
  path: string
  name: string
  size: number
  info: VideoInfo | null
  error: string | null
}
export interface ConvertRow extends ConvertSource {
  id: string
  state: RowState
  progress: number
  output: string | null
  code: string | null
}
export interface ConvertProgress {
  id: string
  state: RowState
  progress: number
  output: string | null
  code: string | null
}

const oneOf = <T>(list: readonly T[], v: unknown): v is T => list.includes(v as T)

// The stored options over the defaults: each field only when it is one of its list's values.
export function readStoredOptions(text: string | null): ConvertOptions {
  const o = defaultOptions()
  if (!text) return o
  let s: Record<string, unknown>
  try {
    const parsed = JSON.parse(text) as unknown
    if (!parsed || typeof parsed !== 'object') return o
    s = parsed as Record<string, unknown>
  } catch {
    return o
  }
  if (oneOf(convertFormats, s.format)) o.format = s.format
  if (oneOf(convertHeights, s.height)) o.height = s.height
  if (oneOf(convertQualities, s.quality)) o.quality = s.quality
  if (typeof s.mute === 'boolean') o.mute = s.mute
  if (oneOf(gifWidths, s.gifWidth)) o.gifWidth = s.gifWidth
  if (oneOf(gifFpsSteps, s.gifFps)) o.gifFps = s.gifFps
  return o
}
export function storedOptionsText(o: ConvertOptions): string {
  const { format, height, quality, mute, gifWidth, gifFps } = o
  return JSON.stringify({ format, height, quality, mute, gifWidth, gifFps })
}

// A cue-style clock time: [h:]m:s with an optional fraction after "." or ",".
function parseCueTime(text: string): number {
  const m = /^(?:(\d+):)?(\d+):(\d+(?:[.,]\d+)?)$/.exec(text)
  if (!m) return NaN
  const h = m[1] ? Number(m[1]) : 0
  return h * 3600 + Number(m[2]) * 60 + Number(m[3].replace(',', '.'))
}

// Seconds, 0 for an empty text, null when the text is not a time.
export function parseTrimTime(text: string): number | null {
  const t = text.trim()
  if (t === '') return 0
  if (/^\d+(\.\d+)?$/.test(t)) return Number(t)
  const cue = parseCueTime(t)
  return Number.isFinite(cue) ? cue : null
}

export function trimInvalid(start: number | null, end: number | null): boolean {
  return start === null || end === null || (end > 0 && end <= start)
}

export function formatBytes(bytes: number): string {
  if (bytes >= 2 ** 30) return `${(bytes / 2 ** 30).toFixed(1)} GB`
  if (bytes >= 2 ** 20) return `${(bytes / 2 ** 20).toFixed(1)} MB`
  return `${Math.max(1, Math.round(bytes / 1024))} KB`
}

// New idle rows, except for a path already in an idle row. `next` hands out the ids.
export function addSources(rows: ConvertRow[], sources: ConvertSource[], next: () => string): ConvertRow[] {
  const out = rows.slice()
  for (const s of sources) {
    if (out.some((r) => r.path === s.path && r.state === 'idle')) continue
    out.push({ ...s, id: next(), state: 'idle', progress: 0, output: null, code: null })
  }
  return out
}

type Translate = (key: string, params?: Record<string, unknown>) => string

export function sourceMeta(row: ConvertSource, t: Translate): string {
  if (row.error) return t(row.error === 'format' ? 'desktop.convert.errFormat' : 'desktop.convert.errRead')
  if (!row.info) return formatBytes(row.size)
  const parts = [formatClock(row.info.duration)]
  parts.push(row.info.hasVideo ? `${row.info.width}×${row.info.height}` : t('desktop.convert.audioOnly'))
  parts.push(formatBytes(row.size))
  return parts.join(' · ')
}

// The key of a note when the file lacks the track the format needs.
export function sourceNote(row: ConvertSource, format: string): string | null {
  if (!row.info) return null
  if (format === 'm4a') return row.info.hasAudio ? null : 'desktop.convert.noAudio'
  return row.info.hasVideo ? null : 'desktop.convert.noVideo'
}

export function failureText(code: string | null): string {
  switch (code) {
    case 'cancelled':
      return 'desktop.convert.cancelled'
    case 'noAudio':
      return 'desktop.convert.noAudio'
    case 'noVideo':
      return 'desktop.convert.noVideo'
    case 'unsupported':
      return 'desktop.convert.errFormat'
    default:
      return 'desktop.convert.failed'
  }
}

// What the core said about a failure, for the line under its text: where a file could not be read or written
// and why. Empty for the codes whose text says it all.
export function failureDetail(code: string | null): string {
  if (!code) return ''
  for (const head of ['write: ', 'read: ', 'failed: ']) if (code.startsWith(head)) return code.slice(head.length).trim()
  return ''
}

export const startable = (r: ConvertRow) =>
  !r.error && (r.state === 'idle' || r.state === 'failed' || r.state === 'cancelled')
export const busy = (rows: ConvertRow[]) => rows.some((r) => r.state === 'running' || r.state === 'waiting')

// The rows a start sends: startable ones whose file has what the format needs.
export function rowsToRun(rows: ConvertRow[], format: string): ConvertRow[] {
  return rows.filter((r) => startable(r) && !sourceNote(r, format))
}

export function jobFor(row: ConvertRow, o: ConvertOptions) {
  return {
    id: row.id,
    input: row.path,
    format: o.format,
    height: o.height,
    quality: o.quality,
    mute: o.mute,
    start: o.start,
    end: o.end,
    gifWidth: o.gifWidth,
    gifFps: o.gifFps,
  }
}

export function applyProgress(rows: ConvertRow[], p: ConvertProgress): ConvertRow[] {
  const i = rows.findIndex((r) => r.id === p.id)
  if (i < 0) return rows
  const out = rows.slice()
  out[i] = { ...out[i], state: p.state, progress: p.progress, output: p.output, code: p.code }
  return out
}

export const playable = (output: string | null) => !!output && /\.(mp4|mov|m4v)$/i.test(output)
export const lastSegment = (path: string) => path.split('/').filter(Boolean).pop() ?? path

// The window's keys: o adds by picker, w closes; only with Ctrl ("pc") or Command.
export function convertKey(
  input: { key: string; ctrlKey: boolean; metaKey: boolean },
  keyStyle: string,
): 'add' | 'close' | null {
  const mod = keyStyle === 'pc' ? input.ctrlKey : input.metaKey
  if (!mod) return null
  const k = input.key.toLowerCase()
  return k === 'o' ? 'add' : k === 'w' ? 'close' : null
}
