// The subtitle panel's line rules, apart from the page: stepping, repeating and the
// hover pause.
import type { Loop } from './player'
import { activeCueIndex, lastStartedCueIndex, type Cue } from './subtitles'

// Where ↑ / ↓ go: the target cue's start, and the A-B range moved onto it when one runs.
export function stepLine(cues: readonly Cue[], now: number, d: number, loop: Loop): { seek: number; loop: Loop } | null {
  if (cues.length === 0) return null
  const t = lastStartedCueIndex(cues, now)
  let target: number
  if (d > 0) target = t + 1
  else target = t >= 0 && now > cues[t].start + 1 ? t : t - 1
  target = Math.min(cues.length - 1, Math.max(0, target))
  const cue = cues[target]
  const moved = loop.a !== null && loop.b !== null ? { a: cue.start, b: cue.end } : loop
  return { seek: cue.start, loop: moved }
}

export function isLineLoop(loop: Loop, cue: Cue | undefined): boolean {
  return cue !== undefined && loop.a === cue.start && loop.b === cue.end
}

// R: repeat the showing cue (else the one that started last), or stop when it already repeats.
export function repeatLine(cues: readonly Cue[], now: number, loop: Loop): { kind: 'none' } | { kind: 'clear' } | { kind: 'set'; loop: Loop; seek: number } {
  let i = activeCueIndex(cues, now)
  if (i < 0) i = lastStartedCueIndex(cues, now)
  if (i < 0) return { kind: 'none' }
  const cue = cues[i]
  if (isLineLoop(loop, cue)) return { kind: 'clear' }
  return { kind: 'set', loop: { a: cue.start, b: cue.end }, seek: cue.start }
}

// Pointer on the subtitle line: pause when asked to and playing; the mark says who paused.
export function hoverEnter(hoverPause: boolean, playing: boolean): { pause: boolean; mark: boolean } {
  const pause = hoverPause && playing
  return { pause, mark: pause }
}

// Pointer off the line: resume only what the hover paused.
export function hoverLeave(mark: boolean, paused: boolean): { resume: boolean; mark: boolean } {
  return { resume: mark && paused, mark: false }
}
