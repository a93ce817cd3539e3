import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import HoverTip from './HoverTip.vue'

enableAutoUnmount(afterEach)

function button(tip: string, box: { left: number; top: number; width: number; height: number }): HTMLElement {
  const el = document.createElement('button')
  el.setAttribute('data-tip', tip)
  el.innerHTML = '<span class="icon"></span>'
  el.getBoundingClientRect = () =>
    ({ ...box, right: box.left + box.width, bottom: box.top + box.height, x: box.left, y: box.top }) as DOMRect
  document.body.appendChild(el)
  return el
}

const over = (el: Element) => el.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }))
const tip = () => document.querySelector('.hover-tip') as HTMLElement | null

beforeEach(() => {
  vi.useFakeTimers()
  document.body.innerHTML = ''
  vi.spyOn(window, 'innerWidth', 'get').mockReturnValue(800)
  vi.spyOn(window, 'innerHeight', 'get').mockReturnValue(600)
})
afterEach(() => {
  vi.useRealTimers()
})

async function shownAfter(ms: number): Promise<void> {
  vi.advanceTimersByTime(ms)
  await nextTick()
}

describe('HoverTip', () => {
  it('shows the tip 300 ms after the pointer enters, below the element', async () => {
    mount(HoverTip, { attachTo: document.body })
    over(button('Copy', { left: 100, top: 100, width: 40, height: 20 }))
    await shownAfter(299)
    expect(tip()).toBeNull()
    await shownAfter(1)
    expect(tip()?.textContent).toBe('Copy')
    expect(tip()?.style.left).toBe('120px')
    expect(tip()?.style.top).toBe('126px')
  })

  it('moving onto a child without its own tip keeps the tip; another button hides it and shows its own later', async () => {
    mount(HoverTip, { attachTo: document.body })
    const a = button('A', { left: 100, top: 100, width: 40, height: 20 })
    const b = button('B', { left: 200, top: 100, width: 40, height: 20 })
    over(a)
    await shownAfter(300)
    over(a.querySelector('.icon')!)
    await nextTick()
    expect(tip()?.textContent).toBe('A')
    over(b)
    await nextTick()
    expect(tip()).toBeNull()
    await shownAfter(300)
    expect(tip()?.textContent).toBe('B')
  })

  it('a button near the bottom shows its tip above it', async () => {
    mount(HoverTip, { attachTo: document.body })
    over(button('Save', { left: 100, top: 560, width: 40, height: 20 }))
    await shownAfter(300)
    expect(tip()?.style.top).toBe('554px')
    expect(tip()?.style.transform).toContain('-100%')
  })

  it('a press anywhere hides the tip', async () => {
    mount(HoverTip, { attachTo: document.body })
    const a = button('A', { left: 100, top: 100, width: 40, height: 20 })
    over(a)
    await shownAfter(300)
    document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))
    await nextTick()
    expect(tip()).toBeNull()
  })

  it('a button at the left edge has its tip clamped 4 px from the edge', async () => {
    vi.spyOn(HTMLElement.prototype, 'offsetWidth', 'get').mockReturnValue(100)
    mount(HoverTip, { attachTo: document.body })
    over(button('A long tip', { left: 0, top: 100, width: 20, height: 20 }))
    await shownAfter(300)
    await shownAfter(20)
    expect(tip()?.style.left).toBe('54px')
  })

  it('the window losing focus hides the tip', async () => {
    mount(HoverTip, { attachTo: document.body })
    over(button('A', { left: 100, top: 100, width: 40, height: 20 }))
    await shownAfter(300)
    window.dispatchEvent(new Event('blur'))
    await nextTick()
    expect(tip()).toBeNull()
  })

  it('an empty data-tip shows nothing and hides the tip of the element left', async () => {
    mount(HoverTip, { attachTo: document.body })
    over(button('A', { left: 100, top: 100, width: 40, height: 20 }))
    await shownAfter(300)
    over(button('', { left: 200, top: 100, width: 40, height: 20 }))
    await shownAfter(300)
    expect(tip()).toBeNull()
  })

  it('an element removed before its timer fires shows no tip', async () => {
    mount(HoverTip, { attachTo: document.body })
    const a = button('A', { left: 100, top: 100, width: 40, height: 20 })
    over(a)
    a.remove()
    await shownAfter(300)
    expect(tip()).toBeNull()
  })
})
