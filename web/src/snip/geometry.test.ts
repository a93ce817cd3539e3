import { describe, expect, it } from 'vitest'
import {
  clampBox,
  clickBox,
  presetBox,
  resizedBox,
  sizeLabel,
  sizeLabelAt,
  spanBox,
  toolbarAt,
  windowAt,
  type Box,
  type Handle,
  type Size,
} from './geometry'
import type { WindowRect } from './payload'

const VIEW: Size = { w: 1440, h: 900 }
const windows: WindowRect[] = [
  { id: 1, x: 100, y: 100, w: 300, h: 200 },
  { id: 2, x: 200, y: 150, w: 400, h: 400 },
  { id: 3, x: -50, y: 700, w: 300, h: 300 },
]

describe('window under the pointer', () => {
  const rows: [string, number, number, number | null][] = [
    ['the topmost of two overlapping windows wins', 250, 200, 1],
    ['the left and top edges belong to the window', 100, 100, 1],
    ['the right edge does not', 400, 120, null],
    ['a window reaching past the display is still found', 10, 800, 3],
    ['nothing under the pointer', 1000, 50, null],
  ]
  it.each(rows)('%s', (_name, x, y, id) => {
    expect(windowAt(windows, x, y)?.id ?? null).toBe(id)
  })

  it('a click keeps a window rectangle that lies partly outside the display as sent', () => {
    expect(clickBox(windows, 10, 800, VIEW)).toEqual({ x: -50, y: 700, w: 300, h: 300 })
  })

  it('a click where no window is takes the whole display', () => {
    expect(clickBox(windows, 1000, 50, VIEW)).toEqual({ x: 0, y: 0, w: 1440, h: 900 })
  })
})

describe('preset boxes', () => {
  const rows: [string, [number, number], number, number, number, Box][] = [
    ['centred on the pointer, pixels halved at scale 2', [400, 300], 2, 700, 450, { x: 600, y: 375, w: 200, h: 150 }],
    ['near the top-left corner it is pushed inside', [400, 300], 1, 10, 10, { x: 0, y: 0, w: 400, h: 300 }],
    ['near the bottom-right corner it is pushed inside', [400, 300], 1, 1430, 890, { x: 1040, y: 600, w: 400, h: 300 }],
    ['larger than the display it is cut to it', [4000, 3000], 1, 700, 450, { x: 0, y: 0, w: 1440, h: 900 }],
    ['wider only: width cut, height kept', [3000, 100], 1, 700, 450, { x: 0, y: 400, w: 1440, h: 100 }],
  ]
  it.each(rows)('%s', (_name, preset, scale, x, y, box) => {
    expect(presetBox(preset, scale, x, y, VIEW)).toEqual(box)
  })
})

describe('span and clamp', () => {
  it.each<[string, [number, number, number, number], Box]>([
    ['points in any order give the same box', [300, 200, 100, 50], { x: 100, y: 50, w: 200, h: 150 }],
    ['a drag past the left and top edges is cut', [-30, -20, 100, 80], { x: 0, y: 0, w: 100, h: 80 }],
    ['a drag past the right and bottom edges is cut', [1400, 850, 1600, 1000], { x: 1400, y: 850, w: 40, h: 50 }],
  ])('span: %s', (_name, [x1, y1, x2, y2], box) => {
    expect(spanBox(x1, y1, x2, y2, VIEW)).toEqual(box)
  })

  it.each<[string, Box, Box]>([
    ['a box past the right edge is shifted back', { x: 1300, y: 10, w: 200, h: 100 }, { x: 1240, y: 10, w: 200, h: 100 }],
    ['a box above the top is shifted down', { x: 10, y: -30, w: 200, h: 100 }, { x: 10, y: 0, w: 200, h: 100 }],
    ['a box larger than the display is cut', { x: -10, y: -10, w: 2000, h: 1000 }, { x: 0, y: 0, w: 1440, h: 900 }],
  ])('clamp: %s', (_name, box, out) => {
    expect(clampBox(box, VIEW)).toEqual(out)
  })
})

describe('resizing by a handle', () => {
  const from: Box = { x: 400, y: 300, w: 200, h: 100 }
  const rows: [string, Handle, number, number, Box][] = [
    ['"se" follows the pointer', 'se', 700, 500, { x: 400, y: 300, w: 300, h: 200 }],
    ['"n" moves only the top edge', 'n', 999, 250, { x: 400, y: 250, w: 200, h: 150 }],
    ['"e" moves only the right edge', 'e', 650, 0, { x: 400, y: 300, w: 250, h: 100 }],
    ['"w" dragged past the right edge turns the box over', 'w', 700, 350, { x: 600, y: 300, w: 100, h: 100 }],
    ['"n" dragged below the bottom edge turns the box over', 'n', 500, 450, { x: 400, y: 400, w: 200, h: 50 }],
    ['"nw" past both opposite edges swaps both', 'nw', 650, 420, { x: 600, y: 400, w: 50, h: 20 }],
    ['the pointer beyond the display is kept on it', 'se', 5000, 5000, { x: 400, y: 300, w: 1040, h: 600 }],
    ['"w" to the left beyond the display stops at 0', 'w', -100, 300, { x: 0, y: 300, w: 600, h: 100 }],
  ]
  it.each(rows)('%s', (_name, handle, x, y, box) => {
    expect(resizedBox(from, handle, x, y, VIEW)).toEqual(box)
  })
})

describe('size label', () => {
  it.each<[string, Box, number, string]>([
    ['pixels at scale 2', { x: 0, y: 0, w: 100.4, h: 50 }, 2, '201 × 100'],
    ['rounded at scale 1.5', { x: 0, y: 0, w: 3, h: 3 }, 1.5, '5 × 5'],
  ])('%s', (_name, box, scale, text) => {
    expect(sizeLabel(box, scale)).toBe(text)
  })

  it.each<[string, number, { left: number; top: number }]>([
    ['stands above a box with room', 26, { left: 0, top: -24 }],
    ['goes inside a box near the top', 25.9, { left: 4, top: 4 }],
  ])('%s', (_name, y, at) => {
    expect(sizeLabelAt({ x: 10, y, w: 100, h: 100 })).toEqual(at)
  })
})

describe('toolbar slot', () => {
  const bar: Size = { w: 640, h: 84 }
  const rows: [string, Box, { left: number; top: number }][] = [
    ['below the selection, right-aligned', { x: 400, y: 100, w: 600, h: 300 }, { left: 360, top: 408 }],
    ['kept 8 inside the left edge', { x: 0, y: 100, w: 200, h: 100 }, { left: 8, top: 208 }],
    ['kept 8 inside the right edge', { x: 1000, y: 100, w: 440, h: 100 }, { left: 792, top: 208 }],
    // Bottom of the screen: 700 + 150 + 8 + 84 > 900, so above, leaving room for the label.
    ['at the bottom it stands above, clear of the size label', { x: 400, y: 700, w: 600, h: 150 }, { left: 360, top: 582 }],
    // Selection top under 26: the label sits inside, so no extra room above.
    ['a tall selection starting near the top goes inside, no label room taken', { x: 400, y: 20, w: 600, h: 870 }, { left: 360, top: 798 }],
    // Nearly full height: neither below nor above fits, so inside along its bottom.
    ['nearly full height: inside along its bottom', { x: 400, y: 30, w: 600, h: 860 }, { left: 360, top: 798 }],
    ['the whole display: inside along its bottom', { x: 0, y: 0, w: 1440, h: 900 }, { left: 792, top: 808 }],
    ['never above 8 from the top', { x: 400, y: 0, w: 600, h: 60 }, { left: 360, top: 68 }],
  ]
  it.each(rows)('%s', (_name, sel, at) => {
    expect(toolbarAt(sel, bar, VIEW)).toEqual(at)
  })

  it('a tiny selection at the very bottom still keeps the bar on screen', () => {
    const at = toolbarAt({ x: 0, y: 890, w: 10, h: 10 }, bar, VIEW)
    expect(at.top + bar.h).toBeLessThanOrEqual(VIEW.h)
    expect(at.top).toBeGreaterThanOrEqual(8)
  })
})
