// The views a page can show, by the view name of its address. Each view is a chunk of its own, fetched when
// the page asks for it, so a window parses the code of its one view only. The background column is mirrored
// by styles/views.css, which the shell's test keeps in step.

import type { Component } from 'vue'

export type PageBackground = 'opaque' | 'transparent'

export type ViewModule = { default: Component }

export interface ViewEntry {
  view: string
  load: () => Promise<ViewModule>
  background: PageBackground
}

export const viewTable: readonly ViewEntry[] = [
  { view: 'settings', load: () => import('../settings/SettingsView.vue'), background: 'opaque' },
  { view: 'panel', load: () => import('../lookup/PanelView.vue'), background: 'transparent' },
  { view: 'input', load: () => import('../lookup/InputView.vue'), background: 'opaque' },
  { view: 'account', load: () => import('../account/AccountView.vue'), background: 'opaque' },
  { view: 'snip', load: () => import('../snip/SnipView.vue'), background: 'transparent' },
  { view: 'ocr', load: () => import('../ocr/OcrView.vue'), background: 'transparent' },
  { view: 'image', load: () => import('../ocr/ImageView.vue'), background: 'opaque' },
  { view: 'countdown', load: () => import('../record/CountdownView.vue'), background: 'transparent' },
  { view: 'feedback', load: () => import('../account/FeedbackView.vue'), background: 'opaque' },
  { view: 'pin', load: () => import('../pin/PinView.vue'), background: 'transparent' },
  { view: 'pins', load: () => import('../pins/PinsView.vue'), background: 'opaque' },
  { view: 'frame', load: () => import('../frame/FrameView.vue'), background: 'opaque' },
  { view: 'clips', load: () => import('../clips/ClipsView.vue'), background: 'transparent' },
  { view: 'video', load: () => import('../video/VideoView.vue'), background: 'opaque' },
  { view: 'convert', load: () => import('../video/ConvertView.vue'), background: 'opaque' },
  { view: 'long', load: () => import('../long/LongView.vue'), background: 'transparent' },
  { view: 'recbar', load: () => import('../record/RecBarView.vue'), background: 'transparent' },
  { view: 'reccard', load: () => import('../record/RecCardView.vue'), background: 'transparent' },
  { view: 'recframe', load: () => import('../record/RecFrameView.vue'), background: 'transparent' },
]

// Any name the table does not hold, the empty one included, shows the settings view.
export async function loadView(view: string): Promise<Component> {
  const entry = viewTable.find((e) => e.view === view) ?? viewTable[0]
  return (await entry.load()).default
}
