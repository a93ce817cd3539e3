// Subtitle files (SRT and WebVTT) as timed cues (subtitleParse), the cue showing at a time, and the
// study line cut into clickable words. Pure functions; the core only hands over the text.
import { tokenizeEnglish, type WordToken } from '../lookup/helpers'
import { formatClock } from './clock'
import type { Cue } from './subtitleParse'

export { formatClock }
export type { WordToken }
export { cleanCueText, parseCueTime, parseSubtitles, type Cue } from './subtitleParse'

// The cue showing at `time`: only the latest-starting cue counts, and its end is exclusive.
export function activeCueIndex(cues: readonly Cue[], time: number): number {
  let lo = 0
  let hi = cues.length // first index whose start > time
  while (lo < hi) {
    const mid = (lo + hi) >>> 1
    if (cues[mid].start <= time) lo = mid + 1
    else hi = mid
  }
  const i = lo - 1
  return i >= 0 && time < cues[i].end ? i : -1
}

// The last cue that has started; 10 ms early counts, so a cue just sought to has started.
export function lastStartedCueIndex(cues: readonly Cue[], time: number): number {
  let i = -1
  while (i + 1 < cues.length && cues[i + 1].start <= time + 0.01) i++
  return i
}

export interface WordSegmenter {
  segment(text: string): Iterable<{ segment: string; isWordLike?: boolean }>
}

let cachedSegmenter: WordSegmenter | null | undefined

// The web view's Japanese word segmenter, or null where it has none.
export function japaneseSegmenter(): WordSegmenter | null {
  if (cachedSegmenter === undefined) {
    const Seg = (Intl as { Segmenter?: new (locale: string, options: object) => WordSegmenter }).Segmenter
    try {
      cachedSegmenter = Seg ? new Seg('ja', { granularity: 'word' }) : null
    } catch {
      cachedSegmenter = null
    }
  }
  return cachedSegmenter
}

const KANA = /[\u3040-\u30FF]/
const JAPANESE_WORD = /[\u3040-\u30FF\u4E00-\u9FFF]/

export function splitStudyLine(line: string, segmenter: WordSegmenter | null = japaneseSegmenter()): WordToken[] {
  if (!segmenter || !KANA.test(line)) return tokenizeEnglish(line)
  const tokens: WordToken[] = []
  for (const s of segmenter.segment(line)) {
    if (s.isWordLike && JAPANESE_WORD.test(s.segment)) tokens.push({ t: s.segment, word: true })
    else tokens.push(...tokenizeEnglish(s.segment))
  }
  return tokens
}

// The current cue's lines, each cut into tokens.
export function studyLines(cue: Cue | undefined): WordToken[][] {
  return cue ? cue.text.split('\n').map((line) => splitStudyLine(line)) : []
}
