import { describe, expect, it } from 'vitest'
import { badgeOf, countsOf, headerButtons, timeLabel, type PinsListItem } from './pinsModel'

const NOW = new Date(2026, 11, 16, 14, 30, 0).getTime()

function item(more: Partial<PinsListItem> = {}): PinsListItem {
  return { id: '1', kind: 'image', w: 10, h: 10, scale: 1, at: NOW, open: false, through: false, ...more }
}

describe('time label', () => {
  it.each([
    ['today shows only the time', new Date(2026, 11, 16, 9, 5).getTime(), '09:05'],
    ['just after midnight today', new Date(2026, 11, 16, 0, 0).getTime(), '00:00'],
    ['yesterday adds month and day', new Date(2026, 11, 15, 23, 59).getTime(), '12/15 23:59'],
    ['the same day of another month is not today', new Date(2026, 10, 16, 14, 30).getTime(), '11/16 14:30'],
    ['the same day a year earlier is not today', new Date(2025, 11, 16, 7, 3).getTime(), '12/16 07:03'],
  ])('%s', (_name, at, want) => {
    expect(timeLabel(at, NOW)).toBe(want)
  })
})

describe('badges and header buttons', () => {
  it.each([
    ['closed', item(), null],
    ['open', item({ open: true }), 'open'],
    ['click-through wins over pinned', item({ open: true, through: true }), 'through'],
  ])('%s', (_name, it_, want) => {
    expect(badgeOf(it_)).toBe(want)
  })

  it.each([
    ['empty library', [], { throughOff: false, closeAll: false, clear: false }],
    ['nothing open', [item(), item()], { throughOff: false, closeAll: false, clear: true }],
    ['everything open: no clear', [item({ open: true }), item({ open: true })], { throughOff: false, closeAll: true, clear: false }],
    [
      'one click-through among others',
      [item({ open: true, through: true }), item()],
      { throughOff: true, closeAll: true, clear: true },
    ],
  ])('%s', (_name, list, want) => {
    expect(headerButtons(countsOf(list as PinsListItem[]))).toEqual(want)
  })
})
