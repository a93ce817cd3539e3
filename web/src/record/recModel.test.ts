import { describe, expect, it } from 'vitest'
import {
  barHeight,
  cardTimeText,
  initialBar,
  LEVEL_BARS,
  offersGif,
  progressText,
  readCard,
  readTick,
  takeTick,
  timeText,
  type RecCard,
  type RecTick,
} from './recModel'
import { tick } from './testing'

describe('timeText', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [75, '01:15'],
    [600, '10:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [36000, '10:00:00'],
    [-5, '00:00'],
    [Number.NaN, '00:00'],
  ])('%d seconds read %s', (secs, text) => {
    expect(timeText(secs)).toBe(text)
  })

  it.each([
    [2.6, '00:03'],
    [2.4, '00:02'],
    [59.5, '01:00'],
    [-0.4, '00:00'],
    [-12, '00:00'],
  ])('a card duration of %d rounds to %s', (duration, text) => {
    expect(cardTimeText(duration)).toBe(text)
  })
})

describe('takeTick', () => {
  it('a second setup tick keeps the source the user chose; a new setup after recording takes the core’s', () => {
    let s = takeTick(initialBar(), tick({ mode: 'setup', source: 'sys' }))
    expect(s.source).toBe('sys')
    s = { ...s, source: 'both' } // the user's choice
    s = takeTick(s, tick({ mode: 'setup', source: 'sys' }))
    expect(s.source).toBe('both')
    s = takeTick(s, tick({ mode: 'recording', source: 'sys' }))
    expect(s.source).toBe('both')
    s = takeTick(s, tick({ mode: 'setup', source: 'mic' }))
    expect(s.source).toBe('mic')
  })

  it('the first tick in recording mode keeps the initial source "mic"', () => {
    expect(takeTick(initialBar(), tick({ source: 'both' })).source).toBe('mic')
  })

  const history: [string, Partial<RecTick>[], number[]][] = [
    ['square root of the level, newest last', [{ level: 0.25 }, { level: 0.04 }], [0.5, 0.2]],
    ['levels above 1 are capped at 1', [{ level: 4 }], [1]],
    ['a paused tick adds 0 whatever its level', [{ level: 0.81 }, { paused: true, level: 0.81 }], [0.9, 0]],
    ['a negative level counts as silence', [{ level: -1 }], [0]],
  ]
  it.each(history)('level history: %s', (_name, ticks, newest) => {
    let s = initialBar()
    for (const t of ticks) s = takeTick(s, tick(t))
    expect(s.levels).toHaveLength(LEVEL_BARS)
    expect(s.levels.slice(-newest.length)).toEqual(newest.map((v) => expect.closeTo(v, 9)))
  })

  it('the history keeps the last 14 values and drops the oldest', () => {
    let s = initialBar()
    for (let i = 1; i <= 20; i++) s = takeTick(s, tick({ level: (i / 20) ** 2 }))
    expect(s.levels.map((v) => Math.round(v * 20))).toEqual([7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20])
  })

  it('a setup tick clears the whole history', () => {
    let s = takeTick(initialBar(), tick({ level: 1 }))
    s = takeTick(s, tick({ mode: 'setup' }))
    expect(s.levels).toEqual(new Array(LEVEL_BARS).fill(0))
  })

  it.each([
    [0, 2],
    [0.05, 2],
    [0.5, 9],
    [1, 18],
  ])('a meter value of %d is %d units high', (value, height) => {
    expect(barHeight(value)).toBe(height)
  })
})

describe('reading core records', () => {
  it.each([null, 'text', 3, []])('%j is no tick and no card', (value) => {
    expect(readTick(value)).toBeNull()
    expect(readCard(value)).toBeNull()
  })

  it('a card with missing or mistyped members still reads', () => {
    expect(readCard({ kind: 'audio', duration: 'x', parts: ['a', 2], error: '' })).toEqual({
      kind: 'audio',
      name: '',
      duration: 0,
      error: null,
      note: null,
      parts: ['a'],
      finishing: false,
      progress: null,
      waiting: false,
    })
  })

  it.each([
    ['a result card', {}, false, null, false],
    ['finishing before the mix reports', { finishing: true, progress: null }, true, null, false],
    ['finishing at a third', { finishing: true, progress: 0.333 }, true, 0.333, false],
    ['a figure past the end reads as done', { finishing: true, progress: 1.7 }, true, 1, false],
    ['a negative figure reads as none done', { finishing: true, progress: -2 }, true, 0, false],
    ['a figure that is no number', { finishing: true, progress: '50%' }, true, null, false],
    ['a new recording waits', { finishing: true, progress: 0.5, waiting: true }, true, 0.5, true],
    ['flags that are no booleans', { finishing: 'yes', waiting: 1 }, false, null, false],
  ])('%s', (_name, more, finishing, progress, waiting) => {
    const c = readCard({ kind: 'screen', ...more })
    expect(c).toMatchObject({ finishing, progress, waiting })
  })

  it.each([
    [null, null],
    [0, '0%'],
    [0.426, '42%'],
    [0.999, '99%'],
    [1, '100%'],
  ])('the finishing figure of %j reads %j', (progress, text) => {
    expect(progressText(progress)).toBe(text)
  })

  const card = (more: Partial<RecCard>): RecCard => ({
    kind: 'screen',
    name: 'a.mp4',
    duration: 3,
    error: null,
    note: null,
    parts: [],
    finishing: false,
    progress: null,
    waiting: false,
    ...more,
  })
  it.each([
    ['a screen recording of one file', card({}), true],
    ['a screen recording listing its one part', card({ parts: ['a.mp4'] }), true],
    ['a screen recording in three parts', card({ parts: ['1', '2', '3'] }), false],
    ['an audio recording', card({ kind: 'audio', name: 'a.m4a' }), false],
  ])('GIF for %s: %s', (_name, c, gif) => {
    expect(offersGif(c)).toBe(gif)
  })
})
