// Start-up of every page: the view name from the address, the UI language before the
// first frame, then the one view of this window.

import { createApp, type Component } from 'vue'
import { i18n, setUiLanguage } from '../i18n'
import { generalCommands } from '../ipc/commands'
import { installDragRegions } from '../ipc/host'
import App from './App.vue'
import { loadView } from './views'

export function pageView(search: string): string {
  return new URLSearchParams(search).get('view') ?? 'settings'
}

// The settings of the reply are not kept: each view asks the core for what it needs.
async function startLanguage(): Promise<string> {
  try {
    const reply = await generalCommands.getSettings()
    const lang = reply.settings.uiLang
    return typeof lang === 'string' ? lang : 'auto'
  } catch {
    return 'auto'
  }
}

// `load` gives the view's component: by default the view's chunk; a window's own entry brings it along.
export async function bootPage(load: (view: string) => Promise<Component> = loadView): Promise<void> {
  const view = pageView(window.location.search)
  // Set before anything is drawn so the per-view page background applies at once.
  document.documentElement.setAttribute('data-view', view)
  installDragRegions(document)
  // The view's chunk is fetched while the core answers the settings call.
  const component = load(view)
  component.catch(() => undefined)
  try {
    await setUiLanguage(await startLanguage())
  } catch {
    await setUiLanguage('auto')
  }
  createApp(App, { view: await component }).use(i18n).mount('#app')
}
