// State of one overlay page and the operations that take a session, load its images,
// report readiness, hand the focus between displays and capture in the fast mode.
// One overlay page serves many sessions: a new payload resets everything here.

import { computed, nextTick, ref, shallowReactive, shallowRef, type ComputedRef, type InjectionKey, type ShallowRef } from 'vue'
import { errorText, snipCommands, snipUrl } from '../ipc'
import type { EditDrag, OverlayEditor, OverlayParts } from './editor'
import type { Box, Handle, Size } from './geometry'
import { overlayOptions, purposeOf, readPayload, type OverlayOptions, type Purpose, type SnipPayload, type StartMode } from './payload'

export type Mode = 'select' | 'edit' | 'inert'

export type Drag =
  | { kind: 'new'; x: number; y: number }
  | { kind: 'move'; x: number; y: number; from: Box }
  | { kind: 'resize'; h: Handle; from: Box }
  | EditDrag

export interface Point {
  x: number
  y: number
}

// A display image fetched once: shown through `src`, decoded for canvas work on demand.
export interface ShownImage {
  src: string
  width: number
  bitmap(): Promise<ImageBitmap | null>
  // The shown address is no longer used.
  drop(): void
}

// How images reach the page; tests replace it.
export interface ImageLoader {
  // Fetch the address once and decode it off screen, as the image element will show it.
  show(url: string): Promise<ShownImage>
  // Fetch the address and decode the body for canvas work.
  bitmap(url: string): Promise<ImageBitmap>
}

export interface SessionDeps {
  display: number
  images?: ImageLoader
  // Resolves once the page has been painted with the current state.
  afterRender?: () => Promise<void>
}

export const FLASH_MS = 1200
export const UNKNOWN_POINTER: Point = { x: -100, y: -100 }

async function fetchBlob(url: string): Promise<Blob> {
  const response = await fetch(url)
  if (!response.ok) throw new Error(`status ${response.status}`)
  return response.blob()
}

async function showAddress(url: string): Promise<ShownImage> {
  const img = new Image()
  img.src = url
  await img.decode()
  return { src: url, width: img.naturalWidth, bitmap: async () => null, drop: () => undefined }
}

// The scheme answers with no-store, so every load is a new copy and decode of a large
// bitmap: the frozen image is fetched once and the element shows the fetched body.
export const browserImages: ImageLoader = {
  async show(url) {
    let blob: Blob
    try {
      blob = await fetchBlob(url)
    } catch {
      // The element can still load what a fetch could not; canvas work then has no image.
      return showAddress(url)
    }
    const src = URL.createObjectURL(blob)
    const img = new Image()
    img.src = src
    try {
      await img.decode()
    } catch (error) {
      URL.revokeObjectURL(src)
      throw error
    }
    return {
      src,
      width: img.naturalWidth,
      bitmap: () => createImageBitmap(blob).catch(() => null),
      drop: () => URL.revokeObjectURL(src),
    }
  },
  async bitmap(url) {
    return createImageBitmap(await fetchBlob(url))
  },
}

// A hidden web view may hold its frames back until it is shown, and the core shows the
// overlay only once it is ready: then the updated document is enough. No timer here: a
// hidden page's timers are throttled, which held the reveal back by up to 25 ms.
function paintedFrame(): Promise<void> {
  return nextTick().then(
    () =>
      new Promise<void>((resolve) => {
        if (document.visibilityState === 'hidden') {
          resolve()
          return
        }
        requestAnimationFrame(() => resolve())
        setTimeout(resolve, 100)
      }),
  )
}

// What a page's session uses unless told otherwise; tests swap the members.
export const overlayEnv: { images: ImageLoader; afterRender: () => Promise<void> } = {
  images: browserImages,
  afterRender: paintedFrame,
}

export function screenPath(display: number): string {
  return `screen/${display}`
}

export function imageAddress(path: string, key: string | number): string {
  return `${snipUrl(path)}?s=${encodeURIComponent(String(key))}`
}

// The display index of the page address ("i"); 0 when absent or unreadable.
export function displayFromAddress(search: string): number {
  const raw = new URLSearchParams(search).get('i')
  const n = raw === null || raw.trim() === '' ? NaN : Number(raw)
  return Number.isInteger(n) && n >= 0 ? n : 0
}

function release(image: ImageBitmap | null): void {
  // The frozen image is large; let it go as soon as it is replaced.
  try {
    image?.close?.()
  } catch {
    // Nothing to free.
  }
}

export function createSnipSession(deps: SessionDeps) {
  const display = deps.display
  const images = deps.images ?? overlayEnv.images
  const afterRender = deps.afterRender ?? overlayEnv.afterRender

  const payload: ShallowRef<SnipPayload | null> = shallowRef(null)
  const imageUrl = ref('')
  const pointer = ref<Point>({ ...UNKNOWN_POINTER })
  const mode = ref<Mode>('select')
  const selection = ref<Box | null>(null)
  const hover = ref<Box | null>(null)
  const flashText = ref('')
  const live = ref(false)
  const capturing = ref(false)
  const exporting = ref(false)
  const picks = ref<number[]>([])
  const presetIndex = ref(0)
  const screenImage: ShallowRef<ImageBitmap | null> = shallowRef(null)
  const subjectImage: ShallowRef<ImageBitmap | null> = shallowRef(null)
  const useSubject = ref(false)
  const checker = ref(false)
  const drag: ShallowRef<Drag | null> = shallowRef(null)
  const toolbarShown = ref(false)
  // The chosen drawing tool; the editor sets it, the overlay reads it (crosshair, cursor).
  const activeTool = ref<string | null>(null)
  // The overlay window's size in page units.
  const view = ref<Size>({ w: window.innerWidth, h: window.innerHeight })
  // Counted up for every combining, so each combined image has its own address.
  let comboCount = 0

  const purpose: ComputedRef<Purpose> = computed(() => purposeOf(payload.value))
  const start: ComputedRef<StartMode> = computed(() => payload.value?.start ?? 'select')
  const options: ComputedRef<OverlayOptions> = computed(() => overlayOptions(payload.value?.opts))
  const scale = computed(() => {
    const p = payload.value
    return p && p.rect.w > 0 && p.width > 0 ? p.width / p.rect.w : 1
  })
  const windows = computed(() => payload.value?.windows ?? [])
  const presets = computed(() => payload.value?.presets ?? [])

  // The editor plugs in here (see editor.ts); parts are mounted by the view.
  let editor: OverlayEditor = {}
  const parts = shallowReactive<OverlayParts>({})

  let toolbarTimer: ReturnType<typeof setTimeout> | null = null
  let flashTimer: ReturnType<typeof setTimeout> | null = null

  function cancelToolbarTimer(): void {
    if (toolbarTimer !== null) clearTimeout(toolbarTimer)
    toolbarTimer = null
  }

  function showFlash(text: string, duration = FLASH_MS): void {
    flashText.value = text
    if (flashTimer !== null) clearTimeout(flashTimer)
    flashTimer = setTimeout(() => {
      flashTimer = null
      flashText.value = ''
    }, duration)
  }

  function isCurrent(p: SnipPayload | null): boolean {
    return p !== null && payload.value === p
  }

  function enterEdit(box: Box): void {
    mode.value = 'edit'
    selection.value = { x: box.x, y: box.y, w: box.w, h: box.h }
    hover.value = null
    const p = payload.value
    if (p) snipCommands.focus(display, p.seq).catch(() => undefined)
    toolbarShown.value = false
    cancelToolbarTimer()
    toolbarTimer = setTimeout(() => {
      toolbarTimer = null
      toolbarShown.value = true
    }, options.value.toolbarDelay)
    void nextTick(() => editor.redraw?.())
  }

  // Chosen a tool: the toolbar shows at once.
  function showToolbarNow(): void {
    cancelToolbarTimer()
    toolbarShown.value = true
  }

  function resetOverlay(): void {
    mode.value = 'select'
    selection.value = null
    hover.value = null
    drag.value = null
    activeTool.value = null
    editor.reset?.()
    toolbarShown.value = false
    cancelToolbarTimer()
    useSubject.value = false
    flashText.value = ''
    if (flashTimer !== null) clearTimeout(flashTimer)
    flashTimer = null
    const p = payload.value
    if (p && purpose.value === 'shot' && p.initial) enterEdit(p.initial)
  }

  function backToSelect(): void {
    mode.value = 'select'
    checker.value = false
    selection.value = null
    toolbarShown.value = false
    cancelToolbarTimer()
    useSubject.value = false
    editor.leaveEdit?.()
  }

  let shown: ShownImage | null = null
  // Cache keys of the display image shown and of the subject held ('' for none).
  let shownKey = ''
  let subjectKey = ''
  // The session whose images were dropped while the window was hidden.
  let droppedSeq: number | null = null
  function replaceShown(image: ShownImage | null, fallback: string): void {
    const old = shown
    shown = image
    imageUrl.value = image?.src ?? fallback
    old?.drop()
  }

  async function loadBitmap(path: string, key: string | number): Promise<ImageBitmap | null> {
    try {
      return await images.bitmap(imageAddress(path, key))
    } catch {
      return null
    }
  }

  function reportReady(p: SnipPayload, width: number, note: string): void {
    void afterRender().then(() => {
      snipCommands.ready(display, p.seq, width, note).catch(() => undefined)
    })
  }

  async function showSession(value: unknown): Promise<void> {
    const p = readPayload(value)
    if (!p || p.i !== display) return
    if (payload.value && payload.value.seq === p.seq) return
    payload.value = p
    presetIndex.value = 0
    picks.value = []
    capturing.value = false
    exporting.value = false
    resetOverlay()
    release(screenImage.value)
    release(subjectImage.value)
    screenImage.value = null
    subjectImage.value = null
    checker.value = false
    live.value = p.start === 'live'
    shownKey = ''
    subjectKey = ''
    droppedSeq = null
    editor.takeSession?.(p)

    if (live.value) {
      replaceShown(null, '')
      reportReady(p, 0, 'live')
      return
    }

    // Decoded before it is shown, so no half-loaded image ever replaces the old one.
    const address = imageAddress(screenPath(display), p.seq)
    let image: ShownImage | null = null
    let note = address
    try {
      image = await images.show(address)
    } catch (error) {
      note = errorText(error) || 'decode failed'
    }
    if (!isCurrent(p)) {
      image?.drop()
      return
    }
    // Without a decoded image the address still shows (an empty image).
    replaceShown(image, address)
    shownKey = String(p.seq)
    reportReady(p, image?.width ?? 0, note)

    if (purposeOf(p) === 'translate' || purposeOf(p) === 'ocr') return
    const [screen, subject] = await Promise.all([
      image ? image.bitmap() : Promise.resolve(null),
      p.subject ? loadBitmap('subject', p.seq) : Promise.resolve(null),
    ])
    if (!isCurrent(p)) {
      release(screen)
      release(subject)
      return
    }
    screenImage.value = screen
    subjectImage.value = subject
    subjectKey = subject ? String(p.seq) : ''
    const initial = p.initial
    useSubject.value =
      subject !== null &&
      initial !== null &&
      subject.height > 0 &&
      initial.h > 0 &&
      Math.abs(subject.width / subject.height - initial.w / initial.h) < 0.02
    editor.redraw?.()
  }

  // Fast mode: capture the display now. Rejects with the core's error; false when the
  // session changed meanwhile.
  async function grabLive(): Promise<boolean> {
    const p = payload.value
    if (!p || !live.value) return true
    await snipCommands.grab(display, p.seq)
    const address = imageAddress(screenPath(display), `${p.seq}g`)
    let image: ShownImage | null = null
    try {
      image = await images.show(address)
    } catch {
      // Shown anyway; without a decoded image the exports do nothing.
    }
    if (!isCurrent(p)) {
      image?.drop()
      return false
    }
    replaceShown(image, address)
    shownKey = `${p.seq}g`
    live.value = false
    const screen = image ? await image.bitmap() : null
    if (!isCurrent(p)) {
      release(screen)
      return false
    }
    release(screenImage.value)
    screenImage.value = screen
    return true
  }

  // The subject of a combining (its own address), kept so it can be loaded again.
  function takeSubject(image: ImageBitmap | null, key: string): void {
    release(subjectImage.value)
    subjectImage.value = image
    subjectKey = image ? key : ''
  }

  // The core hides the overlay when a session ends: the large images go until the
  // next session. Should the same session show again, they are loaded again.
  function onHidden(): void {
    const p = payload.value
    if (!p || (!shown && !screenImage.value && !subjectImage.value)) return
    release(screenImage.value)
    release(subjectImage.value)
    screenImage.value = null
    subjectImage.value = null
    replaceShown(null, '')
    droppedSeq = p.seq
  }

  // The reload of onShown while it runs: an output asked for meanwhile waits for its images.
  let restoring: Promise<void> | null = null
  function restored(): Promise<void> {
    return restoring ?? Promise.resolve()
  }

  function onShown(): Promise<void> {
    const run = reload().finally(() => {
      if (restoring === run) restoring = null
    })
    restoring = run
    return run
  }

  async function reload(): Promise<void> {
    const p = payload.value
    if (!p || droppedSeq !== p.seq) return
    droppedSeq = null
    if (!shownKey) return
    const address = imageAddress(screenPath(display), shownKey)
    let image: ShownImage | null = null
    try {
      image = await images.show(address)
    } catch {
      // Shown as an empty image, as on the first load.
    }
    if (!isCurrent(p) || droppedSeq !== null) {
      image?.drop()
      return
    }
    replaceShown(image, address)
    if (purposeOf(p) === 'translate' || purposeOf(p) === 'ocr') return
    const key = subjectKey
    const [screen, subject] = await Promise.all([
      image ? image.bitmap() : Promise.resolve(null),
      key ? loadBitmap('subject', key) : Promise.resolve(null),
    ])
    if (!isCurrent(p) || droppedSeq !== null) {
      release(screen)
      release(subject)
      return
    }
    screenImage.value = screen
    subjectImage.value = subject
    editor.redraw?.()
  }

  // Another display of this session took the focus: this overlay goes inert.
  function onFocus(value: unknown): void {
    const event = value as { i?: unknown; seq?: unknown } | null
    const p = payload.value
    if (!p || !event || event.seq !== p.seq || event.i === display) return
    mode.value = 'inert'
    selection.value = null
    hover.value = null
    drag.value = null
    picks.value = []
    toolbarShown.value = false
    cancelToolbarTimer()
  }

  // The session's pick list, shared by every overlay.
  function onPicked(value: unknown): void {
    const event = value as { seq?: unknown; ids?: unknown } | null
    const p = payload.value
    if (!p || !event || event.seq !== p.seq || mode.value !== 'select') return
    if (!Array.isArray(event.ids)) return
    picks.value = event.ids.filter((id): id is number => typeof id === 'number')
  }

  function attachEditor(hooks: OverlayEditor, mounted: OverlayParts = {}): void {
    editor = hooks
    Object.assign(parts, mounted)
  }

  function dispose(): void {
    replaceShown(null, '')
    cancelToolbarTimer()
    if (flashTimer !== null) clearTimeout(flashTimer)
    flashTimer = null
  }

  return {
    display,
    payload,
    imageUrl,
    pointer,
    mode,
    selection,
    hover,
    flashText,
    live,
    capturing,
    exporting,
    picks,
    presetIndex,
    screenImage,
    subjectImage,
    useSubject,
    checker,
    drag,
    toolbarShown,
    activeTool,
    view,
    purpose,
    start,
    options,
    scale,
    windows,
    presets,
    parts,
    editor: () => editor,
    nextComboKey: (seq: number) => `${seq}-${++comboCount}`,
    isCurrent,
    showSession,
    resetOverlay,
    enterEdit,
    showToolbarNow,
    backToSelect,
    grabLive,
    loadBitmap,
    showFlash,
    onFocus,
    onPicked,
    onHidden,
    onShown,
    restored,
    takeSubject,
    attachEditor,
    dispose,
  }
}

export type SnipSession = ReturnType<typeof createSnipSession>

// The overlay provides its session to everything mounted inside it.
export const SNIP_SESSION: InjectionKey<SnipSession> = Symbol('snip-session')
