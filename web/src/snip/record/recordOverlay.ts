// The overlay's record purpose: the record options, starting the recording, the record bar,
// and the camera bubble kept inside the selection while the user chooses.
// Wiring: the overlay view calls `attachRecordOverlay(session, t)` once in its setup, after
// the screenshot editor; the hooks it adds act only in the record purpose.

import { computed, defineComponent, getCurrentScope, h, onScopeDispose, ref, watch } from 'vue'
import { errorText, listenEvent, snipCommands } from '../../ipc'
import type { RecordOptions } from '../../ipc/records'
import type { OverlayEditor, PointerInfo } from '../editor'
import type { Box } from '../geometry'
import type { SnipPayload } from '../payload'
import type { SnipSession } from '../session'
import RecordBar from './RecordBar.vue'

type Translate = (key: string, values?: Record<string, unknown>) => string

// The selection must rest this long before the bubble follows it.
export const CAM_REST_MS = 60
export const CAM_MESSAGE_MS = 4000

export const DEFAULT_RECORD_OPTIONS: RecordOptions = { sys: true, mic: false, clicks: true, camera: false }

// The message of a camera failure; null for "gone" (the capture is no longer current).
export function cameraFailureKey(text: string): string | null {
  if (text === 'gone') return null
  if (text === 'noCamera') return 'desktop.rec.camNoPermission'
  if (text === 'noDevice') return 'desktop.rec.camNoDevice'
  return 'desktop.rec.camFailed'
}

interface Wish {
  seq: number
  box: Box
}

const inside = (b: Box, x: number, y: number) => x >= b.x && x <= b.x + b.w && y >= b.y && y <= b.y + b.h

export function attachRecordOverlay(s: SnipSession, t: Translate) {
  const options = ref<RecordOptions>({ ...DEFAULT_RECORD_OPTIONS })
  const clicksOk = computed(() => s.options.value.record?.clicksOk === true)
  const cameraOk = computed(() => s.options.value.record?.cameraOk === true)
  // Set once a bubble was asked for; outlives a selection (cleared by switching off or a close).
  let cameraShown = false
  let timer: ReturnType<typeof setTimeout> | null = null
  const busy = () => s.exporting.value || s.capturing.value
  const selected = () => {
    const sel = s.selection.value
    return s.mode.value === 'edit' && sel !== null && sel.w > 0 ? sel : null
  }

  function takeSession(p: SnipPayload): void {
    const group = p.opts.record
    if (!group || typeof group !== 'object') return
    options.value = { sys: group.sys === true, mic: group.mic === true, clicks: group.clicks === true, camera: group.camera === true }
  }

  function cameraFailed(text: string): void {
    const key = cameraFailureKey(text)
    if (!key) return
    options.value = { ...options.value, camera: false }
    s.showFlash(t(key), CAM_MESSAGE_MS)
  }

  // Full: the whole overlay window; else the selection. A failure lets the user try again.
  async function start(full: boolean): Promise<void> {
    const p = s.payload.value
    if (!p || busy() || s.purpose.value !== 'record') return
    const sel = selected()
    const box = full ? { x: 0, y: 0, w: s.view.value.w, h: s.view.value.h } : sel
    if (!box) return
    s.exporting.value = true
    try {
      await snipCommands.record(s.display, p.seq, box, { ...options.value })
    } catch {
      if (s.isCurrent(p)) s.exporting.value = false
    }
  }

  const wish = computed<Wish | null>(() => {
    const p = s.payload.value
    const sel = selected()
    if (!p || s.purpose.value !== 'record' || !sel || !options.value.camera || !cameraOk.value) return null
    return { seq: p.seq, box: { x: sel.x, y: sel.y, w: sel.w, h: sel.h } }
  })

  function cancelTimer(): void {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  // Compared by value: a new object with the same coordinates is no change.
  watch(
    () => JSON.stringify(wish.value),
    () => {
      cancelTimer()
      const w = wish.value
      if (!w) {
        // While a recording starts the bubble stays for it.
        if (!cameraShown || busy()) return
        cameraShown = false
        const seq = s.payload.value?.seq ?? 0
        snipCommands.cam(s.display, seq, { x: 0, y: 0, w: 0, h: 0 }, false).catch(() => undefined)
        return
      }
      timer = setTimeout(() => {
        timer = null
        cameraShown = true
        snipCommands.cam(s.display, w.seq, w.box, true).catch((error) => cameraFailed(errorText(error)))
      }, CAM_REST_MS)
    },
  )

  let disposed = false
  let unlisten: (() => void) | null = null
  listenEvent('cam:closed', (e) => {
    if (!cameraShown) return
    cameraShown = false
    options.value = { ...options.value, camera: false }
    if (typeof e.payload === 'string' && e.payload !== '') cameraFailed(e.payload)
  })
    .then((off) => (disposed ? off() : (unlisten = off)))
    .catch(() => undefined)
  if (getCurrentScope())
    onScopeDispose(() => {
      disposed = true
      unlisten?.()
      cancelTimer()
    })

  const previous = s.editor()
  const hooks: OverlayEditor = {
    ...previous,
    takeSession: (p) => {
      previous.takeSession?.(p)
      takeSession(p)
    },
    startRecord: () => void start(selected() === null),
    recordTip: () => t(s.mode.value === 'edit' ? 'desktop.rec.tipEdit' : 'desktop.rec.tipSelect'),
    doubleClick: (p: PointerInfo) => {
      if (s.purpose.value !== 'record') return previous.doubleClick?.(p)
      const sel = selected()
      if (sel && inside(sel, p.x, p.y)) void start(false)
    },
  }

  const recordBar = defineComponent({
    name: 'RecordBarSlot',
    setup() {
      return () =>
        h(RecordBar, {
          ...options.value,
          clicksOk: clicksOk.value,
          cameraOk: cameraOk.value,
          onUpdate: (next: RecordOptions) => (options.value = { ...next }),
          onFull: () => void start(true),
          onStart: () => void start(false),
          onCancel: () => void snipCommands.cancel().catch(() => undefined),
        })
    },
  })

  s.attachEditor(hooks, { recordBar })
  return { options, start, cameraShown: () => cameraShown }
}
