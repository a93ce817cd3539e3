import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { Box } from './geometry'
import type { SnipPayload } from './payload'
import { imageAddress } from './session'
import { CoreFailure, click, drag, emit, key, mountOverlay, mouse, payload, press, sent, type Overlay } from './testing'

enableAutoUnmount(afterEach)

const WIN_11: Box = { x: 100, y: 100, w: 300, h: 200 }
const DISPLAY: Box = { x: 0, y: 0, w: 800, h: 500 }
const flashText = (o: Overlay) => (o.wrapper.find('.flash').exists() ? o.wrapper.find('.flash').text() : '')
const marks = (o: Overlay) =>
  o.wrapper.findAll('.pick').map((m) => [Number(m.attributes('data-pick')), Number(m.find('.badge').text())])

async function handleDrag(o: Overlay, name: string, to: [number, number]): Promise<void> {
  const handle = o.wrapper.find(`[data-handle="${name}"]`).element
  handle.dispatchEvent(new MouseEvent('mousedown', { button: 0, bubbles: true, cancelable: true }))
  mouse(o, 'mousemove', to[0], to[1])
  mouse(o, 'mouseup', to[0], to[1])
  await flushPromises()
}

describe('choosing a region in "shot"', () => {
  const rows: [string, [number, number][], Box | null][] = [
    ['a drag of 3 × 300 on a window takes that window', [[150, 150], [153, 450]], WIN_11],
    ['a drag of 3 × 300 where no window is takes the display', [[20, 20], [23, 320]], DISPLAY],
    ['a click on a window takes exactly its rectangle', [[150, 150]], WIN_11],
    ['a click on a window reaching past the display keeps its rectangle as sent', [[10, 450]], { x: -40, y: 400, w: 200, h: 200 }],
    ['a drag of 4 × 4 takes that region', [[20, 20], [24, 24]], { x: 20, y: 20, w: 4, h: 4 }],
    ['a drag out of the display is cut to it', [[700, 400], [900, 600]], { x: 700, y: 400, w: 100, h: 100 }],
  ]
  it.each(rows)('%s', async (_name, points, box) => {
    const o = await mountOverlay()
    await drag(o, points)
    expect(o.session.mode.value).toBe('edit')
    expect(o.session.selection.value).toEqual(box)
    expect(sent(o.core, 'snip_focus')).toEqual([{ i: 0, seq: 7 }])
  })

  it('a pointer 3 units from the press draws no region yet; 3.5 does, and it stays when coming back', async () => {
    const o = await mountOverlay()
    mouse(o, 'mousedown', 100, 100)
    mouse(o, 'mousemove', 103, 97)
    await flushPromises()
    expect(o.session.selection.value).toBeNull()
    mouse(o, 'mousemove', 103.5, 100)
    expect(o.session.selection.value).toEqual({ x: 100, y: 100, w: 3.5, h: 0 })
    mouse(o, 'mousemove', 101, 101)
    expect(o.session.selection.value).toEqual({ x: 100, y: 100, w: 1, h: 1 })
  })

  it('a region starts again from a press outside it while there are no shapes', async () => {
    const o = await mountOverlay()
    await drag(o, [[100, 100], [200, 200]])
    await drag(o, [[300, 300], [400, 420]])
    expect(o.session.mode.value).toBe('edit')
    expect(o.session.selection.value).toEqual({ x: 300, y: 300, w: 100, h: 120 })
  })
})

describe('regions for text recognition and translation', () => {
  const rows: [string, SnipPayload['purpose'], [number, number][], Box | null][] = [
    ['ocr: a drag of 3 × 300 does nothing', 'ocr', [[100, 100], [103, 400]], null],
    ['ocr: a click does nothing', 'ocr', [[150, 150]], null],
    ['ocr: a drag of 3.9 × 100 does nothing', 'ocr', [[100, 100], [103.9, 200]], null],
    ['ocr: a drag of 4 × 4 sends the region', 'ocr', [[100, 100], [104, 104]], { x: 100, y: 100, w: 4, h: 4 }],
    ['translate: a drag sends the region', 'translate', [[300, 200], [100, 100]], { x: 100, y: 100, w: 200, h: 100 }],
  ]
  it.each(rows)('%s', async (_name, purpose, points, region) => {
    const o = await mountOverlay(payload({ purpose, windows: [] }))
    await drag(o, points)
    expect(sent(o.core, 'snip_done')).toEqual(region ? [{ i: 0, seq: 7, ...region }] : [])
    expect(o.session.selection.value).toBeNull()
    expect(o.session.mode.value).toBe('select')
  })

  it('after a too small drag the user may drag again', async () => {
    const o = await mountOverlay(payload({ purpose: 'ocr', windows: [] }))
    await drag(o, [[100, 100], [102, 300]])
    await drag(o, [[100, 100], [200, 300]])
    expect(sent(o.core, 'snip_done')).toEqual([{ i: 0, seq: 7, x: 100, y: 100, w: 100, h: 200 }])
  })
})

describe('hover box', () => {
  const rows: [string, Partial<SnipPayload>, { ctrl?: boolean }, [number, number], Box | null][] = [
    ['shot: the window under the pointer', {}, {}, [150, 150], WIN_11],
    ['shot: the display where no window is', {}, {}, [20, 20], DISPLAY],
    ['shot with Ctrl: the window only', {}, { ctrl: true }, [20, 20], null],
    ['multi: the window only', { start: 'multi' }, {}, [20, 20], null],
    ['multi: over a window', { start: 'multi' }, {}, [150, 150], WIN_11],
    ['preset: the preset box centred on the pointer', { start: 'preset', presets: [[400, 300]] }, {}, [400, 250], { x: 300, y: 175, w: 200, h: 150 }],
    ['record: the window under the pointer', { purpose: 'record' }, {}, [150, 150], WIN_11],
    ['frame: the window under the pointer', { purpose: 'frame' }, {}, [150, 150], WIN_11],
    ['frame: nothing where no window is', { purpose: 'frame' }, {}, [20, 20], null],
    ['color: none', { purpose: 'color' }, {}, [150, 150], null],
    ['translate: none', { purpose: 'translate' }, {}, [150, 150], null],
  ]
  it.each(rows)('%s', async (_name, change, mods, [x, y], box) => {
    const o = await mountOverlay(payload(change))
    mouse(o, 'mousemove', x, y, mods)
    await flushPromises()
    expect(o.session.hover.value).toEqual(box)
  })
})

describe('preset sizes', () => {
  const three: [number, number][] = [[400, 300], [800, 600], [1280, 720]]

  it.each<[string, [number, number][], [number, number], Box]>([
    ['a click places the preset box, in points at scale 2', [[400, 300]], [400, 250], { x: 300, y: 175, w: 200, h: 150 }],
    ['near an edge the box is pushed inside', [[400, 300]], [790, 10], { x: 600, y: 0, w: 200, h: 150 }],
    ['a preset larger than the display is cut to it', [[4000, 3000]], [400, 250], DISPLAY],
    ['without presets the box is 400 × 300 pixels', [], [400, 250], { x: 300, y: 175, w: 200, h: 150 }],
  ])('%s', async (_name, presets, [x, y], box) => {
    const o = await mountOverlay(payload({ start: 'preset', presets }))
    await click(o, x, y)
    expect(o.session.selection.value).toEqual(box)
    expect(o.session.mode.value).toBe('edit')
  })

  it('Tab cycles 1, 2, 3, 1 and Shift+Tab goes back', async () => {
    const o = await mountOverlay(payload({ start: 'preset', presets: three }))
    const seen: number[] = []
    for (let n = 0; n < 3; n++) {
      const event = await press('Tab')
      expect(event.defaultPrevented).toBe(true)
      seen.push(o.session.presetIndex.value + 1)
    }
    expect(seen).toEqual([2, 3, 1])
    await press('Tab', { shift: true })
    expect(o.session.presetIndex.value).toBe(2)
  })

  it.each<[string, string, number]>([
    ['"2" chooses the second preset', '2', 1],
    ['"3" chooses the third', '3', 2],
    ['"4" with three presets changes nothing', '4', 0],
    ['"0" changes nothing', '0', 0],
  ])('%s', async (_name, digit, index) => {
    const o = await mountOverlay(payload({ start: 'preset', presets: three }))
    await press(digit)
    expect(o.session.presetIndex.value).toBe(index)
  })

  it('the hover box follows the switched size at the pointer', async () => {
    const o = await mountOverlay(payload({ start: 'preset', presets: three }))
    mouse(o, 'mousemove', 400, 250)
    await press('2')
    expect(o.session.hover.value).toEqual({ x: 200, y: 100, w: 400, h: 300 })
  })

  it('one preset: Tab is left alone', async () => {
    const o = await mountOverlay(payload({ start: 'preset', presets: [[400, 300]] }))
    const event = await press('Tab')
    expect(event.defaultPrevented).toBe(false)
    expect(o.session.presetIndex.value).toBe(0)
  })
})

describe('picking and combining windows', () => {
  async function pickTwo(o: Overlay): Promise<void> {
    await click(o, 150, 150, { ctrl: true })
    await click(o, 600, 100, { ctrl: true })
  }

  it('Ctrl-clicks pick windows, numbered in pick order; a second click unpicks and the numbers close up', async () => {
    const o = await mountOverlay()
    o.core.answer('snip_pick', new CoreFailure('offline'))
    await pickTwo(o)
    expect(sent(o.core, 'snip_pick')).toEqual([{ seq: 7, id: 11 }, { seq: 7, id: 12 }])
    expect(marks(o)).toEqual([[11, 1], [12, 2]])
    await click(o, 150, 150, { ctrl: true })
    expect(marks(o)).toEqual([[12, 1]])
    expect(o.session.mode.value).toBe('select')
  })

  it("the core's answer replaces the local list", async () => {
    const o = await mountOverlay()
    o.core.answer('snip_pick', () => [13, 11])
    await click(o, 150, 150, { ctrl: true })
    expect(o.session.picks.value).toEqual([13, 11])
  })

  it.each<[string, unknown, string, number[]]>([
    ['of the session while choosing takes the list', { seq: 7, ids: [12, 11] }, 'select', [12, 11]],
    ['of another session is ignored', { seq: 6, ids: [12] }, 'select', []],
    ['in the edit mode is ignored', { seq: 7, ids: [12] }, 'edit', []],
  ])('"snip:picked" %s', async (_name, event, mode, picks) => {
    const o = await mountOverlay()
    if (mode === 'edit') o.session.enterEdit({ x: 0, y: 0, w: 50, h: 50 })
    emit('snip:picked', event)
    await flushPromises()
    expect(o.session.picks.value).toEqual(picks)
  })

  it('releasing Ctrl combines the picks into the subject shown over a checkerboard', async () => {
    const o = await mountOverlay()
    o.core.answer('snip_pick', (args: Record<string, unknown>) => (args.id === 11 ? [11] : [11, 12]))
    o.core.answer('snip_windows', () => ({ x: 40, y: 30, w: 720, h: 440 }))
    await pickTwo(o)
    key('keyup', 'Control')
    await flushPromises()
    expect(sent(o.core, 'snip_windows')).toEqual([{ i: 0, seq: 7, ids: [11, 12] }])
    expect(o.images.fetched).toContain(imageAddress('subject', '7-1'))
    expect(o.session.mode.value).toBe('edit')
    expect(o.session.selection.value).toEqual({ x: 40, y: 30, w: 720, h: 440 })
    expect(o.session.picks.value).toEqual([])
    expect(o.session.useSubject.value).toBe(true)
    expect(o.session.checker.value).toBe(true)
    expect(o.session.capturing.value).toBe(false)
  })

  it('a picked window that closed before the shot is left out with a note', async () => {
    const o = await mountOverlay()
    o.core.answer('snip_pick', (args: Record<string, unknown>) => (args.id === 11 ? [11] : [11, 12]))
    o.core.answer('snip_windows', () => ({ x: 40, y: 30, w: 300, h: 200, left: 1 }))
    await pickTwo(o)
    key('keyup', 'Control')
    await flushPromises()
    expect(o.session.mode.value).toBe('edit')
    expect(flashText(o)).toBe('desktop.shot.pickGone')
  })

  it('each combining has its own image address', async () => {
    const o = await mountOverlay()
    o.core.answer('snip_windows', () => ({ x: 40, y: 30, w: 720, h: 440 }))
    await click(o, 150, 150, { ctrl: true })
    key('keyup', 'Control')
    await flushPromises()
    o.session.backToSelect()
    await click(o, 150, 150, { ctrl: true })
    key('keyup', 'Control')
    await flushPromises()
    const subjects = o.images.fetched.filter((u) => u.includes('subject'))
    expect(new Set(subjects).size).toBe(2)
  })

  it('a pointer move without Ctrl combines the picks too', async () => {
    const o = await mountOverlay()
    o.core.answer('snip_windows', () => ({ x: 40, y: 30, w: 720, h: 440 }))
    await click(o, 150, 150, { ctrl: true })
    mouse(o, 'mousemove', 10, 10)
    await flushPromises()
    expect(sent(o.core, 'snip_windows')).toHaveLength(1)
  })

  it('with no picks, releasing Ctrl does nothing', async () => {
    const o = await mountOverlay()
    key('keyup', 'Control')
    await flushPromises()
    expect(sent(o.core, 'snip_windows')).toEqual([])
  })

  it('start "multi": plain clicks pick, Ctrl release does not combine, Return does', async () => {
    const o = await mountOverlay(payload({ start: 'multi' }))
    o.core.answer('snip_pick', (args: Record<string, unknown>) => (args.id === 11 ? [11] : [11, 12]))
    o.core.answer('snip_windows', () => ({ x: 40, y: 30, w: 720, h: 440 }))
    await click(o, 150, 150)
    await click(o, 600, 100)
    mouse(o, 'mousemove', 10, 10)
    key('keyup', 'Control')
    await flushPromises()
    expect(sent(o.core, 'snip_windows')).toEqual([])
    await press('Enter')
    expect(sent(o.core, 'snip_windows')).toEqual([{ i: 0, seq: 7, ids: [11, 12] }])
  })

  it('a failed combining flashes, keeps the picks and stays choosing', async () => {
    const o = await mountOverlay()
    o.core.answer('snip_pick', (args: Record<string, unknown>) => (args.id === 11 ? [11] : [11, 12]))
    o.core.answer('snip_windows', new CoreFailure('no windows'))
    await pickTwo(o)
    key('keyup', 'Control')
    await flushPromises()
    expect(flashText(o)).toBe('desktop.shot.failed')
    expect(o.session.picks.value).toEqual([11, 12])
    expect(o.session.mode.value).toBe('select')
    expect(o.session.capturing.value).toBe(false)
  })

  it('in the fast mode a failed capture while combining flashes and keeps the picks', async () => {
    const o = await mountOverlay(payload({ start: 'live' }))
    o.core.answer('snip_grab', new CoreFailure('capture failed'))
    await click(o, 150, 150, { ctrl: true })
    key('keyup', 'Control')
    await flushPromises()
    expect(flashText(o)).toBe('desktop.shot.failed')
    expect(sent(o.core, 'snip_windows')).toEqual([])
    expect(o.session.picks.value).toEqual([11])
  })

  it('picks are emptied when another display takes the focus', async () => {
    const o = await mountOverlay()
    await click(o, 150, 150, { ctrl: true })
    emit('snip:focus', { i: 1, seq: 7 })
    await flushPromises()
    expect(marks(o)).toEqual([])
  })
})

describe('framing a window', () => {
  it('a click on a window sends it and keeps capturing', async () => {
    const o = await mountOverlay(payload({ purpose: 'frame' }))
    await click(o, 600, 100)
    expect(sent(o.core, 'snip_frame')).toEqual([{ i: 0, seq: 7, id: 12 }])
    expect(o.session.capturing.value).toBe(true)
    expect(o.wrapper.find('.tip').text()).toBe('desktop.shot.working')
    await click(o, 150, 150)
    expect(sent(o.core, 'snip_frame')).toHaveLength(1)
  })

  it('a click where no window is does nothing', async () => {
    const o = await mountOverlay(payload({ purpose: 'frame' }))
    await click(o, 20, 20)
    expect(sent(o.core, 'snip_frame')).toEqual([])
    expect(o.session.capturing.value).toBe(false)
  })

  it('a failure flashes and the user may click again', async () => {
    const o = await mountOverlay(payload({ purpose: 'frame' }))
    o.core.answer('snip_frame', new CoreFailure('no window'))
    await click(o, 600, 100)
    expect(flashText(o)).toBe('desktop.shot.failed')
    expect(o.session.capturing.value).toBe(false)
    await click(o, 150, 150)
    expect(sent(o.core, 'snip_frame').map((a) => a.id)).toEqual([12, 11])
  })
})

describe('adjusting the region', () => {
  async function editing(o: Overlay, box: Box = { x: 200, y: 100, w: 200, h: 100 }): Promise<void> {
    await drag(o, [[box.x, box.y], [box.x + box.w, box.y + box.h]])
    o.session.useSubject.value = true
  }

  it.each<[string, [number, number][], Box]>([
    ['a drag inside moves it', [[250, 150], [300, 170]], { x: 250, y: 120, w: 200, h: 100 }],
    ['it never leaves the display', [[250, 150], [900, -100]], { x: 600, y: 0, w: 200, h: 100 }],
  ])('%s and switches to the display image', async (_name, points, box) => {
    const o = await mountOverlay()
    await editing(o)
    await drag(o, points)
    expect(o.session.selection.value).toEqual(box)
    expect(o.session.useSubject.value).toBe(false)
  })

  it.each<[string, string, [number, number], Box]>([
    ['"se" follows the pointer', 'se', [500, 300], { x: 200, y: 100, w: 300, h: 200 }],
    ['"w" past the right edge swaps the edges', 'w', [450, 150], { x: 400, y: 100, w: 50, h: 100 }],
    ['"n" past the bottom swaps the edges', 'n', [300, 260], { x: 200, y: 200, w: 200, h: 60 }],
    ['"e" beyond the display stops at its edge', 'e', [1200, 150], { x: 200, y: 100, w: 600, h: 100 }],
  ])('resize: %s', async (_name, handle, to, box) => {
    const o = await mountOverlay()
    await editing(o)
    await handleDrag(o, handle, to)
    expect(o.session.selection.value).toEqual(box)
    expect(o.session.useSubject.value).toBe(false)
    expect(o.session.mode.value).toBe('edit')
  })

  it('shows eight handles on the outline, each with its resize cursor', async () => {
    const o = await mountOverlay()
    await editing(o)
    const handles = o.wrapper.findAll('.handle')
    expect(handles.map((h) => h.attributes('data-handle'))).toEqual(['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'])
    expect(handles[4]?.attributes('style')).toContain('left: 200px; top: 100px; cursor: se-resize')
  })

  it.each<[string, string, boolean, Box]>([
    ['ArrowRight moves 1', 'ArrowRight', false, { x: 201, y: 100, w: 200, h: 100 }],
    ['Shift+ArrowUp moves 10', 'ArrowUp', true, { x: 200, y: 90, w: 200, h: 100 }],
    ['ArrowLeft at the left edge stays inside', 'ArrowLeft', true, { x: 0, y: 100, w: 200, h: 100 }],
  ])('nudge: %s', async (_name, arrow, shift, box) => {
    const o = await mountOverlay()
    await editing(o, arrow === 'ArrowLeft' ? { x: 5, y: 100, w: 200, h: 100 } : undefined)
    const event = await press(arrow, { shift })
    expect(event.defaultPrevented).toBe(true)
    expect(o.session.selection.value).toEqual(box)
    expect(o.session.useSubject.value).toBe(false)
  })

  it('Ctrl with an arrow does not nudge', async () => {
    const o = await mountOverlay()
    await editing(o)
    await press('ArrowRight', { ctrl: true })
    expect(o.session.selection.value).toEqual({ x: 200, y: 100, w: 200, h: 100 })
  })

  it('a right click in the edit mode without shapes goes back to choosing', async () => {
    const o = await mountOverlay()
    await editing(o)
    await click(o, 300, 150, { button: 2 })
    expect(o.session.mode.value).toBe('select')
    expect(o.session.selection.value).toBeNull()
    expect(o.session.useSubject.value).toBe(false)
    expect(sent(o.core, 'snip_cancel')).toEqual([])
  })

  it('with shapes, neither a right click nor a press outside leaves the region', async () => {
    const o = await mountOverlay()
    o.session.attachEditor({ hasShapes: () => true })
    await editing(o)
    await click(o, 300, 150, { button: 2 })
    await drag(o, [[600, 400], [700, 450]])
    expect(o.session.mode.value).toBe('edit')
    expect(o.session.selection.value).toEqual({ x: 200, y: 100, w: 200, h: 100 })
  })
})

describe('the editing seam', () => {
  it('keys of the edit mode go to the editor first; arrows move a selected shape instead of the region', async () => {
    const o = await mountOverlay()
    const editKey = vi.fn((e: KeyboardEvent) => e.key === '1')
    const moveSelectedShape = vi.fn(() => true)
    o.session.attachEditor({ editKey, moveSelectedShape })
    await drag(o, [[200, 100], [400, 200]])
    await press('1')
    await press('ArrowDown', { shift: true })
    expect(editKey).toHaveBeenCalledTimes(2)
    expect(moveSelectedShape).toHaveBeenCalledWith(0, 10)
    expect(o.session.selection.value).toEqual({ x: 200, y: 100, w: 200, h: 100 })
  })

  it('while a text is edited every key but Escape goes to the text editor', async () => {
    const o = await mountOverlay()
    const textKey = vi.fn()
    o.session.attachEditor({ textEditing: () => true, textKey })
    await drag(o, [[200, 100], [400, 200]])
    await press('Enter', { ctrl: true })
    await press('ArrowLeft')
    await press('Escape')
    expect(textKey.mock.calls.map((c) => [(c[0] as KeyboardEvent).key, c[1]])).toEqual([
      ['Enter', true],
      ['ArrowLeft', false],
    ])
    expect(sent(o.core, 'snip_cancel')).toHaveLength(1)
  })

  it.each<[string, SnipPayload['purpose'], 'key' | 'press', boolean[]]>([
    ['"c" in "shot" copies and stays', 'shot', 'key', [false]],
    ['"c" in "color" copies and closes', 'color', 'key', [true]],
    ['a press in "color" copies and closes', 'color', 'press', [true]],
    ['"c" in "ocr" does nothing', 'ocr', 'key', []],
  ])('colour copy: %s', async (_name, purpose, how, calls) => {
    const o = await mountOverlay(payload({ purpose }))
    const copyColor = vi.fn()
    o.session.attachEditor({ copyColor })
    if (how === 'key') await press('c')
    else await click(o, 100, 100)
    expect(copyColor.mock.calls.map((c) => c[0])).toEqual(calls)
  })

  it('Ctrl with any key in "shot" has its default action prevented', async () => {
    await mountOverlay()
    const event = await press('s', { ctrl: true })
    expect(event.defaultPrevented).toBe(true)
  })

  it('a press the editor takes starts no region move', async () => {
    const o = await mountOverlay()
    const editPress = vi.fn(() => true)
    o.session.attachEditor({ editPress })
    await drag(o, [[200, 100], [400, 200]])
    mouse(o, 'mousedown', 300, 150)
    expect(editPress).toHaveBeenCalledWith(expect.objectContaining({ x: 300, y: 150 }), true)
    expect(o.session.drag.value).toBeNull()
  })
})
