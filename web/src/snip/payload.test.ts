import { describe, expect, it } from 'vitest'
import { DEFAULT_KEYS, overlayOptions, purposeOf, readPayload } from './payload'
import { displayFromAddress } from './session'
import { payload } from './testing'

describe('overlay options', () => {
  it('a field present in opts replaces the default, the others stay', () => {
    const o = overlayOptions({ tip: false, toolbarDelay: 0 })
    expect(o.tip).toBe(false)
    expect(o.toolbarDelay).toBe(0)
    expect(o.crosshair).toBe(true)
    expect(o.keys).toEqual(DEFAULT_KEYS)
  })

  it('keys are replaced as one record', () => {
    const keys = { ...DEFAULT_KEYS, rect: 'r' }
    expect(overlayOptions({ keys }).keys).toBe(keys)
  })

  it('missing opts give the defaults', () => {
    expect(overlayOptions(undefined).colorFormat).toBe('hex')
  })
})

describe('reading a payload', () => {
  it.each<[string, unknown, string]>([
    ['an absent purpose counts as translate', { purpose: undefined }, 'translate'],
    ['an unknown purpose counts as translate', { purpose: 'paint' }, 'translate'],
    ['a known purpose stays', { purpose: 'frame' }, 'frame'],
  ])('%s', (_name, change, purpose) => {
    expect(purposeOf(readPayload({ ...payload(), ...(change as object) }))).toBe(purpose)
  })

  it.each<[string, unknown]>([
    ['null', null],
    ['a text', 'snip'],
    ['no seq', { ...payload(), seq: undefined }],
    ['a seq written as null', { ...payload(), seq: null }],
  ])('%s is no payload', (_name, value) => {
    expect(readPayload(value)).toBeNull()
  })

  it('non-finite members written as null leave the rest usable', () => {
    const p = readPayload({
      ...payload(),
      cursor: null,
      initial: { x: null, y: 0, w: 10, h: 10 },
      windows: [{ id: 1, x: 0, y: 0, w: 10, h: 10 }, { id: 2, x: null, y: 0, w: 10, h: 10 }],
      presets: [[400, 300], [0, 10], 'x'],
    })
    expect(p?.cursor).toBeNull()
    expect(p?.initial).toBeNull()
    expect(p?.windows.map((w) => w.id)).toEqual([1])
    expect(p?.presets).toEqual([[400, 300]])
  })
})

describe('display index of the address', () => {
  it.each<[string, number]>([
    ['?view=snip&i=1', 1],
    ['?view=snip', 0],
    ['?view=snip&i=', 0],
    ['?view=snip&i=-1', 0],
    ['?view=snip&i=x', 0],
  ])('%s is display %i', (search, display) => {
    expect(displayFromAddress(search)).toBe(display)
  })
})
