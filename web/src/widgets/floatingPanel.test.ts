import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { installFakeCore } from '../ipc/fakeCore'
import { flush, stubResizeObserver } from '../ocr/testing'
import { useFloatingPanel, type FloatingPanelOptions } from './floatingPanel'

function host(options: Partial<FloatingPanelOptions>) {
  let exposed: ReturnType<typeof useFloatingPanel> | null = null
  const view = mount(
    defineComponent({
      setup() {
        const card = ref<HTMLElement | null>(null)
        exposed = useFloatingPanel({
          card,
          events: [],
          resize: () => Promise.resolve(),
          current: () => Promise.resolve(null),
          onCurrent: () => undefined,
          ...options,
        })
        return () => h('div', { ref: card })
      },
    }),
  )
  return { view, panel: () => exposed! }
}

beforeEach(() => {
  installFakeCore()
  stubResizeObserver()
})

afterEach(() => vi.unstubAllGlobals())

describe('useFloatingPanel', () => {
  it('a panel closed before the core answered its current content ignores that answer and its events', async () => {
    let answer: (value: unknown) => void = () => undefined
    const onCurrent = vi.fn()
    const shown = vi.fn()
    const { view } = host({
      events: [['panel:show', shown]],
      current: () => new Promise((resolve) => (answer = resolve)),
      onCurrent,
    })
    await flush()
    view.unmount()
    answer({ seq: 1 })
    window.__KR__?.emit('panel:show', { seq: 2 })
    await flush()
    expect(onCurrent).not.toHaveBeenCalled()
    expect(shown).not.toHaveBeenCalled()
  })

  it.each([
    ['an object replaces the settings', { mergeLines: false }, { mergeLines: false }],
    ['an array keeps the settings', [1, 2], { mergeLines: true }],
    ['null keeps the settings', null, { mergeLines: true }],
  ])('settings:changed with %s', async (_name, sent, expected) => {
    const { panel } = host({})
    await flush()
    window.__KR__?.emit('settings:changed', { mergeLines: true })
    window.__KR__?.emit('settings:changed', sent)
    await flush()
    expect(panel().settings.value).toEqual(expected)
  })
})
