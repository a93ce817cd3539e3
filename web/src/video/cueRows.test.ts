import { describe, expect, it } from 'vitest'

import { FIRST_SCREEN, LINE_GUESS, OVERSCAN, ROW_GUESS, RowLayout } from './cueRows'

describe('cue rows', () => {
  it('guesses each row from its lines, then takes the measured height', () => {
    const rows = new RowLayout(['one', 'two\nlines', 'three\nof\nthem'])
    expect([0, 1, 2, 3].map((i) => rows.offset(i))).toEqual([
      0,
      ROW_GUESS,
      2 * ROW_GUESS + LINE_GUESS,
      3 * ROW_GUESS + 3 * LINE_GUESS,
    ])
    expect(rows.measure(0, 50)).toBe(true)
    expect(rows.measure(0, 50.2)).toBe(false)
    expect(rows.measure(1, 0)).toBe(false)
    expect(rows.measure(7, 10)).toBe(false)
    expect(rows.offset(1)).toBe(50)
    expect(rows.offset(3)).toBe(50 + 2 * ROW_GUESS + 3 * LINE_GUESS)
  })

  it.each([
    ['an empty list', 0, 0, 400, { from: 0, to: 0 }],
    ['the top of a long list', 50_000, 0, 340, { from: 0, to: 10 + 1 + OVERSCAN }],
    ['before layout, a first screenful', 50_000, 0, 0, { from: 0, to: Math.floor(FIRST_SCREEN / ROW_GUESS) + 1 + OVERSCAN }],
    ['the middle', 50_000, 1000 * ROW_GUESS, 340, { from: 1000 - OVERSCAN, to: 1010 + 1 + OVERSCAN }],
    ['past the end', 100, 1e9, 340, { from: 99 - OVERSCAN, to: 100 }],
  ])('the rows made for %s', (_name, n, top, height, want) => {
    const rows = new RowLayout(Array.from({ length: n }, () => 'x'))
    expect(rows.window(top, height)).toEqual(want)
  })
})
