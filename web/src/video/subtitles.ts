// Subtitle files (SRT and WebVTT) as timed cues, the cue showing at a time, and the
// study line cut into clickable words. Pure functions; the core only hands over the text.
//
// Every scan here is linear in its input: subtitle files come from anywhere, so no
// expression has nested or overlapping quantifiers, and unbounded matches are done by hand.
import { tokenizeEnglish, type WordToken } from '../lookup/helpers'
import { formatClock } from './clock'

export { formatClock }
export type { WordToken }

export interface Cue {
  start: number
  end: number
  text: string
}

const TIME = /^(?:(\d+):)?(\d{1,2}):(\d{1,2})(?:[.,](\d{1,3}))?$/

// Seconds of "h:mm:ss,fff", "mm:ss.f" and the like; not-a-number for anything else.
export function parseCueTime(text: string): number {
  const m = TIME.exec(text.trim())
  if (!m) return NaN
  const hours = m[1] === undefined ? 0 : Number(m[1])
  const ms = m[4] === undefined ? 0 : Number(m[4].padEnd(3, '0'))
  return hours * 3600 + Number(m[2]) * 60 + Number(m[3]) + ms / 1000
}

// Drops every "{\...}" block. Once a "{\" has no "}" after it, none later has either.
function dropOverrides(text: string): string {
  if (!text.includes('{\\')) return text
  let out = ''
  let from = 0
  for (;;) {
    const open = text.indexOf('{\\', from)
    if (open < 0) break
    const close = text.indexOf('}', open + 2)
    if (close < 0) break
    out += text.slice(from, open)
    from = close + 1
  }
  return out + text.slice(from)
}

// Drops every "<" + at least one character other than ">" + ">".
function dropTags(text: string): string {
  if (!text.includes('<')) return text
  let out = ''
  let from = 0
  let seek = 0
  for (;;) {
    const open = text.indexOf('<', seek)
    if (open < 0) break
    const close = text.indexOf('>', open + 1)
    if (close < 0) break
    if (close === open + 1) {
      seek = open + 1 // "<>" is not a tag
      continue
    }
    out += text.slice(from, open)
    from = seek = close + 1
  }
  return out + text.slice(from)
}

export function cleanCueText(raw: string): string {
  const text = dropTags(dropOverrides(raw))
    .replaceAll('&nbsp;', ' ')
    .replaceAll('&amp;', '&')
    .replaceAll('&lt;', '<')
    .replaceAll('&gt;', '>')
  const lines: string[] = []
  for (const line of text.split('\n')) {
    const kept = line.trim()
    if (kept) lines.push(kept)
  }
  return lines.join('\n')
}

const FIRST_WORD = /^\S*/

// One block's lines: the timing line is the first holding "-->"; lines before it are ignored.
function parseBlock(lines: string[]): Cue | null {
  const at = lines.findIndex((line) => line.includes('-->'))
  if (at < 0) return null
  const timing = lines[at]
  const arrow = timing.indexOf('-->')
  const start = parseCueTime(timing.slice(0, arrow))
  if (!Number.isFinite(start)) return null
  const end = parseCueTime(FIRST_WORD.exec(timing.slice(arrow + 3).trimStart())![0])
  if (!Number.isFinite(end) || end <= start) return null
  const text = cleanCueText(lines.slice(at + 1).join('\n'))
  return text ? { start, end, text } : null
}

// Lines end at LF, CR LF or a lone CR; an empty line (two line ends in a row) ends a block.
// One pass by hand: rewriting a million CRs first costs several times the whole parse.
export function parseSubtitles(file: string): Cue[] {
  const text = typeof file !== 'string' ? '' : file.charCodeAt(0) === 0xfeff ? file.slice(1) : file
  const cues: Cue[] = []
  let block: string[] = []
  const flush = () => {
    const cue = parseBlock(block)
    if (cue) cues.push(cue)
    block = []
  }
  let from = 0
  for (let i = 0; i <= text.length; i++) {
    const c = i < text.length ? text.charCodeAt(i) : 10
    if (c !== 10 && c !== 13) continue
    if (i > from) block.push(text.slice(from, i))
    else if (block.length) flush()
    if (c === 13 && text.charCodeAt(i + 1) === 10) i++
    from = i + 1
  }
  if (block.length) flush()
  // Array sort is stable, so equal starts keep file order.
  return cues.sort((a, b) => a.start - b.start)
}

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
