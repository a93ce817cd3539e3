// Keys and pointer events of the overlay, dispatched by mode and purpose.
// On this platform the command modifier is Ctrl: "hold Ctrl and click windows", Ctrl+S.

import { snipCommands } from '../ipc'
import type { PointerInfo } from './editor'
import {
  combinePicks,
  editPress,
  frameWindow,
  nudge,
  pointerMove,
  pointerUp,
  presetKey,
  rightPress,
  selectPress,
} from './selection'
import type { SnipSession } from './session'

export const CMD_KEY = 'Control'

export function cmdHeld(event: { ctrlKey: boolean }): boolean {
  return event.ctrlKey
}

type Flash = (key: string) => void

// Keys are matched by their value, letters also in lower case.
function keyOf(event: KeyboardEvent): string {
  return event.key.length === 1 ? event.key.toLowerCase() : event.key
}

const ARROWS: Record<string, [number, number]> = {
  ArrowLeft: [-1, 0],
  ArrowRight: [1, 0],
  ArrowUp: [0, -1],
  ArrowDown: [0, 1],
}

function blocked(s: SnipSession): boolean {
  return s.payload.value === null || s.mode.value === 'inert'
}

export function keyDown(s: SnipSession, event: KeyboardEvent, flash: Flash): void {
  if (blocked(s)) return
  const key = keyOf(event)
  if (key === 'Escape') {
    // Marked handled: WebKit re-sends an unhandled key to the window, which is hidden by then; the key is
    // dropped and the view swallows the next session's first key press instead.
    event.preventDefault()
    snipCommands.cancel().catch(() => undefined)
    return
  }
  if (s.capturing.value) return
  const cmd = cmdHeld(event)
  const editor = s.editor()
  if (editor.textEditing?.()) {
    editor.textKey?.(event, cmd)
    return
  }
  if (cmd) event.preventDefault()
  const purpose = s.purpose.value
  if (purpose === 'translate' || purpose === 'ocr' || purpose === 'frame') return
  if (purpose === 'record') {
    if (key === 'Enter') {
      event.preventDefault()
      editor.startRecord?.()
    }
    return
  }
  if (key === 'c' && !cmd) {
    event.preventDefault()
    editor.copyColor?.(purpose === 'color')
    return
  }
  if (purpose === 'shot' && s.mode.value === 'select') {
    if (key === 'Enter' && s.picks.value.length > 0) {
      event.preventDefault()
      void combinePicks(s, flash)
    }
    else if (s.start.value === 'preset') presetKey(s, event, key)
    return
  }
  if (purpose !== 'shot' || s.mode.value !== 'edit') return
  if (editor.editKey?.(event, cmd) || cmd) return
  const arrow = ARROWS[key]
  if (!arrow) return
  event.preventDefault()
  const step = event.shiftKey ? 10 : 1
  const [dx, dy] = [arrow[0] * step, arrow[1] * step]
  if (!editor.moveSelectedShape?.(dx, dy)) nudge(s, dx, dy)
}

// Letting go of the command key combines the windows picked with it.
export function keyUp(s: SnipSession, event: KeyboardEvent, flash: Flash): void {
  if (blocked(s) || event.key !== CMD_KEY) return
  if (s.start.value !== 'multi' && s.picks.value.length > 0 && s.mode.value === 'select') {
    void combinePicks(s, flash)
  }
}

export function pointerInfo(event: MouseEvent): PointerInfo {
  return { x: event.clientX, y: event.clientY, shift: event.shiftKey, cmd: cmdHeld(event), event }
}

function busy(s: SnipSession): boolean {
  return blocked(s) || s.capturing.value || s.exporting.value
}

export function pointerDown(s: SnipSession, event: MouseEvent, flash: Flash): void {
  if (busy(s)) return
  const p = pointerInfo(event)
  if (event.button === 2) {
    rightPress(s)
    return
  }
  if (event.button !== 0) return
  event.preventDefault()
  const purpose = s.purpose.value
  if (purpose === 'color') s.editor().copyColor?.(true)
  else if (purpose === 'frame') frameWindow(s, p.x, p.y, flash)
  else if (s.mode.value === 'select') selectPress(s, p)
  else if (s.mode.value === 'edit') editPress(s, p)
}

export function pointerMoved(s: SnipSession, event: MouseEvent, flash: Flash): void {
  const p = pointerInfo(event)
  s.pointer.value = { x: p.x, y: p.y }
  if (busy(s)) return
  pointerMove(s, p, flash)
}

export function pointerReleased(s: SnipSession, event: MouseEvent): void {
  pointerUp(s, pointerInfo(event))
}

// WebKit counts clicks per web view, and the overlay's view outlives its sessions: a session's first press
// soon after the previous session's last one comes as a second click, and its release as a double click.
// A double click counts only when its series of clicks began in the session it ends in.
export function useClickSeries(session: () => number | null) {
  let pressedIn: number | null = null
  let stale = false
  return {
    // Every press of the view, seen before any element can stop it.
    press(event: MouseEvent): void {
      const now = session()
      if (event.detail <= 1) stale = false
      else if (now !== pressedIn) stale = true
      pressedIn = now
    },
    doubleCounts: (): boolean => !stale,
  }
}

export function doubleClicked(s: SnipSession, event: MouseEvent): void {
  if (busy(s) || s.mode.value !== 'edit') return
  s.editor().doubleClick?.(pointerInfo(event))
}
