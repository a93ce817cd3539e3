import { describe, expect, it } from 'vitest'
import {
  dragGrip,
  gripAt,
  gripCursor,
  hitShape,
  moveShape,
  rectContains,
  segmentDistance,
  shapeBounds,
  shapeGrips,
  shapeRect,
  stepFontSize,
  textBox,
  type AnnotShape,
  type AnnotTool,
} from './shapes'

const shape = (tool: AnnotTool, x1: number, y1: number, x2: number, y2: number, more: Partial<AnnotShape> = {}) =>
  ({ id: 1, tool, color: '#ff3b30', size: 2, x1, y1, x2, y2, ...more }) as AnnotShape

describe('stepFontSize', () => {
  it.each([
    [15, 1, 16],
    [15, -1, 14],
    [16, 1, 18],
    [16, -1, 14],
    [80, 1, 80],
    [10, -1, 10],
    [10, 0, 10],
    [120, 1, 120],
    [120, -1, 80],
    [8, 1, 10],
  ])('size %d direction %d gives %d (no step past the ends)', (size, dir, want) => {
    expect(stepFontSize(size, dir)).toBe(want)
  })
})

describe('shapeRect and grips do not depend on the drawing direction', () => {
  it.each([
    ['top-left to bottom-right', 10, 20, 110, 70],
    ['bottom-right to top-left', 110, 70, 10, 20],
    ['bottom-left to top-right', 10, 70, 110, 20],
  ])('%s', (_name, x1, y1, x2, y2) => {
    const s = shape('rect', x1, y1, x2, y2)
    expect(shapeRect(s)).toEqual({ x: 10, y: 20, w: 100, h: 50 })
    expect(shapeGrips(s)).toEqual([
      { name: 'nw', x: 10, y: 20 },
      { name: 'ne', x: 110, y: 20 },
      { name: 'se', x: 110, y: 70 },
      { name: 'sw', x: 10, y: 70 },
    ])
  })
})

describe('hitShape', () => {
  const big = shape('rect', 0, 0, 200, 100)
  it.each([
    ['outline band, no inside', [big], 100, 3, false, 0],
    ['just outside, within tolerance', [big], 100, -5, false, 0],
    ['beyond tolerance', [big], 100, -7, false, -1],
    ['centre of an outline without inside hits nothing', [big], 100, 50, false, -1],
    ['centre with inside hits', [big], 100, 50, true, 0],
    ['centre hits a shape below the outline', [shape('counter', 100, 50, 100, 50, { id: 2, size: 14 }), big], 100, 50, false, 0],
    ['narrow rect hits all through', [shape('rect', 0, 0, 10, 100)], 5, 50, false, 0],
    ['topmost shape wins', [big, shape('line', 0, 0, 200, 0, { id: 2 })], 100, 1, false, 1],
    ['thin stroke keeps tolerance 6', [shape('line', 0, 0, 100, 0, { size: 2 })], 50, 5.9, false, 0],
    ['thin stroke misses at 6', [shape('line', 0, 0, 100, 0, { size: 2 })], 50, 6, false, -1],
    ['stroke of 8 has tolerance 8', [shape('line', 0, 0, 100, 0, { size: 8 })], 50, 7.9, false, 0],
    ['zero-length line hit near its point', [shape('line', 50, 50, 50, 50)], 54, 53, false, 0],
    ['zero-height ellipse hit along its line', [shape('ellipse', 0, 50, 100, 50)], 30, 52, false, 0],
    ['ellipse centre without inside misses', [shape('ellipse', 0, 0, 100, 100)], 50, 50, false, -1],
    ['ellipse centre with inside hits', [shape('ellipse', 0, 0, 100, 100)], 50, 50, true, 0],
    ['ellipse outline hits', [shape('ellipse', 0, 0, 100, 100)], 100, 50, false, 0],
    ['pen segment hits', [shape('pen', 0, 0, 0, 0, { points: [0, 0, 100, 0, 100, 100] })], 100, 50, false, 0],
    ['pen of one point never hits', [shape('pen', 5, 5, 5, 5, { points: [5, 5] })], 5, 5, false, -1],
    ['mosaic within bounds + 2', [shape('mosaic', 0, 0, 50, 50)], 51.5, 25, false, 0],
    ['mosaic beyond bounds + 2', [shape('mosaic', 0, 0, 50, 50)], 52.5, 25, false, -1],
    ['counter square bounds', [shape('counter', 100, 100, 100, 100, { size: 20 })], 114, 114, false, 0],
  ] as const)('%s', (_name, shapes, x, y, inside, want) => {
    expect(hitShape(shapes as unknown as AnnotShape[], x, y, inside)).toBe(want)
  })
})

describe('geometry helpers', () => {
  it.each([
    [5, 5, 0, 0, 10, 0, 5],
    [-3, 4, 0, 0, 10, 0, 5],
    [13, 4, 0, 0, 10, 0, 5],
    [3, 4, 0, 0, 0, 0, 5],
  ])('segmentDistance(%d,%d to %d,%d-%d,%d) = %d', (px, py, x1, y1, x2, y2, want) => {
    expect(segmentDistance(px, py, x1, y1, x2, y2)).toBeCloseTo(want)
  })

  it.each([
    [10, 10, 0, true],
    [0, 0, 0, true],
    [21, 10, 0, false],
    [21, 10, 1, true],
    [1, 10, -2, false],
    [5, 10, -2, true],
  ])('rectContains 0,0 20×20 at %d,%d margin %d', (x, y, margin, want) => {
    expect(rectContains({ x: 0, y: 0, w: 20, h: 20 }, x, y, margin)).toBe(want)
  })

  it('moveShape moves every point of a stroke and leaves its argument alone', () => {
    const pen = shape('pen', 0, 0, 0, 0, { points: [0, 0, 10, 20] })
    const moved = moveShape(pen, 5, -5)
    expect(moved.points).toEqual([5, -5, 15, 15])
    expect([moved.x1, moved.y1, moved.x2, moved.y2]).toEqual([5, -5, 5, -5])
    expect(pen.points).toEqual([0, 0, 10, 20])
  })

  it.each([
    ['counter', shape('counter', 100, 100, 100, 100, { size: 20 }), { x: 85, y: 85, w: 30, h: 30 }],
    ['pen', shape('pen', 0, 0, 0, 0, { points: [5, 9, 1, 20, 7, 3] }), { x: 1, y: 3, w: 6, h: 17 }],
    ['arrow', shape('arrow', 50, 10, 0, 30), { x: 0, y: 10, w: 50, h: 20 }],
  ])('shapeBounds of a %s', (_n, s, want) => {
    expect(shapeBounds(s)).toEqual(want)
  })

  it('text box height counts lines at 1.3 × size plus 2, an empty line measures as a space', () => {
    const box = textBox(shape('text', 10, 20, 10, 20, { size: 20, text: 'ab\n' }))
    expect(box.x).toBe(10)
    expect(box.y).toBe(20)
    expect(box.h).toBeCloseTo(2 * 20 * 1.3 + 2)
    expect(box.w).toBeGreaterThan(4)
  })
})

describe('gripAt', () => {
  it.each([
    ['short line: both ends near, p1 first', shape('line', 0, 0, 4, 0), 2, 0, 'p1'],
    ['7 units away still counts', shape('line', 0, 0, 100, 0), 107, 7, 'p2'],
    ['7.5 units away does not', shape('line', 0, 0, 100, 0), 107.5, 0, null],
    ['rect corner', shape('rect', 10, 10, 60, 60), 58, 63, 'se'],
    ['pen has none', shape('pen', 0, 0, 0, 0, { points: [0, 0, 10, 10] }), 0, 0, null],
    ['counter se corner', shape('counter', 100, 100, 100, 100, { size: 20 }), 115, 115, 'se'],
  ])('%s', (_n, s, x, y, want) => {
    expect(gripAt(s, x, y)).toBe(want)
  })

  it.each([
    ['p1', 'crosshair'],
    ['p2', 'crosshair'],
    ['nw', 'nwse-resize'],
    ['se', 'nwse-resize'],
    ['ne', 'nesw-resize'],
    ['sw', 'nesw-resize'],
  ] as const)('cursor of %s', (g, want) => {
    expect(gripCursor(g)).toBe(want)
  })
})

describe('dragGrip', () => {
  it('shift snaps an arrow end at 30° to 45° at the same distance', () => {
    const from = shape('arrow', 0, 0, 100, 0)
    const d = 100
    const got = dragGrip(from, 'p2', d * Math.cos(Math.PI / 6), d * Math.sin(Math.PI / 6), true)
    expect(got.x2).toBeCloseTo(d * Math.SQRT1_2)
    expect(got.y2).toBeCloseTo(d * Math.SQRT1_2)
    expect([got.x1, got.y1]).toEqual([0, 0])
  })

  it('p1 drag keeps p2 fixed', () => {
    const got = dragGrip(shape('line', 0, 0, 100, 0), 'p1', 30, 40)
    expect([got.x1, got.y1, got.x2, got.y2]).toEqual([30, 40, 100, 0])
  })

  it.each([
    ['rect squares with shift', 'rect', true, [0, 0, 50, 50]],
    ['ellipse squares with shift', 'ellipse', true, [0, 0, 50, 50]],
    ['mosaic does not square', 'mosaic', true, [0, 0, 50, 20]],
    ['rect without shift', 'rect', false, [0, 0, 50, 20]],
  ] as const)('%s', (_n, tool, shift, want) => {
    const got = dragGrip(shape(tool, 0, 0, 10, 10), 'se', 50, 20, shift)
    expect([got.x1, got.y1, got.x2, got.y2]).toEqual(want)
  })

  it('a corner dragged across its anchor turns the shape over', () => {
    const got = dragGrip(shape('rect', 10, 10, 60, 60), 'nw', 80, 90)
    expect([got.x1, got.y1, got.x2, got.y2]).toEqual([60, 60, 80, 90])
    expect(shapeRect(got)).toEqual({ x: 60, y: 60, w: 20, h: 30 })
  })

  it('shift square with the pointer on the anchor row counts the sign of 0 as +1', () => {
    const got = dragGrip(shape('rect', 0, 0, 10, 10), 'se', 30, 0, true)
    expect([got.x2, got.y2]).toEqual([30, 30])
  })

  const textAt = (size: number) => shape('text', 0, 0, 0, 0, { size, text: 'hello' })
  it.each([
    ['twice the diagonal doubles 20 to 40', 'text', 20, 2, 40],
    ['released where it started keeps the size', 'text', 20, 1, 20],
    ['far beyond clamps a text to 160', 'text', 20, 50, 160],
    ['back past the corner clamps to 8', 'text', 20, -1, 8],
    ['far beyond clamps a counter to 80', 'counter', 20, 50, 80],
    ['back past the centre clamps a counter to 8', 'counter', 20, -1, 8],
  ] as const)('%s', (_n, tool, size, times, want) => {
    const from = tool === 'text' ? textAt(size) : shape('counter', 100, 100, 100, 100, { size })
    const b = shapeBounds(from)
    const got = dragGrip(from, 'se', b.x + b.w * times, b.y + b.h * times)
    expect(got.size).toBe(want)
  })
})
