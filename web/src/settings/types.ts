// The settings record and the other core records the settings window reads. The core
// always sends whole records; the pages save whole records.

export const shortcutActions = [
  'lookup',
  'capture',
  'input',
  'snip',
  'perf',
  'preset',
  'last',
  'window',
  'delay',
  'color',
  'multi',
  'ocr',
  'frame',
  'pin',
  'pins',
  'pinToggle',
  'clip',
  'record',
  'audio',
] as const
export type ShortcutAction = (typeof shortcutActions)[number]
export type Shortcuts = Record<ShortcutAction, string>

export const annotKeyNames = [
  'rect',
  'ellipse',
  'line',
  'arrow',
  'pen',
  'mosaic',
  'text',
  'counter',
  'highlight',
  'translate',
  'pin',
  'ocr',
  'long',
] as const
export type AnnotKeyName = (typeof annotKeyNames)[number]
export type AnnotKeys = Record<AnnotKeyName, string>

export type ShotCfg = {
  saveDir: string
  format: string
  jpgQuality: number
  prefix: string
  after: string
  reveal: boolean
  crosshair: boolean
  tip: boolean
  toolbarDelay: number
  presets: [number, number][]
  delaySecs: number
  colorFormat: string
  cursor: boolean
  shadow: number
  shadowColor: string
  radius: number
  windowShadow: boolean
  keys: AnnotKeys
  ocrCopy: boolean
}

export type PinCfg = {
  buttons: boolean
  dblClose: boolean
  thisSpace: boolean
  after: string
  radius: number
  opacity: number
}

export type FrameStyle = {
  shell: string
  bg: string
  padding: number
  radius: number
  shadow: number
}

export type ClipCfg = {
  enabled: boolean
  maxItems: number
  maxDays: number
  skipApps: string[]
  pasteBack: boolean
}

export type MenuBarCfg = {
  divider: boolean
  autoCollapse: boolean
  hideSelf: boolean
}

export type CameraLook = {
  device: string
  shape: string
  size: number
  x: number
  y: number
  mirror: boolean
  border: boolean
  key: boolean
  keyColor: string
  keyStrength: number
}

export type RecordCfg = {
  saveDir: string
  sys: boolean
  mic: boolean
  clicks: boolean
  cursor: boolean
  hevc: boolean
  fps: number
  countdown: boolean
  card: boolean
  audioSource: string
  segmentMin: number
  camera: boolean
  cam: CameraLook
}

// A type alias rather than an interface, so it passes where the command layer takes
// its open settings type.
export type SettingsRecord = {
  shortcuts: Shortcuts
  translate: string
  sourceLang: string
  targetLang: string
  uiLang: string
  recordTitle: boolean
  trigger: string
  triggerSkip: string[]
  mergeLines: boolean
  shot: ShotCfg
  pin: PinCfg
  frame: FrameStyle
  clip: ClipCfg
  menubar: MenuBarCfg
  record: RecordCfg
}

export type ShortcutReason = 'invalid' | 'duplicate' | 'taken'

export type ShortcutError = {
  which: string
  reason: ShortcutReason
}

export type Capabilities = {
  localTranslate?: boolean
  localOcr?: boolean
  ocrLangs?: string[]
  videoConvert?: boolean
  longShot?: boolean
  menubarDivider?: boolean
  record?: boolean
  recordClicks?: boolean
  recordCamera?: boolean
}

export type PlatformInfo = {
  os: string
  osVersion: string
  keyStyle: string
  capabilities: Capabilities
}

export type PermissionState = { id: string; granted: boolean }

export type UpdatePhase = 'idle' | 'checking' | 'latest' | 'available' | 'downloading' | 'installing' | 'error'

export type UpdateStatus = {
  current: string
  phase: UpdatePhase
  latest: string | null
  notes: string | null
  percent: number | null
  error: string | null
}

export type ClipsStatus = {
  total: number
  pinned: number
  paused: boolean
  kept?: string
  error?: string
  loading?: boolean
}

export type CameraDevice = { id: string; name: string }

export type PackStatus = 'checking' | 'installed' | 'supported' | 'unsupported' | 'unavailable' | 'downloading'

export type PackEntry = { from: string; to: string; status: PackStatus }
