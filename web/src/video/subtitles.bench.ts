// Run: npx vitest bench --run src/video/subtitles.bench.ts
// Goals: each parse of a 5 MiB file within 300 ms; activeCueIndex within 2 µs a call over 50,000 cues.
import { bench, describe } from 'vitest'

import { hostileSubtitles, longSrt } from './subtitleSamples'
import { activeCueIndex, parseSubtitles } from './subtitles'

const srt = longSrt()
const cues = parseSubtitles(srt)
const end = cues[cues.length - 1].end

describe('parseSubtitles, 5 MiB', () => {
  bench('SRT of 50,000 cues', () => {
    parseSubtitles(srt)
  })
  for (const [name, make] of hostileSubtitles) {
    const text = make()
    bench(name, () => {
      parseSubtitles(text)
    })
  }
})

describe('activeCueIndex over 50,000 cues', () => {
  let t = 0
  // 1000 look-ups a run, so the per-call time is the mean / 1000.
  bench('1000 calls', () => {
    for (let i = 0; i < 1000; i++) {
      t = (t + 7.31) % end
      activeCueIndex(cues, t)
    }
  })
})
