// The overlay page with its screenshot editor attached: drawing, outputs, colours, the text
// field, the toolbar and the magnifier, driven through the page's own events.
import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeCanvas, opsNamed, type FakeCanvases, type FakeContext } from '../annot/fakeCanvas'
import { settle } from '../ipc/fakeCore'
import { CoreFailure, drag, emit, key, mountOverlay, mouse, payload, press, sent, type Overlay } from './testing'

enableAutoUnmount(afterEach)

const en = {
  desktop: {
    shot: {
      copied: 'Copied',
      failed: 'Failed',
      saveFailed: 'Not saved: {reason}',
      colorCopied: 'Copied {c}',
      save: 'Save',
      copy: 'Copy',
      magC: 'Press C to copy the color',
      magClick: 'Click to copy the color',
    },
  },
}

let canvases: FakeCanvases
beforeEach(() => {
  canvases = installFakeCanvas()
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(0), 0))
  vi.stubGlobal('cancelAnimationFrame', (id: number) => clearTimeout(id))
  localStorage.clear()
})
afterEach(() => vi.unstubAllGlobals())

// Encoding and the raw-body fetch finish on timers.
async function settled(): Promise<void> {
  for (let i = 0; i < 6; i++) {
    await settle()
    await flushPromises()
  }
}

// The default payload: an 800 × 500 display of 1600 × 1000 pixels (scale 2).
const REGION = { x: 420, y: 360, w: 200, h: 100 }

async function editing(change: Parameters<typeof payload>[0] = {}): Promise<Overlay> {
  const o = await mountOverlay(payload(change), undefined, en)
  await drag(o, [
    [REGION.x, REGION.y],
    [REGION.x + REGION.w, REGION.y + REGION.h],
  ])
  expect(o.session.mode.value).toBe('edit')
  expect(o.session.selection.value).toEqual(REGION)
  return o
}

const outputs = (o: Overlay) => o.core.raw.filter((r) => r.url.endsWith('/shot_output'))
const shotCanvas = (w: number, h: number): FakeContext | undefined =>
  canvases.contexts.filter((c) => c.canvas.width === w && c.canvas.height === h && !c.canvas.isConnected).pop()
const layerContext = (o: Overlay) => canvases.contextOf(o.wrapper.find('canvas.annot-layer').element as HTMLCanvasElement)

async function rectangle(o: Overlay): Promise<void> {
  await press('1')
  await drag(o, [
    [440, 380],
    [470, 400],
    [500, 420],
  ])
}

describe('drawing and finishing in the overlay', () => {
  it('"1", a drawn rectangle, Enter: one copy output with box and stamp headers; the PNG has the red outline at full resolution', async () => {
    const o = await editing()
    await rectangle(o)
    await settled()
    expect(opsNamed(layerContext(o)!, 'strokeRect')).toContainEqual(['strokeRect', 440, 380, 60, 40])
    await press('Enter')
    await settled()
    const [out, ...more] = outputs(o)
    expect(more).toEqual([])
    expect(out.headers['x-action']).toBe('copy')
    expect(out.headers['x-box']).toBe('{"i":0,"seq":7,"x":420,"y":360,"w":200,"h":100}')
    expect(out.headers['x-stamp']).toMatch(/^\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d$/)
    expect(new TextDecoder().decode(out.body)).toBe('png 400x200')
    const shot = shotCanvas(400, 200)!
    expect(opsNamed(shot, 'drawImage')[0].slice(2)).toEqual([840, 720, 400, 200, 420, 360, 200, 100])
    expect(opsNamed(shot, 'strokeRect')).toEqual([['strokeRect', 440, 380, 60, 40]])
    expect(shot.ops).toContainEqual(['=strokeStyle', '#ff3b30'])
    expect(o.session.exporting.value).toBe(false)
  })

  it.each([
    ['Enter', {}, 'copy'],
    [' ', {}, 'save'],
    ['s', { ctrl: true }, 'saveAs'],
    ['c', { ctrl: true }, 'copyKeep'],
  ])('the key %j with %j outputs with the action %s', async (k, mods, action) => {
    const o = await editing()
    await press(k, mods)
    await settled()
    expect(outputs(o).map((r) => r.headers['x-action'])).toEqual([action])
    expect(sent(o.core, 'snip_cancel')).toEqual([])
  })

  it('Ctrl+C flashes "Copied" and keeps editing; Enter afterwards copies again', async () => {
    const o = await editing()
    await rectangle(o)
    await press('c', { ctrl: true })
    await settled()
    expect(o.wrapper.find('.flash').text()).toBe('Copied')
    expect(o.session.mode.value).toBe('edit')
    await press('Enter')
    await settled()
    expect(outputs(o).map((r) => r.headers['x-action'])).toEqual(['copyKeep', 'copy'])
  })

  it('a double-click inside the region with no tool outputs "done"; on a text it opens the text instead', async () => {
    const o = await editing()
    mouse(o, 'dblclick', 500, 400)
    await settled()
    expect(outputs(o).map((r) => r.headers['x-action'])).toEqual(['done'])

    await press('7')
    mouse(o, 'mousedown', 440, 380)
    mouse(o, 'mouseup', 440, 380)
    await flushPromises()
    await o.wrapper.find('textarea.annot-text').setValue('hello')
    await press('Enter', { ctrl: true })
    await press('7')
    expect(o.wrapper.find('textarea.annot-text').exists()).toBe(false)
    mouse(o, 'dblclick', 446, 388)
    await settled()
    expect(o.wrapper.find('textarea.annot-text').exists()).toBe(true)
    expect((o.wrapper.find('textarea.annot-text').element as HTMLTextAreaElement).value).toBe('hello')
    expect(outputs(o)).toHaveLength(1)
  })

  // WebKit numbers the clicks of one web view (`detail`), and the view outlives its sessions: the region
  // drag of session 8 follows the drag of session 7.
  it.each([
    ['its first click fell in the previous session', 2, [], []],
    ['a fresh double click follows that', 2, [1, 2], ['done']],
    ['its first click was the region drag of this session', 1, [2], ['done']],
  ])('a double click in the next session where %s (drag %i, clicks %j) outputs %j', async (_name, dragDetail, clicks, expected) => {
    const o = await editing()
    emit('snip:show', payload({ seq: 8 }))
    await settled()
    mouse(o, 'mousedown', REGION.x, REGION.y, { detail: dragDetail })
    mouse(o, 'mousemove', REGION.x + REGION.w, REGION.y + REGION.h)
    mouse(o, 'mouseup', REGION.x + REGION.w, REGION.y + REGION.h, { detail: dragDetail })
    await flushPromises()
    expect(o.session.mode.value).toBe('edit')
    for (const detail of clicks) {
      mouse(o, 'mousedown', 500, 400, { detail })
      mouse(o, 'mouseup', 500, 400, { detail })
    }
    mouse(o, 'dblclick', 500, 400, { detail: 2 })
    await settled()
    expect(outputs(o).map((r) => r.headers['x-action'])).toEqual(expected)
  })

  it('an export that cannot be encoded flashes "Failed" and leaves the overlay usable: the next Enter outputs', async () => {
    const o = await editing()
    canvases.failEncode = true
    await press('Enter')
    await settled()
    expect(outputs(o)).toEqual([])
    expect(o.wrapper.find('.flash').text()).toBe('Failed')
    expect(o.session.exporting.value).toBe(false)
    expect(o.wrapper.find('.snip').classes()).not.toContain('busy')
    canvases.failEncode = false
    await press('Enter')
    await settled()
    expect(outputs(o).map((r) => r.headers['x-action'])).toEqual(['copy'])
  })

  it('a refused output says why, keeps the region and the user can output again', async () => {
    const o = await editing()
    o.core.answer('shot_output', () => new CoreFailure('disk full'))
    await press(' ')
    await settled()
    expect(o.wrapper.find('.flash').text()).toBe('Not saved: disk full')
    expect(o.wrapper.find('.snip.edit').exists()).toBe(true)
    expect(o.session.exporting.value).toBe(false)
    o.core.answer('shot_output', () => null)
    await press(' ')
    await settled()
    expect(outputs(o)).toHaveLength(2)
  })

  it('while an output runs, output keys, toolbar buttons and presses are ignored and the copy button spins', async () => {
    const o = await editing()
    await press('1')
    const go = o.core.hold('shot_output')
    await press('Enter')
    await settled()
    expect(o.session.exporting.value).toBe(true)
    expect(o.wrapper.find('.shot-toolbar .spinner').exists()).toBe(true)
    await press(' ')
    await o.wrapper.find('[data-act="copy"]').trigger('click')
    await drag(o, [
      [440, 380],
      [500, 420],
    ])
    await settled()
    expect(outputs(o)).toHaveLength(1)
    go()
    await settled()
    expect(o.session.exporting.value).toBe(false)
    await drag(o, [
      [440, 380],
      [500, 420],
    ])
    await press(' ')
    await settled()
    expect(outputs(o).map((r) => r.headers['x-action'])).toEqual(['copy', 'save'])
    expect(opsNamed(shotCanvas(400, 200)!, 'strokeRect')).toEqual([['strokeRect', 440, 380, 60, 40]])
  })
})

describe('the text field in the overlay', () => {
  it('Escape while a text is open cancels the capture and outputs nothing', async () => {
    const o = await editing()
    await press('7')
    mouse(o, 'mousedown', 450, 390)
    mouse(o, 'mouseup', 450, 390)
    await flushPromises()
    await o.wrapper.find('textarea.annot-text').setValue('draft')
    await press('Escape')
    await settled()
    expect(sent(o.core, 'snip_cancel')).toHaveLength(1)
    expect(outputs(o)).toEqual([])
  })

  it('typing into an open text chooses no tool and outputs nothing; Enter stays in the field', async () => {
    const o = await editing()
    await press('7')
    mouse(o, 'mousedown', 450, 390)
    mouse(o, 'mouseup', 450, 390)
    await flushPromises()
    for (const k of ['1', 'Enter', ' ', 'c']) await press(k)
    await settled()
    expect(outputs(o)).toEqual([])
    expect(sent(o.core, 'color_pick')).toEqual([])
    expect(o.wrapper.find('[data-tool="text"]').classes()).toContain('on')
    expect(o.wrapper.find('textarea.annot-text').exists()).toBe(true)
  })

  it('an open text is committed into the shot by Ctrl+Enter and then exported', async () => {
    const o = await editing()
    await press('7')
    mouse(o, 'mousedown', 450, 390)
    mouse(o, 'mouseup', 450, 390)
    await flushPromises()
    await o.wrapper.find('textarea.annot-text').setValue('note')
    await press('Enter', { ctrl: true })
    expect(o.wrapper.find('textarea.annot-text').exists()).toBe(false)
    await press('7')
    await press('Enter')
    await settled()
    expect(opsNamed(shotCanvas(400, 200)!, 'fillText').map((op) => op[1])).toEqual(['note'])
  })
})

describe('the toolbar in the overlay', () => {
  it('shows at once when a tool is chosen, and its presses never reach the overlay', async () => {
    const o = await editing()
    expect(o.wrapper.find('.shot-toolbar').exists()).toBe(false)
    await press('1')
    const button = o.wrapper.find('[data-tool="ellipse"]')
    expect(button.exists()).toBe(true)
    const down = new MouseEvent('mousedown', { clientX: 450, clientY: 390, button: 0, bubbles: true, cancelable: true })
    button.element.dispatchEvent(down)
    mouse(o, 'mousemove', 500, 430)
    button.element.dispatchEvent(new MouseEvent('mouseup', { clientX: 500, clientY: 430, bubbles: true }))
    button.element.dispatchEvent(new MouseEvent('dblclick', { clientX: 500, clientY: 430, bubbles: true }))
    await settled()
    expect(down.defaultPrevented).toBe(true)
    expect(o.session.drag.value).toBeNull()
    expect(o.session.selection.value).toEqual(REGION)
    expect(outputs(o)).toEqual([])
    await button.trigger('click')
    expect(o.wrapper.find('[data-tool="ellipse"]').classes()).toContain('on')
    await o.wrapper.find('[data-act="copy"]').trigger('click')
    await settled()
    expect(outputs(o).map((r) => r.headers['x-action'])).toEqual(['copy'])
  })

  it('undo and the cancel button act on the overlay', async () => {
    const o = await editing()
    await rectangle(o)
    expect(o.wrapper.find('[data-act="undo"]').attributes('disabled')).toBeUndefined()
    await o.wrapper.find('[data-act="undo"]').trigger('click')
    await settled()
    expect(opsNamed(layerContext(o)!, 'strokeRect').slice(-1)).not.toContainEqual(['strokeRect', 440, 380, 60, 40])
    await o.wrapper.find('[data-act="cancel"]').trigger('click')
    await flushPromises()
    expect(sent(o.core, 'snip_cancel')).toHaveLength(1)
  })

  it('a shape keeps the region: a press outside with shapes does not go back to choosing', async () => {
    const o = await editing()
    await rectangle(o)
    await press('1')
    await drag(o, [
      [50, 50],
      [90, 90],
    ])
    expect(o.session.mode.value).toBe('edit')
    expect(o.session.selection.value).toEqual(REGION)
  })
})

describe('colours and the magnifier in the overlay', () => {
  it.each([
    ['shot, choosing: copies and flashes, the overlay stays', 'shot', 'c', false],
    ['shot, editing: the same', 'shot', 'edit', false],
    ['colour purpose, key C: copies and closes', 'color', 'c', true],
    ['colour purpose, a click: copies and closes', 'color', 'click', true],
  ])('%s', async (_name, purpose, how, close) => {
    canvases.pixel = [255, 0, 0, 255]
    const o = how === 'edit' ? await editing({ opts: { colorFormat: 'hsl' } }) : await mountOverlay(payload({ purpose: purpose as 'shot', opts: { colorFormat: 'hsl' } }), undefined, en)
    mouse(o, 'mousemove', 30, 40)
    if (how === 'click') {
      mouse(o, 'mousedown', 30, 40)
      mouse(o, 'mouseup', 30, 40)
    } else {
      key('keydown', 'c')
    }
    await settled()
    expect(sent(o.core, 'color_pick')).toEqual([{ text: 'hsl(0, 100%, 50%)', hex: '#FF0000', close }])
    expect(o.wrapper.find('.flash').exists() ? o.wrapper.find('.flash').text() : '').toBe(close ? '' : 'Copied hsl(0, 100%, 50%)')
    expect(outputs(o)).toEqual([])
  })

  it('C before the first pointer move does nothing', async () => {
    const o = await mountOverlay(payload(), undefined, en)
    await press('c')
    expect(sent(o.core, 'color_pick')).toEqual([])
  })

  it('the magnifier shows while choosing, hides in the edit mode and returns while a handle is dragged', async () => {
    const o = await mountOverlay(payload(), undefined, en)
    expect(o.wrapper.find('.magnifier').exists()).toBe(false)
    mouse(o, 'mousemove', 100, 60)
    await flushPromises()
    expect(o.wrapper.find('.magnifier .pos').text()).toBe('200, 120')
    await drag(o, [
      [REGION.x, REGION.y],
      [REGION.x + REGION.w, REGION.y + REGION.h],
    ])
    expect(o.wrapper.find('.magnifier').exists()).toBe(false)
    const handle = o.wrapper.find('[data-handle="se"]')
    handle.element.dispatchEvent(new MouseEvent('mousedown', { clientX: 620, clientY: 460, button: 0, bubbles: true, cancelable: true }))
    mouse(o, 'mousemove', 640, 470)
    await flushPromises()
    expect(o.wrapper.find('.magnifier .pos').text()).toBe('1280, 940 · 440 × 220')
  })
})

describe('a combined subject in the overlay', () => {
  it('shows over a checkerboard on the layer until the region is moved', async () => {
    const o = await mountOverlay(payload(), undefined, en)
    o.images.sizes.set('subject', [1440, 880])
    o.core.answer('snip_windows', () => ({ x: 40, y: 30, w: 720, h: 440 }))
    mouse(o, 'mousedown', 150, 150, { ctrl: true })
    mouse(o, 'mouseup', 150, 150, { ctrl: true })
    await flushPromises()
    key('keyup', 'Control')
    await settled()
    const layer = o.wrapper.find('canvas.annot-layer')
    expect(layer.classes()).toContain('checker')
    const subject = o.session.subjectImage.value
    expect(opsNamed(layerContext(o)!, 'drawImage')).toContainEqual(['drawImage', subject, 40, 30, 720, 440])
    await drag(o, [
      [300, 300],
      [310, 300],
    ])
    await settled()
    expect(o.wrapper.find('canvas.annot-layer').classes()).not.toContain('checker')
  })

  it('a new session drops the shapes, the tool and the open text', async () => {
    const o = await editing()
    await rectangle(o)
    await press('7')
    emit('snip:show', payload({ seq: 8 }))
    await settled()
    expect(o.session.activeTool.value).toBeNull()
    await drag(o, [
      [10, 10],
      [100, 100],
    ])
    await press('Enter')
    await settled()
    const shot = shotCanvas(180, 180)!
    expect(opsNamed(shot, 'strokeRect')).toEqual([])
  })
})
