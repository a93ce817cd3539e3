// Drawing shapes onto a 2D canvas, the same for the live annotation layer and for the
// exported image. The overlay passes the mosaic source (its frozen display or subject
// image), the selected region (for highlight dimming) and the id of a text under editing.

import { annotFont, shapeRect, textFont, textLines, counterRadius, type AnnotShape, type Box } from './shapes'

// The image mosaics are cut from: its page position and its pixels per page unit.
export interface MosaicSource {
  img: CanvasImageSource
  ox: number
  oy: number
  k: number
}

type Ctx = CanvasRenderingContext2D

function scratch(w: number, h: number): { canvas: HTMLCanvasElement; ctx: Ctx } | null {
  const canvas = document.createElement('canvas')
  canvas.width = Math.max(1, w)
  canvas.height = Math.max(1, h)
  const ctx = canvas.getContext('2d')
  return ctx ? { canvas, ctx } : null
}

// The source area under r, scaled into a small canvas of w × h pixels.
function sample(source: MosaicSource, r: Box, w: number, h: number): HTMLCanvasElement | null {
  const s = scratch(w, h)
  if (!s) return null
  s.ctx.imageSmoothingEnabled = true
  s.ctx.imageSmoothingQuality = 'high'
  s.ctx.drawImage(
    source.img,
    (r.x - source.ox) * source.k,
    (r.y - source.oy) * source.k,
    r.w * source.k,
    r.h * source.k,
    0,
    0,
    s.canvas.width,
    s.canvas.height,
  )
  return s.canvas
}

function drawMosaic(ctx: Ctx, shape: AnnotShape, source: MosaicSource): void {
  const r = shapeRect(shape)
  if (r.w < 1 || r.h < 1) return
  if (!shape.blur) {
    const cells = sample(source, r, Math.ceil(r.w / shape.size), Math.ceil(r.h / shape.size))
    if (!cells) return
    ctx.imageSmoothingEnabled = false
    ctx.drawImage(cells, r.x, r.y, r.w, r.h)
    return
  }
  const c = Math.max(4, 0.8 * shape.size)
  const cells = sample(source, r, Math.ceil(r.w / c), Math.ceil(r.h / c))
  const soft = scratch(Math.ceil(r.w / 2), Math.ceil(r.h / 2))
  if (!cells || !soft) return
  soft.ctx.imageSmoothingEnabled = true
  soft.ctx.imageSmoothingQuality = 'high'
  soft.ctx.drawImage(cells, 0, 0, soft.canvas.width, soft.canvas.height)
  ctx.imageSmoothingEnabled = true
  ctx.imageSmoothingQuality = 'high'
  ctx.drawImage(soft.canvas, r.x, r.y, r.w, r.h)
}

// Dark halo for light text colours, light halo for every other.
export function textHalo(color: string): string {
  const c = color.toLowerCase()
  return c === '#ffffff' || c === '#ffcc00' ? 'rgba(0,0,0,0.55)' : 'rgba(255,255,255,0.8)'
}

export function counterDigitColor(color: string): string {
  return color.toLowerCase() === '#ffffff' ? '#1c1c1e' : '#fff'
}

export function drawShape(ctx: Ctx, shape: AnnotShape, source: MosaicSource | null): void {
  ctx.save()
  ctx.strokeStyle = shape.color
  ctx.fillStyle = shape.color
  ctx.lineWidth = shape.size
  ctx.lineCap = 'round'
  ctx.lineJoin = 'round'
  switch (shape.tool) {
    case 'rect': {
      const r = shapeRect(shape)
      ctx.strokeRect(r.x, r.y, r.w, r.h)
      break
    }
    case 'ellipse': {
      const r = shapeRect(shape)
      ctx.beginPath()
      ctx.ellipse(r.x + r.w / 2, r.y + r.h / 2, r.w / 2, r.h / 2, 0, 0, Math.PI * 2)
      ctx.stroke()
      break
    }
    case 'line':
      ctx.beginPath()
      ctx.moveTo(shape.x1, shape.y1)
      ctx.lineTo(shape.x2, shape.y2)
      ctx.stroke()
      break
    case 'arrow': {
      const theta = Math.atan2(shape.y2 - shape.y1, shape.x2 - shape.x1)
      const len = Math.hypot(shape.x2 - shape.x1, shape.y2 - shape.y1)
      const hl = Math.min(0.6 * len, 3 * shape.size + 8)
      ctx.beginPath()
      ctx.moveTo(shape.x1, shape.y1)
      ctx.lineTo(shape.x2 - Math.cos(theta) * hl * 0.8, shape.y2 - Math.sin(theta) * hl * 0.8)
      ctx.stroke()
      ctx.beginPath()
      ctx.moveTo(shape.x2, shape.y2)
      ctx.lineTo(shape.x2 - hl * Math.cos(theta + 0.45), shape.y2 - hl * Math.sin(theta + 0.45))
      ctx.lineTo(shape.x2 - hl * Math.cos(theta - 0.45), shape.y2 - hl * Math.sin(theta - 0.45))
      ctx.closePath()
      ctx.fill()
      break
    }
    case 'pen': {
      const pts = shape.points ?? []
      if (pts.length >= 2) {
        ctx.beginPath()
        ctx.moveTo(pts[0], pts[1])
        for (let i = 2; i + 1 < pts.length; i += 2) ctx.lineTo(pts[i], pts[i + 1])
        ctx.stroke()
      }
      break
    }
    case 'mosaic':
      if (source) drawMosaic(ctx, shape, source)
      break
    case 'text': {
      ctx.font = textFont(shape.size)
      ctx.textBaseline = 'top'
      ctx.strokeStyle = textHalo(shape.color)
      ctx.lineWidth = Math.max(2, shape.size / 7)
      textLines(shape).forEach((line, i) => {
        const x = shape.x1 + 2
        const y = shape.y1 + 1 + i * shape.size * 1.3
        ctx.strokeText(line, x, y)
        ctx.fillText(line, x, y)
      })
      break
    }
    case 'counter': {
      const r = counterRadius(shape)
      ctx.beginPath()
      ctx.arc(shape.x1, shape.y1, r, 0, Math.PI * 2)
      ctx.fill()
      ctx.strokeStyle = '#fff'
      ctx.lineWidth = Math.max(1.5, r / 7)
      ctx.stroke()
      ctx.fillStyle = counterDigitColor(shape.color)
      ctx.font = `700 ${Math.round(1.15 * r)}px ${annotFont}`
      ctx.textAlign = 'center'
      ctx.textBaseline = 'middle'
      ctx.fillText(String(shape.n ?? 1), shape.x1, shape.y1 + 0.06 * r)
      break
    }
    default:
      // Highlights are drawn by drawShapes, over the whole list.
      break
  }
  ctx.restore()
}

export function drawShapes(
  ctx: Ctx,
  shapes: readonly AnnotShape[],
  source: MosaicSource | null,
  region: Box,
  skipId: number | null = null,
): void {
  const highlights = shapes.filter((s) => s.tool === 'highlight')
  if (highlights.length > 0) {
    ctx.save()
    ctx.beginPath()
    ctx.rect(region.x, region.y, region.w, region.h)
    for (const h of highlights) {
      const r = shapeRect(h)
      ctx.rect(r.x, r.y, r.w, r.h)
    }
    ctx.fillStyle = 'rgba(0,0,0,0.5)'
    ctx.fill('evenodd')
    ctx.restore()
  }
  for (const shape of shapes) {
    if (shape.tool !== 'highlight' && shape.id !== skipId) drawShape(ctx, shape, source)
  }
}
