// Framed-screenshot drawing: a captured image on a background, optionally inside a window, laptop or
// phone shell, with rounded corners, margins and a soft shadow. Pure: every call draws a new canvas.
// Geometry is in units (points of the captured screen); one unit is `outScale` result pixels.

import type { FrameStyle } from '../settings/types'

export const frameShells = ['none', 'window', 'laptop', 'phone'] as const

export const frameGradients: Record<string, readonly [string, string]> = {
  g1: ['#a1c4fd', '#c2e9fb'],
  g2: ['#fbc2eb', '#a6c1ee'],
  g3: ['#f6d365', '#fda085'],
  g4: ['#84fab0', '#8fd3f4'],
  g5: ['#30cfd0', '#330867'],
  g6: ['#232526', '#5b5f66'],
}

export const defaultFrameStyle = (): FrameStyle => ({ shell: 'none', bg: 'g1', padding: 48, radius: 12, shadow: 24 })

export const shellColors = {
  bezel: '#1c1d22',
  windowBody: '#ffffff',
  titleBar: '#ececef',
  titleRule: '#d8d9de',
  buttons: ['#ff5f57', '#febc2e', '#28c840'],
  outline: 'rgba(0,0,0,0.12)',
  laptopBase: '#c9ccd3',
  baseNotch: '#a9adb6',
  camera: '#3a3c44',
  screen: '#000',
  shadow: 'rgba(0, 0, 0, 0.35)',
} as const

// A decoded image: a bitmap, an <img> or a canvas.
export type FrameImage = CanvasImageSource & { width: number; height: number }

export interface ShellGeometry {
  w: number
  h: number
  sx: number
  sy: number
  sr: number
  r: number
  base: number
}

const hexColour = /^#[0-9a-fA-F]{6}$/

export const isHexColour = (bg: string): boolean => hexColour.test(bg)

export function shellGeometry(style: FrameStyle, cw: number, ch: number): ShellGeometry {
  const r = style.radius
  switch (style.shell) {
    case 'window':
      return { w: cw, h: ch + 30, sx: 0, sy: 30, sr: 0, r: Math.max(r, 8), base: 0 }
    case 'laptop': {
      const b = Math.max(10, Math.round(0.03 * Math.min(cw, ch)))
      return { w: cw + 2 * b, h: ch + b + 1.6 * b + 14, sx: b, sy: b, sr: 3, r: Math.max(12, b), base: 14 }
    }
    case 'phone': {
      const b = Math.min(48, Math.round(0.12 * Math.min(cw, ch)))
      return { w: cw + 24, h: ch + 24, sx: 12, sy: 12, sr: b, r: b + 12, base: 0 }
    }
    default:
      return { w: cw, h: ch, sx: 0, sy: 0, sr: r, r, base: 0 }
  }
}

// The room around the shell: enough for the shadow to fade out.
export const frameMargin = (style: FrameStyle): number =>
  style.shadow > 0 ? Math.max(style.padding, 1.3 * style.shadow) : style.padding

export function phoneIsland(cw: number): { w: number; h: number } {
  const w = Math.min(126, Math.max(64, 0.3 * cw))
  return { w, h: Math.min(30, Math.max(18, 0.27 * w)) }
}

export type Radii = number | [number, number, number, number]

// Corner radii as the canvas rounded rectangle takes them: negative ones are 0, and radii too large for a
// side are scaled down together.
export function fitRadii(w: number, h: number, radii: Radii): [number, number, number, number] {
  let [tl, tr, br, bl] = (typeof radii === 'number' ? [radii, radii, radii, radii] : radii).map((r) =>
    Math.max(0, r),
  ) as [number, number, number, number]
  const aw = Math.abs(w)
  const ah = Math.abs(h)
  const f = Math.min(
    1,
    tl + tr > 0 ? aw / (tl + tr) : 1,
    bl + br > 0 ? aw / (bl + br) : 1,
    tl + bl > 0 ? ah / (tl + bl) : 1,
    tr + br > 0 ? ah / (tr + br) : 1,
  )
  if (f < 1) [tl, tr, br, bl] = [tl * f, tr * f, br * f, bl * f]
  return [tl, tr, br, bl]
}

// Starts a new path holding the rounded rectangle.
export function roundedRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, radii: Radii) {
  const [tl, tr, br, bl] = fitRadii(w, h, radii)
  ctx.beginPath()
  ctx.moveTo(x + tl, y)
  ctx.lineTo(x + w - tr, y)
  if (tr) ctx.arc(x + w - tr, y + tr, tr, -Math.PI / 2, 0)
  ctx.lineTo(x + w, y + h - br)
  if (br) ctx.arc(x + w - br, y + h - br, br, 0, Math.PI / 2)
  ctx.lineTo(x + bl, y + h)
  if (bl) ctx.arc(x + bl, y + h - bl, bl, Math.PI / 2, Math.PI)
  ctx.lineTo(x, y + tl)
  if (tl) ctx.arc(x + tl, y + tl, tl, Math.PI, (3 * Math.PI) / 2)
  ctx.closePath()
}

function fillRounded(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: Radii, c: string) {
  roundedRect(ctx, x, y, w, h, r)
  ctx.fillStyle = c
  ctx.fill()
}

export function paintFrameBackground(
  ctx: CanvasRenderingContext2D,
  w: number,
  h: number,
  bg: string,
  wallpaper: FrameImage | null,
): void {
  if (bg === 'none') return
  if (bg === 'wallpaper') {
    if (!wallpaper || !wallpaper.width || !wallpaper.height) return
    const k = Math.max(w / wallpaper.width, h / wallpaper.height)
    const iw = wallpaper.width * k
    const ih = wallpaper.height * k
    ctx.drawImage(wallpaper, (w - iw) / 2, (h - ih) / 2, iw, ih)
    return
  }
  const pair = Object.prototype.hasOwnProperty.call(frameGradients, bg) ? frameGradients[bg] : undefined
  if (pair) {
    const g = ctx.createLinearGradient(0, 0, w, h)
    g.addColorStop(0, pair[0])
    g.addColorStop(1, pair[1])
    ctx.fillStyle = g
    ctx.fillRect(0, 0, w, h)
    return
  }
  if (isHexColour(bg)) {
    ctx.fillStyle = bg
    ctx.fillRect(0, 0, w, h)
  }
}

function newCanvas(w: number, h: number): HTMLCanvasElement {
  const c = document.createElement('canvas')
  c.width = w
  c.height = h
  return c
}

// The result's pixel size for a source of pw × ph pixels.
export function framedSize(pw: number, ph: number, scale: number, style: FrameStyle, outScale = scale) {
  const g = shellGeometry(style, pw / scale, ph / scale)
  const m = frameMargin(style)
  return {
    width: Math.max(1, Math.round((g.w + 2 * m) * outScale)),
    height: Math.max(1, Math.round((g.h + 2 * m) * outScale)),
  }
}

export function renderFramedShot(
  img: FrameImage,
  scale: number,
  style: FrameStyle,
  wallpaper: FrameImage | null,
  outScale: number = scale,
): HTMLCanvasElement {
  const cw = img.width / scale
  const ch = img.height / scale
  const G = shellGeometry(style, cw, ch)
  const m = frameMargin(style)
  const W = G.w + 2 * m
  const H = G.h + 2 * m
  const out = newCanvas(Math.max(1, Math.round(W * outScale)), Math.max(1, Math.round(H * outScale)))
  const ctx = out.getContext('2d')
  if (!ctx) return out
  ctx.scale(outScale, outScale)
  paintFrameBackground(ctx, W, H, style.bg, wallpaper)
  const L = G.h - G.base

  // Shadow pass: the shell (or the screenshot itself) casts it. Shadow lengths are result pixels.
  ctx.save()
  if (style.shadow > 0) {
    ctx.shadowColor = shellColors.shadow
    ctx.shadowBlur = style.shadow * outScale
    ctx.shadowOffsetX = 0
    ctx.shadowOffsetY = 0.35 * style.shadow * outScale
  }
  switch (style.shell) {
    case 'window':
      fillRounded(ctx, m, m, G.w, G.h, G.r, shellColors.windowBody)
      break
    case 'laptop': {
      fillRounded(ctx, m, m, G.w, L, [G.r, G.r, 6, 6], shellColors.bezel)
      const B = 1.14 * G.w
      fillRounded(ctx, m + (G.w - B) / 2, m + L, B, G.base, [2, 2, 12, 12], shellColors.laptopBase)
      break
    }
    case 'phone':
      fillRounded(ctx, m, m, G.w, G.h, G.r, shellColors.bezel)
      break
    default: {
      const shot = newCanvas(Math.max(1, Math.round(cw * outScale)), Math.max(1, Math.round(ch * outScale)))
      const sctx = shot.getContext('2d')
      if (sctx) {
        roundedRect(sctx, 0, 0, shot.width, shot.height, G.sr * outScale)
        sctx.clip()
        sctx.drawImage(img, 0, 0, shot.width, shot.height)
      }
      ctx.drawImage(shot, m, m, cw, ch)
    }
  }
  ctx.restore()

  // Detail pass, without shadow.
  if (style.shell === 'window') {
    ctx.save()
    roundedRect(ctx, m, m, G.w, G.h, G.r)
    ctx.clip()
    ctx.fillStyle = shellColors.titleBar
    ctx.fillRect(m, m, G.w, 30)
    ctx.fillStyle = shellColors.titleRule
    ctx.fillRect(m, m + 29.5, G.w, 0.5)
    shellColors.buttons.forEach((c, k) => {
      ctx.beginPath()
      ctx.arc(m + 16 + 18 * k, m + 15, 5.5, 0, Math.PI * 2)
      ctx.fillStyle = c
      ctx.fill()
    })
    ctx.drawImage(img, m + G.sx, m + G.sy, cw, ch)
    ctx.restore()
    ctx.strokeStyle = shellColors.outline
    ctx.lineWidth = 1 / outScale
    roundedRect(ctx, m + 0.5 / outScale, m + 0.5 / outScale, G.w - 1 / outScale, G.h - 1 / outScale, G.r)
    ctx.stroke()
  } else if (style.shell === 'laptop' || style.shell === 'phone') {
    ctx.save()
    roundedRect(ctx, m + G.sx, m + G.sy, cw, ch, G.sr)
    ctx.clip()
    ctx.fillStyle = shellColors.screen
    ctx.fill()
    ctx.drawImage(img, m + G.sx, m + G.sy, cw, ch)
    ctx.restore()
    if (style.shell === 'laptop') {
      ctx.beginPath()
      ctx.arc(m + G.w / 2, m + G.sy / 2, Math.max(1.6, 0.16 * G.sy), 0, Math.PI * 2)
      ctx.fillStyle = shellColors.camera
      ctx.fill()
      const N = 0.16 * G.w
      fillRounded(ctx, m + (G.w - N) / 2, m + L, N, 4, [0, 0, 4, 4], shellColors.baseNotch)
    } else {
      const island = phoneIsland(cw)
      fillRounded(ctx, m + (G.w - island.w) / 2, m + G.sy + 9, island.w, island.h, island.h / 2, shellColors.screen)
    }
  }
  return out
}
