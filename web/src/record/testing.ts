// Test support for the recording pages: a tick payload as the core sends it.
import type { RecTick } from './recModel'

export const tick = (more: Partial<RecTick> = {}): RecTick => ({
  mode: 'recording',
  kind: 'screen',
  secs: 0,
  paused: false,
  level: 0,
  source: 'mic',
  ...more,
})
