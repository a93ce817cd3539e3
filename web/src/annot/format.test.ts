import { describe, expect, it } from 'vitest'
import { formatColor, hexColor, timeStamp } from './format'

describe('formatColor', () => {
  it.each([
    [255, 59, 48, 'hsl', 'hsl(3, 100%, 59%)'],
    [255, 59, 48, 'rgb', 'rgb(255, 59, 48)'],
    [255, 59, 48, 'hex', '#FF3B30'],
    [255, 59, 48, 'anything else', '#FF3B30'],
    [255, 0, 0, 'hsl', 'hsl(0, 100%, 50%)'],
    [128, 128, 128, 'hsl', 'hsl(0, 0%, 50%)'],
    [0, 255, 0, 'hsl', 'hsl(120, 100%, 50%)'],
    [0, 0, 255, 'hsl', 'hsl(240, 100%, 50%)'],
    [255, 0, 128, 'hsl', 'hsl(330, 100%, 50%)'],
    [200, 230, 250, 'hsl', 'hsl(204, 83%, 88%)'],
    [0, 0, 0, 'hex', '#000000'],
    [10, 11, 255, 'hex', '#0A0BFF'],
  ])('(%d, %d, %d) as %s', (r, g, b, fmt, want) => {
    expect(formatColor(r, g, b, fmt)).toBe(want)
  })

  it('hexColor pads every channel to two upper-case digits', () => {
    expect(hexColor(1, 2, 3)).toBe('#010203')
  })
})

describe('timeStamp', () => {
  it.each([
    [new Date(2025, 2, 7, 9, 5, 2), '2025-03-07 09.05.02'],
    [new Date(2026, 11, 31, 23, 59, 59), '2026-12-31 23.59.59'],
  ])('local time %s', (date, want) => {
    expect(timeStamp(date)).toBe(want)
  })
})
