// Finishing a shot: rendering the selection with its marks (and for saved or copied shots
// the pointer, corners and shadow) into a PNG, and sending it to the core.
// Wiring: the view calls `useShotFinish` once with a getter for what an export needs
// (`ShotState`, null without a payload), the editor's `commitTextEdit`, and its flash.
// It binds `exporting` to the toolbar's busy state and to its own press guard, and calls
// `outputShot(action)` for Enter / Space / Ctrl+S / Ctrl+C / double-click and `handOn(kind)`
// for the pin, OCR, translate and scrolling keys or buttons (see keys.ts for the mapping).

import { ref, type Ref } from 'vue'
import { drawShapes, type MosaicSource } from '../../annot/draw'
import { timeStamp } from '../../annot/format'
import type { AnnotShape, Box } from '../../annot/shapes'
import { snipCommands } from '../../ipc'
import type { BoxAt } from '../../ipc/records'
import { imageWidth, type DecodedImage } from './useAnnotEditor'

export type OutputAction = 'copy' | 'save' | 'saveAs' | 'copyKeep' | 'done'
export type HandOn = 'pin' | 'ocr' | 'translate' | 'long'

export interface FinishOptions {
  cursor: boolean
  radius: number
  shadow: number
  shadowColor: string
  windowShadow: boolean
}

export interface ShotState {
  display: number
  seq: number
  selection: Box | null
  editing: boolean
  scale: number
  start: string
  screenImage: DecodedImage | null
  subjectImage: DecodedImage | null
  useSubject: boolean
  // The pointer at capture time, in page units, or null when it was not on this display.
  cursor: [number, number] | null
  opts: FinishOptions
  shapes: readonly AnnotShape[]
  mosaic: MosaicSource | null
}

type Flash = (key: string, values?: Record<string, string>, duration?: number) => void

// A refused output stays up long enough to read its folder and reason.
export const OUTPUT_FAILED_MS = 8000

// The message of a refused output by what was asked for; the core's text names the folder and the reason.
export function outputFailedKey(action: OutputAction): string {
  if (action === 'copy' || action === 'copyKeep') return 'desktop.shot.copyFailed'
  if (action === 'save' || action === 'saveAs') return 'desktop.shot.saveFailed'
  return 'desktop.shot.outputFailed'
}

function newCanvas(w: number, h: number): { canvas: HTMLCanvasElement; ctx: CanvasRenderingContext2D } | null {
  const canvas = document.createElement('canvas')
  canvas.width = w
  canvas.height = h
  const ctx = canvas.getContext('2d')
  return ctx ? { canvas, ctx } : null
}

// "#rrggbb" at the given alpha; anything unreadable is black.
export function shadowRgba(color: string, alpha: number): string {
  const m = /^#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/.exec(color)
  const [r, g, b] = m ? [m[1], m[2], m[3]].map((h) => parseInt(h, 16)) : [0, 0, 0]
  return `rgba(${r},${g},${b},${alpha})`
}

function roundedPath(ctx: CanvasRenderingContext2D, w: number, h: number, radius: number): void {
  const r = Math.min(radius, w / 2, h / 2)
  ctx.beginPath()
  ctx.moveTo(r, 0)
  ctx.arcTo(w, 0, w, h, r)
  ctx.arcTo(w, h, 0, h, r)
  ctx.arcTo(0, h, 0, 0, r)
  ctx.arcTo(0, 0, w, 0, r)
  ctx.closePath()
}

export function decorateShot(
  canvas: HTMLCanvasElement,
  k: number,
  round: boolean,
  noShadow: boolean,
  opts: Pick<FinishOptions, 'radius' | 'shadow' | 'shadowColor'>,
): HTMLCanvasElement {
  const r = round ? opts.radius : 0
  const s = noShadow ? 0 : opts.shadow
  if (r <= 0 && s <= 0) return canvas
  let image = canvas
  if (r > 0) {
    const cut = newCanvas(canvas.width, canvas.height)
    if (!cut) return canvas
    roundedPath(cut.ctx, canvas.width, canvas.height, r * k)
    cut.ctx.clip()
    cut.ctx.drawImage(canvas, 0, 0)
    image = cut.canvas
  }
  if (s <= 0) return image
  const p = Math.ceil(s * 1.6 * k)
  const out = newCanvas(image.width + 2 * p, image.height + 2 * p)
  if (!out) return image
  out.ctx.shadowColor = shadowRgba(opts.shadowColor, 0.5)
  out.ctx.shadowBlur = s * k
  out.ctx.shadowOffsetX = 0
  out.ctx.shadowOffsetY = Math.round(s * 0.3 * k)
  out.ctx.drawImage(image, p, p)
  return out.canvas
}

const pointerOutline: readonly [number, number][] = [
  [0, 0],
  [0, 16.5],
  [4, 12.6],
  [6.9, 19],
  [9.6, 17.8],
  [6.8, 11.6],
  [12, 11.6],
]

export function drawPointer(ctx: CanvasRenderingContext2D, x: number, y: number): void {
  ctx.save()
  ctx.beginPath()
  pointerOutline.forEach(([px, py], i) => (i === 0 ? ctx.moveTo(x + px, y + py) : ctx.lineTo(x + px, y + py)))
  ctx.closePath()
  ctx.lineJoin = 'round'
  ctx.lineWidth = 1.6
  ctx.strokeStyle = '#ffffff'
  ctx.shadowColor = 'rgba(0,0,0,0.35)'
  ctx.shadowBlur = 2
  ctx.shadowOffsetX = 0
  ctx.shadowOffsetY = 1
  ctx.stroke()
  ctx.shadowColor = 'transparent'
  ctx.shadowBlur = 0
  ctx.shadowOffsetY = 0
  ctx.fillStyle = '#000000'
  ctx.fill()
  ctx.restore()
}

// Whether a window image carries its own shadow: a client-side-decorated window is
// captured with translucent margins, a server-decorated one is opaque to its edges.
export function hasOwnShadow(img: DecodedImage): boolean {
  const w = imageWidth(img)
  const h = img instanceof HTMLImageElement ? img.naturalHeight : img.height
  const probe = newCanvas(1, 1)
  if (!probe || w < 1 || h < 1) return false
  const edges: [number, number][] = [
    [Math.floor(w / 2), 0],
    [Math.floor(w / 2), h - 1],
    [0, Math.floor(h / 2)],
    [w - 1, Math.floor(h / 2)],
  ]
  try {
    return edges.every(([x, y]) => {
      probe.ctx.clearRect(0, 0, 1, 1)
      probe.ctx.drawImage(img, x, y, 1, 1, 0, 0, 1, 1)
      return probe.ctx.getImageData(0, 0, 1, 1).data[3] < 255
    })
  } catch {
    return false
  }
}

function encodePng(canvas: HTMLCanvasElement): Promise<Uint8Array | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => {
        if (!blob) return resolve(null)
        blob.arrayBuffer().then(
          (buf) => resolve(buf.byteLength > 0 ? new Uint8Array(buf) : null),
          () => resolve(null),
        )
      }, 'image/png')
    } catch {
      resolve(null)
    }
  })
}

// The selection as PNG bytes at its source's full resolution; raw leaves out the pointer,
// corners and shadow (pin, text recognition, translation). The caller commits an open
// text first.
export async function exportSelection(st: ShotState, raw = false): Promise<Uint8Array | null> {
  const sel = st.selection
  if (!sel || !st.screenImage) return null
  const subject = st.useSubject ? st.subjectImage : null
  const k = subject ? imageWidth(subject) / sel.w : st.scale
  const made = newCanvas(Math.max(1, Math.round(sel.w * k)), Math.max(1, Math.round(sel.h * k)))
  if (!made) return null
  const { canvas, ctx } = made
  ctx.setTransform(k, 0, 0, k, -sel.x * k, -sel.y * k)
  if (subject) {
    ctx.drawImage(subject, sel.x, sel.y, sel.w, sel.h)
  } else {
    const s = st.scale
    ctx.drawImage(st.screenImage, sel.x * s, sel.y * s, sel.w * s, sel.h * s, sel.x, sel.y, sel.w, sel.h)
  }
  drawShapes(ctx, st.shapes, st.mosaic, sel)
  let out = canvas
  if (!raw) {
    const c = st.cursor
    if (st.opts.cursor && c && sel.x <= c[0] && c[0] < sel.x + sel.w && sel.y <= c[1] && c[1] < sel.y + sel.h) {
      drawPointer(ctx, c[0], c[1])
    }
    // A window that brought its own shadow gets none added; on X11 only client-side-
    // decorated windows have one.
    const noShadow =
      st.start === 'window' && subject !== null && st.opts.windowShadow && hasOwnShadow(subject)
    out = decorateShot(canvas, k, subject === null, noShadow, st.opts)
  }
  return encodePng(out)
}

export function regionBox(st: ShotState): BoxAt | null {
  const sel = st.selection
  return sel ? { i: st.display, seq: st.seq, x: sel.x, y: sel.y, w: sel.w, h: sel.h } : null
}

export const longErrorKeys: Record<string, string> = {
  noPermission: 'desktop.long.err.noPermission',
  small: 'desktop.long.err.small',
}

export function useShotFinish(deps: {
  state: () => ShotState | null
  commitText: () => void
  flash: Flash
  // The overlay's own flag, so its press guard and busy look follow the output.
  exporting?: Ref<boolean>
  // Settles once images being loaded again are back.
  restored?: () => Promise<void>
}) {
  const exporting = deps.exporting ?? ref(false)

  // An overlay shown again (after the save dialog) loads its images again; a key pressed meanwhile waits for
  // them, busy like an output, so a second key is ignored as during one.
  async function imagesBack(): Promise<void> {
    if (!deps.restored) return
    exporting.value = true
    try {
      await deps.restored()
    } finally {
      exporting.value = false
    }
  }

  async function outputShot(action: OutputAction): Promise<void> {
    if (exporting.value) return
    await imagesBack()
    const before = deps.state()
    if (!before || !before.selection || !before.editing || !before.screenImage) return
    exporting.value = true
    try {
      deps.commitText()
      const st = deps.state()
      const box = st && regionBox(st)
      const bytes = st && box ? await exportSelection(st) : null
      if (!bytes || !box) {
        deps.flash('desktop.shot.failed')
        return
      }
      try {
        await snipCommands.output(bytes, action, box, timeStamp())
      } catch (error: unknown) {
        // The core keeps the overlay after a refusal: say why, so the user can try again or elsewhere.
        if (typeof error === 'string' && error !== '')
          deps.flash(outputFailedKey(action), { reason: error }, OUTPUT_FAILED_MS)
        else deps.flash('desktop.shot.failed')
        return
      }
      if (action === 'copyKeep') deps.flash('desktop.shot.copied')
    } catch {
      deps.flash('desktop.shot.failed')
    } finally {
      exporting.value = false
    }
  }

  async function handOn(kind: HandOn): Promise<void> {
    if (exporting.value) return
    await imagesBack()
    const before = deps.state()
    if (!before || !before.selection || (kind !== 'long' && !before.screenImage)) return
    exporting.value = true
    try {
      if (kind === 'long') {
        await snipCommands.long(regionBox(before)!).catch((error: unknown) => {
          const code = typeof error === 'string' ? error : ''
          deps.flash(longErrorKeys[code] ?? 'desktop.long.err.failed')
        })
        return
      }
      deps.commitText()
      const st = deps.state()
      const box = st && regionBox(st)
      const bytes = st && box ? await exportSelection(st, true) : null
      const send = { pin: snipCommands.pin, ocr: snipCommands.ocr, translate: snipCommands.translate }[kind]
      try {
        if (!bytes || !box) throw new Error('no image')
        await send(bytes, box)
      } catch {
        // Recognition and translation fail quietly; their panel reports its own errors.
        if (kind === 'pin') deps.flash('desktop.shot.failed')
      }
    } finally {
      exporting.value = false
    }
  }

  return { exporting, outputShot, handOn }
}

export type ShotFinish = ReturnType<typeof useShotFinish>
