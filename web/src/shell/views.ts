// The views a page can show, by the view name of its address. The background column
// is mirrored by styles/views.css, which the shell's test keeps in step.

import type { Component } from 'vue'
import AccountView from '../account/AccountView.vue'
import FeedbackView from '../account/FeedbackView.vue'
import ClipsView from '../clips/ClipsView.vue'
import FrameView from '../frame/FrameView.vue'
import LongView from '../long/LongView.vue'
import DotView from '../lookup/DotView.vue'
import InputView from '../lookup/InputView.vue'
import PanelView from '../lookup/PanelView.vue'
import ImageView from '../ocr/ImageView.vue'
import OcrView from '../ocr/OcrView.vue'
import PinView from '../pin/PinView.vue'
import PinsView from '../pins/PinsView.vue'
import CountdownView from '../record/CountdownView.vue'
import RecBarView from '../record/RecBarView.vue'
import RecCardView from '../record/RecCardView.vue'
import RecFrameView from '../record/RecFrameView.vue'
import SettingsView from '../settings/SettingsView.vue'
import SnipView from '../snip/SnipView.vue'
import ConvertView from '../video/ConvertView.vue'
import VideoView from '../video/VideoView.vue'

export type PageBackground = 'opaque' | 'transparent'

export interface ViewEntry {
  view: string
  component: Component
  background: PageBackground
}

export const viewTable: readonly ViewEntry[] = [
  { view: 'settings', component: SettingsView, background: 'opaque' },
  { view: 'panel', component: PanelView, background: 'transparent' },
  { view: 'input', component: InputView, background: 'opaque' },
  { view: 'account', component: AccountView, background: 'opaque' },
  { view: 'dot', component: DotView, background: 'transparent' },
  { view: 'snip', component: SnipView, background: 'transparent' },
  { view: 'ocr', component: OcrView, background: 'transparent' },
  { view: 'image', component: ImageView, background: 'opaque' },
  { view: 'countdown', component: CountdownView, background: 'transparent' },
  { view: 'feedback', component: FeedbackView, background: 'opaque' },
  { view: 'pin', component: PinView, background: 'transparent' },
  { view: 'pins', component: PinsView, background: 'opaque' },
  { view: 'frame', component: FrameView, background: 'opaque' },
  { view: 'clips', component: ClipsView, background: 'transparent' },
  { view: 'video', component: VideoView, background: 'opaque' },
  { view: 'convert', component: ConvertView, background: 'opaque' },
  { view: 'long', component: LongView, background: 'transparent' },
  { view: 'recbar', component: RecBarView, background: 'transparent' },
  { view: 'reccard', component: RecCardView, background: 'transparent' },
  { view: 'recframe', component: RecFrameView, background: 'transparent' },
]

// Any name the table does not hold, the empty one included, shows the settings view.
export function viewComponent(view: string): Component {
  return viewTable.find((entry) => entry.view === view)?.component ?? SettingsView
}
