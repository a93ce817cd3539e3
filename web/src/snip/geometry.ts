// Boxes of the overlay, all in page units of this display (origin at its top-left).
// Pure functions, so the selection rules can be checked without a page.

import type { Rect } from '../ipc/records'
import type { WindowRect } from './payload'

export type Box = Rect

export interface Size {
  w: number
  h: number
}

export type Handle = 'nw' | 'n' | 'ne' | 'e' | 'se' | 's' | 'sw' | 'w'
export const HANDLES: readonly Handle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w']

// A preset used when the session sends none.
export const FALLBACK_PRESET: [number, number] = [400, 300]

// A drag farther than this from its press point (in x or y) draws a region.
export const DRAG_START = 3
// A region smaller than this in either direction counts as a click.
export const MIN_REGION = 4

export function windowAt(windows: readonly WindowRect[], x: number, y: number): WindowRect | null {
  return windows.find((w) => x >= w.x && x < w.x + w.w && y >= w.y && y < w.y + w.h) ?? null
}

const rectOf = (w: WindowRect): Box => ({ x: w.x, y: w.y, w: w.w, h: w.h })

// The window under the point as sent (it may reach past the display), else the display.
export function clickBox(windows: readonly WindowRect[], x: number, y: number, view: Size): Box {
  const hit = windowAt(windows, x, y)
  return hit ? rectOf(hit) : { x: 0, y: 0, w: view.w, h: view.h }
}

export function hoverWindow(windows: readonly WindowRect[], x: number, y: number): Box | null {
  const hit = windowAt(windows, x, y)
  return hit ? rectOf(hit) : null
}

export function currentPreset(presets: readonly [number, number][], index: number): [number, number] {
  return presets[index] ?? presets[0] ?? FALLBACK_PRESET
}

// The preset (image pixels) centred on the point, cut to the display and pushed inside.
export function presetBox(preset: [number, number], scale: number, x: number, y: number, view: Size): Box {
  const w = Math.min(preset[0] / scale, view.w)
  const h = Math.min(preset[1] / scale, view.h)
  return {
    x: Math.max(0, Math.min(view.w - w, x - w / 2)),
    y: Math.max(0, Math.min(view.h - h, y - h / 2)),
    w,
    h,
  }
}

// The box between two points in any order, cut to the display.
export function spanBox(x1: number, y1: number, x2: number, y2: number, view: Size): Box {
  const x = Math.max(0, Math.min(x1, x2))
  const y = Math.max(0, Math.min(y1, y2))
  return { x, y, w: Math.min(view.w, Math.max(x1, x2)) - x, h: Math.min(view.h, Math.max(y1, y2)) - y }
}

// The box shifted (and cut when too large) to lie inside the display.
export function clampBox(box: Box, view: Size): Box {
  const w = Math.min(box.w, view.w)
  const h = Math.min(box.h, view.h)
  return {
    x: Math.max(0, Math.min(view.w - w, box.x)),
    y: Math.max(0, Math.min(view.h - h, box.y)),
    w,
    h,
  }
}

export function movedBox(box: Box, dx: number, dy: number, view: Size): Box {
  return clampBox({ ...box, x: box.x + dx, y: box.y + dy }, view)
}

// Dragging a handle moves its edges to the pointer (kept on the display); dragged
// across the opposite edge the box turns over.
export function resizedBox(from: Box, handle: Handle, px: number, py: number, view: Size): Box {
  const x = Math.max(0, Math.min(view.w, px))
  const y = Math.max(0, Math.min(view.h, py))
  let x0 = from.x
  let y0 = from.y
  let x1 = from.x + from.w
  let y1 = from.y + from.h
  if (handle.includes('w')) x0 = x
  if (handle.includes('e')) x1 = x
  if (handle.includes('n')) y0 = y
  if (handle.includes('s')) y1 = y
  return spanBox(x0, y0, x1, y1, view)
}

// Where a handle stands, relative to the selection's top-left corner.
export function handlePoint(handle: Handle, box: Box): { left: number; top: number } {
  const left = handle.includes('w') ? 0 : handle.includes('e') ? box.w : box.w / 2
  const top = handle.includes('n') ? 0 : handle.includes('s') ? box.h : box.h / 2
  return { left, top }
}

export function bigEnough(box: Box | null): box is Box {
  return box !== null && box.w >= MIN_REGION && box.h >= MIN_REGION
}

export function inside(box: Box, x: number, y: number): boolean {
  return x >= box.x && x <= box.x + box.w && y >= box.y && y <= box.y + box.h
}

// The image pixels the shot will have.
export function sizeLabel(box: Box, scale: number): string {
  return `${Math.round(box.w * scale)} × ${Math.round(box.h * scale)}`
}

// Above the box, or inside it when there is no room above.
export function sizeLabelAt(box: Box): { left: number; top: number } {
  return box.y < 26 ? { left: 4, top: 4 } : { left: 0, top: -24 }
}

export const BAR_MARGIN = 8
const LABEL_ROOM = 26

// The toolbar: right-aligned with the selection, below it; above it when it does not
// fit below (leaving room for the size label); inside along its bottom when neither fits.
export function toolbarAt(sel: Box, bar: Size, view: Size): { left: number; top: number } {
  const left = Math.max(BAR_MARGIN, Math.min(view.w - bar.w - BAR_MARGIN, sel.x + sel.w - bar.w))
  const below = sel.y + sel.h + BAR_MARGIN
  const above = sel.y - bar.h - BAR_MARGIN - (sel.y >= LABEL_ROOM ? LABEL_ROOM : 0)
  let top = below
  if (below + bar.h > view.h) top = above >= BAR_MARGIN ? above : sel.y + sel.h - bar.h - BAR_MARGIN
  return { left, top: Math.max(BAR_MARGIN, top) }
}
