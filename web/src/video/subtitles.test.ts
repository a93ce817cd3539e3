import fc from 'fast-check'
import { describe, expect, it } from 'vitest'

import {
  activeCueIndex,
  cleanCueText,
  formatClock,
  lastStartedCueIndex,
  parseCueTime,
  parseSubtitles,
  splitStudyLine,
  type Cue,
  type WordSegmenter,
} from './subtitles'
import { hostileSubtitles, longSrt } from './subtitleSamples'

describe('parseCueTime', () => {
  it.each([
    ['hours, comma and one fraction digit', '01:02:03,4', 3723.4],
    ['minutes and seconds only', '1:2', 62],
    ['a dot fraction of two digits is hundredths', '00:00:01.05', 1.05],
    ['three fraction digits', '00:01.000', 1],
    ['many hour digits', '123:00:00', 442800],
    ['seconds over 59 are kept', '0:75', 75],
    ['white space around is trimmed', '  00:00:02,500 \t', 2.5],
    ['four fraction digits are not a time', '00:00:01.1234', NaN],
    ['three minute digits are not a time', '000:01', NaN],
    ['a bare number is not a time', '12', NaN],
    ['a trailing letter is not a time', '00:01x', NaN],
    ['an empty text is not a time', '', NaN],
    ['a fraction mark without digits is not a time', '00:01.', NaN],
  ])('%s', (_name, text, seconds) => {
    const got = parseCueTime(text)
    if (Number.isNaN(seconds)) expect(got).toBeNaN()
    else expect(got).toBeCloseTo(seconds, 9)
  })
})

describe('cleanCueText', () => {
  it.each([
    ['tags go, their text stays', '<i>Hello</i> <font color="red">world</font>', 'Hello world'],
    ['"<>" is not a tag', 'a <> b', 'a <> b'],
    ['an unclosed "<" stays', 'a < b', 'a < b'],
    ['override blocks go', '{\\an8}{\\i1}Top{\\i0}', 'Top'],
    ['braces without a backslash stay', '{note} x', '{note} x'],
    ['an unclosed override block stays', 'x {\\pos(1', 'x {\\pos(1'],
    ['entities in order: "&amp;lt;" becomes "<"', 'a &amp;lt; b &nbsp;c&gt;', 'a < b  c>'],
    ['an entity written as a tag is not a tag', '&lt;i&gt;x', '<i>x'],
    ['lines are trimmed and empty lines dropped', '  one \n\n   \n two  ', 'one\ntwo'],
    ['only tags and blocks leave nothing', '<b></b>{\\an8}', ''],
  ])('%s', (_name, raw, text) => {
    expect(cleanCueText(raw)).toBe(text)
  })
})

const cue = (start: number, end: number, text: string): Cue => ({ start, end, text })

describe('parseSubtitles', () => {
  it.each([
    [
      'a WebVTT header and a cue setting',
      'WEBVTT\n\n00:01.000 --> 00:04.000 align:start position:10%\nHello there',
      [cue(1, 4, 'Hello there')],
    ],
    [
      'SRT with counters, CR LF and a byte-order mark',
      '\uFEFF1\r\n00:00:01,000 --> 00:00:02,500\r\nOne\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nTwo\r\nlines',
      [cue(1, 2.5, 'One'), cue(3, 4, 'Two\nlines')],
    ],
    ['lone CRs are line feeds', '00:01 --> 00:02\rA\r\r00:03 --> 00:04\rB', [cue(1, 2, 'A'), cue(3, 4, 'B')]],
    ['text after a blank line is lost', '1\n00:00:01,000 --> 00:00:02,000\n\nLost text', []],
    [
      'a missing blank line merges blocks, the first timing wins',
      '00:00:01,000 --> 00:00:02,000\nFirst\n00:00:03,000 --> 00:00:04,000\nSecond',
      [cue(1, 2, 'First\n00:00:03,000 --> 00:00:04,000\nSecond')],
    ],
    ['a line of spaces does not separate blocks', '00:01 --> 00:02\nA\n   \nB', [cue(1, 2, 'A\nB')]],
    ['end equal to start gives no cue', '00:01 --> 00:01\nA', []],
    ['end before start gives no cue', '00:05 --> 00:01\nA', []],
    ['text of only tags gives no cue', '00:01 --> 00:02\n<i></i>\n{\\an8}', []],
    ['a bad start time gives no cue', 'x --> 00:02\nA', []],
    ['NOTE and STYLE blocks are skipped', 'WEBVTT\n\nNOTE hi\n\nSTYLE\n::cue {}\n\n00:01 --> 00:02\nA', [cue(1, 2, 'A')]],
    ['out of order comes back sorted', '00:05 --> 00:06\nB\n\n00:01 --> 00:02\nA', [cue(1, 2, 'A'), cue(5, 6, 'B')]],
    [
      'equal starts keep file order',
      '00:03 --> 00:04\nC\n\n00:01 --> 00:09\nA1\n\n00:01 --> 00:02\nA2\n\n00:01 --> 00:05\nA3',
      [cue(1, 9, 'A1'), cue(1, 2, 'A2'), cue(1, 5, 'A3'), cue(3, 4, 'C')],
    ],
    ['an empty file', '', []],
  ])('%s', (_name, text, cues) => {
    expect(parseSubtitles(text)).toEqual(cues)
  })
})

const list = [cue(1, 3, 'a'), cue(3, 4, 'b'), cue(6, 8, 'c'), cue(10, 20, 'long'), cue(11, 12, 'short')]

describe('activeCueIndex', () => {
  it.each([
    ['before the first cue', list, 0.5, -1],
    ['exactly at a start', list, 1, 0],
    ['inside a cue', list, 2.5, 0],
    ['at an end where the next cue starts', list, 3, 1],
    ['exactly at an end with a gap after', list, 4, -1],
    ['in a gap', list, 5, -1],
    ['inside the later, shorter of two overlapping cues', list, 11.5, 4],
    ['after the later cue ended while a longer one runs', list, 15, -1],
    ['after the last cue', list, 99, -1],
    ['on an empty list', [], 1, -1],
  ])('%s', (_name, cues, time, index) => {
    expect(activeCueIndex(cues, time)).toBe(index)
  })
})

describe('lastStartedCueIndex', () => {
  it.each([
    ['10 ms early counts as started', list, 0.995, 0],
    ['more than 10 ms early does not', list, 0.98, -1],
    ['in a gap gives the cue before', list, 5, 1],
    ['past everything gives the last', list, 99, 4],
    ['on an empty list', [], 3, -1],
  ])('%s', (_name, cues, time, index) => {
    expect(lastStartedCueIndex(cues, time)).toBe(index)
  })
})

describe('formatClock', () => {
  it.each([
    [-3, false, '0:00'],
    [NaN, false, '0:00'],
    [Infinity, false, '0:00'],
    [0, false, '0:00'],
    [7, false, '0:07'],
    [750, false, '12:30'],
    [3600, false, '1:00:00'],
    [3725, false, '1:02:05'],
    [59.96, true, '0:59.9'],
    [65.37, true, '1:05.3'],
  ])('%s seconds (tenths %s) shows %s', (s, tenths, text) => {
    expect(formatClock(s, tenths)).toBe(text)
  })
})

const words = (tokens: { t: string; word: boolean }[]) => tokens.map((k) => [k.t, k.word])

describe('splitStudyLine', () => {
  it.each([
    [
      'an apostrophe-and-hyphen word, digits are not words',
      "don't-stop 2x",
      [
        ["don't-stop", true],
        [' 2', false],
        ['x', true],
      ],
    ],
    [
      'a trailing apostrophe is not part of the word',
      "dogs' bowl",
      [
        ['dogs', true],
        ["' ", false],
        ['bowl', true],
      ],
    ],
    ['Chinese without kana has no words', '我们 go', [['我们 ', false], ['go', true]]],
    [
      'Japanese is cut by the segmenter; punctuation and Latin go through the English rule',
      '私は学生です。OK',
      [
        ['私', true],
        ['は', true],
        ['学生', true],
        ['です', true],
        ['。', false],
        ['OK', true],
      ],
    ],
  ])('%s', (_name, line, tokens) => {
    expect(words(splitStudyLine(line))).toEqual(tokens)
  })

  it('falls back to the English rule without a segmenter, leaving kana and kanji unclickable', () => {
    expect(words(splitStudyLine('私はTom です', null))).toEqual([
      ['私は', false],
      ['Tom', true],
      [' です', false],
    ])
  })

  it('passes non-word segments of the segmenter through the English rule', () => {
    const seg: WordSegmenter = {
      segment: () => [
        { segment: 'ねこ', isWordLike: true },
        { segment: ' ', isWordLike: false },
        { segment: 'cat', isWordLike: true },
        { segment: '42', isWordLike: true },
      ],
    }
    expect(words(splitStudyLine('ねこ cat42', seg))).toEqual([
      ['ねこ', true],
      [' ', false],
      ['cat', true],
      ['42', false],
    ])
  })
})

// Any text ------------------------------------------------------------------------------------------
const subtitleish = fc.string({
  unit: fc.constantFrom('\n', '\r', '\r\n', '\t', ' ', '-->', '00:00:02,5', '-', '00:01', ':', ',', '.', '1', '<', '>', '{\\', '}', '&amp;', 'a', 'あ', '\uFEFF'),
  maxLength: 80,
})

describe('on any input', () => {
  it('parseSubtitles never throws and gives sorted cues with finite start < end and text', () => {
    fc.assert(
      fc.property(fc.oneof(fc.string(), subtitleish), (text) => {
        const cues = parseSubtitles(text)
        for (let i = 0; i < cues.length; i++) {
          const c = cues[i]
          expect(Number.isFinite(c.start) && Number.isFinite(c.end) && c.start < c.end).toBe(true)
          expect(c.text.length).toBeGreaterThan(0)
          if (i > 0) expect(cues[i - 1].start).toBeLessThanOrEqual(c.start)
        }
      }),
      { numRuns: 2000 },
    )
  })

  it('parseSubtitles agrees with the plain reading: normalise line ends, split at blank-line runs', () => {
    const reference = (file: string): Cue[] => {
      const text = file.replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n')
      const cues: Cue[] = []
      for (const block of text.split(/\n{2,}/)) {
        const lines = block.split('\n')
        const at = lines.findIndex((l) => l.includes('-->'))
        if (at < 0) continue
        const [before, ...after] = lines[at].split('-->')
        const start = parseCueTime(before)
        const end = parseCueTime(after.join('-->').trim().split(/\s+/)[0])
        const body = cleanCueText(lines.slice(at + 1).join('\n'))
        if (Number.isFinite(start) && Number.isFinite(end) && end > start && body) cues.push({ start, end, text: body })
      }
      return cues.sort((x, y) => x.start - y.start)
    }
    fc.assert(
      fc.property(subtitleish, (text) => {
        expect(parseSubtitles(text)).toEqual(reference(text))
      }),
      { numRuns: 3000 },
    )
  })

  it('the tokens of splitStudyLine join back to the line', () => {
    const line = fc.string({ unit: fc.constantFrom('a', 'Z', "'", '’', '-', ' ', '1', 'あ', 'カ', '学', '。', '😀', 'é'), maxLength: 40 })
    fc.assert(
      fc.property(fc.oneof(fc.string({ unit: 'grapheme' }), line), (text) => {
        expect(splitStudyLine(text).map((k) => k.t).join('')).toBe(text)
        expect(splitStudyLine(text, null).map((k) => k.t).join('')).toBe(text)
      }),
      { numRuns: 2000 },
    )
  })

  it('activeCueIndex agrees with a linear scan', () => {
    const cues = fc
      .array(fc.tuple(fc.integer({ min: 0, max: 50 }), fc.integer({ min: 1, max: 10 })), { maxLength: 30 })
      .map((xs) => xs.map(([s, d]) => cue(s / 2, s / 2 + d / 2, 'x')).sort((a, b) => a.start - b.start))
    fc.assert(
      fc.property(cues, fc.integer({ min: -4, max: 70 }), (cs, q) => {
        const time = q / 4
        let last = -1
        for (let i = 0; i < cs.length; i++) if (cs[i].start <= time) last = i
        const expected = last >= 0 && time < cs[last].end ? last : -1
        expect(activeCueIndex(cs, time)).toBe(expected)
      }),
      { numRuns: 3000 },
    )
  })
})

// Hostile files: each finishes (the expressions are linear); the limit only catches runaways.
describe('hostile 5 MiB files', () => {
  it.each(hostileSubtitles)('%s finishes', (_name, make) => {
    const text = make()
    expect(text.length).toBeGreaterThan(4 << 20)
    expect(() => parseSubtitles(text)).not.toThrow()
  }, 60_000)

  it('a long SRT gives every cue', () => {
    const cues = parseSubtitles(longSrt())
    expect(cues).toHaveLength(50_000)
    expect(cues[49_999]).toEqual({ start: 99998, end: 99999.8, text: "Line 49999 of the film, don't stop now;\nand a second row & more text here." })
  })

  it('a tag-only block inside hostile text is still removed', () => {
    expect(cleanCueText('<'.repeat(1000) + 'x>' + 'y')).toBe('y')
  })
})
