import { enableAutoUnmount, flushPromises } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { RecordOpts } from '../payload'
import { CoreFailure, drag, emit, mountOverlay, mouse, payload, press, sent, type Overlay } from '../testing'
import { CAM_REST_MS } from './recordOverlay'

enableAutoUnmount(afterEach)
afterEach(() => vi.useRealTimers())

const en = {
  desktop: {
    rec: {
      camNoPermission: 'no access',
      camNoDevice: 'no camera',
      camFailed: 'camera failed',
      tipSelect: 'select tip',
      tipEdit: 'edit tip',
    },
  },
}

const recOpts = (change: Partial<RecordOpts> = {}): RecordOpts => ({
  sys: false,
  mic: true,
  clicks: false,
  camera: false,
  clicksOk: true,
  cameraOk: true,
  ...change,
})

const recPayload = (rec: Partial<RecordOpts> = {}, seq = 7) =>
  payload({ seq, purpose: 'record', start: 'live', windows: [], opts: { toolbarDelay: 0, record: recOpts(rec) } })

async function overlay(rec: Partial<RecordOpts> = {}): Promise<Overlay> {
  const o = await mountOverlay(recPayload(rec), '/index.html?view=snip&i=0', en)
  o.core.answer('snip_record', null)
  o.core.answer('snip_cam', null)
  return o
}

// A region from (100, 100) to (300, 250), then the bar.
async function select(o: Overlay, from: [number, number] = [100, 100], to: [number, number] = [300, 250]): Promise<void> {
  await drag(o, [from, to])
  await new Promise((resolve) => setTimeout(resolve, 5))
  await flushPromises()
}

const click = async (o: Overlay, selector: string) => {
  await o.wrapper.find(selector).trigger('click')
  await flushPromises()
}
const flashText = (o: Overlay) => (o.wrapper.find('.flash').exists() ? o.wrapper.find('.flash').text() : '')
const camSent = (o: Overlay) => sent(o.core, 'snip_cam')

describe('record options and starting', () => {
  it('takes the switches from the payload and sends them with the selection', async () => {
    const o = await overlay()
    await select(o)
    expect(o.wrapper.findAll('[data-switch].on').map((b) => b.attributes('data-switch'))).toEqual(['mic'])
    await click(o, '[data-switch="sys"]')
    await click(o, '[data-act="start"]')
    expect(sent(o.core, 'snip_record')).toEqual([
      { i: 0, seq: 7, x: 100, y: 100, w: 200, h: 150, sys: true, mic: true, clicks: false, camera: false },
    ])
  })

  it('without click rings on offer the switch is absent and the stored value is still sent', async () => {
    const o = await overlay({ clicksOk: false, clicks: true })
    await select(o)
    expect(o.wrapper.find('[data-switch="clicks"]').exists()).toBe(false)
    await click(o, '[data-act="start"]')
    expect(sent(o.core, 'snip_record')[0]).toMatchObject({ clicks: true })
  })

  it('the whole-screen button records the whole overlay window', async () => {
    const o = await overlay()
    await select(o)
    await click(o, '[data-act="full"]')
    expect(sent(o.core, 'snip_record')[0]).toMatchObject({ x: 0, y: 0, w: 800, h: 500 })
  })

  it.each([
    ['Return with no selection records the whole screen', false, { x: 0, y: 0, w: 800, h: 500 }],
    ['Return with a selection records the selection', true, { x: 100, y: 100, w: 200, h: 150 }],
  ])('%s', async (_name, selecting, box) => {
    const o = await overlay()
    if (selecting) await select(o)
    await press('Enter')
    expect(sent(o.core, 'snip_record')).toHaveLength(1)
    expect(sent(o.core, 'snip_record')[0]).toMatchObject(box)
  })

  it.each([
    ['inside the selection records it', [150, 150], 1],
    ['outside the selection does nothing', [500, 400], 0],
  ] as const)('a double-click %s', async (_name, [x, y], count) => {
    const o = await overlay()
    await select(o)
    mouse(o, 'dblclick', x, y)
    await flushPromises()
    expect(sent(o.core, 'snip_record')).toHaveLength(count)
  })

  it('Escape cancels; other keys do nothing in this purpose', async () => {
    const o = await overlay()
    await select(o)
    for (const k of ['1', 'c', 's', 'ArrowLeft']) await press(k)
    expect(o.session.selection.value).toEqual({ x: 100, y: 100, w: 200, h: 150 })
    expect(o.core.commands().map((c) => c.cmd).filter((c) => c !== 'snip_focus' && c !== 'snip_current' && c !== 'snip_ready')).toEqual([])
    await press('Escape')
    expect(sent(o.core, 'snip_cancel')).toHaveLength(1)
  })

  it('the cancel button cancels the capture', async () => {
    const o = await overlay()
    await select(o)
    await click(o, '[data-act="cancel"]')
    expect(sent(o.core, 'snip_cancel')).toHaveLength(1)
    expect(sent(o.core, 'snip_record')).toHaveLength(0)
  })

  it('a failed start lets the user try again; a started one takes no second press', async () => {
    const o = await overlay()
    await select(o)
    o.core.answer('snip_record', () => new CoreFailure('invalid args'))
    await press('Enter')
    expect(o.session.exporting.value).toBe(false)
    expect(flashText(o)).toBe('')
    o.core.answer('snip_record', null)
    await press('Enter')
    await press('Enter')
    await click(o, '[data-act="start"]')
    expect(sent(o.core, 'snip_record')).toHaveLength(2)
  })

  it('nothing starts while the start is still answering', async () => {
    const o = await overlay()
    await select(o)
    const answer = o.core.hold('snip_record')
    await press('Enter')
    await press('Enter')
    answer()
    await flushPromises()
    expect(sent(o.core, 'snip_record')).toHaveLength(1)
  })

  it('the tip line reads the record purpose\'s texts', async () => {
    const o = await overlay()
    expect(o.wrapper.find('.tip').text()).toBe('select tip')
    await select(o)
    expect(o.wrapper.find('.tip').text()).toBe('edit tip')
  })
})

describe('camera bubble inside the selection', () => {
  const onBox = { i: 0, seq: 7, x: 100, y: 100, w: 200, h: 150, on: true }
  const offBox = { i: 0, seq: 7, x: 0, y: 0, w: 0, h: 0, on: false }

  it('switching the camera on shows the bubble after 60 ms of rest, and off sends one off request', async () => {
    const o = await overlay()
    await select(o)
    vi.useFakeTimers()
    await click(o, '[data-switch="camera"]')
    await vi.advanceTimersByTimeAsync(CAM_REST_MS - 1)
    expect(camSent(o)).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(camSent(o)).toEqual([onBox])
    await click(o, '[data-switch="camera"]')
    await vi.advanceTimersByTimeAsync(500)
    expect(camSent(o)).toEqual([onBox, offBox])
  })

  it('on and off again within 60 ms sends nothing at all', async () => {
    const o = await overlay()
    await select(o)
    vi.useFakeTimers()
    await click(o, '[data-switch="camera"]')
    await vi.advanceTimersByTimeAsync(30)
    await click(o, '[data-switch="camera"]')
    await vi.advanceTimersByTimeAsync(500)
    expect(camSent(o)).toEqual([])
  })

  it('a selection moving on sends nothing until it rests, then one request with where it rests', async () => {
    const o = await overlay()
    await select(o)
    vi.useFakeTimers()
    await click(o, '[data-switch="camera"]')
    await vi.advanceTimersByTimeAsync(500)
    expect(camSent(o)).toEqual([onBox])
    mouse(o, 'mousedown', 150, 150)
    for (let step = 1; step <= 10; step++) {
      mouse(o, 'mousemove', 150 + step * 5, 150)
      await vi.advanceTimersByTimeAsync(CAM_REST_MS - 10)
    }
    expect(camSent(o)).toHaveLength(1)
    mouse(o, 'mouseup', 200, 150)
    await vi.advanceTimersByTimeAsync(CAM_REST_MS)
    expect(camSent(o)).toEqual([onBox, { ...onBox, x: 150 }])
  })

  it('no bubble is asked for when the camera cannot be offered', async () => {
    const o = await overlay({ camera: true, cameraOk: false })
    await select(o)
    await new Promise((resolve) => setTimeout(resolve, CAM_REST_MS * 3))
    expect(camSent(o)).toEqual([])
    expect(o.wrapper.find('[data-switch="camera"]').exists()).toBe(false)
  })

  it.each([
    ['noCamera', 'no access'],
    ['noDevice', 'no camera'],
    ['unsupported', 'camera failed'],
    ['busy', 'camera failed'],
    ['gone', ''],
  ])('a failure %s shows "%s" and switches the camera off (except "gone")', async (code, message) => {
    const o = await overlay()
    o.core.answer('snip_cam', () => new CoreFailure(code))
    await select(o)
    vi.useFakeTimers()
    await click(o, '[data-switch="camera"]')
    await vi.advanceTimersByTimeAsync(CAM_REST_MS)
    expect(flashText(o)).toBe(message)
    expect(o.wrapper.find('[data-switch="camera"]').classes('on')).toBe(code === 'gone')
    if (message) {
      await vi.advanceTimersByTimeAsync(3990)
      expect(flashText(o)).toBe(message)
      await vi.advanceTimersByTimeAsync(10)
      expect(flashText(o)).toBe('')
    }
  })

  it.each([
    ['null while asked: camera off silently', true, null, false, ''],
    ['empty text while asked: camera off silently', true, '', false, ''],
    ['a text while asked: camera off with its message', true, 'noDevice', false, 'no camera'],
    ['while never asked: nothing changes', false, 'noDevice', true, ''],
  ] as const)('"cam:closed" %s', async (_name, asked, value, stillOn, message) => {
    const o = await overlay({ camera: true, cameraOk: asked })
    await select(o)
    await new Promise((resolve) => setTimeout(resolve, CAM_REST_MS * 2))
    await flushPromises()
    emit('cam:closed', value)
    await flushPromises()
    // With the camera not on offer the switch is hidden: read what the next start sends.
    await click(o, '[data-act="start"]')
    expect(sent(o.core, 'snip_record')[0]).toMatchObject({ camera: stillOn })
    expect(flashText(o)).toBe(message)
    expect(camSent(o).filter((c) => c.on === false)).toEqual([])
  })

  it('after a started recording the bubble is left for it even when the overlay leaves its edit state', async () => {
    const o = await overlay({ camera: true })
    await select(o)
    await new Promise((resolve) => setTimeout(resolve, CAM_REST_MS * 2))
    await flushPromises()
    expect(camSent(o)).toEqual([onBox])
    await press('Enter')
    o.session.backToSelect()
    await flushPromises()
    await new Promise((resolve) => setTimeout(resolve, CAM_REST_MS * 2))
    expect(camSent(o)).toEqual([onBox])
    expect(sent(o.core, 'snip_record')[0]).toMatchObject({ camera: true })
  })

  it('a new session\'s switches replace the old ones', async () => {
    const o = await overlay()
    emit('snip:show', recPayload({ sys: true, mic: false, clicks: true, camera: true }, 8))
    await flushPromises()
    await select(o)
    await click(o, '[data-act="start"]')
    expect(sent(o.core, 'snip_record')[0]).toMatchObject({ seq: 8, sys: true, mic: false, clicks: true, camera: true })
  })
})
