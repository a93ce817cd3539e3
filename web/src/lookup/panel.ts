// The look-up panel's decisions that need no window: which state a payload starts in,
// the title key and the shortcut text of an action.

import { shortcutLabel } from '../shortcuts/label'
import type { AppInfo } from './helpers'

export type PanelStateName =
  | 'idle'
  | 'loading'
  | 'en'
  | 'ja'
  | 'sentence'
  | 'login'
  | 'perm'
  | 'empty'
  | 'unsupported'
  | 'capture'
  | 'noScreen'
  | 'captureFailed'
  | 'clipEmpty'
  | 'error'

export interface PanelPayload {
  seq: number
  action: string
  text: string
  from: string
  app: AppInfo | null
  error: string | null
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// A payload as the page can rely on it; anything without a numeric seq is none.
export function panelPayloadOf(value: unknown): PanelPayload | null {
  if (!isObject(value) || typeof value.seq !== 'number') return null
  const app = isObject(value.app) && typeof value.app.name === 'string'
    ? { name: value.app.name, title: typeof value.app.title === 'string' ? value.app.title : null }
    : null
  return {
    seq: value.seq,
    action: typeof value.action === 'string' ? value.action : 'lookup',
    text: typeof value.text === 'string' ? value.text : '',
    from: typeof value.from === 'string' ? value.from : '',
    app,
    error: typeof value.error === 'string' && value.error !== '' ? value.error : null,
  }
}

const NAMED = new Set(['empty', 'unsupported', 'noScreen', 'captureFailed', 'clipEmpty'])

// The state a payload shows before any dictionary call; null when the text goes on to
// classification.
export function reportedState(payload: PanelPayload): PanelStateName | null {
  if (payload.action === 'pin') return 'clipEmpty'
  if (payload.action === 'capture') {
    if (payload.error === 'noScreen' || payload.error === 'captureFailed') return payload.error
    return payload.error ? 'unsupported' : 'capture'
  }
  if (payload.error) {
    if (payload.error === 'noPermission') return 'perm'
    return NAMED.has(payload.error) ? (payload.error as PanelStateName) : 'unsupported'
  }
  if (payload.text === '') return 'empty'
  return null
}

export function titleKey(payload: PanelPayload | null): string {
  if (!payload) return 'desktop.panel.lookup'
  if (payload.action === 'pin') return 'desktop.panel.pinTitle'
  if (payload.from === 'snip') return 'desktop.panel.snipTitle'
  return payload.action === 'capture' ? 'desktop.panel.capture' : 'desktop.panel.lookup'
}

// The settings' accelerator of an action as the user reads it; empty without one.
export function shortcutText(
  settings: Record<string, unknown> | null,
  info: Record<string, unknown> | null,
  action: string,
): string {
  const shortcuts = settings?.shortcuts
  const accelerator = isObject(shortcuts) ? shortcuts[action] : undefined
  if (typeof accelerator !== 'string' || accelerator === '') return ''
  const style = typeof info?.keyStyle === 'string' ? info.keyStyle : 'mac'
  return shortcutLabel(accelerator, style)
}
