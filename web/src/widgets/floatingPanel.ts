// What the floating result panels (look-up, OCR) share: the platform info and settings,
// the event subscriptions, the height they report to the core and the mount sequence.
import { nextTick, onBeforeUnmount, onMounted, shallowRef, type Ref } from 'vue'
import { generalCommands, listenEvent } from '../ipc'
import { loadAccount } from '../account/accountState'

export type PanelEvent = [Parameters<typeof listenEvent>[0], (payload: unknown) => void]

export interface FloatingPanelOptions {
  // The element whose height the core sizes the window to.
  card: Ref<HTMLElement | null>
  // Subscribed in this order, before settings:changed.
  events: PanelEvent[]
  resize: (height: number) => Promise<unknown>
  // Asks the core for what it is showing, for a panel that opens after the event went out.
  current: () => Promise<unknown>
  // Gets that answer, only while the panel is still mounted.
  onCurrent: (value: unknown) => void
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function useFloatingPanel(options: FloatingPanelOptions) {
  const info = shallowRef<Record<string, unknown> | null>(null)
  const settings = shallowRef<Record<string, unknown> | null>(null)
  let observer: ResizeObserver | null = null
  let alive = true
  const removers: (() => void)[] = []

  async function subscribe(): Promise<void> {
    const wanted: PanelEvent[] = [
      ...options.events,
      ['settings:changed', (value) => (settings.value = isRecord(value) ? value : settings.value)],
    ]
    for (const [name, run] of wanted) {
      try {
        const remove = await listenEvent(name, (event) => run(event.payload))
        if (alive) removers.push(remove)
        else remove()
      } catch {
        // Without the event the panel still shows what the core answers for its current content.
      }
    }
  }

  function observe(): void {
    const card = options.card
    if (!card.value || typeof ResizeObserver === 'undefined') return
    observer = new ResizeObserver(() => {
      const height = card.value?.getBoundingClientRect().height ?? 0
      options.resize(Math.ceil(height)).catch(() => undefined)
    })
    observer.observe(card.value)
  }

  onMounted(async () => {
    await loadAccount()
    const [platform, reply] = await Promise.all([
      generalCommands.info().catch(() => null),
      generalCommands.getSettings().catch(() => null),
    ])
    info.value = isRecord(platform) ? platform : null
    settings.value = isRecord(reply) && isRecord(reply.settings) ? reply.settings : null
    await subscribe()
    await nextTick()
    if (alive) observe()
    const current = await options.current().catch(() => null)
    if (alive) options.onCurrent(current)
  })

  onBeforeUnmount(() => {
    alive = false
    observer?.disconnect()
    observer = null
    removers.splice(0).forEach((remove) => remove())
  })

  return { info, settings }
}
