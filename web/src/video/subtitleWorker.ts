// Parses a subtitle file off the page's main thread: a 5 MiB file takes a few hundred milliseconds there.
import { parseSubtitles } from './subtitleParse'

self.onmessage = (event: MessageEvent<{ seq: number; text: string }>) => {
  self.postMessage({ seq: event.data.seq, cues: parseSubtitles(event.data.text) })
}
