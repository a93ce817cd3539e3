// Core records as the shell reads them. The views that own a record extend its type
// here as they come to need more of it.

export interface Settings {
  uiLang: string
  [key: string]: unknown
}

export interface ShortcutError {
  which: string
  reason: 'invalid' | 'duplicate' | 'taken'
}

export interface SettingsReply {
  settings: Settings
  shortcutErrors: ShortcutError[]
}

// The capture box of an output request: display index, capture number and the
// selection in points inside that display.
export interface BoxAt {
  i: number
  seq: number
  x: number
  y: number
  w: number
  h: number
}

export interface Rect {
  x: number
  y: number
  w: number
  h: number
}

export interface Point {
  x: number
  y: number
}

// What the capture overlay asks `snip_record` to record besides the region.
export interface RecordOptions {
  sys: boolean
  mic: boolean
  clicks: boolean
  camera: boolean
}
