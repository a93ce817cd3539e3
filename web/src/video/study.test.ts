import { describe, expect, it } from 'vitest'

import type { Loop } from './player'
import { hoverEnter, hoverLeave, repeatLine, stepLine } from './study'
import type { Cue } from './subtitles'

const cues: Cue[] = [
  { start: 2, end: 4, text: 'one' },
  { start: 5, end: 7, text: 'two' },
  { start: 10, end: 12, text: 'three' },
]
const none: Loop = { a: null, b: null }

describe('stepLine', () => {
  it.each([
    ['↑ within the first second of a line goes to the previous line', 5.8, -1, none, 2, none],
    ['↑ later in the line goes back to its start', 6.2, -1, none, 5, none],
    ['↑ in the first line always restarts it', 3.5, -1, none, 2, none],
    ['↑ before the first cue goes to the first cue', 0.5, -1, none, 2, none],
    ['↓ before the first cue goes to the first cue', 0.5, 1, none, 2, none],
    ['↓ in a gap goes to the next cue', 8, 1, none, 10, none],
    ['↓ on the last cue seeks to its start again', 11, 1, none, 10, none],
    ['↓ right after a seek to a start still counts that cue as started', 4.995, 1, none, 10, none],
    ['↓ moves an A-B range that is not a line onto the next line', 2.5, 1, { a: 1, b: 9 }, 5, { a: 5, b: 7 }],
    ['↑ moves a line repeat onto the previous line', 5.2, -1, { a: 5, b: 7 }, 2, { a: 2, b: 4 }],
    ['only A set is not a range and stays', 2.5, 1, { a: 1, b: null }, 5, { a: 1, b: null }],
  ])('%s', (_name, now, d, loop, seek, after) => {
    expect(stepLine(cues, now, d, loop)).toEqual({ seek, loop: after })
  })

  it('does nothing without cues', () => {
    expect(stepLine([], 3, 1, none)).toBeNull()
  })
})

describe('repeatLine', () => {
  it.each([
    ['repeats the cue showing', 5.5, none, { kind: 'set', loop: { a: 5, b: 7 }, seek: 5 }],
    ['in a gap repeats the cue that started last', 8, none, { kind: 'set', loop: { a: 5, b: 7 }, seek: 5 }],
    ['R while that cue repeats turns it off', 8, { a: 5, b: 7 }, { kind: 'clear' }],
    ['an A-B range that is not this line is replaced', 6, { a: 1, b: 9 }, { kind: 'set', loop: { a: 5, b: 7 }, seek: 5 }],
    ['before the first cue there is nothing to repeat', 1, none, { kind: 'none' }],
  ])('%s', (_name, now, loop, result) => {
    expect(repeatLine(cues, now, loop)).toEqual(result)
  })

  it('does nothing without cues', () => {
    expect(repeatLine([], 3, none)).toEqual({ kind: 'none' })
  })
})

describe('hover pause', () => {
  it.each([
    ['pauses a playing video and marks it', true, true, { pause: true, mark: true }],
    ['with hoverPause off never pauses', false, true, { pause: false, mark: false }],
    ['a paused video is not marked, so leaving will not start it', true, false, { pause: false, mark: false }],
  ])('entering %s', (_name, hoverPause, playing, result) => {
    expect(hoverEnter(hoverPause, playing)).toEqual(result)
  })

  it.each([
    ['resumes what the hover paused', true, true, { resume: true, mark: false }],
    ['leaves a video paused by someone else (no mark) paused', false, true, { resume: false, mark: false }],
    ['does not touch a video already playing again', true, false, { resume: false, mark: false }],
  ])('leaving %s', (_name, mark, paused, result) => {
    expect(hoverLeave(mark, paused)).toEqual(result)
  })
})
