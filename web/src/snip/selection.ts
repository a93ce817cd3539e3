// Choosing what to capture and adjusting it: hover boxes, new regions, clicks on windows
// or the display, preset boxes, picking and combining windows, framing a window, moving,
// resizing and nudging the region.

import { snipCommands } from '../ipc'
import type { PointerInfo } from './editor'
import {
  DRAG_START,
  bigEnough,
  clampBox,
  clickBox,
  currentPreset,
  hoverWindow,
  inside,
  movedBox,
  presetBox,
  resizedBox,
  spanBox,
  windowAt,
  type Box,
  type Handle,
} from './geometry'
import type { SnipSession } from './session'

export const FAILED_TEXT = 'desktop.shot.failed'
export const PICK_GONE_TEXT = 'desktop.shot.pickGone'

type Flash = (key: string) => void

export function presetBoxAt(s: SnipSession, x: number, y: number): Box {
  return presetBox(currentPreset(s.presets.value, s.presetIndex.value), s.scale.value, x, y, s.view.value)
}

function pressBox(s: SnipSession, x: number, y: number): Box {
  return s.start.value === 'preset' ? presetBoxAt(s, x, y) : clickBox(s.windows.value, x, y, s.view.value)
}

// A region was chosen: edit it, or in the fast mode capture the display first.
export async function commitRegion(s: SnipSession, box: Box): Promise<void> {
  if (!s.live.value || s.purpose.value === 'record') {
    s.enterEdit(box)
    return
  }
  const p = s.payload.value
  s.capturing.value = true
  s.selection.value = { ...box }
  s.hover.value = null
  try {
    if (await s.grabLive()) s.enterEdit(box)
  } catch {
    snipCommands.cancel().catch(() => undefined)
  } finally {
    if (s.isCurrent(p)) s.capturing.value = false
  }
}

export function togglePick(s: SnipSession, x: number, y: number): void {
  const p = s.payload.value
  const hit = windowAt(s.windows.value, x, y)
  if (!p || !hit) return
  const at = s.picks.value.indexOf(hit.id)
  s.picks.value = at >= 0 ? s.picks.value.filter((id) => id !== hit.id) : [...s.picks.value, hit.id]
  snipCommands
    .pick(p.seq, hit.id)
    .then((ids) => {
      if (s.isCurrent(p) && Array.isArray(ids)) s.picks.value = ids.filter((id): id is number => typeof id === 'number')
    })
    .catch(() => undefined)
}

function asBox(value: unknown): Box {
  const r = value as Record<string, unknown> | null
  if (!r || ![r.x, r.y, r.w, r.h].every((v) => typeof v === 'number' && Number.isFinite(v))) {
    throw 'bad box'
  }
  return { x: r.x as number, y: r.y as number, w: r.w as number, h: r.h as number }
}

// Combine the picked windows into one subject image and edit it.
export async function combinePicks(s: SnipSession, flash: Flash): Promise<void> {
  const p = s.payload.value
  if (!p || s.picks.value.length === 0 || s.capturing.value) return
  s.capturing.value = true
  try {
    if (!(await s.grabLive())) return
    const reply = await snipCommands.windows(s.display, p.seq, [...s.picks.value])
    const box = asBox(reply)
    const key = s.nextComboKey(p.seq)
    const image = await s.loadBitmap('subject', key)
    if (!s.isCurrent(p)) return
    s.picks.value = []
    s.takeSubject(image, key)
    s.enterEdit(box)
    s.useSubject.value = image !== null
    s.checker.value = image !== null
    // Picked windows that closed before the shot are left out of it: say so.
    if (Number((reply as Record<string, unknown>).left) > 0) flash(PICK_GONE_TEXT)
  } catch {
    if (s.isCurrent(p)) flash(FAILED_TEXT)
  } finally {
    if (s.isCurrent(p)) s.capturing.value = false
  }
}

// Purpose "frame": the window under the point goes to the framed-screenshot window.
export function frameWindow(s: SnipSession, x: number, y: number, flash: Flash): void {
  const p = s.payload.value
  const hit = windowAt(s.windows.value, x, y)
  if (!p || !hit || s.capturing.value) return
  s.capturing.value = true
  // On success the core ends the session; until then the tip reads "Capturing…".
  snipCommands.frame(s.display, p.seq, hit.id).catch(() => {
    if (!s.isCurrent(p)) return
    s.capturing.value = false
    flash(FAILED_TEXT)
  })
}

// Left press in the select mode.
export function selectPress(s: SnipSession, p: PointerInfo): void {
  if (s.purpose.value === 'shot' && (s.start.value === 'multi' || p.cmd)) {
    togglePick(s, p.x, p.y)
    return
  }
  s.drag.value = { kind: 'new', x: p.x, y: p.y }
}

// Left press in the edit mode: the editor first; else leave for a new region (outside,
// no shapes) or move the region (inside).
export function editPress(s: SnipSession, p: PointerInfo): void {
  const sel = s.selection.value
  if (!sel) return
  const editor = s.editor()
  const within = inside(sel, p.x, p.y)
  if (editor.editPress?.(p, within)) return
  if (!within) {
    if (editor.hasShapes?.()) return
    s.backToSelect()
    s.drag.value = { kind: 'new', x: p.x, y: p.y }
    return
  }
  if (s.activeTool.value) return
  s.drag.value = { kind: 'move', x: p.x, y: p.y, from: { ...sel } }
}

// Left press on a region handle.
export function handlePress(s: SnipSession, handle: Handle): void {
  s.editor().commitText?.()
  const sel = s.selection.value
  if (sel) s.drag.value = { kind: 'resize', h: handle, from: { ...sel } }
}

// Right button: back to choosing from the edit mode (only without shapes), else cancel.
export function rightPress(s: SnipSession): void {
  const purpose = s.purpose.value
  if (s.mode.value === 'edit' && (purpose === 'shot' || purpose === 'record')) {
    if (!s.editor().hasShapes?.()) s.backToSelect()
    return
  }
  snipCommands.cancel().catch(() => undefined)
}

function startsCombining(s: SnipSession, cmd: boolean): boolean {
  return s.start.value !== 'multi' && s.picks.value.length > 0 && !cmd && s.mode.value === 'select'
}

// Pointer move, after the overlay's guards.
export function pointerMove(s: SnipSession, p: PointerInfo, flash: Flash): void {
  if (startsCombining(s, p.cmd)) {
    void combinePicks(s, flash)
    return
  }
  const drag = s.drag.value
  const view = s.view.value
  if (drag) {
    if (drag.kind === 'new') {
      const far = Math.abs(p.x - drag.x) > DRAG_START || Math.abs(p.y - drag.y) > DRAG_START
      if (far || s.selection.value) {
        s.selection.value = spanBox(drag.x, drag.y, p.x, p.y, view)
        s.hover.value = null
      }
    } else if (drag.kind === 'move') {
      s.selection.value = movedBox(drag.from, p.x - drag.x, p.y - drag.y, view)
      s.useSubject.value = false
    } else if (drag.kind === 'resize') {
      s.selection.value = resizedBox(drag.from, drag.h, p.x, p.y, view)
      s.useSubject.value = false
    } else {
      s.editor().editDragMove?.(drag, p)
    }
    return
  }
  if (s.mode.value === 'edit') s.editor().editHover?.(p)
  const purpose = s.purpose.value
  if (purpose === 'frame') {
    s.hover.value = hoverWindow(s.windows.value, p.x, p.y)
    return
  }
  if ((purpose === 'shot' || purpose === 'record') && s.mode.value === 'select') {
    if (s.start.value === 'preset') s.hover.value = presetBoxAt(s, p.x, p.y)
    else if (s.start.value === 'multi' || p.cmd) s.hover.value = hoverWindow(s.windows.value, p.x, p.y)
    else s.hover.value = clickBox(s.windows.value, p.x, p.y, view)
  }
}

// Release of a new region.
function releaseNew(s: SnipSession, press: { x: number; y: number }): void {
  const sel = s.selection.value
  const payload = s.payload.value
  const purpose = s.purpose.value
  if (purpose === 'translate' || purpose === 'ocr') {
    s.selection.value = null
    if (payload && bigEnough(sel)) snipCommands.done(s.display, payload.seq, sel).catch(() => undefined)
    return
  }
  if (bigEnough(sel)) {
    void commitRegion(s, sel)
    return
  }
  // A click, or a drag under the minimum: the window under the press, or the display.
  s.selection.value = null
  void commitRegion(s, pressBox(s, press.x, press.y))
}

export function pointerUp(s: SnipSession, p: PointerInfo): void {
  const drag = s.drag.value
  if (!drag) return
  s.drag.value = null
  if (drag.kind === 'new') releaseNew(s, drag)
  else if (drag.kind !== 'move' && drag.kind !== 'resize') s.editor().editDragEnd?.(drag, p)
}

// Tab, Shift+Tab and the digits switch the preset size (start "preset").
export function presetKey(s: SnipSession, event: KeyboardEvent, key: string): void {
  const n = s.presets.value.length
  if (n <= 1) return
  if (key === 'Tab') {
    event.preventDefault()
    s.presetIndex.value = event.shiftKey ? (s.presetIndex.value + n - 1) % n : (s.presetIndex.value + 1) % n
  } else if (/^[1-9]$/.test(key)) {
    const digit = Number(key)
    if (digit > n) return
    s.presetIndex.value = digit - 1
  } else {
    return
  }
  const at = s.pointer.value
  s.hover.value = presetBoxAt(s, at.x, at.y)
}

// Arrow keys without a selected shape move the region: 1 unit, 10 with Shift.
export function nudge(s: SnipSession, dx: number, dy: number): void {
  const sel = s.selection.value
  if (!sel) return
  s.selection.value = clampBox({ ...sel, x: sel.x + dx, y: sel.y + dy }, s.view.value)
  s.useSubject.value = false
}

