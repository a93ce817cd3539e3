import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'

type I18nModule = typeof import('./index')

// Each test gets a fresh page: its own language state and loaded set.
async function freshPage(): Promise<I18nModule> {
  vi.resetModules()
  return import('./index')
}

function preferLanguages(list: string[], single = ''): void {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(list)
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(single)
}

// Serve the test catalogues instead of the real en and ja chunks (zh-CN is the real
// one) and count the fetches.
function serveFixtures(page: I18nModule, failing: string[] = []) {
  const zh = vi.spyOn(page.chunkLoaders, 'zh-CN')
  if (failing.includes('zh-CN')) zh.mockRejectedValue(new TypeError('fetch failed'))
  const en = vi.spyOn(page.chunkLoaders, 'en').mockImplementation(() =>
    failing.includes('en') ? Promise.reject(new TypeError('fetch failed')) : import('./testdata/en.json'),
  )
  const ja = vi.spyOn(page.chunkLoaders, 'ja').mockImplementation(() =>
    failing.includes('ja') ? Promise.reject(new TypeError('fetch failed')) : import('./testdata/ja.json'),
  )
  return { zh, en, ja }
}

const t = (page: I18nModule, key: string, values: Record<string, unknown> = {}) =>
  page.i18n.global.t(key, values)

beforeEach(() => {
  document.documentElement.lang = 'zh-CN'
})
afterEach(() => {
  vi.restoreAllMocks()
})

describe('resolveUiLanguage', () => {
  const cases: [string, string[], string, string][] = [
    ['zh-TW uses the Simplified catalogue', ['zh-TW', 'en'], '', 'zh-CN'],
    ['zh-Hans-CN gives zh-CN', ['zh-Hans-CN'], '', 'zh-CN'],
    ['ja-JP gives ja', ['ja-JP'], '', 'ja'],
    ['upper case is read as lower case', ['JA'], '', 'ja'],
    ['a French tag gives en', ['fr-FR', 'ja'], '', 'en'],
    ['only the first preferred language counts', ['en-US', 'zh-CN'], '', 'en'],
    ['an empty list falls back to the single language setting', [], 'zh-HK', 'zh-CN'],
    ['no language at all gives en', [], '', 'en'],
  ]
  it.each(cases)('auto: %s', async (_name, list, single, expected) => {
    const page = await freshPage()
    preferLanguages(list, single)
    expect(page.resolveUiLanguage('auto')).toBe(expected)
  })

  it.each(['zh-CN', 'en', 'ja', 'fr', ''])('a setting other than auto (%s) is used unchanged', async (setting) => {
    const page = await freshPage()
    preferLanguages(['ja-JP'])
    expect(page.resolveUiLanguage(setting)).toBe(setting)
  })
})

describe('setUiLanguage', () => {
  it('starts in zh-CN holding no texts; zh-CN fetches its own chunk only', async () => {
    const page = await freshPage()
    const loads = serveFixtures(page)
    expect(page.uiLanguage.value).toBe('zh-CN')
    expect(page.i18n.global.availableLocales).toEqual([])
    await page.setUiLanguage('zh-CN')
    expect(t(page, 'desktop.settings.page.general')).toBe('通用')
    expect(loads.zh).toHaveBeenCalledTimes(1)
    expect(loads.en).not.toHaveBeenCalled()
    expect(loads.ja).not.toHaveBeenCalled()
  })

  it('auto with zh-TW shows zh-CN texts and fetches nothing', async () => {
    const page = await freshPage()
    const loads = serveFixtures(page)
    preferLanguages(['zh-TW'])
    await page.setUiLanguage('auto')
    expect(page.uiLanguage.value).toBe('zh-CN')
    expect(document.documentElement.lang).toBe('zh-CN')
    expect(loads.en).not.toHaveBeenCalled()
    expect(loads.ja).not.toHaveBeenCalled()
  })

  it('auto with ja-JP shows ja texts and fetches en too', async () => {
    const page = await freshPage()
    const loads = serveFixtures(page)
    preferLanguages(['ja-JP'])
    await page.setUiLanguage('auto')
    expect(page.uiLanguage.value).toBe('ja')
    expect(t(page, 'desktop.settings.page.account')).toBe('アカウント')
    expect(loads.ja).toHaveBeenCalledTimes(1)
    expect(loads.en).toHaveBeenCalledTimes(1)
  })

  it('auto with a French tag shows en texts', async () => {
    const page = await freshPage()
    serveFixtures(page)
    preferLanguages(['fr-CA'])
    await page.setUiLanguage('auto')
    expect(page.uiLanguage.value).toBe('en')
    expect(t(page, 'desktop.settings.page.general')).toBe('General')
  })

  it('with ja, a key that only zh-CN and en hold shows the en text', async () => {
    const page = await freshPage()
    serveFixtures(page)
    await page.setUiLanguage('ja')
    expect(t(page, 'desktop.settings.page.general')).toBe('General')
  })

  it('with ja and en unavailable, a key ja lacks shows the zh-CN text', async () => {
    const page = await freshPage()
    serveFixtures(page, ['en'])
    await page.setUiLanguage('ja')
    expect(page.uiLanguage.value).toBe('ja')
    expect(t(page, 'desktop.settings.page.general')).toBe('通用')
    expect(t(page, 'desktop.settings.page.account')).toBe('アカウント')
  })

  it('a key missing from every language shows the key itself', async () => {
    const page = await freshPage()
    serveFixtures(page)
    await page.setUiLanguage('ja')
    expect(t(page, 'desktop.nowhere.key')).toBe('desktop.nowhere.key')
  })

  it('with en unavailable the page shows zh-CN texts and html lang is still en', async () => {
    const page = await freshPage()
    serveFixtures(page, ['en'])
    await page.setUiLanguage('en')
    expect(page.uiLanguage.value).toBe('en')
    expect(document.documentElement.lang).toBe('en')
    expect(t(page, 'desktop.settings.page.general')).toBe('通用')
  })

  it('with zh-CN unavailable a zh-CN page shows en texts', async () => {
    const page = await freshPage()
    const loads = serveFixtures(page, ['zh-CN'])
    await page.setUiLanguage('zh-CN')
    expect(page.uiLanguage.value).toBe('zh-CN')
    expect(t(page, 'desktop.settings.page.general')).toBe('General')
    expect(loads.zh).toHaveBeenCalledTimes(1)
  })

  it('a failed chunk is not fetched again while the page lives', async () => {
    const page = await freshPage()
    const loads = serveFixtures(page, ['en'])
    await page.setUiLanguage('en')
    await page.setUiLanguage('zh-CN')
    await page.setUiLanguage('en')
    expect(loads.en).toHaveBeenCalledTimes(1)
  })

  it('switching en to ja fetches only ja; switching back fetches nothing', async () => {
    const page = await freshPage()
    const loads = serveFixtures(page)
    await page.setUiLanguage('en')
    expect(loads.en).toHaveBeenCalledTimes(1)
    await page.setUiLanguage('ja')
    expect(loads.ja).toHaveBeenCalledTimes(1)
    expect(loads.en).toHaveBeenCalledTimes(1)
    await page.setUiLanguage('en')
    expect(loads.en).toHaveBeenCalledTimes(1)
    expect(loads.ja).toHaveBeenCalledTimes(1)
    expect(document.documentElement.lang).toBe('en')
  })

  it('an unknown setting is used as the language name: nothing fetched, texts from en then zh-CN', async () => {
    const page = await freshPage()
    const loads = serveFixtures(page)
    await page.setUiLanguage('en')
    loads.en.mockClear()
    await page.setUiLanguage('fr')
    expect(page.uiLanguage.value).toBe('fr')
    expect(document.documentElement.lang).toBe('fr')
    expect(loads.en).not.toHaveBeenCalled()
    expect(loads.ja).not.toHaveBeenCalled()
    expect(t(page, 'desktop.settings.page.account')).toBe('Account')
  })

  it('the newest switch wins even when an older one finishes loading later', async () => {
    const page = await freshPage()
    let releaseJa: () => void = () => undefined
    vi.spyOn(page.chunkLoaders, 'ja').mockImplementation(
      () =>
        new Promise((resolve) => {
          releaseJa = () => resolve(import('./testdata/ja.json'))
        }),
    )
    vi.spyOn(page.chunkLoaders, 'en').mockImplementation(() => import('./testdata/en.json'))
    const slow = page.setUiLanguage('ja')
    await page.setUiLanguage('en')
    releaseJa()
    await slow
    expect(page.uiLanguage.value).toBe('en')
    expect(document.documentElement.lang).toBe('en')
  })
})

describe('the zh-CN texts on a page of another language', () => {
  // The fixtures: en lacks "shot", ja lacks "general" and "shot"; zh-CN holds both.
  const cases: [string, string, string][] = [
    ['en', 'desktop.settings.page.account', 'Account'],
    ['ja', 'desktop.settings.page.account', 'アカウント'],
    ['ja', 'desktop.settings.page.general', 'General'],
  ]
  it.each(cases)('are not fetched while every text asked for is there (%s, %s)', async (lang, key, text) => {
    const page = await freshPage()
    const loads = serveFixtures(page)
    await page.setUiLanguage(lang)
    expect(t(page, key)).toBe(text)
    await flushPromises()
    expect(loads.zh).not.toHaveBeenCalled()
    expect(page.i18n.global.availableLocales).not.toContain('zh-CN')
  })

  it.each(['en', 'ja'])('are fetched once for a text %s lacks, which the view then shows', async (lang) => {
    const page = await freshPage()
    const loads = serveFixtures(page)
    await page.setUiLanguage(lang)
    const key = 'desktop.settings.page.shot'
    const view = mount(defineComponent({ render: () => h('p', page.i18n.global.t(key)) }), {
      global: { plugins: [page.i18n] },
    })
    await vi.waitFor(() => expect(view.text()).toBe('截图'))
    expect(t(page, key)).toBe('截图')
    expect(t(page, 'desktop.settings.page.account')).not.toBe('账号')
    expect(page.uiLanguage.value).toBe(lang)
    t(page, 'desktop.settings.page.translate')
    await flushPromises()
    expect(loads.zh).toHaveBeenCalledTimes(1)
    view.unmount()
  })

  it('a key no language holds still shows the key itself once zh-CN is there', async () => {
    const page = await freshPage()
    const loads = serveFixtures(page)
    await page.setUiLanguage('en')
    expect(t(page, 'desktop.nowhere.key')).toBe('desktop.nowhere.key')
    await vi.waitFor(() => expect(page.i18n.global.availableLocales).toContain('zh-CN'))
    expect(t(page, 'desktop.nowhere.key')).toBe('desktop.nowhere.key')
    expect(loads.zh).toHaveBeenCalledTimes(1)
  })
})

describe('message syntax', () => {
  it('fills named placeholders', async () => {
    const page = await freshPage()
    serveFixtures(page)
    await page.setUiLanguage('en')
    expect(t(page, 'desktop.tray.update', { v: '1.2.0' })).toBe('Update to 1.2.0 (restarts)')
  })

  it("{'@'} stands for a literal @", async () => {
    const page = await freshPage()
    serveFixtures(page)
    await page.setUiLanguage('en')
    expect(t(page, 'desktop.feedback.contactHolder')).toBe('name@example.com')
  })
})
