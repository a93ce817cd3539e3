// Recognised lines laid out as paragraphs (with the lines each paragraph came from, so
// a view can outline them and join their translations), the shrinking of an image
// before it leaves the machine, and the cloud reading of an image with per-line
// translations.

import { errorCodeOf, errorText, lookupCommands } from '../ipc'
import { TranslateError } from '../lookup/translate'

// A recognised line; the box is in fractions of the image, origin top left. A width or
// height of 0 means the line has no box.
export interface OcrLine {
  text: string
  x: number
  y: number
  w: number
  h: number
}

export interface CloudOcrLine extends OcrLine {
  tr?: string
}

export interface CloudOcrResult {
  lines: CloudOcrLine[]
  from: string
}

export interface OcrLayout {
  text: string
  // One list per paragraph of the indices of its lines, in order.
  rows: number[][]
}

export const CLOUD_IMAGE_SCENE = 'translate.image'
export const CLOUD_LONGEST_SIDE = 2048
export const CLOUD_JPEG_QUALITY = 0.85

const SENTENCE_END = /[.!?。！？:：…]["'”’」』)）]*$/u
const LIST_MARKER = /^(?:[•·▪●◦\-–—*]|\d{1,3}[.)、]|[\u2460-\u2473])\s*/u

function isWide(code: number | undefined): boolean {
  if (code === undefined) return false
  return (
    (code >= 0x3040 && code <= 0x30ff) ||
    (code >= 0x3400 && code <= 0x4dbf) ||
    (code >= 0x4e00 && code <= 0x9fff) ||
    (code >= 0xac00 && code <= 0xd7af) ||
    (code >= 0xff00 && code <= 0xffef)
  )
}

export function endsSentence(text: string): boolean {
  return SENTENCE_END.test(text)
}

export function startsListItem(text: string): boolean {
  return LIST_MARKER.test(text)
}

// Puts a broken line back together: a hyphenated word is closed up, CJK text needs no
// space, everything else gets one.
export function joinLineText(a: string, b: string): string {
  if (/[A-Za-z]-$/.test(a) && /^[a-z]/.test(b)) return a.slice(0, -1) + b
  const last = Array.from(a).at(-1)?.codePointAt(0)
  if (isWide(last) || isWide(b.codePointAt(0))) return a + b
  return a + ' ' + b
}

// Element floor(n / 2) of the ascending values: the upper middle for an even count.
function median(values: number[], fallback: number): number {
  if (values.length === 0) return fallback
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0)
const textOf = (line: OcrLine): string => (typeof line.text === 'string' ? line.text.trim() : '')
const hasBox = (line: OcrLine): boolean => num(line.w) > 0 && num(line.h) > 0

export function buildOcrText(lines: readonly OcrLine[], merge: boolean): OcrLayout {
  if (!merge) {
    return { text: lines.map(textOf).join('\n'), rows: lines.map((_, i) => [i]) }
  }
  const medianHeight = median(lines.map((l) => num(l.h)).filter((h) => h > 0), 0.02)
  const medianWidth = median(lines.map((l) => num(l.w)).filter((w) => w > 0), 0.5)
  const paragraphs: string[] = []
  const rows: number[][] = []
  lines.forEach((line, i) => {
    const s = textOf(line)
    // An empty line is in no paragraph but still counts as the previous line of the next.
    if (s === '') return
    const prev = i > 0 ? lines[i - 1] : undefined
    const last = paragraphs.length > 0 ? paragraphs[paragraphs.length - 1] : undefined
    let fresh = i === 0 || last === undefined || endsSentence(last) || startsListItem(s)
    if (!fresh && prev && hasBox(prev) && hasBox(line)) {
      const prevTop = num(prev.y)
      const prevBottom = prevTop + num(prev.h)
      const top = num(line.y)
      const bottom = top + num(line.h)
      fresh =
        top - prevBottom > medianHeight || // a gap wider than a line
        bottom < prevTop || // a new column
        num(prev.w) < 0.55 * medianWidth // prev was the short last line of a paragraph
    }
    if (fresh || last === undefined) {
      paragraphs.push(s)
      rows.push([i])
    } else {
      paragraphs[paragraphs.length - 1] = joinLineText(last, s)
      rows[rows.length - 1].push(i)
    }
  })
  return { text: paragraphs.join('\n'), rows }
}

// The cloud's line translations laid out in the paragraphs of `rows`; empty when there
// is no usable translation.
export function joinRowTranslations(lines: readonly CloudOcrLine[], rows: readonly number[][], target: string): string {
  const glue = target === 'en' ? ' ' : ''
  return rows
    .map((row) =>
      row
        .map((i) => lines[i]?.tr)
        .map((tr) => (typeof tr === 'string' ? tr.trim() : ''))
        .filter((tr) => tr !== '')
        .join(glue),
    )
    .filter((text) => text !== '')
    .join('\n')
}

// The size an image is sent at: never enlarged, each side rounded and at least 1 pixel.
export function scaledSize(width: number, height: number, longest = CLOUD_LONGEST_SIDE): { width: number; height: number } {
  const scale = Math.min(1, longest / Math.max(width, height))
  return {
    width: Math.max(1, Math.round(width * scale)),
    height: Math.max(1, Math.round(height * scale)),
  }
}

export type ImageSource = Blob | ArrayBuffer | Uint8Array

// The bytes of an image for a raw-body command. A Blob is read here first: the window
// host cannot take a file-backed request body.
export async function bytesOf(image: ImageSource): Promise<Uint8Array> {
  if (image instanceof Uint8Array) return image
  if (image instanceof ArrayBuffer) return new Uint8Array(image)
  return new Uint8Array(await image.arrayBuffer())
}

function asBlob(image: ImageSource): Blob {
  return image instanceof Blob ? image : new Blob([image as BlobPart])
}

interface Decoded {
  source: CanvasImageSource
  width: number
  height: number
  release(): void
}

async function decodeImage(image: ImageSource): Promise<Decoded> {
  const blob = asBlob(image)
  if (typeof createImageBitmap === 'function') {
    const bitmap = await createImageBitmap(blob)
    return { source: bitmap, width: bitmap.width, height: bitmap.height, release: () => bitmap.close?.() }
  }
  const url = URL.createObjectURL(blob)
  const img = new Image()
  try {
    img.src = url
    await img.decode()
  } catch (error) {
    URL.revokeObjectURL(url)
    throw error
  }
  return { source: img, width: img.naturalWidth, height: img.naturalHeight, release: () => URL.revokeObjectURL(url) }
}

// Base64 of a JPEG of the image, its longer side at most `longest`; transparent parts
// become white. Rejects with the decoder's error when the image cannot be read.
export async function downscaleImage(image: ImageSource, longest = CLOUD_LONGEST_SIDE): Promise<string> {
  const decoded = await decodeImage(image)
  try {
    if (!(decoded.width > 0 && decoded.height > 0)) throw new Error('empty image')
    const size = scaledSize(decoded.width, decoded.height, longest)
    const canvas = document.createElement('canvas')
    canvas.width = size.width
    canvas.height = size.height
    const ctx = canvas.getContext('2d')
    if (!ctx) throw new Error('no canvas')
    ctx.fillStyle = '#ffffff'
    ctx.fillRect(0, 0, size.width, size.height)
    ctx.drawImage(decoded.source, 0, 0, size.width, size.height)
    const address = canvas.toDataURL('image/jpeg', CLOUD_JPEG_QUALITY)
    const comma = address.indexOf(',')
    return comma >= 0 ? address.slice(comma + 1) : ''
  } finally {
    decoded.release()
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

// `box` is [x0, y0, x1, y1] in thousandths of the image; anything else has no box.
function boxOf(box: unknown): Pick<OcrLine, 'x' | 'y' | 'w' | 'h'> {
  if (!Array.isArray(box) || box.length !== 4 || !box.every((v) => typeof v === 'number' && Number.isFinite(v))) {
    return { x: 0, y: 0, w: 0, h: 0 }
  }
  const [x0, y0, x1, y1] = box as number[]
  return { x: x0 / 1000, y: y0 / 1000, w: (x1 - x0) / 1000, h: (y1 - y0) / 1000 }
}

function cloudLine(value: unknown): CloudOcrLine {
  const line = isObject(value) ? value : {}
  const out: CloudOcrLine = { text: typeof line.text === 'string' ? line.text : '', ...boxOf(line.box) }
  if (typeof line.tr === 'string') out.tr = line.tr
  return out
}

export async function cloudReadImage(
  image: ImageSource,
  from: string,
  to: string,
  signedIn: boolean,
): Promise<CloudOcrResult> {
  if (from === to) throw new TranslateError('same', from, to)
  if (!signedIn) throw new TranslateError('login', from, to)
  const base64 = await downscaleImage(image)
  let answer: unknown
  try {
    answer = await lookupCommands.apiCall('POST', '/translate/image', null, { image: base64, from, to })
  } catch (error) {
    const code = errorCodeOf(error)
    if (code === 401) throw new TranslateError('login', from, to)
    if (code === 4108) throw new TranslateError('consent', from, to)
    throw new TranslateError('failed', from, to, errorText(error))
  }
  const reply = isObject(answer) ? answer : {}
  const lines = Array.isArray(reply.lines) ? reply.lines.map(cloudLine) : []
  return { lines, from: typeof reply.from === 'string' && reply.from !== '' ? reply.from : from }
}

// The core's answer of a recognition as lines; anything that is not a line is left out
// and a missing number counts as 0.
export function ocrLinesOf(value: unknown): OcrLine[] {
  if (!Array.isArray(value)) return []
  return value.filter(isObject).map((line) => ({
    text: typeof line.text === 'string' ? line.text : '',
    x: num(line.x),
    y: num(line.y),
    w: num(line.w),
    h: num(line.h),
  }))
}

// What a failed recognition says: the core's `detail` when it gives one.
export function failureDetail(error: unknown): string {
  if (isObject(error) && typeof error.detail === 'string') return error.detail
  return errorText(error)
}
