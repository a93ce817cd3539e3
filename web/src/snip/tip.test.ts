import { describe, expect, it } from 'vitest'
import { DEFAULT_KEYS } from './payload'
import { tipLine, type TipState } from './tip'

// Shows the key and its values, so a wrong key or value shows in the expectation.
const t = (key: string, values?: Record<string, unknown>) =>
  values ? `${key}(${Object.entries(values).map(([k, v]) => `${k}=${v}`).join(',')})` : key

const base: TipState = {
  hasPayload: true,
  tipOn: true,
  mode: 'select',
  purpose: 'shot',
  start: 'select',
  capturing: false,
  live: false,
  picks: 0,
  presetIndex: 0,
  presets: [],
  keys: DEFAULT_KEYS,
}

describe('tip line', () => {
  const rows: [string, Partial<TipState>, string][] = [
    ['translate', { purpose: 'translate' }, 'desktop.snip.tip'],
    ['translate while capturing keeps its own line', { purpose: 'translate', capturing: true }, 'desktop.snip.tip'],
    ['ocr', { purpose: 'ocr' }, 'desktop.shot.tipOcr'],
    ['frame', { purpose: 'frame' }, 'desktop.shot.tipFrame'],
    ['frame while the window is being captured', { purpose: 'frame', capturing: true }, 'desktop.shot.working'],
    ['color', { purpose: 'color' }, 'desktop.shot.tipColor'],
    ['record brings its own line', { purpose: 'record', recordTip: 'rec line' }, 'rec line'],
    ['record without its bar shows nothing', { purpose: 'record' }, ''],
    ['shot while capturing', { capturing: true, mode: 'edit' }, 'desktop.shot.working'],
    ['shot edit names the default keys in upper case', { mode: 'edit' }, 'desktop.shot.tipEdit(f=F,t=T,o=O,s=S)'],
    [
      'shot edit names custom keys in upper case',
      { mode: 'edit', keys: { ...DEFAULT_KEYS, translate: 'y', pin: 'p', ocr: 'r', long: 'l' } },
      'desktop.shot.tipEdit(f=Y,t=P,o=R,s=L)',
    ],
    ['one preset: its size only', { start: 'preset', presets: [[640, 480]] }, 'desktop.shot.tipPreset(w=640,h=480)'],
    ['no preset: the fallback size', { start: 'preset' }, 'desktop.shot.tipPreset(w=400,h=300)'],
    [
      'three presets: the current one and the switch hint',
      { start: 'preset', presetIndex: 1, presets: [[400, 300], [800, 600], [1280, 720]] },
      'desktop.shot.tipPreset(w=800,h=600) · desktop.shot.tipPresets(k=2,n=3)',
    ],
    ['multi counts the picks', { start: 'multi', picks: 2 }, 'desktop.shot.tipMulti(n=2)'],
    ['multi with none picked', { start: 'multi' }, 'desktop.shot.tipMulti(n=0)'],
    ['picks held with the command key', { picks: 3 }, 'desktop.shot.tipMultiCmd(n=3)'],
    ['picks beat the fast mode', { picks: 1, live: true }, 'desktop.shot.tipMultiCmd(n=1)'],
    ['fast mode', { live: true }, 'desktop.shot.tipLive'],
    ['plain select', {}, 'desktop.shot.tipSelect'],
    ['record select uses the record line, not the shot rows', { purpose: 'record', mode: 'select', recordTip: 'r' }, 'r'],
  ]
  it.each(rows)('%s', (_name, change, line) => {
    expect(tipLine({ ...base, ...change }, t)).toBe(line)
  })

  const purposes = ['translate', 'ocr', 'frame', 'color', 'shot', 'record'] as const
  it.each(purposes)('the tip option off hides the line in the purpose %s', (purpose) => {
    expect(tipLine({ ...base, purpose, tipOn: false, recordTip: 'r' }, t)).toBe('')
  })

  it.each(purposes)('an inert overlay shows no line in the purpose %s', (purpose) => {
    expect(tipLine({ ...base, purpose, mode: 'inert', recordTip: 'r' }, t)).toBe('')
  })

  it('without a session there is no line', () => {
    expect(tipLine({ ...base, hasPayload: false }, t)).toBe('')
  })
})
