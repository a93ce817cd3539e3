import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { imageAddress } from './session'
import { CoreFailure, click, drag, emit, key, mountOverlay, mouse, payload, press, sent, type Overlay } from './testing'

enableAutoUnmount(afterEach)

const screen0 = (key: string | number) => imageAddress('screen/0', key)
const shown = (o: Overlay) => o.wrapper.find('img.screen').attributes('src') ?? ''
const tipText = (o: Overlay) => (o.wrapper.find('.tip').exists() ? o.wrapper.find('.tip').text() : '')

describe('taking a session', () => {
  it('asks for the session of the display named in the address and reports it ready', async () => {
    const o = await mountOverlay(payload({ i: 2, seq: 9 }), '/index.html?view=snip&i=2')
    expect(sent(o.core, 'snip_current')).toEqual([{ i: 2 }])
    const address = imageAddress('screen/2', 9)
    expect(sent(o.core, 'snip_ready')).toEqual([{ i: 2, seq: 9, width: 1600, note: address }])
    expect(shown(o)).toBe(address)
  })

  it('an address without "i" is display 0', async () => {
    const o = await mountOverlay(payload(), '/index.html?view=snip')
    expect(sent(o.core, 'snip_current')).toEqual([{ i: 0 }])
    expect(sent(o.core, 'snip_ready')).toHaveLength(1)
  })

  it.each([
    ['another display', { i: 1, seq: 8 }],
    ['the same seq again', { seq: 7 }],
  ])('a payload of %s changes nothing', async (_name, change) => {
    const o = await mountOverlay()
    o.session.selection.value = { x: 1, y: 2, w: 30, h: 40 }
    o.session.mode.value = 'edit'
    emit('snip:show', payload({ ...change, purpose: 'ocr' }))
    await flushPromises()
    expect(o.session.payload.value?.purpose).toBe('shot')
    expect(o.session.mode.value).toBe('edit')
    expect(sent(o.core, 'snip_ready')).toHaveLength(1)
  })

  it('keeps the old image until the new one is decoded, and drops a decode overtaken by a newer session', async () => {
    const o = await mountOverlay()
    const second = o.images.hold('s=8')
    emit('snip:show', payload({ seq: 8 }))
    await flushPromises()
    expect(shown(o)).toBe(screen0(7))
    emit('snip:show', payload({ seq: 9 }))
    await flushPromises()
    expect(shown(o)).toBe(screen0(9))
    second()
    await flushPromises()
    expect(shown(o)).toBe(screen0(9))
    expect(o.images.dropped).toEqual([screen0(7), screen0(8)])
    expect(sent(o.core, 'snip_ready').map((r) => r.seq)).toEqual([7, 9])
  })

  it('an image that cannot be decoded is still shown and reported with width 0 and the error', async () => {
    const o = await mountOverlay(null)
    o.images.broken.add('s=8')
    emit('snip:show', payload({ seq: 8 }))
    await flushPromises()
    expect(shown(o)).toBe(screen0(8))
    expect(sent(o.core, 'snip_ready')).toEqual([{ i: 0, seq: 8, width: 0, note: 'image broken' }])
    expect(o.session.screenImage.value).toBeNull()
  })

  it('the fast mode reports ready at once with width 0 and "live" and shows the live desktop', async () => {
    const o = await mountOverlay(payload({ start: 'live' }))
    expect(sent(o.core, 'snip_ready')).toEqual([{ i: 0, seq: 7, width: 0, note: 'live' }])
    expect(o.wrapper.find('img.screen').exists()).toBe(false)
    expect(o.wrapper.find('.snip').classes()).toContain('live')
    expect(o.images.decoded).toEqual([])
  })

  it.each([
    ['translate', []],
    ['ocr', []],
    ['shot', ['screen/0']],
    ['color', ['screen/0']],
  ])('the purpose %s loads the bitmaps %j', async (purpose, paths) => {
    const o = await mountOverlay(payload({ purpose: purpose as 'shot' }))
    expect(o.images.fetched.map((u) => decodeURIComponent(u.split('/').pop()?.split('?')[0] ?? ''))).toEqual(paths)
  })

  const subjects: [string, { w: number; h: number }, boolean][] = [
    ['the same aspect ratio shows the subject', { w: 300, h: 200 }, true],
    ['a ratio 0.019 off still shows the subject', { w: 301.9, h: 200 }, true],
    ['a ratio 0.02 off shows the display image instead', { w: 304, h: 200 }, false],
    ['a quite different ratio shows the display image', { w: 300, h: 210 }, false],
  ]
  it.each(subjects)('a "shot" payload with a subject: %s', async (_name, size, useSubject) => {
    const o = await mountOverlay(null)
    o.images.sizes.set('subject', [600, 400])
    emit('snip:show', payload({ start: 'window', subject: true, initial: { x: 50, y: 60, ...size } }))
    await flushPromises()
    expect(o.session.mode.value).toBe('edit')
    expect(o.session.selection.value).toEqual({ x: 50, y: 60, ...size })
    expect(o.session.useSubject.value).toBe(useSubject)
    expect(o.session.subjectImage.value).not.toBeNull()
    expect(sent(o.core, 'snip_focus')).toEqual([{ i: 0, seq: 7 }])
  })

  it('other purposes ignore "initial"', async () => {
    const o = await mountOverlay(payload({ purpose: 'record', initial: { x: 1, y: 1, w: 100, h: 100 } }))
    expect(o.session.mode.value).toBe('select')
    expect(o.session.selection.value).toBeNull()
  })

  it('a new session frees the previous frozen image and starts over', async () => {
    const o = await mountOverlay()
    const old = o.session.screenImage.value as unknown as { closed: boolean }
    await drag(o, [[10, 10], [200, 200]])
    o.session.presetIndex.value = 2
    emit('snip:show', payload({ seq: 8 }))
    await flushPromises()
    expect(old.closed).toBe(true)
    expect(o.images.dropped).toEqual([screen0(7)])
    expect(o.session.mode.value).toBe('select')
    expect(o.session.selection.value).toBeNull()
    expect(o.session.presetIndex.value).toBe(0)
  })
})

describe('focus across displays', () => {
  it.each([
    ['of the same display', { i: 0, seq: 7 }],
    ['of another session', { i: 1, seq: 6 }],
  ])('"snip:focus" %s changes nothing', async (_name, event) => {
    const o = await mountOverlay()
    emit('snip:focus', event)
    await flushPromises()
    expect(o.session.mode.value).toBe('select')
  })

  it('another display of the session makes this overlay inert until a new session', async () => {
    const o = await mountOverlay()
    o.session.picks.value = [11]
    mouse(o, 'mousemove', 300, 300)
    emit('snip:focus', { i: 1, seq: 7 })
    await flushPromises()
    expect(o.session.mode.value).toBe('inert')
    expect(o.session.picks.value).toEqual([])
    expect(tipText(o)).toBe('')
    expect(o.wrapper.find('.cross').exists()).toBe(false)
    expect(o.wrapper.find('.dim').exists()).toBe(true)
    await press('Escape')
    await click(o, 300, 300, { button: 2 })
    await drag(o, [[10, 10], [200, 200]])
    expect(sent(o.core, 'snip_cancel')).toEqual([])
    expect(o.session.selection.value).toBeNull()
    emit('snip:show', payload({ seq: 8 }))
    await flushPromises()
    expect(o.session.mode.value).toBe('select')
  })
})

describe('keys and pointer without a session or while busy', () => {
  it('without a payload the overlay stays black and ignores input', async () => {
    const o = await mountOverlay(null)
    await press('Escape')
    await click(o, 100, 100, { button: 2 })
    await drag(o, [[10, 10], [200, 200]])
    expect(sent(o.core, 'snip_cancel')).toEqual([])
    expect(o.wrapper.find('img.screen').exists()).toBe(false)
    expect(o.wrapper.find('.tip').exists()).toBe(false)
  })

  // WebKit hands a key the page left unhandled back to the window, which the cancel has hidden by then: the key
  // is dropped there and the reused overlay loses the first key of its next session.
  it('the Escape that cancels is marked handled, also while capturing', async () => {
    const o = await mountOverlay()
    expect((await press('Escape')).defaultPrevented).toBe(true)
    o.session.capturing.value = true
    expect((await press('Escape')).defaultPrevented).toBe(true)
    expect(sent(o.core, 'snip_cancel')).toHaveLength(2)
  })

  it('Escape cancels, also while capturing', async () => {
    const o = await mountOverlay()
    o.session.capturing.value = true
    await press('Escape')
    expect(sent(o.core, 'snip_cancel')).toHaveLength(1)
  })

  it('a right click while choosing cancels the capture and no context menu opens', async () => {
    const o = await mountOverlay()
    await click(o, 100, 100, { button: 2 })
    expect(sent(o.core, 'snip_cancel')).toHaveLength(1)
    const menu = new MouseEvent('contextmenu', { cancelable: true, bubbles: true })
    window.dispatchEvent(menu)
    expect(menu.defaultPrevented).toBe(true)
  })

  it('a failing snip_current leaves the overlay waiting for "snip:show"', async () => {
    const o = await mountOverlay(null)
    o.core.answer('snip_current', new CoreFailure('gone'))
    emit('snip:show', payload())
    await flushPromises()
    expect(o.session.payload.value?.seq).toBe(7)
  })
})

describe('fast mode', () => {
  it('a committed region captures the display, then shows the new image and edits', async () => {
    const o = await mountOverlay(payload({ start: 'live' }))
    await drag(o, [[100, 100], [300, 250]])
    expect(sent(o.core, 'snip_grab')).toEqual([{ i: 0, seq: 7 }])
    expect(shown(o)).toBe(screen0('7g'))
    expect(o.session.live.value).toBe(false)
    expect(o.session.mode.value).toBe('edit')
    expect(o.session.selection.value).toEqual({ x: 100, y: 100, w: 200, h: 150 })
    expect(o.session.capturing.value).toBe(false)
    expect((o.session.screenImage.value as unknown as { url: string }).url).toBe(screen0('7g'))
  })

  it('a failed capture cancels the session', async () => {
    const o = await mountOverlay(payload({ start: 'live' }))
    o.core.answer('snip_grab', new CoreFailure('capture failed'))
    await drag(o, [[100, 100], [300, 250]])
    expect(sent(o.core, 'snip_cancel')).toHaveLength(1)
    expect(o.session.mode.value).toBe('select')
    expect(o.session.capturing.value).toBe(false)
  })

  it('keys wait while the capture runs, except Escape', async () => {
    const o = await mountOverlay(payload({ start: 'live' }))
    const grab = o.core.hold('snip_grab')
    await drag(o, [[100, 100], [300, 250]])
    expect(o.session.capturing.value).toBe(true)
    expect(tipText(o)).toBe('desktop.shot.working')
    await click(o, 50, 50, { button: 2 })
    expect(sent(o.core, 'snip_cancel')).toEqual([])
    await press('Escape')
    expect(sent(o.core, 'snip_cancel')).toHaveLength(1)
    grab()
    await flushPromises()
  })

  it('a record region is never frozen', async () => {
    const o = await mountOverlay(payload({ start: 'live', purpose: 'record' }))
    await drag(o, [[100, 100], [300, 250]])
    expect(sent(o.core, 'snip_grab')).toEqual([])
    expect(o.session.mode.value).toBe('edit')
  })
})

describe('display layers', () => {
  it('shows the dim layer, then the hover box, then the selection box', async () => {
    const o = await mountOverlay(payload({ purpose: 'ocr' }))
    expect(o.wrapper.find('.dim').exists()).toBe(true)
    expect(o.wrapper.find('.hover').exists()).toBe(false)
    const p = await mountOverlay()
    mouse(p, 'mousemove', 150, 150)
    await flushPromises()
    expect(p.wrapper.find('.dim').exists()).toBe(false)
    expect(p.wrapper.find('.hover').attributes('style')).toContain('left: 100px')
    await drag(p, [[10, 10], [200, 200]])
    expect(p.wrapper.find('.hover').exists()).toBe(false)
    expect(p.wrapper.find('.selection').exists()).toBe(true)
  })

  it('draws the crosshair through the pointer only while choosing freely', async () => {
    const o = await mountOverlay()
    expect(o.wrapper.find('.cross').exists()).toBe(false)
    mouse(o, 'mousemove', 120, 80)
    await flushPromises()
    expect(o.wrapper.find('.cross-h').attributes('style')).toContain('top: 80px')
    expect(o.wrapper.find('.cross-v').attributes('style')).toContain('left: 120px')
    await drag(o, [[10, 10], [200, 200]])
    expect(o.wrapper.find('.cross').exists()).toBe(false)
  })

  it.each([
    ['the crosshair option is off', { opts: { crosshair: false } }],
    ['the start is "multi"', { start: 'multi' as const }],
    ['the purpose is "color"', { purpose: 'color' as const }],
    ['the purpose is "frame"', { purpose: 'frame' as const }],
  ])('no crosshair when %s', async (_name, change) => {
    const o = await mountOverlay(payload(change))
    mouse(o, 'mousemove', 120, 80)
    await flushPromises()
    expect(o.wrapper.find('.cross').exists()).toBe(false)
  })

  it('flashes for 1200 ms and a new flash restarts the time', async () => {
    const o = await mountOverlay()
    vi.useFakeTimers()
    try {
      o.session.showFlash('one')
      vi.advanceTimersByTime(1000)
      o.session.showFlash('two')
      vi.advanceTimersByTime(1000)
      await o.wrapper.vm.$nextTick()
      expect(o.wrapper.find('.flash').text()).toBe('two')
      vi.advanceTimersByTime(200)
      await o.wrapper.vm.$nextTick()
      expect(o.wrapper.find('.flash').exists()).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })

  it('size label reads image pixels', async () => {
    const o = await mountOverlay()
    await drag(o, [[100, 100], [250, 180]])
    expect(o.wrapper.find('.size-label').text()).toBe('300 × 160')
  })
})

describe('toolbar slot', () => {
  const rows: [string, [number, number, number, number], { left: number; top: number }][] = [
    ['below a region in the middle', [100, 100, 600, 200], { left: 60, top: 308 }],
    ['above a region at the bottom of the screen', [100, 300, 600, 190], { left: 60, top: 182 }],
    ['inside a nearly full-height region along its bottom', [100, 20, 600, 475], { left: 60, top: 403 }],
  ]
  it.each(rows)('%s', async (_name, [x, y, w, h], at) => {
    const o = await mountOverlay(payload({ opts: { toolbarDelay: 0 } }))
    await drag(o, [[x, y], [x + w, y + h]])
    await new Promise((resolve) => setTimeout(resolve, 5))
    await flushPromises()
    const style = o.wrapper.find('.bar-slot').attributes('style') ?? ''
    expect(style).toContain(`left: ${at.left}px`)
    expect(style).toContain(`top: ${at.top}px`)
  })

  it('shows only after the toolbar delay, and not for other purposes', async () => {
    const o = await mountOverlay(payload({ opts: { toolbarDelay: 700 } }))
    const c = await mountOverlay(payload({ purpose: 'color', opts: { toolbarDelay: 0 } }))
    vi.useFakeTimers()
    try {
      mouse(o, 'mousedown', 100, 100)
      mouse(o, 'mousemove', 300, 300)
      mouse(o, 'mouseup', 300, 300)
      c.session.enterEdit({ x: 1, y: 1, w: 50, h: 50 })
      vi.advanceTimersByTime(699)
      await o.wrapper.vm.$nextTick()
      expect(o.wrapper.find('.bar-slot').exists()).toBe(false)
      vi.advanceTimersByTime(1)
      await o.wrapper.vm.$nextTick()
      expect(o.wrapper.find('.bar-slot').exists()).toBe(true)
      expect(c.session.toolbarShown.value).toBe(true)
      expect(c.wrapper.find('.bar-slot').exists()).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })

  it('presses on the bar never reach the overlay', async () => {
    const o = await mountOverlay(payload({ opts: { toolbarDelay: 0 } }))
    await drag(o, [[100, 100], [300, 300]])
    await vi.waitFor(() => expect(o.wrapper.find('.bar-slot').exists()).toBe(true))
    const bar = o.wrapper.find('.bar-slot').element
    bar.dispatchEvent(new MouseEvent('mousedown', { button: 2, bubbles: true, clientX: 5, clientY: 5 }))
    bar.dispatchEvent(new MouseEvent('mousedown', { button: 0, bubbles: true, clientX: 5, clientY: 5 }))
    await flushPromises()
    expect(o.session.mode.value).toBe('edit')
    expect(o.session.drag.value).toBeNull()
  })
})


describe('a hidden overlay', () => {
  let state: 'hidden' | 'visible' = 'visible'
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state })
  async function setVisibility(value: 'hidden' | 'visible'): Promise<void> {
    state = value
    document.dispatchEvent(new Event('visibilitychange'))
    await flushPromises()
  }
  afterEach(() => {
    state = 'visible'
  })

  it('drops its decoded images when the session ends and hides it', async () => {
    const o = await mountOverlay()
    const screen = o.session.screenImage.value as unknown as { closed: boolean }
    await setVisibility('hidden')
    expect(screen.closed).toBe(true)
    expect(o.session.screenImage.value).toBeNull()
    expect(o.wrapper.find('img.screen').exists()).toBe(false)
    expect(o.images.dropped).toEqual([screen0(7)])
  })

  it('the next session loads its own images only', async () => {
    const o = await mountOverlay()
    await setVisibility('hidden')
    emit('snip:show', payload({ seq: 8 }))
    await flushPromises()
    await setVisibility('visible')
    expect(o.images.decoded).toEqual([screen0(7), screen0(8)])
    expect(shown(o)).toBe(screen0(8))
  })

  it('shown again in the same session, it loads the same images again, combined windows included', async () => {
    const o = await mountOverlay(payload({ start: 'live' }))
    o.core.answer('snip_windows', () => ({ x: 40, y: 30, w: 200, h: 100 }))
    await click(o, 150, 150, { ctrl: true })
    key('keyup', 'Control')
    await flushPromises()
    expect(o.session.useSubject.value).toBe(true)
    await setVisibility('hidden')
    expect(o.session.subjectImage.value).toBeNull()
    await setVisibility('visible')
    expect(shown(o)).toBe(screen0('7g'))
    expect((o.session.subjectImage.value as unknown as { url: string }).url).toBe(imageAddress('subject', '7-1'))
    expect(o.session.screenImage.value).not.toBeNull()
    expect(o.session.useSubject.value).toBe(true)
  })

  it('without a session nothing happens', async () => {
    const o = await mountOverlay(null)
    await setVisibility('hidden')
    await setVisibility('visible')
    expect(o.images.decoded).toEqual([])
  })
})
