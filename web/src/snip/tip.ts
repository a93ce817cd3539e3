// The tip line at the bottom left of the overlay: the first row that applies wins.

import { currentPreset } from './geometry'
import type { AnnotKeys, Purpose, StartMode } from './payload'

export interface TipState {
  hasPayload: boolean
  tipOn: boolean
  mode: 'select' | 'edit' | 'inert'
  purpose: Purpose
  start: StartMode
  capturing: boolean
  live: boolean
  picks: number
  presetIndex: number
  presets: readonly [number, number][]
  keys: AnnotKeys
  // The record purpose brings its own line (the record bar's owner fills it in).
  recordTip?: string
}

export type Translate = (key: string, values?: Record<string, unknown>) => string

export function tipLine(s: TipState, t: Translate): string {
  if (!s.tipOn || !s.hasPayload || s.mode === 'inert') return ''
  switch (s.purpose) {
    case 'translate':
      return t('desktop.snip.tip')
    case 'ocr':
      return t('desktop.shot.tipOcr')
    case 'frame':
      return t(s.capturing ? 'desktop.shot.working' : 'desktop.shot.tipFrame')
    case 'color':
      return t('desktop.shot.tipColor')
    case 'record':
      return s.recordTip ?? ''
    default:
      break
  }
  if (s.capturing) return t('desktop.shot.working')
  if (s.mode === 'edit') {
    const k = s.keys
    return t('desktop.shot.tipEdit', {
      f: k.translate.toUpperCase(),
      t: k.pin.toUpperCase(),
      o: k.ocr.toUpperCase(),
      s: k.long.toUpperCase(),
    })
  }
  if (s.start === 'preset') {
    const [w, h] = currentPreset(s.presets, s.presetIndex)
    const line = t('desktop.shot.tipPreset', { w, h })
    if (s.presets.length <= 1) return line
    return `${line} · ${t('desktop.shot.tipPresets', { k: s.presetIndex + 1, n: s.presets.length })}`
  }
  if (s.start === 'multi') return t('desktop.shot.tipMulti', { n: s.picks })
  if (s.picks > 0) return t('desktop.shot.tipMultiCmd', { n: s.picks })
  if (s.live) return t('desktop.shot.tipLive')
  return t('desktop.shot.tipSelect')
}
