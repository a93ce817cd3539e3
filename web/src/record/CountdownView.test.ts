import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { afterEach, describe, expect, it } from 'vitest'
import { installFakeCore } from '../ipc/fakeCore'
import CountdownView from './CountdownView.vue'

enableAutoUnmount(afterEach)

async function mountCountdown() {
  const core = installFakeCore()
  const view = mount(CountdownView)
  await flushPromises()
  const emit = async (payload: unknown) => {
    window.__KR__?.emit('countdown', payload)
    await flushPromises()
  }
  return { core, view, emit }
}

describe('CountdownView', () => {
  it('listens to "countdown" and shows nothing before the first number', async () => {
    const { core, view } = await mountCountdown()
    expect(core.hostCalls().some((c) => c.args.event === 'countdown')).toBe(true)
    expect(view.find('.digits').exists()).toBe(false)
  })

  const shown: [string, unknown, string | null][] = [
    ['a number', 3, '3'],
    ['zero shows an empty circle', 0, null],
    ['ten', 10, '10'],
  ]
  it.each(shown)('%s', async (_name, payload, text) => {
    const { view, emit } = await mountCountdown()
    await emit(payload)
    expect(view.find('.countdown').exists()).toBe(true)
    if (text === null) expect(view.find('.digits').exists()).toBe(false)
    else expect(view.find('.digits').text()).toBe(text)
  })

  it('replaces the digit element with every number so its entry animation plays again', async () => {
    const { view, emit } = await mountCountdown()
    await emit(3)
    const first = view.find('.digits').element
    await emit(2)
    const second = view.find('.digits').element
    expect(second.textContent).toBe('2')
    expect(second).not.toBe(first)
    await emit(2)
    expect(view.find('.digits').element).not.toBe(second)
  })
})
