// A recording window shows the newest of what the core pushes: it listens to the event first, then asks for
// the current value once; an event heard while that question was on its way is newer than the answer.
import { onBeforeUnmount, onMounted } from 'vue'
import { listenEvent, type CoreEventName } from '../ipc'

export function useLatest(
  event: CoreEventName,
  current: () => Promise<unknown>,
  take: (value: unknown) => void,
): void {
  let stop: (() => void) | null = null
  let unmounted = false

  onMounted(async () => {
    let heard = false
    const off = await listenEvent(event, (e) => {
      heard = true
      take(e.payload)
    })
    if (unmounted) {
      off()
      return
    }
    stop = off
    try {
      const first = await current()
      if (!heard) take(first)
    } catch {
      // Nothing to show until the next event.
    }
  })

  onBeforeUnmount(() => {
    unmounted = true
    stop?.()
  })
}
