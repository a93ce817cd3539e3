// The magnifier's rules and the colour under the pointer.
// Wiring: the view shows <Magnifier> while `magnifierVisible(...)` holds, and on "c" (or a
// left press in the purpose "color") calls `copyColor(colorUnder(screenImage, pointer,
// scale), colorFormat, close, flash)`; close is true only in the purpose "color".

import { formatColor, hexColor } from '../../annot/format'
import { snipCommands } from '../../ipc'
import type { DecodedImage } from './useAnnotEditor'

export const MAG_SIZE = 120
export const MAG_AREA = 15
const PANEL_W = 128
// Tall enough for the hint on two lines.
const PANEL_H = 200

export interface MagnifierState {
  imageReady: boolean
  purpose: string
  mode: string
  pointer: { x: number; y: number }
  start: string
  picks: number
  // A region handle is being dragged.
  resizing: boolean
}

export function magnifierVisible(s: MagnifierState): boolean {
  if (!s.imageReady || s.mode === 'inert' || s.pointer.x < 0) return false
  if (s.purpose === 'translate' || s.purpose === 'ocr' || s.purpose === 'frame') return false
  if (s.purpose === 'color') return true
  if (s.start === 'multi' || s.picks > 0) return false
  return s.mode === 'select' || s.resizing
}

// Next to the pointer, jumping to its other side near the right and bottom edges.
export function magnifierPlace(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return {
    left: x + 20 + PANEL_W > width ? x - 20 - PANEL_W : x + 20,
    top: y + 24 + PANEL_H > height ? y - 24 - PANEL_H : y + 24,
  }
}

// One context for the page's life, set up for frequent reads.
let reader: CanvasRenderingContext2D | null | undefined

export function pixelAt(img: DecodedImage, x: number, y: number): [number, number, number] | null {
  if (reader === undefined) {
    const canvas = document.createElement('canvas')
    canvas.width = 1
    canvas.height = 1
    reader = canvas.getContext('2d', { willReadFrequently: true })
  }
  if (!reader) return null
  try {
    reader.clearRect(0, 0, 1, 1)
    reader.drawImage(img, x, y, 1, 1, 0, 0, 1, 1)
    const d = reader.getImageData(0, 0, 1, 1).data
    return [d[0], d[1], d[2]]
  } catch {
    return null
  }
}

export function colorUnder(
  img: DecodedImage | null,
  pointer: { x: number; y: number },
  scale: number,
): [number, number, number] | null {
  if (!img || pointer.x < 0) return null
  return pixelAt(img, Math.floor(pointer.x * scale), Math.floor(pointer.y * scale))
}

export function copyColor(
  rgb: [number, number, number] | null,
  format: string,
  close: boolean,
  flash: (key: string, values?: Record<string, string>) => void,
): void {
  if (!rgb) return
  const text = formatColor(rgb[0], rgb[1], rgb[2], format)
  snipCommands.colorPick(text, hexColor(rgb[0], rgb[1], rgb[2]), close).catch(() => undefined)
  if (!close) flash('desktop.shot.colorCopied', { c: text })
}

export function drawMagnifier(
  canvas: HTMLCanvasElement,
  img: DecodedImage,
  px: number,
  py: number,
  d: number,
): void {
  canvas.width = Math.round(MAG_SIZE * d)
  canvas.height = Math.round(MAG_SIZE * d)
  const ctx = canvas.getContext('2d')
  if (!ctx) return
  ctx.imageSmoothingEnabled = false
  ctx.fillStyle = '#000'
  ctx.fillRect(0, 0, canvas.width, canvas.height)
  const half = Math.floor(MAG_AREA / 2)
  ctx.drawImage(img, px - half, py - half, MAG_AREA, MAG_AREA, 0, 0, canvas.width, canvas.height)
  const c = canvas.width / MAG_AREA
  ctx.strokeStyle = 'rgba(79,124,255,0.9)'
  ctx.lineWidth = d
  ctx.strokeRect(half * c, half * c, c, c)
}
