// Wrapper objects, one per area: each operation names one core command and builds its
// argument object with the keys in the order the core reads them.

import { invokeCommand } from './core'
import type { BoxAt, RecordOptions, Rect, Settings, SettingsReply } from './records'
import { fileUrl, type RawBody } from './transport'

const boxText = (box: BoxAt | null | undefined): string | undefined =>
  box ? JSON.stringify(box) : undefined

const rectMembers = (rect: Rect) => ({ x: rect.x, y: rect.y, w: rect.w, h: rect.h })

export const generalCommands = {
  info: () => invokeCommand('platform_info'),
  menubarCollapsed: () => invokeCommand<boolean>('menubar_collapsed'),
  menubarToggle: () => invokeCommand<boolean>('menubar_toggle'),
  updateStatus: () => invokeCommand('update_status'),
  updateCheck: () => invokeCommand('update_check'),
  updateInstall: () => invokeCommand('update_install'),
  permissions: () => invokeCommand('permissions'),
  openPermission: (id: string) => invokeCommand('open_permission_settings', { id }),
  getSettings: () => invokeCommand<SettingsReply>('get_settings'),
  saveSettings: (settings: Settings) =>
    invokeCommand<SettingsReply>('save_settings', { settings }),
  pauseShortcuts: (paused: boolean) => invokeCommand('pause_shortcuts', { paused }),
  autostartGet: () => invokeCommand<boolean>('autostart_get'),
  autostartSet: (on: boolean) => invokeCommand<boolean>('autostart_set', { on }),
  hidePanel: () => invokeCommand('hide_panel'),
  panelCurrent: () => invokeCommand('panel_current'),
  panelPin: (on: boolean) => invokeCommand('panel_pin', { on }),
  panelResize: (height: number) => invokeCommand('panel_resize', { height }),
  lookupText: (text: string) => invokeCommand('lookup_text', { text }),
  copyText: (text: string) => invokeCommand('copy_text', { text }),
  openAccount: () => invokeCommand('open_account'),
  openInput: () => invokeCommand('open_input'),
  // The page is optional for the core; without one the key is left out.
  openSettings: (page?: string) =>
    invokeCommand('open_settings', page === undefined ? {} : { page }),
  closeWindow: () => invokeCommand('close_window'),
  startCapture: (ocr = false) => invokeCommand('start_capture', { ocr }),
  openPins: () => invokeCommand('open_pins'),
  openImage: () => invokeCommand('open_image'),
  pickSaveDir: () => invokeCommand<string | null>('pick_save_dir'),
  defaultSaveDir: () => invokeCommand<string>('default_save_dir'),
  pickRecordDir: () => invokeCommand<string | null>('pick_record_dir'),
  camDevices: () => invokeCommand('cam_devices'),
  defaultRecordDir: () => invokeCommand<string>('default_record_dir'),
  openFeedback: () => invokeCommand('open_feedback'),
  defaultSettings: () => invokeCommand<Settings>('default_settings'),
  feedback: (title: string, content: string, contact: string) =>
    invokeCommand('feedback_submit', { title, content, contact }),
}

export const snipCommands = {
  current: (i: number) => invokeCommand('snip_current', { i }),
  long: (region: BoxAt) =>
    invokeCommand('snip_long', {
      i: region.i,
      seq: region.seq,
      x: region.x,
      y: region.y,
      w: region.w,
      h: region.h,
    }),
  ready: (i: number, seq: number, width = 0, note = '') =>
    invokeCommand('snip_ready', { i, seq, width, note }),
  cancel: () => invokeCommand('snip_cancel'),
  done: (i: number, seq: number, rect: Rect) =>
    invokeCommand('snip_done', { i, seq, ...rectMembers(rect) }),
  ocrCurrent: () => invokeCommand('ocr_current'),
  ocrHide: () => invokeCommand('ocr_hide'),
  ocrPin: (on: boolean) => invokeCommand('ocr_pin', { on }),
  ocrResize: (height: number) => invokeCommand('ocr_resize', { height }),
  focus: (i: number, seq: number) => invokeCommand('snip_focus', { i, seq }),
  grab: (i: number, seq: number) => invokeCommand('snip_grab', { i, seq }),
  windows: (i: number, seq: number, ids: number[]) =>
    invokeCommand('snip_windows', { i, seq, ids }),
  pick: (seq: number, id: number) => invokeCommand('snip_pick', { seq, id }),
  output: (png: RawBody, action: string, box: BoxAt, stamp: string) =>
    invokeCommand('shot_output', png, {
      'x-action': action,
      'x-box': boxText(box),
      'x-stamp': stamp,
    }),
  ocr: (png: RawBody, box: BoxAt) => invokeCommand('shot_ocr', png, { 'x-box': boxText(box) }),
  pin: (png: RawBody, box: BoxAt) => invokeCommand('shot_pin', png, { 'x-box': boxText(box) }),
  record: (i: number, seq: number, rect: Rect, options: RecordOptions) =>
    invokeCommand('snip_record', { i, seq, ...rectMembers(rect), ...options }),
  cam: (i: number, seq: number, rect: Rect, on: boolean) =>
    invokeCommand('snip_cam', { i, seq, ...rectMembers(rect), on }),
  frame: (i: number, seq: number, id: number) => invokeCommand('snip_frame', { i, seq, id }),
  translate: (png: RawBody, box: BoxAt) =>
    invokeCommand('shot_translate', png, { 'x-box': boxText(box) }),
  colorPick: (text: string, hex: string, close: boolean) =>
    invokeCommand('color_pick', { text, hex, close }),
  ocrImage: (bytes: RawBody) => invokeCommand('ocr_image', bytes),
  clipboardImage: () => invokeCommand('clipboard_image'),
}

export const pinCommands = {
  current: () => invokeCommand('pin_current'),
  // Without a size for image pins; a text card reports its measured size.
  ready: (w?: number, h?: number) =>
    invokeCommand('pin_ready', w === undefined || h === undefined ? {} : { w, h }),
  zoom: (zoom: number) => invokeCommand('pin_zoom', { zoom }),
  move: (x: number, y: number) => invokeCommand('pin_move', { x, y }),
  close: () => invokeCommand('pin_close'),
  closeAll: () => invokeCommand('pin_close_all'),
  through: (on: boolean) => invokeCommand('pin_through', { on }),
  copy: () => invokeCommand('pin_copy'),
  save: (saveAs: boolean, stamp: string) => invokeCommand('pin_save', { saveAs, stamp }),
  ocr: (translate: boolean) => invokeCommand('pin_ocr', { translate }),
  annotate: () => invokeCommand('pin_annotate'),
  list: () => invokeCommand('pins_list'),
  open: (id: string) => invokeCommand('pins_open', { id }),
  remove: (id: string) => invokeCommand('pins_delete', { id }),
  clear: () => invokeCommand('pins_clear'),
  copyItem: (id: string) => invokeCommand('pins_copy', { id }),
  saveItem: (id: string, stamp: string) => invokeCommand('pins_save', { id, stamp }),
  throughOff: () => invokeCommand('pins_through_off'),
}

export const frameCommands = {
  current: () => invokeCommand('frame_current'),
  output: (png: RawBody, action: string, stamp: string) =>
    invokeCommand('frame_output', png, { 'x-action': action, 'x-stamp': stamp }),
}

export const clipCommands = {
  status: () => invokeCommand('clips_status'),
  list: (q: string, kind: string) => invokeCommand('clips_list', { q, kind }),
  paste: (id: number, plain: boolean) => invokeCommand('clips_paste', { id, plain }),
  copy: (id: number) => invokeCommand('clips_copy', { id }),
  pin: (id: number, on: boolean) => invokeCommand('clips_pin', { id, on }),
  remove: (id: number) => invokeCommand('clips_delete', { id }),
  clear: () => invokeCommand('clips_clear'),
  enable: (on: boolean) => invokeCommand('clips_enable', { on }),
  pause: (on: boolean) => invokeCommand('clips_pause', { on }),
  hide: (blur = false) => invokeCommand('clips_hide', { blur }),
  ready: () => invokeCommand('clips_ready'),
  toScreen: (id: number) => invokeCommand('clips_to_screen', { id }),
  ocr: (id: number, translate: boolean) => invokeCommand('clips_ocr', { id, translate }),
  lookup: (id: number) => invokeCommand('clips_lookup', { id }),
}

export const videoCommands = {
  src: (path: string) => fileUrl(path),
  pickVideo: () => invokeCommand('video_pick', { kind: 'video' }),
  pickSubtitle: () => invokeCommand('video_pick', { kind: 'subtitle' }),
  drop: (path: string) => invokeCommand('video_drop', { path }),
  pending: () => invokeCommand('video_pending'),
  top: (on: boolean) => invokeCommand('video_top', { on }),
  // The core wants `line` present: null when the look-up is not tied to a line.
  lookup: (text: string, title: string, line?: [number, number] | null) =>
    invokeCommand('video_lookup', { text, title, line: line ?? null }),
  frame: (png: RawBody, action: string, stamp: string) =>
    invokeCommand('video_frame', png, { 'x-action': action, 'x-stamp': stamp }),
}

export const convertCommands = {
  pick: () => invokeCommand('convert_pick'),
  probe: (paths: string[]) => invokeCommand('convert_probe', { paths }),
  pending: () => invokeCommand('convert_pending'),
  start: (jobs: object[]) => invokeCommand('convert_start', { jobs }),
  cancel: (id: string) => invokeCommand('convert_cancel', { id }),
  reveal: (path: string) => invokeCommand('convert_reveal', { path }),
  play: (path: string) => invokeCommand('convert_play', { path }),
}

export const longCommands = {
  current: () => invokeCommand('long_current'),
  stop: () => invokeCommand('long_stop'),
  close: () => invokeCommand('long_close'),
  // The stitched image stays in the core, so this output carries no body.
  output: (action: string, stamp: string) => invokeCommand('long_output', { action, stamp }),
}

export const recCommands = {
  tick: () => invokeCommand('rec_tick_now'),
  audioStart: (source: string) => invokeCommand('rec_audio_start', { source }),
  audioSource: (source: string) => invokeCommand('rec_audio_source', { source }),
  cancel: () => invokeCommand('rec_cancel'),
  pause: () => invokeCommand('rec_pause'),
  stop: () => invokeCommand('rec_stop'),
  card: () => invokeCommand('rec_card_current'),
  cardAction: (action: string) => invokeCommand('rec_card_action', { action }),
}

// The calls of the look-up helpers: the web service through the core, its base
// address for media, and the recent look-ups.
export const lookupCommands = {
  apiCall: (method: string, path: string, query: object | null, body: unknown) =>
    invokeCommand('api_call', { method, path, query, body }),
  apiBase: () => invokeCommand<string>('api_base'),
  recentAdd: (item: { plugin: string; word: string; brief: string }) =>
    invokeCommand('recent_add', { item }),
}

export const translateCommands = {
  local: (text: string, from: string, to: string, alt = '') =>
    invokeCommand('translate_local', { text, from, to, alt }),
  status: (pairs: [string, string][]) => invokeCommand<string[]>('translate_status', { pairs }),
  prepare: (from: string, to: string, title: string, message: string) =>
    invokeCommand('translate_prepare', { from, to, title, message }),
}

export const accountCommands = {
  get: () => invokeCommand('account_get'),
  refresh: () => invokeCommand('account_refresh'),
  login: (email: string, password: string) => invokeCommand('account_login', { email, password }),
  register: (email: string, password: string) =>
    invokeCommand('account_register', { email, password }),
  sendCode: (email: string, scene: 'activate' | 'reset') =>
    invokeCommand('account_send_code', { email, scene }),
  // An empty referral is sent as null.
  activate: (email: string, code: string, password: string, ref?: string | null) =>
    invokeCommand('account_activate', { email, code, password, ref: ref || null }),
  reset: (email: string, code: string, password: string) =>
    invokeCommand('account_reset', { email, code, password }),
  logout: () => invokeCommand('account_logout'),
  openWeb: (page: string) => invokeCommand('open_web', { page }),
}
