import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import ScrollArea from './ScrollArea.vue'

// happy-dom does no layout: the container's measures are set by hand.
function sizeOf(el: HTMLElement, visible: number, content: number, offset = 0): void {
  Object.defineProperty(el, 'clientHeight', { configurable: true, value: visible })
  Object.defineProperty(el, 'scrollHeight', { configurable: true, value: content })
  Object.defineProperty(el, 'clientWidth', { configurable: true, value: visible })
  Object.defineProperty(el, 'scrollWidth', { configurable: true, value: content })
  el.scrollTop = offset
  el.scrollLeft = offset
}

const stateClasses = (el: Element) => ['kr-before', 'kr-after', 'kr-can'].filter((c) => el.classList.contains(c))

describe('ScrollArea', () => {
  it('always has kr-scroll and its axis class, and kr-fade unless turned off', () => {
    expect(mount(ScrollArea).classes()).toEqual(expect.arrayContaining(['kr-scroll', 'kr-y', 'kr-fade']))
    const x = mount(ScrollArea, { props: { axis: 'x', fade: false } })
    expect(x.classes()).toContain('kr-x')
    expect(x.classes()).not.toContain('kr-fade')
  })

  it('renders as the element it is given, with the view’s own classes and its slot', () => {
    const area = mount(ScrollArea, { props: { as: 'ul' }, attrs: { class: 'list' }, slots: { default: '<li>a</li>' } })
    expect(area.element.tagName).toBe('UL')
    expect(area.classes()).toContain('list')
    expect(area.find('li').text()).toBe('a')
  })

  it('content that fits has none of the state classes', async () => {
    const area = mount(ScrollArea)
    sizeOf(area.element as HTMLElement, 100, 100)
    ;(area.vm as unknown as { measure(): void }).measure()
    await nextTick()
    expect(stateClasses(area.element)).toEqual([])
  })

  it('a scroll event measures again: in the middle both edges fade, at the end only the start', async () => {
    const area = mount(ScrollArea)
    const el = area.element as HTMLElement
    sizeOf(el, 100, 300, 100)
    el.dispatchEvent(new Event('scroll'))
    await nextTick()
    expect(stateClasses(el)).toEqual(['kr-before', 'kr-after', 'kr-can'])
    sizeOf(el, 100, 300, 200)
    el.dispatchEvent(new Event('scroll'))
    await nextTick()
    expect(stateClasses(el)).toEqual(['kr-before', 'kr-can'])
  })

  it('stops listening once unmounted', async () => {
    const area = mount(ScrollArea)
    const el = area.element as HTMLElement
    area.unmount()
    sizeOf(el, 100, 300, 100)
    el.dispatchEvent(new Event('scroll'))
    await nextTick()
    expect(stateClasses(el)).toEqual([])
  })
})
