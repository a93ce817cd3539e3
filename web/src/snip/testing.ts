// Test support for the capture overlay: a fake core with the overlay's commands, images
// that decode on demand, payloads, and mounting the real page.

import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createI18n } from 'vue-i18n'
import { CoreFailure, installFakeCore, type FakeCore, type Posted } from '../ipc/fakeCore'
import type { SnipPayload } from './payload'
import { overlayEnv, type ImageLoader, type ShownImage, type SnipSession } from './session'
import SnipView from './SnipView.vue'

export { CoreFailure }

export interface FakeBitmap {
  width: number
  height: number
  url: string
  closed: boolean
  close(): void
}

// Decodes every address at once unless it is held or marked broken; bitmaps take their
// size from `sizes` by resource path ("screen/0", "subject"), else 1600 × 1000.
export class FakeImages implements ImageLoader {
  decoded: string[] = []
  fetched: string[] = []
  broken = new Set<string>()
  sizes = new Map<string, [number, number]>()
  private held = new Map<string, Promise<void>>()

  hold(fragment: string): () => void {
    let go: () => void = () => undefined
    this.held.set(fragment, new Promise<void>((resolve) => (go = resolve)))
    return () => {
      this.held.delete(fragment)
      go()
    }
  }

  private async wait(url: string): Promise<void> {
    for (const [fragment, gate] of this.held) if (url.includes(fragment)) await gate
  }

  private pathOf(url: string): string {
    return decodeURIComponent(url.replace('snip://localhost/', '').split('?')[0] ?? '')
  }

  dropped: string[] = []

  // The element shows the address itself here, so tests read the snip address.
  async show(url: string): Promise<ShownImage> {
    this.decoded.push(url)
    await this.wait(url)
    if ([...this.broken].some((b) => url.includes(b))) throw new Error('image broken')
    const width = (this.sizes.get(this.pathOf(url)) ?? [1600, 1000])[0]
    return {
      src: url,
      width,
      bitmap: () => this.bitmap(url).catch(() => null),
      drop: () => void this.dropped.push(url),
    }
  }

  async bitmap(url: string): Promise<ImageBitmap> {
    this.fetched.push(url)
    await this.wait(url)
    if ([...this.broken].some((b) => url.includes(b))) throw new Error('image broken')
    const [width, height] = this.sizes.get(this.pathOf(url)) ?? [1600, 1000]
    const image: FakeBitmap = {
      width,
      height,
      url,
      closed: false,
      close() {
        image.closed = true
      },
    }
    return image as unknown as ImageBitmap
  }
}

export function installImages(): FakeImages {
  const images = new FakeImages()
  overlayEnv.images = images
  overlayEnv.afterRender = () => Promise.resolve()
  return images
}

export function payload(change: Partial<SnipPayload> = {}): SnipPayload {
  return {
    seq: 7,
    i: 0,
    purpose: 'shot',
    rect: { x: 0, y: 0, w: 800, h: 500 },
    width: 1600,
    height: 1000,
    start: 'select',
    windows: [
      { id: 11, x: 100, y: 100, w: 300, h: 200 },
      { id: 12, x: 500, y: 50, w: 250, h: 300 },
      { id: 13, x: -40, y: 400, w: 200, h: 200 },
    ],
    initial: null,
    subject: false,
    presets: [],
    cursor: null,
    opts: {},
    ...change,
  }
}

export const VIEW = { w: 800, h: 500 }

export interface Overlay {
  wrapper: VueWrapper
  session: SnipSession
  core: FakeCore
  images: FakeImages
}

// Mounts the page for display 0 with `p` as the current session (none with null).
export async function mountOverlay(
  p: SnipPayload | null = payload(),
  address = '/index.html?view=snip&i=0',
  en: Record<string, unknown> = {},
): Promise<Overlay> {
  const core = installFakeCore()
  const images = installImages()
  core.answer('snip_current', () => p)
  core.answer('snip_pick', (args: Record<string, unknown>) => [args.id])
  history.replaceState(null, '', address)
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en: en as never }, missingWarn: false, fallbackWarn: false })
  const wrapper = mount(SnipView, { global: { plugins: [i18n] }, attachTo: document.body })
  const session = (wrapper.vm as unknown as { session: SnipSession }).session
  session.view.value = { ...VIEW }
  await flushPromises()
  return { wrapper, session, core, images }
}

export function emit(name: string, value?: unknown): void {
  window.__KR__?.emit(name, value)
}

export function sent(core: FakeCore, name: string): Record<string, unknown>[] {
  return core.commands().filter((m: Posted) => m.cmd === name).map((m) => m.args)
}

export function key(type: 'keydown' | 'keyup', value: string, mods: { ctrl?: boolean; shift?: boolean } = {}): KeyboardEvent {
  const event = new KeyboardEvent(type, { key: value, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, cancelable: true })
  window.dispatchEvent(event)
  return event
}

export async function press(value: string, mods: { ctrl?: boolean; shift?: boolean } = {}): Promise<KeyboardEvent> {
  const event = key('keydown', value, mods)
  await flushPromises()
  return event
}

type MouseKind = 'mousedown' | 'mousemove' | 'mouseup' | 'dblclick'

export function mouse(
  o: Overlay,
  type: MouseKind,
  x: number,
  y: number,
  opts: { button?: number; ctrl?: boolean; shift?: boolean; detail?: number } = {},
): void {
  const root = o.wrapper.find('.snip').element
  root.dispatchEvent(
    new MouseEvent(type, {
      clientX: x,
      clientY: y,
      detail: opts.detail ?? 0,
      button: opts.button ?? 0,
      ctrlKey: !!opts.ctrl,
      shiftKey: !!opts.shift,
      bubbles: true,
      cancelable: true,
    }),
  )
}

// Press at the first point, move through the others, release at the last.
export async function drag(o: Overlay, points: [number, number][], opts: { ctrl?: boolean; shift?: boolean } = {}): Promise<void> {
  const [first] = points
  if (!first) return
  mouse(o, 'mousedown', first[0], first[1], opts)
  for (const [x, y] of points.slice(1)) mouse(o, 'mousemove', x, y, opts)
  const last = points[points.length - 1] ?? first
  mouse(o, 'mouseup', last[0], last[1], opts)
  await flushPromises()
}

export async function click(o: Overlay, x: number, y: number, opts: { ctrl?: boolean; button?: number } = {}): Promise<void> {
  mouse(o, 'mousedown', x, y, opts)
  mouse(o, 'mouseup', x, y, opts)
  await flushPromises()
}
