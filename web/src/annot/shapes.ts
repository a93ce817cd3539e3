// The marks a user draws on a capture: tools and their presets, the shape record and its
// geometry (bounds, moving, hit testing, grips). Every function takes shapes as values and
// returns new values; the overlay owns the list, the selection and undo.
// The capture overlay's editor (snip/edit/useAnnotEditor.ts) and the toolbar read the tool
// list, palette and font steps from here; drawing is in ./draw.ts, colour and stamp texts
// in ./format.ts.

export const annotTools = [
  'rect',
  'ellipse',
  'line',
  'arrow',
  'pen',
  'mosaic',
  'text',
  'counter',
  'highlight',
] as const
export type AnnotTool = (typeof annotTools)[number]

export const toolSizes: Record<AnnotTool, readonly [number, number, number]> = {
  rect: [2, 4, 8],
  ellipse: [2, 4, 8],
  line: [2, 4, 8],
  arrow: [2, 4, 8],
  pen: [2, 4, 8],
  mosaic: [6, 10, 16],
  text: [14, 20, 32],
  counter: [14, 20, 28],
  highlight: [0, 0, 0],
}

export const fontSteps = [10, 12, 14, 16, 18, 20, 24, 28, 32, 40, 48, 64, 80] as const

export const annotColors = [
  '#ff3b30',
  '#ff9500',
  '#ffcc00',
  '#34c759',
  '#007aff',
  '#af52de',
  '#ffffff',
  '#1c1c1e',
] as const

// Fonts present on a Debian desktop: the UI face first, Noto for Latin and for CJK text.
export const annotFont = 'system-ui, "Noto Sans", "Noto Sans CJK SC", sans-serif'

export interface AnnotShape {
  id: number
  tool: AnnotTool
  color: string
  size: number
  x1: number
  y1: number
  x2: number
  y2: number
  points?: number[]
  blur?: boolean
  text?: string
  n?: number
}

export interface Box {
  x: number
  y: number
  w: number
  h: number
}

export type GripName = 'p1' | 'p2' | 'nw' | 'ne' | 'se' | 'sw'

export interface Grip {
  name: GripName
  x: number
  y: number
}

const rectTools: ReadonlySet<string> = new Set(['rect', 'ellipse', 'mosaic', 'highlight'])

export const isRectTool = (tool: string): boolean => rectTools.has(tool)

export function isAnnotTool(value: unknown): value is AnnotTool {
  return typeof value === 'string' && (annotTools as readonly string[]).includes(value)
}

export function stepFontSize(size: number, direction: number): number {
  if (direction > 0) return fontSteps.find((step) => step > size) ?? size
  const below = fontSteps.filter((step) => step < size)
  return below.length > 0 ? below[below.length - 1] : size
}

export function shapeRect(shape: AnnotShape): Box {
  return {
    x: Math.min(shape.x1, shape.x2),
    y: Math.min(shape.y1, shape.y2),
    w: Math.abs(shape.x2 - shape.x1),
    h: Math.abs(shape.y2 - shape.y1),
  }
}

export function textLines(shape: AnnotShape): string[] {
  return (shape.text ?? '').split('\n')
}

export function textFont(size: number): string {
  return `600 ${size}px ${annotFont}`
}

// One context for the page's life, only for measuring. Without a canvas (tests, a web view
// that refuses one) widths are estimated from the character count.
let measurer: CanvasRenderingContext2D | null | undefined

function measureWidth(text: string, size: number): number {
  if (measurer === undefined) {
    try {
      measurer = document.createElement('canvas').getContext('2d')
    } catch {
      measurer = null
    }
  }
  if (!measurer) return text.length * size * 0.62
  measurer.font = textFont(size)
  return measurer.measureText(text).width
}

export function textBox(shape: AnnotShape): Box {
  const lines = textLines(shape)
  const widest = Math.max(...lines.map((line) => measureWidth(line === '' ? ' ' : line, shape.size)))
  return {
    x: shape.x1,
    y: shape.y1,
    w: widest + 4,
    h: lines.length * shape.size * 1.3 + 2,
  }
}

export function counterRadius(shape: AnnotShape): number {
  return 0.75 * shape.size
}

export function shapeBounds(shape: AnnotShape): Box {
  switch (shape.tool) {
    case 'text':
      return textBox(shape)
    case 'counter': {
      const r = counterRadius(shape)
      return { x: shape.x1 - r, y: shape.y1 - r, w: 2 * r, h: 2 * r }
    }
    case 'pen': {
      const pts = shape.points ?? []
      if (pts.length < 2) return shapeRect(shape)
      let minX = Infinity
      let minY = Infinity
      let maxX = -Infinity
      let maxY = -Infinity
      for (let i = 0; i + 1 < pts.length; i += 2) {
        minX = Math.min(minX, pts[i])
        maxX = Math.max(maxX, pts[i])
        minY = Math.min(minY, pts[i + 1])
        maxY = Math.max(maxY, pts[i + 1])
      }
      return { x: minX, y: minY, w: maxX - minX, h: maxY - minY }
    }
    default:
      return shapeRect(shape)
  }
}

export function copyShape(shape: AnnotShape): AnnotShape {
  return shape.points ? { ...shape, points: [...shape.points] } : { ...shape }
}

export function copyShapes(shapes: readonly AnnotShape[]): AnnotShape[] {
  return shapes.map(copyShape)
}

export function moveShape(shape: AnnotShape, dx: number, dy: number): AnnotShape {
  const moved: AnnotShape = { ...shape, x1: shape.x1 + dx, y1: shape.y1 + dy, x2: shape.x2 + dx, y2: shape.y2 + dy }
  if (shape.points) moved.points = shape.points.map((v, i) => (i % 2 === 0 ? v + dx : v + dy))
  return moved
}

export function segmentDistance(px: number, py: number, x1: number, y1: number, x2: number, y2: number): number {
  const dx = x2 - x1
  const dy = y2 - y1
  const len2 = dx * dx + dy * dy
  const t = len2 === 0 ? 0 : Math.min(1, Math.max(0, ((px - x1) * dx + (py - y1) * dy) / len2))
  return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy))
}

export function rectContains(rect: Box, x: number, y: number, margin = 0): boolean {
  return (
    rect.x - margin <= x &&
    x <= rect.x + rect.w + margin &&
    rect.y - margin <= y &&
    y <= rect.y + rect.h + margin
  )
}

function hits(shape: AnnotShape, x: number, y: number, inside: boolean): boolean {
  const tol = Math.max(6, shape.size)
  switch (shape.tool) {
    case 'rect': {
      const r = shapeRect(shape)
      if (!rectContains(r, x, y, tol)) return false
      // Only the band along the outline, unless the inside counts; a rectangle narrower
      // than twice the tolerance has no inner part to leave out.
      return inside || !rectContains(r, x, y, -tol)
    }
    case 'ellipse': {
      const r = shapeRect(shape)
      const a = Math.max(r.w / 2, 1)
      const b = Math.max(r.h / 2, 1)
      const q = Math.hypot((x - (r.x + r.w / 2)) / a, (y - (r.y + r.h / 2)) / b)
      return (inside && q < 1) || Math.abs(q - 1) * Math.min(a, b) < tol
    }
    case 'line':
    case 'arrow':
      return segmentDistance(x, y, shape.x1, shape.y1, shape.x2, shape.y2) < tol
    case 'pen': {
      const pts = shape.points ?? []
      for (let i = 0; i + 3 < pts.length; i += 2) {
        if (segmentDistance(x, y, pts[i], pts[i + 1], pts[i + 2], pts[i + 3]) < tol) return true
      }
      return false
    }
    default:
      return rectContains(shapeBounds(shape), x, y, 2)
  }
}

export function hitShape(shapes: readonly AnnotShape[], x: number, y: number, inside = false): number {
  for (let i = shapes.length - 1; i >= 0; i--) {
    if (hits(shapes[i], x, y, inside)) return i
  }
  return -1
}

export function shapeGrips(shape: AnnotShape): Grip[] {
  if (shape.tool === 'line' || shape.tool === 'arrow') {
    return [
      { name: 'p1', x: shape.x1, y: shape.y1 },
      { name: 'p2', x: shape.x2, y: shape.y2 },
    ]
  }
  if (isRectTool(shape.tool)) {
    const r = shapeRect(shape)
    return [
      { name: 'nw', x: r.x, y: r.y },
      { name: 'ne', x: r.x + r.w, y: r.y },
      { name: 'se', x: r.x + r.w, y: r.y + r.h },
      { name: 'sw', x: r.x, y: r.y + r.h },
    ]
  }
  if (shape.tool === 'text' || shape.tool === 'counter') {
    const b = shapeBounds(shape)
    return [{ name: 'se', x: b.x + b.w, y: b.y + b.h }]
  }
  return []
}

export function gripAt(shape: AnnotShape, x: number, y: number): GripName | null {
  const grip = shapeGrips(shape).find((g) => Math.abs(g.x - x) <= 7 && Math.abs(g.y - y) <= 7)
  return grip ? grip.name : null
}

export function gripCursor(grip: GripName): string {
  if (grip === 'p1' || grip === 'p2') return 'crosshair'
  return grip === 'nw' || grip === 'se' ? 'nwse-resize' : 'nesw-resize'
}

// The point at the same distance from (fx, fy) as (x, y), turned to the nearest 45°.
export function snap45(fx: number, fy: number, x: number, y: number): { x: number; y: number } {
  const dist = Math.hypot(x - fx, y - fy)
  const step = Math.PI / 4
  const angle = Math.round(Math.atan2(y - fy, x - fx) / step) * step
  return { x: fx + Math.cos(angle) * dist, y: fy + Math.sin(angle) * dist }
}

export function dragGrip(from: AnnotShape, grip: GripName, x: number, y: number, shift = false): AnnotShape {
  if (grip === 'p1' || grip === 'p2') {
    const fx = grip === 'p1' ? from.x2 : from.x1
    const fy = grip === 'p1' ? from.y2 : from.y1
    const p = shift ? snap45(fx, fy, x, y) : { x, y }
    return grip === 'p1' ? { ...copyShape(from), x1: p.x, y1: p.y } : { ...copyShape(from), x2: p.x, y2: p.y }
  }
  if (from.tool === 'text' || from.tool === 'counter') {
    const b = shapeBounds(from)
    const f = ((x - b.x) * b.w + (y - b.y) * b.h) / Math.max(1, b.w * b.w + b.h * b.h)
    const max = from.tool === 'text' ? 160 : 80
    return { ...copyShape(from), size: Math.round(Math.min(max, Math.max(8, from.size * f))) }
  }
  const r = shapeRect(from)
  const ax = grip.includes('w') ? r.x + r.w : r.x
  const ay = grip.includes('n') ? r.y + r.h : r.y
  let px = x
  let py = y
  if (shift && (from.tool === 'rect' || from.tool === 'ellipse')) {
    const side = Math.max(Math.abs(x - ax), Math.abs(y - ay))
    const sign = (v: number) => (v < 0 ? -1 : 1)
    px = ax + sign(x - ax) * side
    py = ay + sign(y - ay) * side
  }
  return { ...copyShape(from), x1: ax, y1: ay, x2: px, y2: py }
}
