import { describe, expect, it } from 'vitest'
import { scrollState, type ScrollBox } from './scrollState'

const box = (offset: number, visible: number, content: number): ScrollBox => ({
  scrollTop: offset,
  scrollLeft: offset,
  clientHeight: visible,
  clientWidth: visible,
  scrollHeight: content,
  scrollWidth: content,
})

describe('scrollState', () => {
  const cases: [string, ScrollBox, { before: boolean; after: boolean; can: boolean }][] = [
    ['content that fits', box(0, 100, 100), { before: false, after: false, can: false }],
    ['exactly 1px taller does not overflow', box(0, 100, 101), { before: false, after: false, can: false }],
    ['2px taller overflows', box(0, 100, 102), { before: false, after: true, can: true }],
    ['at the start of long content', box(0, 100, 300), { before: false, after: true, can: true }],
    ['in the middle fades both edges', box(100, 100, 300), { before: true, after: true, can: true }],
    ['at the very end fades only the start', box(200, 100, 300), { before: true, after: false, can: true }],
    ['1px from the start still counts as the start', box(1, 100, 300), { before: false, after: true, can: true }],
  ]
  it.each(cases)('%s', (_name, input, expected) => {
    expect(scrollState(input, 'y')).toEqual(expected)
    expect(scrollState(input, 'x')).toEqual(expected)
  })

  it('reads only the measures of its own axis', () => {
    const mixed: ScrollBox = { ...box(0, 100, 100), scrollHeight: 500, scrollTop: 50 }
    expect(scrollState(mixed, 'x')).toEqual({ before: false, after: false, can: false })
    expect(scrollState(mixed, 'y')).toEqual({ before: true, after: true, can: true })
  })
})
