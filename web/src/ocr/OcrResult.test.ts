import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeCanvas } from '../annot/fakeCanvas'
import { accountState } from '../account/accountState'
import OcrResult from './OcrResult.vue'
import type { OcrLine } from './layout'
import { CoreFailure, enTexts, flush, installOcrCore, line, SNIP_IMAGE, testSettings, threeParagraphs, type OcrCore } from './testing'

enableAutoUnmount(afterEach)

let core: OcrCore

beforeEach(() => {
  core = installOcrCore()
  accountState.signedIn = true
  installFakeCanvas()
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockImplementation(() => 'data:image/jpeg;base64,SlBFRw==')
  vi.stubGlobal('createImageBitmap', vi.fn(async () => ({ width: 800, height: 600, close: () => undefined })))
  core.answerApi('/translate/text', (body: { lines: string[] }) => ({ tr: [`T(${body.lines[0]})`] }))
})

afterEach(() => {
  vi.unstubAllGlobals()
})

interface CardProps {
  lines?: OcrLine[]
  seq?: number
  settings?: Record<string, unknown> | null
  error?: string | null
  ocrOnly?: boolean
  loadImage?: () => Promise<unknown>
}

async function mountCard(props: CardProps = {}) {
  const loadImage = props.loadImage ?? vi.fn(async () => new Blob([SNIP_IMAGE]))
  const card = mount(OcrResult, {
    props: {
      lines: threeParagraphs,
      seq: 1,
      settings: testSettings(),
      info: null,
      error: null,
      ocrOnly: false,
      ...props,
      loadImage,
    } as never,
    global: { plugins: [enTexts()] },
    attachTo: document.body,
  })
  await flush()
  return { card, loadImage }
}

const area = (card: Awaited<ReturnType<typeof mountCard>>['card']) => card.find('textarea').element as HTMLTextAreaElement

async function type(card: Awaited<ReturnType<typeof mountCard>>['card'], value: string) {
  await card.find('textarea').setValue(value)
  await flush()
}

async function caret(card: Awaited<ReturnType<typeof mountCard>>['card'], start: number, end = start) {
  area(card).setSelectionRange(start, end)
  await card.find('textarea').trigger('mouseup')
  await flush()
}

describe('OcrResult: text and joining', () => {
  it('shows the joined paragraphs and translates them', async () => {
    const { card } = await mountCard()
    expect(area(card).value).toBe('The quick brown fox jumps.\nA second one.\nThird paragraph ends here')
    expect(core.api('/translate/text')[0].body).toEqual({
      from: 'en',
      to: 'zh-Hans',
      lines: ['The quick brown fox jumps.\nA second one.\nThird paragraph ends here'],
    })
    expect(card.find('[data-testid="translation"]').text()).toContain('T(The quick brown fox jumps.')
    expect(card.find('[data-testid="via"]').text()).toBe('Read on this computer')
  })

  it('starts with joining off when the settings say so', async () => {
    const { card } = await mountCard({ settings: testSettings({ mergeLines: false }) })
    expect(area(card).value).toBe('The quick brown\nfox jumps.\nA second one.\nThird paragraph\nends here')
  })

  it('switching joining off re-lays the text and saves the whole settings record', async () => {
    const { card } = await mountCard()
    await card.find('[data-testid="merge"]').trigger('click')
    await flush()
    expect(area(card).value).toBe('The quick brown\nfox jumps.\nA second one.\nThird paragraph\nends here')
    const saved = core.commands().filter((c) => c.cmd === 'save_settings')
    expect(saved).toHaveLength(1)
    expect(saved[0].args.settings).toEqual(testSettings({ mergeLines: false }))
  })

  it('switching after an edit keeps the edit and still saves', async () => {
    const { card } = await mountCard()
    await type(card, 'my own words')
    await card.find('[data-testid="merge"]').trigger('click')
    await flush()
    expect(area(card).value).toBe('my own words')
    expect(core.commands().filter((c) => c.cmd === 'save_settings')).toHaveLength(1)
  })

  it('a failing save is ignored', async () => {
    core.answer('save_settings', new CoreFailure({ code: 'store', message: 'disk full' }))
    const { card } = await mountCard()
    await card.find('[data-testid="merge"]').trigger('click')
    await flush()
    expect(card.find('[data-testid="note"]').exists()).toBe(false)
    expect(card.find('[data-testid="merge"]').attributes('aria-checked')).toBe('false')
  })

  it('translates the edited text only when asked', async () => {
    const { card } = await mountCard()
    const before = core.api('/translate/text').length
    await type(card, 'edited text')
    expect(core.api('/translate/text')).toHaveLength(before)
    await card.find('[data-testid="retranslate"]').trigger('click')
    await flush()
    expect(core.api('/translate/text').at(-1)?.body).toMatchObject({ lines: ['edited text'] })
  })

  it('sends at most the first 5000 characters to translation', async () => {
    const long = 'x'.repeat(6000)
    await mountCard({ lines: [line(long, 0)] })
    expect((core.api('/translate/text')[0].body as { lines: string[] }).lines[0]).toHaveLength(5000)
  })

  it.each([
    ['a recognition error', 'Failed("no engine")', 'Couldn’t read the text: Failed("no engine")'],
    ['an empty recognition', null, 'No text found. Try a bigger area, or read it in the cloud.'],
  ])('without lines shows %s and offers no copy and no translation', async (_name, error, shown) => {
    const { card } = await mountCard({ lines: [], error })
    expect(card.find('[data-testid="empty"]').text()).toBe(shown)
    expect(card.find('textarea').exists()).toBe(false)
    expect(card.find('[data-testid="copy"]').exists()).toBe(false)
    expect(core.api('/translate/text')).toHaveLength(0)
  })

  it('a new seq resets an edited card to the new lines', async () => {
    const { card } = await mountCard()
    await type(card, 'edited')
    await card.setProps({ lines: [line('fresh', 0)], seq: 2 } as never)
    await flush()
    expect(area(card).value).toBe('fresh')
    expect(card.find('[data-testid="retranslate"]').exists()).toBe(false)
  })
})

describe('OcrResult: copy and text-only mode', () => {
  it('text-only: no translation, "Copy & Close" copies and tells the host', async () => {
    const { card } = await mountCard({ ocrOnly: true })
    expect(card.text()).not.toContain('Translation')
    expect(core.api('/translate/text')).toHaveLength(0)
    const copy = card.find('[data-testid="copy"]')
    expect(copy.text()).toBe('Copy & Close')
    await copy.trigger('click')
    await flush()
    expect(core.commands().find((c) => c.cmd === 'copy_text')?.args).toEqual({
      text: 'The quick brown fox jumps.\nA second one.\nThird paragraph ends here',
    })
    expect(card.emitted('copied')).toHaveLength(1)
  })

  it('a failed copy neither closes nor claims success', async () => {
    core.answer('copy_text', new CoreFailure('clipboard busy'))
    const { card } = await mountCard({ ocrOnly: true })
    await card.find('[data-testid="copy"]').trigger('click')
    await flush()
    expect(card.emitted('copied')).toBeUndefined()
    expect(card.find('[data-testid="note"]').text()).not.toBe('Copied')
  })

  it('with translation the copy button copies the edited text and stays open', async () => {
    const { card } = await mountCard()
    await type(card, 'changed')
    const copy = card.find('[data-testid="copy"]')
    expect(copy.text()).toBe('Copy text')
    await copy.trigger('click')
    await flush()
    expect(core.commands().find((c) => c.cmd === 'copy_text')?.args).toEqual({ text: 'changed' })
    expect(card.find('[data-testid="note"]').text()).toBe('Copied')
    expect(card.emitted('copied')).toBeUndefined()
  })
})

describe('OcrResult: look-up of a selection', () => {
  const cases: [string, string, string | null][] = [
    ['two words', 'hello world', 'Look up “hello world”'],
    ['41 characters', 'a'.repeat(41), null],
    ['40 characters', 'b'.repeat(40), `Look up “${'b'.repeat(14)}…”`],
    ['two lines', 'one\ntwo', null],
    ['20 characters', 'abcdefghijklmnopqrst', 'Look up “abcdefghijklmn…”'],
    ['only spaces', '   ', null],
  ]
  it.each(cases)('a selection of %s', async (_name, selected, label) => {
    const { card } = await mountCard({ lines: [line('x', 0)] })
    await type(card, `  ${selected}  tail`)
    await caret(card, 2, 2 + selected.length)
    const button = card.find('[data-testid="lookup"]')
    if (label === null) expect(button.exists()).toBe(false)
    else expect(button.text()).toBe(label)
  })

  it('the button looks up the trimmed selection', async () => {
    const { card } = await mountCard({ lines: [line('say hello world now', 0)] })
    await caret(card, 3, 16)
    await card.find('[data-testid="lookup"]').trigger('click')
    await flush()
    expect(core.commands().find((c) => c.cmd === 'lookup_text')?.args).toEqual({ text: 'hello world' })
  })
})

describe('OcrResult: highlight of the paragraph under the caret', () => {
  it.each([
    ['the first paragraph', 3, [0, 1]],
    ['the second paragraph', 30, [2]],
    ['the third paragraph', 45, [3, 4]],
  ])('a caret in %s sends exactly its lines', async (_name, at, indices) => {
    const { card } = await mountCard()
    await caret(card, at)
    expect(card.emitted('highlight')?.at(-1)).toEqual([indices.map((i) => threeParagraphs[i])])
  })

  it('sends nothing while the text is edited', async () => {
    const { card } = await mountCard()
    await type(card, 'The quick brown fox jumps.\nA second one.\nThird paragraph ends here!')
    const before = card.emitted('highlight')?.length ?? 0
    await caret(card, 45)
    expect(card.emitted('highlight')?.length ?? 0).toBe(before)
  })

  it('a caret below the last paragraph sends no lines', async () => {
    const { card } = await mountCard({ settings: testSettings({ mergeLines: false }), lines: [line('a', 0)] })
    await type(card, 'a')
    // Not edited any more after a new seq; then put the caret past the end.
    await card.setProps({ seq: 2, lines: [line('a', 0), line('', 1)] } as never)
    await flush()
    await caret(card, 2)
    expect(card.emitted('highlight')?.at(-1)).toEqual([[line('', 1)]])
  })
})

describe('OcrResult: reading again on this computer', () => {
  it('sends the image bytes to ocr_image and shows the new lines', async () => {
    const { card, loadImage } = await mountCard()
    await card.find('[data-testid="again"]').trigger('click')
    await flush()
    expect(loadImage).toHaveBeenCalled()
    expect(card.find('[data-testid="working"]').text()).toBe('Reading the text…')
    expect(card.find('[data-testid="again"]').attributes('disabled')).toBeDefined()
    expect(card.find('[data-testid="cloud"]').attributes('disabled')).toBeDefined()
    expect([...core.recognitions[0].body]).toEqual([...SNIP_IMAGE])
    await core.recognitions[0].answer([{ text: 'Read anew', x: 0.1, y: 0.1, w: 0.5, h: 0.05 }])
    expect(area(card).value).toBe('Read anew')
    expect(card.find('[data-testid="working"]').exists()).toBe(false)
  })

  it('a failed reading keeps the lines and says why with the core detail', async () => {
    const { card } = await mountCard()
    await card.find('[data-testid="again"]').trigger('click')
    await flush()
    await core.recognitions[0].fail({ code: 'failed', detail: 'engine gone' })
    expect(area(card).value).toContain('The quick brown')
    expect(card.find('[data-testid="note"]').text()).toBe('Couldn’t read the text: engine gone')
  })

  it('without an image it says "no image"', async () => {
    const { card } = await mountCard({ loadImage: () => Promise.reject('no image') })
    await card.find('[data-testid="again"]').trigger('click')
    await flush()
    expect(card.find('[data-testid="note"]').text()).toBe('Couldn’t read the text: no image')
    expect(core.recognitions).toHaveLength(0)
  })

  it('a reading that ends after a reset is dropped and busy still ends', async () => {
    const { card } = await mountCard()
    await card.find('[data-testid="again"]').trigger('click')
    await flush()
    await card.setProps({ lines: [line('second payload', 0)], seq: 2 } as never)
    await flush()
    await core.recognitions[0].answer([{ text: 'late answer', x: 0, y: 0, w: 0, h: 0 }])
    expect(area(card).value).toBe('second payload')
    expect(card.find('[data-testid="working"]').exists()).toBe(false)
  })
})

describe('OcrResult: reading in the cloud', () => {
  const cloudLines = {
    from: 'en',
    lines: [
      { text: 'The quick brown', tr: '敏捷的棕色', box: [50, 50, 950, 90] },
      { text: 'fox jumps.', tr: '狐狸跳了。', box: [50, 110, 950, 150] },
      { text: 'A second one.', tr: '第二段。', box: [50, 230, 950, 270] },
    ],
  }

  it('shows the service translations joined per paragraph without translating again', async () => {
    core.answerApi('/translate/image', cloudLines)
    const { card } = await mountCard()
    const textCalls = core.api('/translate/text').length
    await card.find('[data-testid="cloud"]').trigger('click')
    await flush()
    expect(core.api('/translate/image')[0].body).toEqual({ image: 'SlBFRw==', from: 'en', to: 'zh-Hans' })
    expect(card.find('[data-testid="via"]').text()).toBe('Read in the cloud')
    expect(card.find('[data-testid="cloud"]').exists()).toBe(false)
    expect(area(card).value).toBe('The quick brown fox jumps.\nA second one.')
    expect(card.find('[data-testid="translation"]').text()).toBe('敏捷的棕色狐狸跳了。\n第二段。')
    expect(core.api('/translate/text')).toHaveLength(textCalls)
  })

  it('joins English translations with spaces', async () => {
    core.answerApi('/translate/image', {
      from: 'ja',
      lines: [
        { text: '速い茶色の', tr: 'The quick brown', box: [0, 0, 900, 40] },
        { text: '狐が跳ぶ', tr: 'fox jumps', box: [0, 50, 900, 90] },
      ],
    })
    const { card } = await mountCard({ settings: testSettings({ sourceLang: 'ja', targetLang: 'en' }) })
    await card.find('[data-testid="cloud"]').trigger('click')
    await flush()
    expect(card.find('[data-testid="translation"]').text()).toBe('The quick brown fox jumps')
  })

  it('after an edit, "Translate the edited text" translates the edit instead', async () => {
    core.answerApi('/translate/image', cloudLines)
    const { card } = await mountCard()
    await card.find('[data-testid="cloud"]').trigger('click')
    await flush()
    await type(card, 'my fix')
    await card.find('[data-testid="retranslate"]').trigger('click')
    await flush()
    expect(core.api('/translate/text').at(-1)?.body).toMatchObject({ lines: ['my fix'] })
    expect(card.find('[data-testid="translation"]').text()).toBe('T(my fix)')
  })

  it('a caret in the second paragraph outlines the cloud lines of it', async () => {
    core.answerApi('/translate/image', cloudLines)
    const { card } = await mountCard()
    await card.find('[data-testid="cloud"]').trigger('click')
    await flush()
    await caret(card, 30)
    const sent = card.emitted('highlight')?.at(-1)?.[0] as OcrLine[]
    expect(sent.map((l) => l.text)).toEqual(['A second one.'])
    expect(sent[0]).toMatchObject({ x: 0.05, y: 0.23 })
  })

  it('asks for consent, then sends it for image reading and reads again', async () => {
    let first = true
    core.answerApi('/translate/image', () => {
      if (!first) return cloudLines
      first = false
      return new CoreFailure({ code: 4108, message: 'consent' })
    })
    const { card } = await mountCard()
    await card.find('[data-testid="cloud"]').trigger('click')
    await flush()
    expect(card.find('[data-testid="cloud-error"]').text()).toContain('Cloud reading sends this image to an AI model')
    await card.find('[data-testid="consent"]').trigger('click')
    await flush()
    expect(core.api('/ai/scenes/consent')[0].body).toEqual({ scene: 'translate.image' })
    expect(core.api('/translate/image')).toHaveLength(2)
    expect(card.find('[data-testid="cloud-error"]').exists()).toBe(false)
    expect(card.find('[data-testid="via"]').text()).toBe('Read in the cloud')
  })

  it('a failed consent shows the failure', async () => {
    core.answerApi('/translate/image', new CoreFailure({ code: 4108, message: 'consent' }))
    core.answerApi('/ai/scenes/consent', new CoreFailure({ code: 500, message: 'server down' }))
    const { card } = await mountCard()
    await card.find('[data-testid="cloud"]').trigger('click')
    await flush()
    await card.find('[data-testid="consent"]').trigger('click')
    await flush()
    expect(card.find('[data-testid="cloud-error"]').text()).toBe('Translation failed: server down')
  })

  it('signed out: asks to sign in without calling the service, and the button opens the account window', async () => {
    accountState.signedIn = false
    const { card } = await mountCard()
    await card.find('[data-testid="cloud"]').trigger('click')
    await flush()
    expect(core.api('/translate/image')).toHaveLength(0)
    expect(card.find('[data-testid="cloud-error"]').text()).toContain('Sign in to use cloud translation.')
    await card.find('[data-testid="sign-in"]').trigger('click')
    await flush()
    expect(core.commands().some((c) => c.cmd === 'open_account')).toBe(true)
    // The on-device text stays.
    expect(area(card).value).toContain('The quick brown')
  })

  it('an image that cannot be decoded fails with the decoder text and keeps the text', async () => {
    vi.stubGlobal('createImageBitmap', vi.fn(async () => Promise.reject(new Error('unsupported format'))))
    const { card } = await mountCard()
    await card.find('[data-testid="cloud"]').trigger('click')
    await flush()
    expect(card.find('[data-testid="cloud-error"]').text()).toBe('Translation failed: unsupported format')
    expect(area(card).value).toContain('The quick brown')
  })

  it('same source and target says so with the language name', async () => {
    const { card } = await mountCard({ settings: testSettings({ sourceLang: 'ja', targetLang: 'ja' }) })
    await card.find('[data-testid="cloud"]').trigger('click')
    await flush()
    expect(card.find('[data-testid="cloud-error"]').text()).toBe(
      'The text and the translation are set to the same language (Japanese). Pick another one above.',
    )
  })

  it('a cloud reading still running when a new payload arrives is dropped', async () => {
    let release: (value: unknown) => void = () => undefined
    core.answerApi('/translate/image', () => new Promise((resolve) => (release = resolve)))
    const { card } = await mountCard()
    await card.find('[data-testid="cloud"]').trigger('click')
    await flush()
    await card.setProps({ lines: [line('new card', 0)], seq: 2 } as never)
    await flush()
    release(cloudLines)
    await flush()
    expect(area(card).value).toBe('new card')
    expect(card.find('[data-testid="via"]').text()).toBe('Read on this computer')
    expect(card.find('[data-testid="working"]').exists()).toBe(false)
  })
})
