// Subtitle files (SRT and WebVTT) as timed cues. On its own, without the page's other modules, so the
// subtitle worker carries nothing else.
//
// Every scan here is linear in its input: subtitle files come from anywhere, so no
// expression has nested or overlapping quantifiers, and unbounded matches are done by hand.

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
