import { describe, expect, it } from 'vitest'

import { formatClock } from './clock'
import {
  abLabel,
  clampSeek,
  clearLoop,
  frameRate,
  keyAction,
  keyGlyphs,
  loopJump,
  openErrorText,
  readPrefs,
  scrubTarget,
  setPointA,
  setPointB,
  stepSpeed,
  trackPercent,
  type KeyInput,
  type Loop,
} from './player'

describe('seeking', () => {
  it.each([
    ['before 0 lands on 0', -3, 60, 0],
    ['past the end lands on the duration', 75, 60, 60],
    ['inside stays', 12.5, 60, 12.5],
    ['a duration of 0 keeps everything at 0', 5, 0, 0],
    ['not a number is 0', Number.NaN, 60, 0],
    ['an unknown duration is 0', 5, Number.NaN, 0],
  ])('%s', (_, target, duration, expected) => {
    expect(clampSeek(target, duration)).toBe(expected)
  })

  it.each([
    ['the track middle', 150, 100, 100, 60, 30],
    ['left of the track', 50, 100, 100, 60, 0],
    ['right of the track', 500, 100, 100, 60, 60],
    ['a track of no width', 150, 100, 0, 60, 0],
  ])('scrub target: %s', (_, x, left, width, duration, expected) => {
    expect(scrubTarget(x, left, width, duration)).toBe(expected)
  })

  it.each([
    [30, 60, 50],
    [null, 60, 0],
    [30, 0, 0],
  ])('track position of %s over %s is %s %%', (value, duration, expected) => {
    expect(trackPercent(value, duration)).toBe(expected)
  })

  it.each([
    [null, 30],
    [{ fps: 1 }, 30],
    [{ fps: 0 }, 30],
    [{ fps: 24 }, 24],
  ])('frame rate of %j is %s', (info, expected) => {
    expect(frameRate(info as never)).toBe(expected)
  })
})

describe('stepSpeed', () => {
  it.each([
    ['up from 1', 1, 1, 1.25],
    ['down from 1', 1, -1, 0.75],
    ['3 stays at 3', 3, 1, 3],
    ['0.5 stays at 0.5', 0.5, -1, 0.5],
    ['an unknown speed counts as 1', 1.1, 1, 1.25],
  ])('%s', (_, current, d, expected) => {
    expect(stepSpeed(current, d)).toBe(expected)
  })
})

describe('A-B repeat', () => {
  const none: Loop = { a: null, b: null }
  it.each([
    ['A on an empty range', none, 12.34, { a: 12.34, b: null }, '0:12.3'],
    ['A before B keeps B', { a: 1, b: 20 }, 10, { a: 10, b: 20 }, '0:10.0'],
    ['A at B removes B', { a: 1, b: 20 }, 20, { a: 20, b: null }, '0:20.0'],
    ['A after B removes B', { a: 1, b: 20 }, 25, { a: 25, b: null }, '0:25.0'],
  ])('%s', (_, loop, now, expected, t) => {
    const r = setPointA(loop, now)
    expect(r.loop).toEqual(expected)
    expect(r.toast).toEqual({ key: 'aSet', params: { t } })
  })

  it.each([
    ['B without A sets A = 0 first', none, 5, { a: 0, b: 5 }, 'abOn', 0],
    ['B in the first 0.2 s leaves A at 0 and no B', none, 0.1, { a: 0, b: null }, 'bTooEarly', null],
    ['B within 0.2 s after A is too early', { a: 10, b: null }, 10.2, { a: 10, b: null }, 'bTooEarly', null],
    ['B just past 0.2 s', { a: 10, b: null }, 10.25, { a: 10, b: 10.25 }, 'abOn', 10],
    ['B before A is too early and keeps the old B', { a: 10, b: 30 }, 5, { a: 10, b: 30 }, 'bTooEarly', null],
  ])('%s', (_, loop, now, expected, toast, seek) => {
    const r = setPointB(loop, now)
    expect(r.loop).toEqual(expected)
    expect(r.toast?.key).toBe(toast)
    expect(r.seekTo).toBe(seek)
  })

  it.each([
    ['nothing set: no toast', none, none, null],
    ['A only', { a: 3, b: null }, none, 'abOff'],
    ['both', { a: 3, b: 9 }, none, 'abOff'],
  ])('clear: %s', (_, loop, expected, toast) => {
    const r = clearLoop(loop)
    expect(r.loop).toEqual(expected)
    expect(r.toast?.key ?? null).toBe(toast)
  })

  it.each([
    ['at B jumps to A', { a: 2, b: 5 }, 5, 2],
    ['past B jumps to A', { a: 2, b: 5 }, 5.3, 2],
    ['before B stays', { a: 2, b: 5 }, 4.9, null],
    ['A only never jumps', { a: 2, b: null }, 50, null],
  ])('time update: %s', (_, loop, time, expected) => {
    expect(loopJump(loop, time)).toBe(expected)
  })

  it.each([
    [none, ''],
    [{ a: 65.37, b: null }, 'A 1:05.3'],
    [{ a: 1, b: 3725.5 }, 'A 0:01.0 → B 1:02:05.5'],
  ])('label of %j', (loop, label) => {
    expect(abLabel(loop)).toBe(label)
  })
})

describe('formatClock', () => {
  it.each([
    [-3, false, '0:00'],
    [Number.NaN, false, '0:00'],
    [0, false, '0:00'],
    [7, false, '0:07'],
    [750, false, '12:30'],
    [3725, false, '1:02:05'],
    [3600, false, '1:00:00'],
    [59.96, true, '0:59.9'],
    [65.37, true, '1:05.3'],
  ])('%s (tenths %s) shows %s', (s, tenths, text) => {
    expect(formatClock(s, tenths)).toBe(text)
  })
})

describe('preferences', () => {
  it.each([
    ['nothing stored', null, { speed: 1, volume: 1, hoverPause: true, showList: true }],
    ['not JSON', '{', { speed: 1, volume: 1, hoverPause: true, showList: true }],
    ['not an object', '7', { speed: 1, volume: 1, hoverPause: true, showList: true }],
    [
      'all four',
      '{"speed":1.5,"volume":0.4,"hoverPause":true,"showList":true}',
      { speed: 1.5, volume: 0.4, hoverPause: true, showList: true },
    ],
    ['a speed outside the list is ignored', '{"speed":1.1}', { speed: 1, volume: 1, hoverPause: true, showList: true }],
    ['a volume of 7 becomes 1', '{"volume":7}', { speed: 1, volume: 1, hoverPause: true, showList: true }],
    ['a negative volume becomes 0', '{"volume":-2}', { speed: 1, volume: 0, hoverPause: true, showList: true }],
    ['a volume as text is ignored', '{"volume":"0.5"}', { speed: 1, volume: 1, hoverPause: true, showList: true }],
    ['flags as text are ignored', '{"hoverPause":"true","showList":1}', { speed: 1, volume: 1, hoverPause: true, showList: true }],
  ])('%s', (_, raw, expected) => {
    expect(readPrefs(raw)).toEqual(expected)
  })
})

describe('openErrorText', () => {
  it.each([
    ['format', 'desktop.video.errFormat'],
    ['subFormat', 'desktop.video.errSubFormat'],
    ['subTooBig', 'desktop.video.errSubBig'],
    ['notFound', 'desktop.video.errNotFound'],
    ['unreadable', 'desktop.video.errOpen'],
    [{ code: 'failed', detail: 'x' }, 'desktop.video.errOpen'],
    [null, 'desktop.video.errOpen'],
  ])('%j → %s', (error, key) => {
    expect(openErrorText(error)).toBe(key)
  })
})

describe('key map', () => {
  const key = (k: string, over: Partial<KeyInput> = {}): KeyInput => ({
    key: k,
    metaKey: false,
    ctrlKey: false,
    shiftKey: false,
    targetTag: 'BODY',
    ...over,
  })
  it.each([
    ['Ctrl+O opens on pc', key('o', { ctrlKey: true }), 'pc', true, false, { kind: 'open' }],
    ['Super+O does nothing on pc', key('o', { metaKey: true }), 'pc', true, false, null],
    ['⌘O opens on mac', key('O', { metaKey: true }), 'mac', true, false, { kind: 'open' }],
    ['Ctrl+W closes', key('w', { ctrlKey: true }), 'pc', false, false, { kind: 'close' }],
    ['Ctrl+C copies the frame', key('c', { ctrlKey: true }), 'pc', true, false, { kind: 'capture', action: 'copy' }],
    ['Ctrl+C with a selection copies the text', key('c', { ctrlKey: true }), 'pc', true, true, null],
    ['Ctrl+S saves', key('s', { ctrlKey: true }), 'pc', true, false, { kind: 'capture', action: 'save' }],
    ['Ctrl+Shift+S saves as', key('S', { ctrlKey: true, shiftKey: true }), 'pc', true, false, { kind: 'capture', action: 'saveAs' }],
    ['Ctrl+Space passes', key(' ', { ctrlKey: true }), 'pc', true, false, null],
    ['Space plays', key(' '), 'pc', true, false, { kind: 'togglePlay' }],
    ['Space without a video does nothing', key(' '), 'pc', false, false, null],
    ['Left 5 s', key('ArrowLeft'), 'pc', true, false, { kind: 'seekBy', by: -5 }],
    ['Shift+Right 1 s', key('ArrowRight', { shiftKey: true }), 'pc', true, false, { kind: 'seekBy', by: 1 }],
    ['Up line', key('ArrowUp'), 'pc', true, false, { kind: 'stepLine', by: -1 }],
    ['comma frame back', key(','), 'pc', true, false, { kind: 'stepFrame', by: -1 }],
    ['[ sets A', key('['), 'pc', true, false, { kind: 'setA' }],
    ['] sets B', key(']'), 'pc', true, false, { kind: 'setB' }],
    ['\\ clears', key('\\'), 'pc', true, false, { kind: 'clearLoop' }],
    ['R repeats the line', key('R'), 'pc', true, false, { kind: 'repeatLine' }],
    ['+ faster', key('+'), 'pc', true, false, { kind: 'stepSpeed', by: 1 }],
    ['- slower', key('-'), 'pc', true, false, { kind: 'stepSpeed', by: -1 }],
    ['m mutes', key('m'), 'pc', true, false, { kind: 'toggleMute' }],
    ['the slider keeps Space', key(' ', { targetTag: 'INPUT' }), 'pc', true, false, null],
    ['the speed list keeps arrows', key('ArrowUp', { targetTag: 'SELECT' }), 'pc', true, false, null],
    ['Escape closes the menus', key('Escape'), 'pc', false, false, { kind: 'closeMenus' }],
    ['an unmapped key passes', key('x'), 'pc', true, false, null],
  ])('%s', (_, input, style, hasSource, hasSelection, expected) => {
    const r = keyAction(input, style, hasSource, hasSelection)
    expect(r?.action ?? null).toEqual(expected)
    if (r && expected && (expected as { kind: string }).kind !== 'closeMenus') expect(r.prevent).toBe(true)
  })

  it.each([
    ['pc', { copy: 'Ctrl+C', save: 'Ctrl+S', saveAs: 'Ctrl+Shift+S', open: 'Ctrl+O' }],
    ['mac', { copy: '⌘C', save: '⌘S', saveAs: '⇧⌘S', open: '⌘O' }],
  ])('glyphs for %s', (style, glyphs) => {
    expect(keyGlyphs(style)).toEqual(glyphs)
  })
})
