// Subtitle texts for the tests and the bench: hostile 5 MiB files and a long SRT.
const MIB5 = 5 << 20
const fill = (unit: string, head = '') => head + unit.repeat(Math.ceil((MIB5 - head.length) / unit.length))

export const hostileSubtitles: [string, () => string][] = [
  ['all "<"', () => fill('<')],
  ['all "{\\"', () => fill('{\\')],
  ['a million "-->" lines', () => '--> \n'.repeat(1_048_576)],
  ['no line feed at all', () => fill('a<b{\\c ', '00:00:01,000 --> 00:00:02,000 ')],
  ['mixed CR and LF runs', () => fill('\r\n\n\r\r\n-->\r1:1 --> 1:2\rx\n\r')],
  ['a digit run before the arrow', () => fill('1') + ' --> 00:01\nx'],
]

// About 50,000 cues, about 5 MiB.
export function longSrt(cues = 50_000): string {
  const two = (n: number) => String(n).padStart(2, '0')
  const stamp = (ms: number) =>
    `${two(Math.floor(ms / 3600000))}:${two(Math.floor(ms / 60000) % 60)}:${two(Math.floor(ms / 1000) % 60)},${String(ms % 1000).padStart(3, '0')}`
  const parts: string[] = []
  for (let i = 0; i < cues; i++) {
    const at = i * 2000
    parts.push(`${i + 1}\n${stamp(at)} --> ${stamp(at + 1800)}\n<i>Line ${i}</i> of the film, don't stop now;\nand a second row &amp; more text here.\n`)
  }
  return parts.join('\n')
}
