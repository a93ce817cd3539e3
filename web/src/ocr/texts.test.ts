import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '../i18n/locales/en.json?raw'
import ja from '../i18n/locales/ja.json?raw'
import zhCN from '../i18n/locales/zh-CN.json?raw'
import { installFakeCanvas } from '../annot/fakeCanvas'
import { accountState } from '../account/accountState'
import ImageView from './ImageView.vue'
import OcrResult from './OcrResult.vue'
import OcrView from './OcrView.vue'
import { CoreFailure, flush, installOcrCore, testSettings, threeParagraphs, type OcrCore } from './testing'
import { firstChars, lookupLabel, lookupSelection } from './texts'

enableAutoUnmount(afterEach)

function hasKey(tree: unknown, key: string): boolean {
  let node = tree
  for (const part of key.split('.')) {
    if (typeof node !== 'object' || node === null || !(part in node)) return false
    node = (node as Record<string, unknown>)[part]
  }
  return typeof node === 'string'
}

let core: OcrCore
const asked = new Set<string>()

function recordingI18n() {
  return createI18n({
    legacy: false,
    locale: 'en',
    messages: { en: {} },
    missingWarn: false,
    fallbackWarn: false,
    missing: (_locale, key) => {
      asked.add(key)
    },
  })
}

beforeEach(() => {
  core = installOcrCore()
  installFakeCanvas()
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => 'data:image/jpeg;base64,QQ==')
  vi.stubGlobal('createImageBitmap', vi.fn(async () => ({ width: 10, height: 10, close: () => undefined })))
  core.answerApi('/translate/image', new CoreFailure({ code: 4108, message: 'consent' }))
})
afterEach(() => vi.unstubAllGlobals())

describe('texts of the OCR pages', () => {
  it('every key the card, the panel and the image window ask for is in all three catalogues', async () => {
    asked.clear()
    const plugins = [recordingI18n()]
    const states: [string, unknown][] = [
      ['consent', new CoreFailure({ code: 4108, message: 'consent' })],
      ['failed', new CoreFailure({ code: 500, message: 'down' })],
    ]
    for (const [, reply] of states) {
      core.answerApi('/translate/text', reply)
      accountState.signedIn = true
      const card = mount(OcrResult, {
        props: {
          lines: threeParagraphs,
          seq: 1,
          settings: testSettings(),
          info: { capabilities: { localTranslate: true } },
          error: null,
          ocrOnly: false,
          loadImage: async () => new Blob(['png']),
        },
        global: { plugins },
        attachTo: document.body,
      })
      await flush()
      const area = card.find('textarea').element as HTMLTextAreaElement
      area.setSelectionRange(0, 3)
      await card.find('textarea').trigger('mouseup')
      await card.find('textarea').setValue('edited')
      await card.find('[data-testid="copy"]').trigger('click')
      await card.find('[data-testid="cloud"]').trigger('click')
      await flush()
      await card.find('[data-testid="again"]').trigger('click')
      await flush()
      card.unmount()
    }
    accountState.signedIn = false
    const signedOut = mount(OcrResult, {
      props: { lines: [], seq: 1, settings: testSettings(), info: null, error: 'x', ocrOnly: true, loadImage: async () => new Blob(['x']) },
      global: { plugins },
    })
    await signedOut.find('[data-testid="cloud"]').trigger('click')
    await flush()
    const panel = mount(OcrView, { global: { plugins } })
    await flush()
    window.__KR__?.emit('ocr:show', { seq: 3, mode: 'ocr', silent: false, lines: threeParagraphs, error: null })
    await flush()
    const image = mount(ImageView, { global: { plugins } })
    await flush()
    void panel
    void image

    const catalogues = [zhCN, en, ja].map((text) => JSON.parse(text))
    const missing = [...asked].filter((key) => !catalogues.every((tree) => hasKey(tree, key)))
    expect(missing).toEqual([])
    // The namespaces this view owns, checked through the page, not by listing them again here.
    for (const key of ['desktop.ocr.consentTitle', 'desktop.ocr.copyClose', 'desktop.image.dropTitle', 'desktop.ocr.title']) {
      expect(asked).toContain(key)
    }
  })
})

describe('text helpers', () => {
  it.each([
    ['short', 'short'],
    ['exactly14chars', 'exactly14chars'],
    ['fifteen chars!!', 'fifteen chars!…'],
    ['日本語の文章をここで調べてみましょう', '日本語の文章をここで調べてみ…'],
  ])('the look-up label of %j is %j', (q, label) => {
    expect(lookupLabel(q)).toBe(label)
  })

  it('counts characters, not UTF-16 units, for the 40-character limit', () => {
    const emoji = '😀'.repeat(40)
    expect(lookupSelection(emoji)).toBe(emoji)
    expect(lookupSelection(emoji + '😀')).toBe('')
  })

  it('never cuts a character in two when taking the first characters', () => {
    expect(firstChars('a😀b', 2)).toBe('a😀')
  })
})
